// The configuration check: every problem of a file, each with where it is and
// what to do, found without opening a listener or touching a socket file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "brellind.h"
#include "bsk-channel-keys.h"
#include "bsk-channel.h"
#include "bsk-config-check.h"
#include "bsk-log.h"
#include "bsk-redact.h"
#include "bsk-reload-settings.h"
#include "bsk-tls-context.h"
#include "bsk-url.h"

namespace {

// Any other name at the top level of the file draws an unknown-key warning from TopLevel, and this
// list also feeds the suggestion in it. A new top-level setting has to be added here as well as
// read somewhere.
const char *const TOP_LEVEL_KEYS[] = {"default_port", "reload", "busy_poll_us", "channels"};

// Edit distance, for "did you mean".
size_t Distance(const std::string &a, const std::string &b)
{
    // One row of the edit table is enough: before each pass, row[j] holds the cost of turning the
    // first i - 1 bytes of a into the first j of b, and `diagonal` saves the cell that the pass is
    // about to overwrite. Swapped letters cost two, so "relaod" is at distance 2 from "reload".
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The nearest of `known` when it is near enough to be a typo; else empty.
std::string Nearest(const std::string &key, const std::vector<std::string> &known)
{
    std::string best;
    // The bound is the largest distance still accepted, plus one, because the test below is
    // strict. A key of 6 bytes may differ by 2 edits, one of 12 bytes by 4. The strict test also
    // means that the first of several equally near names wins.
    size_t best_distance = std::max<size_t>(2, key.size() / 3) + 1;
    for (const std::string &candidate : known) {
        const size_t distance = Distance(key, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return best;
}

std::string Join(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Every key that some kind reads, in the table's order, once each; or those
// of `kind` alone.
std::vector<std::string> KeyNames(const bskChannelKind *kind)
{
    std::vector<std::string> names;
    for (const bskChannelKind &candidate : bskChannelKinds()) {
        // Kinds are told apart by address, so `kind` has to point into the table that
        // bskChannelKinds() returns. A pointer to a copy would match nothing and give an empty
        // list.
        if (kind != nullptr && kind != &candidate) continue;
        for (const bskChannelKey &key : candidate.keys)
            if (std::find(names.begin(), names.end(), key.name) == names.end())
                names.emplace_back(key.name);
    }
    return names;
}

// "line 3, column 7" of byte offset `offset` (the parser's position, one past
// the byte at fault).
std::string LineAndColumn(const std::string &text, size_t offset)
{
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i + 1 < offset && i < text.size(); i++) {
        if (text[i] == '\n') {
            line++;
            column = 1;
        }
        else {
            column++;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool Readable(const std::string &path, std::string &reason)
{
    // Opening the file asks the system the real question, with this process's own rights, and
    // closes it at once. `reason` is set only on failure, from errno before another call can
    // change it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// Compares text only, so it suits the host part as the channel holds it, with or without the
// brackets of IPv6. Another spelling of the same address, such as "0", is not taken for a
// wildcard.
bool IsWildcard(const std::string &address)
{
    return address.empty() || address == "0.0.0.0" || address == "[::]" || address == "::";
}

// One channel's listening place, to find two channels on one address.
struct Place {
    std::string channel;
    bool path;            // a socket file, not a port
    std::string address;  // path, or host text
    unsigned port;        // network channels; 0 when the system chooses
};

// Walks a configuration from the outside in and appends what it finds to the caller's result. File
// reads and parses the text, TopLevel judges the document's own keys, and Channel takes each
// member of "channels" in turn, building a real bskChannel so that the constructor's refusals
// become reported problems. Only a channel that could be built goes on to Listener, which checks
// its addresses and TLS files. The places of earlier channels stay in `places`, so one Checker
// serves one file, and the order of the channels decides which of two clashing ones gets the
// error.
class Checker {
public:
    Checker(bskConfigCheck &result, const std::set<std::string> &served)
        : result(result), served(served)
    {}

    void File(const std::string &path)
    {
        std::string text;
        bool too_large = false;
        // A nonzero return is an errno value, and nothing can be judged without the text. A file
        // over the size limit is not such an error; it is told apart by `too_large`.
        if (const int error = bskReadConfigFile(path, text, too_large)) {
            Error("file", std::string("cannot be read: ") + strerror(error),
                "check the path and its permissions");
            return;
        }
        nlohmann::json config;
        try {
            // Thrown inside the try so that the general handler below reports it, and the
            // oversized text is never handed to the parser.
            if (too_large) throw bskConfigTooLarge();
            config = bskParseConfig(text);
        }
        catch (const bskConfigSyntaxError &e) {
            std::string reason = e.what();
            const size_t colon = reason.rfind(": ");
            if (colon != std::string::npos) reason = reason.substr(colon + 2);
            Error(LineAndColumn(text, e.byte), "not valid JSON: " + reason,
                "fix the syntax there (strict JSON: no comments, no trailing commas, keys in "
                "double quotes)");
            return;
        }
        catch (const std::exception &e) {
            Error("file", std::string("not valid JSON: ") + e.what(), "fix the syntax");
            return;
        }
        // Called outside the try, so that an exception from the checks themselves is not reported
        // as a JSON error.
        TopLevel(config);
    }

private:
    void Error(const std::string &where, const std::string &what, const std::string &todo)
    {
        // The first member is the `error` flag that Loads() looks at: one problem added here makes
        // the whole configuration count as not loading, while any number of warnings does not. The
        // values are given by position and depend on the member order of bskConfigProblem.
        result.problems.push_back({true, where, what, todo});
    }
    void Warning(const std::string &where, const std::string &what, const std::string &todo)
    {
        result.problems.push_back({false, where, what, todo});
    }

    void TopLevel(const nlohmann::json &config)
    {
        if (! config.is_object()) {
            Error("top level", std::string("is a JSON ") + config.type_name() + ", not an object",
                "write {\"channels\": {\"NAME\": {\"bind_address\": \"...\"}}}");
            return;
        }
        const std::vector<std::string> known(std::begin(TOP_LEVEL_KEYS), std::end(TOP_LEVEL_KEYS));
        // Unknown names are only warned about, and the checks go on, so that one run shows as many
        // problems as it can.
        for (const auto &member : config.items()) {
            if (std::find(known.begin(), known.end(), member.key()) != known.end()) continue;
            UnknownKey(member.key(), member.key(), known);
        }
        auto port = config.find("default_port");
        // A negative number, a fraction, a boolean or null is warned about here. An unsigned
        // number passes whatever its size, since only the type is looked at.
        if (port != config.end() && ! port->is_number_unsigned() && ! port->is_string()) {
            Warning("default_port", "is " + port->dump() + ", which is ignored: 1750 is used",
                "give a port number (0 to 65535) or a service name");
        }
        bskReloadMode mode;
        // The mode itself is not used here, only whether it could be read. The at() call throws
        // when the key is absent, so the message relies on an absent "reload" being accepted; the
        // same holds for "busy_poll_us" below.
        if (! bskReloadModeOf(config, mode))
            Error("reload", "is " + config.at("reload").dump() + ", not \"all\" or \"changed\"",
                BSK_RELOAD_ADVICE);
        unsigned busy_poll_us;
        if (! bskBusyPollOf(config, busy_poll_us))
            Error("busy_poll_us",
                "is " + config.at("busy_poll_us").dump() + ", not an integer from 0 to " +
                    std::to_string(BSK_BUSY_POLL_MAX_US),
                BSK_BUSY_POLL_ADVICE);
        auto channels = config.find("channels");
        // Without an object of channels there is nothing more to walk, so this ends the check,
        // after the other top-level keys have had their turn.
        if (channels == config.end() || ! channels->is_object()) {
            Error("channels",
                channels == config.end()
                    ? "is missing"
                    : std::string("is a JSON ") + channels->type_name() + ", not an object",
                "add \"channels\": {\"NAME\": {\"bind_address\": \"...\"}}");
            return;
        }
        const std::string default_port = bskDefaultPort(config);
        // Checked in the order the plugin builds them.
        const auto members = channels->get<std::map<std::string, nlohmann::json>>();
        // The map hands the channels over sorted by name. When "a" and "b" share an address, the
        // error therefore stands under "b" and names "a".
        for (const auto &member : members) Channel(member.first, member.second, default_port);
    }

    void UnknownKey(const std::string &where, const std::string &key,
        const std::vector<std::string> &known)
    {
        const std::string nearest = Nearest(key, known);
        // The advice names one key when Nearest finds a likely typo, and otherwise lists every key
        // valid at this place.
        Warning(where, "unknown key \"" + key + "\", ignored",
            nearest.empty() ? "known keys here: " + Join(known)
                            : "did you mean \"" + nearest + "\"?");
    }

    void Channel(const std::string &name, const nlohmann::json &config,
        const std::string &default_port)
    {
        const std::string where = "channels." + name;
        if (bskLogUnsafe(name)) {
            Warning(where,
                "the name holds control characters, which every line about the channel shows "
                "escaped (" +
                    bskLogSafe(name) + ")",
                "give the channel a name of printable characters");
        }
        if (! config.is_object()) {
            Warning(where,
                std::string("is a JSON ") + config.type_name() +
                    ", not an object: "
                    "the channel is skipped",
                "write {\"bind_address\": \"...\"}");
            return;
        }
        // Judged before the channel may be skipped, because a wrongly typed "enable" is ignored
        // and the user should learn that even so. The result is dereferenced unchecked, so
        // "enable" has to stay in the key table.
        Lenient(where, config, *bskChannelKeyOf(nullptr, "enable"));
        // A disabled channel ends here: its other keys are not judged, it takes no place that
        // could clash with another's, and its name is not added to the result.
        if (bskChannelDisabled(config)) return;

        auto address = config.find("bind_address");
        // The kind is needed before the channel exists, because Keys has to run even if the
        // constructor throws. Variables are expanded first, as the scheme may itself come from
        // one. A missing or non-string address leaves the kind null, and the later steps then
        // accept the keys of every kind.
        const bskChannelKind *kind =
            address != config.end() && address->is_string()
                ? bskChannelKindOfAddress(bskChannel_ExpandVariables(address->get<std::string>()))
                : nullptr;
        Keys(where, config, kind);
        Variables(where, config);

        try {
            const bskChannel channel(name, config, default_port);
            // Recorded as soon as the constructor has succeeded, so a channel is listed even when
            // Listener then finds its address unusable.
            result.channels.insert(name);
            // The kind comes from the built channel's type this time, not from the pointer above,
            // which may be null.
            Listener(where, *bskChannelKindOf(channel.type), channel);
            NullOrigin(where, channel);
            HistoryOverLimit(where, channel);
        }
        catch (const bskChannelConfigError &e) {
            Refused(where, kind, e.Key(), e.what() + AddressRead(config, e.Key()));
        }
        catch (const bskChannelConfigTypeError &e) {
            Refused(where, kind, e.Key(), e.what());
        }
        catch (const std::exception &e) {
            Error(where, e.what(), "fix the channel's settings");
        }
    }

    // What the channel read from a refused "bind_address", whose texts
    // ("invalid parameter: bind_addr") do not show it: " (read as \"...\")",
    // the expanded value with any credential hidden. Empty for another key.
    static std::string AddressRead(const nlohmann::json &config, const std::string &key)
    {
        auto it = config.find(key);
        if (key != "bind_address" || it == config.end() || ! it->is_string()) return "";
        const std::string value = bskChannel_ExpandVariables(it->get<std::string>());
        // Redacted before it is dumped, so that a credential in the address does not reach the
        // report; dump() then adds the quotes and escapes control characters.
        return " (read as " + nlohmann::json(bskRedactText(value)).dump() + ")";
    }

    // "null" is admitted as listed, but it admits more than a page from disk.
    void NullOrigin(const std::string &where, const bskChannel &channel)
    {
        const std::vector<std::string> &origins = channel.allowed_origins;
        if (std::find(origins.begin(), origins.end(), "null") == origins.end()) return;
        const std::string host = IsWildcard(channel.bind_addr) ? "127.0.0.1" : channel.bind_addr;
        const std::string port = channel.bind_port == "0" ? "PORT" : channel.bind_port;
        const std::string page = (channel.type == bskChannel::TYPE_WSS ? "https://" : "http://") +
                                 host + ":" + port + "/";
        Warning(where + ".allowed_origins",
            "lists \"null\", which admits sandboxed iframes and local files of any web page "
            "the local user visits, not only the viewer opened from disk",
            channel.viewer ? "remove \"null\": the viewer served at " + page + " needs no \"null\""
                           : "remove \"null\", and leave \"viewer\" out: the viewer served at " +
                                 page + " needs no \"null\"");
    }

    // Every newcomer is sent the whole history at once: one that may hold
    // more than a client's queue limit would drop each of them as it joins.
    void HistoryOverLimit(const std::string &where, const bskChannel &channel)
    {
        // A depth or a queue limit of 0 leaves nothing to compare. Equal sizes pass; only a
        // history larger than the limit is reported.
        if (channel.history_depth == 0 || channel.client_queue_limit == 0 ||
            channel.history_bytes <= channel.client_queue_limit)
            return;
        Warning(where + ".history_bytes",
            "the history may hold up to " + std::to_string(channel.history_bytes) +
                " bytes, more than client_queue_limit (" +
                std::to_string(channel.client_queue_limit) +
                "): once it holds more, every client that connects is dropped as it joins",
            "give history_bytes at most client_queue_limit, or raise client_queue_limit");
    }

    // A value the channel refused, under its key, with the key's advice.
    void Refused(const std::string &where, const bskChannelKind *kind, const std::string &key,
        std::string text)
    {
        // `text` is taken by value so that a line end can be cut here without touching the
        // caller's string.
        if (! text.empty() && text.back() == '\n') text.pop_back();
        // The table may have no entry for the key, above all when the kind is null, so the advice
        // has a general fallback.
        const bskChannelKey *entry = bskChannelKeyOf(kind, key);
        Error(where + "." + key, text, entry != nullptr ? entry->advice : "fix the value");
    }

    // A value of a lenient key that is of the wrong JSON type, and ignored.
    void Lenient(const std::string &where, const nlohmann::json &config, const bskChannelKey &key)
    {
        // A null type in the table marks a key that is not lenient. A wrong value for such a key
        // is left to the channel's constructor to refuse.
        if (key.lenient_type == nlohmann::json::value_t::null) return;
        auto it = config.find(key.name);
        if (it == config.end() || it->type() == key.lenient_type) return;
        // An empty value of the expected type is built only to ask the library for that type's
        // name, such as "string" or "boolean".
        Warning(where + "." + key.name,
            "is " + it->dump() + ", not a " + nlohmann::json(key.lenient_type).type_name() + ": " +
                key.ignored,
            key.advice);
    }

    // Unknown keys, keys that this kind of channel does not read, and values
    // that it ignores ("enable" is judged before, for every channel).
    void Keys(const std::string &where, const nlohmann::json &config, const bskChannelKind *kind)
    {
        const std::vector<std::string> all = KeyNames(nullptr);
        const std::vector<std::string> here = KeyNames(kind);
        for (const auto &member : config.items()) {
            const std::string &key = member.key();
            std::string at = where;
            at += '.';
            at += key;
            if (std::find(here.begin(), here.end(), key) != here.end()) {
                // With no known kind there is no single entry to compare with. "enable" is left
                // out because Channel has judged it, and it would be reported twice.
                if (kind != nullptr && key != "enable")
                    Lenient(where, config, *bskChannelKeyOf(kind, key));
                continue;
            }
            // Reached only when `kind` is not null, which makes the use of its scheme below valid:
            // for a null kind `here` equals `all`, so a key found in `all` has already left the
            // loop above.
            if (std::find(all.begin(), all.end(), key) != all.end()) {
                std::string what = "\"";
                what += key;
                what += "\" is not read by a ";
                what += kind->scheme;
                what += " channel and is ignored";
                Warning(at, what, "remove it, or change the channel's scheme");
                continue;
            }
            UnknownKey(at, key, here);
        }
    }

    // Strings that still hold ${NAME} after expansion.
    void Variables(const std::string &where, const nlohmann::json &config)
    {
        for (const auto &member : config.items()) {
            if (! member.value().is_string()) continue;
            const std::string expanded =
                bskChannel_ExpandVariables(member.value().get<std::string>());
            const size_t start = expanded.find("${");
            if (start == std::string::npos) continue;
            const size_t end = expanded.find('}', start);
            const std::string variable = expanded.substr(start + 2,
                end == std::string::npos ? std::string::npos : end - start - 2);
            Error(where + "." + member.key(), "${" + variable + "} is not defined",
                "define it (bsk-run -D " + variable + "=VALUE) or write the value itself");
        }
    }

    // A value that still holds ${NAME} is already reported, and not looked for
    // as a file.
    void Listener(const std::string &where, const bskChannelKind &kind, const bskChannel &channel)
    {
        const std::string at = where + ".bind_address";
        // A channel that connects out takes no place of its own.
        if (channel.connect_out) {
            // The ports of the servers are checked by range only; no connection is tried. TLS
            // files are still looked at, as they are local.
            if (kind.listen == LISTEN_HOST_PORT) CollectorPorts(where, channel);
            if (kind.tls_files) TlsClient(where, channel);
            return;
        }
        // The port starts at 0 and is filled in by the address check through its reference. A
        // socket path keeps 0, as Overlap compares paths by text.
        Place place{channel.name, kind.listen == LISTEN_PATH, channel.bind_addr, 0};
        // An address check that returns false has reported its problem or found it reported
        // already. Returning then leaves out the TLS files and the overlap test, and the place is
        // not stored, so later channels are not compared with an address that cannot be used.
        switch (kind.listen) {
        case LISTEN_PATH:
            if (channel.bind_addr.find("${") != std::string::npos) return;
            if (! UnixPath(at, channel.bind_addr)) return;
            break;
        case LISTEN_HOST_PORT:
            if (! TcpAddress(at, channel, place.port)) return;
            break;
        case LISTEN_IPV4_PORT:
            if (! WebSocketAddress(at, channel, place.port)) return;
            break;
        case LISTEN_NONE:
            // The first server is the bind address's.
            for (size_t i = 0; i < channel.nats.servers.size(); i++)
                ServerPort(where + (i == 0 ? ".bind_address" : ".servers"),
                    ParseURL::parseURL(channel.nats.servers[i]).port);
            return;
        }
        if (kind.tls_files) Tls(where, kind, channel);
        // The comparison has to come before the place is stored, or the channel would be found to
        // clash with itself.
        Overlap(at, place);
        places.push_back(place);
    }

    bool UnixPath(const std::string &at, const std::string &path)
    {
        if (path.size() > sizeof(sockaddr_un::sun_path)) {
            Error(at,
                "the path " + path + " is " + std::to_string(path.size()) +
                    " bytes long; at most " + std::to_string(sizeof(sockaddr_un::sun_path)) +
                    " fit",
                "choose a shorter path");
            return false;
        }
        // A bare name lies in the current directory. The lower bound of 1 keeps the root: for "/x"
        // the last slash is at 0, and without the bound the directory would be empty text.
        const std::string directory = path.find('/') == std::string::npos
                                          ? "."
                                          : path.substr(0, std::max<size_t>(path.rfind('/'), 1));
        struct stat info {};
        if (stat(directory.c_str(), &info) != 0 || ! S_ISDIR(info.st_mode)) {
            Error(at, "the directory " + directory + " does not exist",
                "create it (for a service, a runtime directory) or choose another path");
            return false;
        }
        // A sticky bit only keeps others from removing this service's file:
        // any of them may still make the path first, or swap it while it is free.
        if ((info.st_mode & S_IWOTH) != 0) {
            Warning(at,
                "the directory " + directory +
                    " is writable by others: any local user could take the path " + path,
                "put the socket in a directory only this service may write, such as its runtime "
                "directory");
        }
        // lstat, not stat, so that a symbolic link is judged as itself: it is not a socket, and is
        // an error even when it points to one. When lstat fails, the path is taken as free.
        if (lstat(path.c_str(), &info) != 0) return true;
        if (! S_ISSOCK(info.st_mode)) {
            Error(at, path + " exists and is not a socket; it is never removed",
                "move that file away or choose another path");
            return false;
        }
        // Paths in `served` are excused from this test, so the caller can name sockets whose live
        // server is expected. The set is looked up first, so such a path is not probed at all.
        if (served.count(path) == 0 && bskChannel_UnixPathServed(path)) {
            Error(at, "a live process serves " + path,
                "stop that process, or give this channel another path");
            return false;
        }
        return true;
    }

    bool TcpAddress(const std::string &at, const bskChannel &channel, unsigned &port)
    {
        const std::string &service = channel.bind_port;
        if (bskChannel_PortOverRange(service)) {
            Error(at, "port " + service + " is over 65535", "give a port from 0 to 65535");
            return false;
        }
        // With AI_PASSIVE and no host, getaddrinfo gives the wildcard address, which is why an
        // empty address is passed as a null pointer below. The family is left open, so IPv4 and
        // IPv6 are both possible.
        struct addrinfo hints {};
        hints.ai_flags = AI_PASSIVE | AI_V4MAPPED;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        struct addrinfo *list = nullptr;
        const int status =
            getaddrinfo(channel.bind_addr.empty() ? nullptr : channel.bind_addr.c_str(),
                service.c_str(), &hints, &list);
        if (status != 0) {
            Error(at,
                "cannot resolve " + channel.bind_addr + ":" + service + ": " + gai_strerror(status),
                "give a local address and a port number or a known service name");
            return false;
        }
        // The port lies at the same offset in the IPv4 and IPv6 address structures, so this cast
        // reads it for either. Taking the resolved number lets Overlap see that "http" and "80"
        // are the same port. It has to be read before the list is freed.
        port = ntohs(reinterpret_cast<struct sockaddr_in *>(list->ai_addr)->sin_port);
        freeaddrinfo(list);
        return true;
    }

    // The port of a server the channel connects to.
    void ServerPort(const std::string &at, const std::string &service)
    {
        if (bskChannel_PortOverRange(service))
            Error(at, "port " + service + " is over 65535",
                "give the server's port, from 1 to 65535");
    }

    void CollectorPorts(const std::string &where, const bskChannel &channel)
    {
        ServerPort(where + ".bind_address", channel.bind_port);
        for (const std::string &server : channel.connect_servers)
            ServerPort(where + ".servers", ParseURL::parseURL(server).port);
    }

    bool WebSocketAddress(const std::string &at, const bskChannel &channel, unsigned &port)
    {
        struct in_addr numeric {};
        // inet_pton takes only the dotted form of four numbers, so "localhost" and an empty
        // address are both refused here.
        if (inet_pton(AF_INET, channel.bind_addr.c_str(), &numeric) != 1) {
            Error(at, "\"" + channel.bind_addr + "\" is not a numeric IPv4 address",
                "give one, such as 127.0.0.1 or 0.0.0.0 (host names are not resolved)");
            return false;
        }
        const std::string &text = channel.bind_port;
        port = bskChannel_WebSocketPort(text);
        const bool decimal = ! text.empty() &&
                             text.find_first_not_of("0123456789") == std::string::npos &&
                             (text.size() == 1 || text[0] != '0');
        // Text is accepted silently only if the port that comes out prints as the same text.
        // "8080" giving 8080 passes, and so does "0" giving 0; "080" fails for its leading zero,
        // and a number that comes out changed fails the comparison.
        if (decimal && std::to_string(port) == text) return true;
        if (! decimal && port != 0 && std::isalpha(static_cast<unsigned char>(text[0])))
            return true;  // a known service name
        Warning(at,
            "the port text \"" + text + "\" gives port " + std::to_string(port) +
                (port == 0 ? ", so the system chooses one" : ""),
            "write the port as a decimal number from 1 to 65535");
        // Still a usable address: the port found is passed on, so Overlap compares the number that
        // the text really gives.
        return true;
    }

    // A TLS file of the channel, given as `path` under `key`: false when it
    // cannot be read, with an error, or still holds ${NAME}, already reported.
    bool ReadableFile(const std::string &where, const char *key, const std::string &path)
    {
        if (path.find("${") != std::string::npos) return false;
        std::string reason;
        if (Readable(path, reason)) return true;
        Error(where + "." + key, path + ": " + reason, "give a readable PEM file");
        return false;
    }

    void Tls(const std::string &where, const bskChannelKind &kind, const bskChannel &channel)
    {
        const std::pair<const char *, const std::string *> files[] = {
            {"tls_cert", &channel.tls_cert}, {"tls_key", &channel.tls_key}};
        for (const auto &file : files) {
            // An empty path means that the key was not given. A server needs both files, so each
            // one missing is an error of its own, unlike in TlsClient, where both may be left out
            // together.
            if (file.second->empty()) {
                Error(where + "." + file.first,
                    std::string("a ") + kind.scheme +
                        " channel needs one; without it every client's handshake fails",
                    std::string("give \"") + file.first + "\" the path of a PEM file");
            }
            else {
                ReadableFile(where, file.first, *file.second);
            }
        }
        // "NONE" and "SYSTEM" are words with a meaning of their own, not file names, and have to
        // be sorted out before the value is opened as a file.
        if (channel.tls_ca == "NONE") return;
        if (channel.tls_ca == "SYSTEM") {
            Warning(where + ".tls_ca",
                "clients must present a certificate that verifies "
                "against the system's trust store; browsers usually cannot present one",
                "\"tls_ca\": \"NONE\" gives server-only TLS; a CA file admits the clients it "
                "signed");
            return;
        }
        ReadableFile(where, "tls_ca", channel.tls_ca);
    }

    // A tls channel that connects out: its client certificate, both files or
    // neither, and the CA that its collectors' certificates are verified
    // against, each read and loaded as the channel loads them when it opens.
    void TlsClient(const std::string &where, const bskChannel &channel)
    {
        // The values of bskTlsFile index this array and ADVICE, and 1 - file picks the other of
        // the pair below, so certificate, key and CA have to keep the positions 0, 1 and 2.
        static const char *const KEYS[] = {"tls_cert", "tls_key", "tls_ca"};
        static const char *const ADVICE[] = {
            "give the PEM file of the client certificate (and its chain)",
            "give the PEM file of the private key of the certificate in tls_cert",
            "give a PEM file of the CA certificates that sign the collectors' certificates"};
        const std::string *const paths[] = {&channel.tls_cert, &channel.tls_key};
        // The files that already have their problem. Loading below would fail again for a missing
        // or unreadable one, and the user would read two errors with one cause.
        std::set<bskTlsFile> reported;
        for (const bskTlsFile file : {TLS_FILE_CERT, TLS_FILE_KEY}) {
            const std::string &path = *paths[file];
            const char *other = KEYS[1 - file];
            if (path.empty() && paths[1 - file]->empty()) continue;
            if (path.empty()) {
                Error(where + "." + KEYS[file],
                    std::string("\"") + other + "\" is given without it" +
                        (file == TLS_FILE_KEY
                                ? ": the client certificate cannot be presented"
                                : ": no client certificate is presented and the key is unused"),
                    std::string("give \"") + KEYS[file] + "\" too, or remove \"" + other + "\"");
                reported.insert(file);
            }
            else if (! ReadableFile(where, KEYS[file], path)) {
                reported.insert(file);
            }
        }
        if (channel.tls_ca == "NONE") {
            // The warning points at the setting that turned verification off: at tls_verify_peer
            // when that flag is false, otherwise at tls_ca.
            Warning(where + (channel.tls_verify_peer ? ".tls_ca" : ".tls_verify_peer"),
                "the collector's certificate is not verified: whoever answers at its address "
                "receives the payloads",
                "leave tls_ca out (the system's trust store) or give the CA file that signs the "
                "collector's certificate");
        }
        else if (channel.tls_ca != "SYSTEM" && ! ReadableFile(where, "tls_ca", channel.tls_ca)) {
            reported.insert(TLS_FILE_CA);
        }
        for (const bskTlsFileProblem &problem :
            bskTlsClientFileProblems(channel.TlsFiles(), channel.name)) {
            // insert() tells whether the file is new to the set, so each file gets one error at
            // most, even if loading lists several problems for it.
            if (reported.insert(problem.file).second)
                Error(where + "." + KEYS[problem.file],
                    problem.path + ": cannot be loaded: " + problem.reason, ADVICE[problem.file]);
        }
    }

    void Overlap(const std::string &at, const Place &place)
    {
        for (const Place &other : places) {
            bool same;
            if (place.path || other.path)
                same = place.path == other.path && place.address == other.address;
            else
                same = place.port != 0 && place.port == other.port &&
                       (place.address == other.address || IsWildcard(place.address) ||
                           IsWildcard(other.address));
            if (! same) continue;
            Error(at, "the same address as channel \"" + other.channel + "\"",
                "give each channel its own path or port");
            // One clash is enough to report; a third channel on the same address names only the
            // first.
            return;
        }
    }

    // Both references belong to the caller and have to outlive the Checker.
    bskConfigCheck &result;
    const std::set<std::string> &served;
    std::vector<Place> places;
};

}  // namespace

bool bskConfigCheck::Loads() const
{
    // An empty list loads, as none_of is true for it.
    return std::none_of(problems.begin(), problems.end(),
        [](const bskConfigProblem &problem) { return problem.error; });
}

nlohmann::json bskConfigCheck::ToJson() const
{
    nlohmann::json list = nlohmann::json::array();
    for (const bskConfigProblem &problem : problems) {
        // The library turns a list of pairs that each begin with a string into an object, so every
        // problem becomes one with four named members.
        list.push_back({{"severity", problem.error ? "error" : "warning"}, {"where", problem.where},
            {"what", problem.what}, {"todo", problem.todo}});
    }
    return {{"loads", Loads()}, {"problems", list}, {"channels", channels}};
}

bskConfigCheck bskCheckConfiguration(const std::string &path, const std::set<std::string> &served)
{
    bskConfigCheck result;
    // The Checker is a temporary that is gone at the end of this statement, before the result it
    // refers to is returned. Failures to read or parse come back as problems in the result, so the
    // caller looks at Loads() to learn the outcome.
    Checker(result, served).File(path);
    return result;
}
