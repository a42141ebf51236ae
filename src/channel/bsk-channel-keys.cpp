// The table of every kind's keys, and the readers of all but the nats kind's
// own keys (those are in bsk-channel-nats.cpp).
#include "bsk-channel-keys.h"

#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "bsk-channel-history.h"
#include "bsk-channel-key-readers.h"
#include "bsk-redact.h"
#include "bsk-url.h"
#include "bsk-websocket-origin.h"
#include "bsk-websocket-server.h"

namespace {

using value_t = nlohmann::json::value_t;

// The expanded "bind_address": a JSON string by the time any key is read.
std::string Address(const nlohmann::json &config)
{
    // bskChannel_ReadSettings calls ReadKind before any reader, and ReadKind refuses a config
    // without this key, so at() finds it here.
    return bskChannel_ExpandVariables(config.at("bind_address").get<std::string>());
}

void ReadPath(bskChannel &channel, const char *, const nlohmann::json &config)
{
    // ReadKind has already checked the parse status of this same expanded text, so what is left to
    // refuse is a URL that parsed but names no path.
    channel.bind_addr = ParseURL::parseURL(Address(config)).path;
    if (channel.bind_addr.empty()) bskChannel_NoAddress(channel);
}

void ReadHostAndPort(bskChannel &channel, const char *, const nlohmann::json &config)
{
    const ParseURL url = ParseURL::parseURL(Address(config));
    channel.bind_addr = url.host;
    // A URL without a port leaves bind_port as the channel already had it, rather than emptying
    // it.
    if (! url.port.empty()) channel.bind_port = url.port;
    if (channel.bind_addr.empty()) bskChannel_NoAddress(channel);
}

// Tells by the JSON type, not by conversion: -1, 5.0, "5" and true are all refused. The signed
// branch matters for a value built in code, where a plain int of 5 is stored as signed. Callers
// test this before get<size_t>(), so a negative number does not wrap to a huge one.
bool IsNonNegativeInteger(const nlohmann::json &value)
{
    if (value.is_number_unsigned()) return true;
    return value.is_number_integer() && value.get<int64_t>() >= 0;
}

void ReadQueueLimit(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    if (! IsNonNegativeInteger(*it)) bskChannel_InvalidValue(channel, key, it->dump());
    channel.client_queue_limit = it->get<size_t>();
}

// Every entry is expanded first; an entry that no browser would send as an
// origin (a trailing slash, a path) is refused, since it could never match.
void ReadAllowedOrigins(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    if (! it->is_array()) bskChannel_InvalidValue(channel, key, it->dump());
    // The entries are gathered aside and assigned once all have passed, so a refused entry leaves
    // the channel's own list untouched. An empty array is accepted and replaces the list with an
    // empty one.
    std::vector<std::string> origins;
    for (const nlohmann::json &entry : *it) {
        std::string origin;
        if (entry.is_string()) origin = bskChannel_ExpandVariables(entry.get<std::string>());
        // The type is tested again because an entry that is no string leaves `origin` empty, and
        // its refusal should not depend on how the origin check treats empty text. The message
        // shows the entry as written, before expansion.
        if (! entry.is_string() || ! bskWebSocketOriginValid(origin))
            bskChannel_InvalidValue(channel, key, entry.dump());
        origins.push_back(origin);
    }
    channel.allowed_origins = origins;
}

// Tokens are secrets: a refused value is never repeated. An entry that still
// holds ${NAME} once expanded names a variable that is not defined, and would
// otherwise admit whoever guesses its name.
void ReadAuthTokens(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    if (! it->is_array() || it->empty()) bskChannel_InvalidValue(channel, key, BSK_HIDDEN_VALUE);
    std::vector<std::string> tokens;
    for (const nlohmann::json &entry : *it) {
        std::string token;
        if (entry.is_string()) token = bskChannel_ExpandVariables(entry.get<std::string>());
        // An entry that is no string leaves `token` empty, so this one test refuses it too. The
        // search covers the whole text: a leftover variable in the middle of a token is refused
        // like one that makes up all of it.
        if (token.empty() || token.find("${") != std::string::npos)
            bskChannel_InvalidValue(channel, key, BSK_HIDDEN_VALUE);
        tokens.push_back(token);
    }
    channel.auth_tokens = tokens;
}

void ReadViewer(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    if (! it->is_boolean()) bskChannel_InvalidValue(channel, key, it->dump());
    channel.viewer = it->get<bool>();
}

// A positive integer into `value`; false, leaving it, when the key is absent.
bool ReadPositive(const bskChannel &channel, const char *key, const nlohmann::json &config,
    size_t &value)
{
    auto it = config.find(key);
    if (it == config.end()) return false;
    // The order matters: the type test comes first, so the conversion runs just for numbers that
    // cannot be negative. Zero is refused here, unlike in ReadQueueLimit, where it is a valid
    // setting.
    if (! IsNonNegativeInteger(*it) || it->get<size_t>() == 0)
        bskChannel_InvalidValue(channel, key, it->dump());
    value = it->get<size_t>();
    return true;
}

void ReadMaxConnections(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    // The result is dropped on purpose: an absent key keeps the channel's preset value, which
    // ReadMaxConnectionsPerAddress then derives its default from.
    ReadPositive(channel, key, config, channel.max_connections);
}

// After max_connections, whose half is the default.
void ReadMaxConnectionsPerAddress(bskChannel &channel, const char *key,
    const nlohmann::json &config)
{
    // A given value is taken as it is, without comparing it with max_connections. The default is
    // computed from the value already in the channel, so this key must stand after max_connections
    // in the lists of BuildKinds.
    if (! ReadPositive(channel, key, config, channel.max_connections_per_address))
        channel.max_connections_per_address =
            bskWebSocketServer::DefaultMaxConnectionsPerAddress(channel.max_connections);
}

void ReadIoThreads(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    // Read into a local first, so that a number above the maximum is refused before it reaches the
    // channel.
    size_t threads = 0;
    if (! ReadPositive(channel, key, config, threads)) return;
    if (threads > bskWebSocketServer::MAX_IO_THREADS)
        bskChannel_InvalidValue(channel, key, config.at(key).dump());
    // An absent key has returned above, leaving io_threads at the channel's preset value.
    channel.io_threads = threads;
}

// After "connect": a channel that connects out has no clients to send it to.
void ReadHistory(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    // With "connect": true a depth of 0 still passes, as it asks for nothing; a depth of 1 is
    // refused. The type test must come first, since the conversions after it rely on a
    // non-negative integer.
    if (! IsNonNegativeInteger(*it) || it->get<uint64_t>() > bskChannelHistory::MAX_DEPTH ||
        (channel.connect_out && it->get<uint64_t>() != 0))
        bskChannel_InvalidValue(channel, key, it->dump());
    channel.history_depth = it->get<size_t>();
}

void ReadHistoryBytes(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    ReadPositive(channel, key, config, channel.history_bytes);
}

// Octal digits only, as chmod takes them: a JSON number would be read in
// decimal (660 is 01224), and bits above 0777 mean nothing to a socket.
std::optional<mode_t> OctalMode(const std::string &text)
{
    if (text.empty()) return std::nullopt;
    // Worked through for "0660": 0, 6, 54, 432, which is 0660 in octal. The leading zero adds
    // nothing, so "660" gives the same mode.
    unsigned mode = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '7') return std::nullopt;
        mode = mode * 8 + static_cast<unsigned>(digit - '0');
        // Tested at each digit rather than at the end: `mode` is at most 511 before it is
        // multiplied, so text of any length cannot overflow it. "1777" goes 1, 15, 127, 1023 and
        // is refused at its last digit.
        if (mode > 0777) return std::nullopt;
    }
    return static_cast<mode_t>(mode);
}

void ReadSocketMode(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    // Stays empty for a value that is no string, so the JSON number 660 ends in the same error as
    // text with a wrong digit.
    std::optional<mode_t> mode;
    if (it->is_string()) mode = OctalMode(bskChannel_ExpandVariables(it->get<std::string>()));
    if (! mode) bskChannel_InvalidValue(channel, key, it->dump());
    channel.socket_mode = mode;
}

// (gid_t) -1 is no group: chown reads it as "leave the group".
std::optional<gid_t> GroupNumber(uint64_t number)
{
    // Compared at full width, before the cast: with a 32-bit gid_t, 4294967295 is the reserved
    // value, and 4294967296 would be cut down to 0, the group of root.
    if (number >= std::numeric_limits<gid_t>::max()) return std::nullopt;
    return static_cast<gid_t>(number);
}

// The group of a name in the system's group database; none when it has no
// such group or cannot be asked.
std::optional<gid_t> GroupNamed(const std::string &name)
{
    // sysconf answers -1 when the system states no size; the value is a first guess either way,
    // since the loop below enlarges the area when an entry does not fit.
    const long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> area(hint > 0 ? static_cast<size_t>(hint) : 1024);
    struct group entry {};
    struct group *found = nullptr;
    int error = 0;
    // ERANGE means the area is too small for the entry, as for a group with many members. From
    // 1024 bytes the area doubles up to 1 MiB, which is tried once; if that is still too small the
    // loop ends with the error set, and the name counts as unknown.
    while ((error = getgrnam_r(name.c_str(), &entry, area.data(), area.size(), &found)) == ERANGE &&
           area.size() < (size_t{1} << 20))
        area.resize(area.size() * 2);
    // Both tests are needed: for a name that does not exist getgrnam_r may return 0 and merely
    // leave `found` null.
    if (error != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
}

// Text of digits alone is a number, as for chown; a number is taken as it
// is, whether or not the group database names it, as the kernel takes it.
std::optional<gid_t> GroupOf(const std::string &text)
{
    // Empty text has no character that is not a digit, so without this line it would pass the next
    // test and make std::stoull throw.
    if (text.empty()) return std::nullopt;
    if (text.find_first_not_of("0123456789") != std::string::npos) return GroupNamed(text);
    // The largest 32-bit number has 10 digits, and any 10 digits fit in the 64-bit result of
    // std::stoull, so the conversion cannot throw out of range. Length is what counts: 11 digits
    // are refused even when the leading ones are zeros.
    if (text.size() > 10) return std::nullopt;
    return GroupNumber(std::stoull(text));
}

void ReadSocketGroup(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end()) return;
    std::optional<gid_t> group;
    // The number 27 and the text "27" give the same group. A negative number, a fraction, a
    // boolean or any other type sets nothing and is refused below.
    if (IsNonNegativeInteger(*it))
        group = GroupNumber(it->get<uint64_t>());
    else if (it->is_string())
        group = GroupOf(bskChannel_ExpandVariables(it->get<std::string>()));
    if (! group) bskChannel_InvalidValue(channel, key, it->dump());
    channel.socket_group = group;
}

// The TLS keys (wss, tls) are lenient: a value that is no string is ignored.
template <std::string bskChannel::*member>
void ReadTlsFile(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it != config.end() && it->is_string())
        channel.*member = bskChannel_ExpandVariables(it->get<std::string>());
}

void ReadTlsCa(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    // Set before the key is looked at, so that an absent key or a value that is no string ends
    // with this default; ReadTlsFile overwrites it just for a string.
    channel.tls_ca = "SYSTEM";
    ReadTlsFile<&bskChannel::tls_ca>(channel, key, config);
}

// Acts on an explicit false alone; true, a missing key and a value of another type all leave what
// ReadTlsCa set. It must run after ReadTlsCa, which would otherwise put its own value over "NONE".
// A false therefore also wins over a CA path given in tls_ca.
void ReadVerifyPeer(bskChannel &channel, const char *key, const nlohmann::json &config)
{
    auto it = config.find(key);
    if (it == config.end() || ! it->is_boolean() || it->get<bool>()) return;
    channel.tls_ca = "NONE";
    channel.tls_verify_peer = false;
}

// For keys whose reader throws on a value it cannot take, so there is no expected type and no text
// on what happens when the value is ignored. `requires_key` names another key of the same kind
// that must be given along with this one; CheckRequirements enforces it.
bskChannelKey Strict(const char *name, bskChannelKeyReader read, const std::string &advice,
    const char *requires_key = nullptr)
{
    return {name, read, advice, value_t::null, nullptr, requires_key};
}

// For keys where a value of the wrong type does not stop the channel: `type` is the type expected
// and `ignored` tells what applies instead. These entries carry no required key, so
// CheckRequirements passes over them.
bskChannelKey Lenient(const char *name, bskChannelKeyReader read, const char *advice, value_t type,
    const char *ignored)
{
    return {name, read, advice, type, ignored, nullptr};
}

// The bind_address entry of every kind gets its advice once every kind's
// example is known.
std::string AddressAdvice(const std::vector<bskChannelKind> &kinds)
{
    std::string advice = "write ";
    for (size_t i = 0; i < kinds.size(); i++) {
        if (i > 0) advice += i + 1 == kinds.size() ? " or " : ", ";
        advice += kinds[i].example;
    }
    return advice;
}

const char *const FILE_IGNORED = "it is ignored, as if absent";

// The order of the list is the order of reading. bind_address stands first because BuildKinds
// fills in the advice of the front entry, and because its reader sets the first server before
// "servers" is read. A password needs a user but not the reverse, while tls_cert and tls_key each
// need the other. The `true` template argument keeps the value of a secret out of error messages.
std::vector<bskChannelKey> NatsKeys(const bskChannelKey &enable)
{
    return {Strict("bind_address", bskChannel_ReadNatsAddress, ""), enable,
        Strict("client_queue_limit", ReadQueueLimit,
            "give a non-negative integer (bytes of payloads held while the channel is not "
            "connected; 0 means no limit)"),
        Strict("servers", bskChannel_ReadNatsServers,
            "give an array of nats://host:port URLs of the same cluster"),
        Strict("subject", bskChannel_ReadNatsSubject,
            "give the subject to publish on, such as \"flows.sensor1\": dot-separated "
            "tokens, no wildcard (* or >), no white space"),
        Strict("user", bskChannel_ReadNatsString<&bskNatsSettings::user>,
            "give the user name as a string (a password needs one)"),
        Strict("password", bskChannel_ReadNatsString<&bskNatsSettings::password, true>,
            "give the password as a string, with \"user\"", "user"),
        Strict("token", bskChannel_ReadNatsString<&bskNatsSettings::token, true>,
            "give the token as a string"),
        Strict("tls_ca", bskChannel_ReadNatsString<&bskNatsSettings::tls_ca>,
            "give the path of a PEM file of the CA that signs the servers' certificates"),
        Strict("tls_cert", bskChannel_ReadNatsString<&bskNatsSettings::tls_cert>,
            "give the path of the client certificate's PEM file, with \"tls_key\"", "tls_key"),
        Strict("tls_key", bskChannel_ReadNatsString<&bskNatsSettings::tls_key>,
            "give the path of the client certificate's key, with \"tls_cert\"", "tls_cert")};
}

// tls_ca must stay ahead of tls_verify_peer, whose reader overrides it.
std::vector<bskChannelKey> TlsKeys()
{
    return {Lenient("tls_cert", ReadTlsFile<&bskChannel::tls_cert>, "give the path of a PEM file",
                value_t::string, FILE_IGNORED),
        Lenient("tls_key", ReadTlsFile<&bskChannel::tls_key>, "give the path of a PEM file",
            value_t::string, FILE_IGNORED),
        Lenient("tls_ca", ReadTlsCa,
            "give \"SYSTEM\", \"NONE\" or the path of a PEM file of CA certificates",
            value_t::string, "\"SYSTEM\" is used"),
        Lenient("tls_verify_peer", ReadVerifyPeer,
            "write false to ask no client certificate, or leave it out", value_t::boolean,
            "client certificates are verified as tls_ca says")};
}

bskChannelKey SocketModeKey()
{
    return Strict("socket_mode", ReadSocketMode,
        "give the socket file's permission bits as octal text in a string, such as \"0660\" "
        "(owner and group may connect) or \"0600\" (the owner alone); at most \"0777\"");
}

bskChannelKey SocketGroupKey()
{
    return Strict("socket_group", ReadSocketGroup,
        "give the name of a group the system knows (getent group NAME) or a group number; "
        "unless it runs as root, the service must be a member of that group");
}

// Builds the table that bskChannelKinds keeps. bskChannel_ReadSettings reads a kind's keys in the
// order listed here, and some readers use what an earlier one stored, so moving an entry can
// change the result: max_connections goes before max_connections_per_address, and connect before
// servers, tls_server_name and history.
std::vector<bskChannelKind> BuildKinds()
{
    // It has no reader, so bskChannel_ReadSettings passes over it; the entry gives the key its
    // name, expected type and advice.
    const bskChannelKey enable = Lenient("enable", nullptr, "write true or false", value_t::boolean,
        "the channel stays enabled");
    const bskChannelKey queue = Strict("client_queue_limit", ReadQueueLimit,
        "give a non-negative integer (bytes; 0 means no limit)");
    const bskChannelKey origins = Strict("allowed_origins", ReadAllowedOrigins,
        "give an array of whole origins such as \"https://dash.example.org\" (no path, no "
        "trailing slash), \"null\" or \"*\"");
    const bskChannelKey tokens = Strict("auth_tokens", ReadAuthTokens,
        "give a non-empty array of non-empty strings, each a token a client may present as "
        "\"Authorization: Bearer TOKEN\" or \"?token=TOKEN\" (such as \"${FEED_TOKEN}\" with "
        "the variable defined)");
    const bskChannelKey viewer = Strict("viewer", ReadViewer,
        "write false to answer no viewer page at \"/\", or leave it out");
    const bskChannelKey connections = Strict("max_connections", ReadMaxConnections,
        "give a positive integer (clients served at once)");
    const bskChannelKey per_address =
        Strict("max_connections_per_address", ReadMaxConnectionsPerAddress,
            "give a positive integer (connections one peer address may hold; default half of "
            "max_connections)");
    const bskChannelKey io_threads = Strict("io_threads", ReadIoThreads,
        "give a positive integer of at most " + std::to_string(bskWebSocketServer::MAX_IO_THREADS) +
            " (the server's I/O threads; by default one per core the process may run on, at "
            "most 4)");
    const bskChannelKey connect = Strict("connect", bskChannel_ReadConnect,
        "write true to connect out to a collector at bind_address instead of listening, or "
        "leave it out");
    const bskChannelKey servers = Strict("servers", bskChannel_ReadConnectServers,
        "give an array of more addresses of the channel's scheme, tried in turn, with "
        "\"connect\": true");
    const bskChannelKey history = Strict("history", ReadHistory,
        "give a non-negative integer of at most 1000000 (the newest payloads a client that "
        "connects is sent first; 0, the default, keeps none), and leave it out with "
        "\"connect\": true");
    const bskChannelKey history_bytes = Strict("history_bytes", ReadHistoryBytes,
        "give a positive integer (bytes the kept payloads may take together; default 4194304)");
    std::vector<bskChannelKey> wss = {Strict("bind_address", ReadHostAndPort, ""), enable, queue,
        origins, tokens, connections, per_address, viewer, io_threads, history, history_bytes};
    std::vector<bskChannelKey> tls = {Strict("bind_address", ReadHostAndPort, ""), enable, queue};
    // wss and tls share these entries, appended in their order, so tls_ca still comes before
    // tls_verify_peer in both.
    for (const bskChannelKey &key : TlsKeys()) {
        wss.push_back(key);
        tls.push_back(key);
    }
    // Must come before the entries added below: the readers of servers, tls_server_name and
    // history all test connect_out, which this one sets.
    tls.push_back(connect);
    tls.push_back(servers);
    tls.push_back(Strict("tls_server_name", bskChannel_ReadTlsServerName,
        "give the host name (or address) the collectors' certificates are for, with "
        "\"connect\": true"));
    tls.push_back(history);
    tls.push_back(history_bytes);

    std::vector<bskChannelKind> kinds = {
        {"unix", bskChannel::TYPE_UNIX, "unix:///path/to.sock", LISTEN_PATH, false,
            {Strict("bind_address", ReadPath, ""), enable, queue, SocketModeKey(), SocketGroupKey(),
                connect, servers, history, history_bytes}},
        {"tcp", bskChannel::TYPE_TCP, "tcp://host:port", LISTEN_HOST_PORT, false,
            {Strict("bind_address", ReadHostAndPort, ""), enable, queue, connect, servers, history,
                history_bytes}},
        {"tls", bskChannel::TYPE_TLS, "tls://host:port", LISTEN_HOST_PORT, true, tls},
        {"ws", bskChannel::TYPE_WS, "ws://address:port", LISTEN_IPV4_PORT, false,
            {Strict("bind_address", ReadHostAndPort, ""), enable, queue, origins, tokens,
                connections, per_address, viewer, io_threads, history, history_bytes}},
        {"wss", bskChannel::TYPE_WSS, "wss://address:port", LISTEN_IPV4_PORT, true, wss},
        {"nats", bskChannel::TYPE_NATS, "nats://host:port", LISTEN_NONE, false, NatsKeys(enable)},
    };
    const std::string advice = AddressAdvice(kinds);
    // Relies on bind_address being the front entry of every kind above; the empty advice given
    // there is replaced here. A new kind must list it first as well.
    for (bskChannelKind &kind : kinds) kind.keys.front().advice = advice;
    return kinds;
}

// The index of `name` among the kind's keys; the number of keys for none.
size_t IndexOf(const bskChannelKind &kind, const char *name)
{
    size_t i = 0;
    while (i < kind.keys.size() && name != std::string(kind.keys[i].name)) i++;
    // The names are compared as text, not as pointers. For a name the kind does not have, the
    // result lies past every valid index, so in CheckRequirements it equals no `last` and such a
    // requirement is not enforced.
    return i;
}

// A string value given and not empty once expanded.
bool Given(const nlohmann::json &config, const char *key)
{
    // Text that expands to nothing counts as not given, so a password taken from a variable
    // defined as empty does not demand a user.
    auto it = config.find(key);
    return it != config.end() && it->is_string() &&
           ! bskChannel_ExpandVariables(it->get<std::string>()).empty();
}

// Checks the requirements that the key at `last` completes: those whose
// two keys are both read once it is.
void CheckRequirements(const bskChannelKind &kind, size_t last, const bskChannel &channel,
    const nlohmann::json &config)
{
    for (size_t i = 0; i <= last; i++) {
        const bskChannelKey &key = kind.keys[i];
        if (key.requires_key == nullptr) continue;
        // The later of the two positions decides when a pair is checked, so it is checked once,
        // and a malformed value of either key is reported before a missing partner. For nats,
        // password is at 6 and user at 5, so the check runs at 6; tls_cert at 9 and tls_key at 10
        // are checked in both directions at 10.
        if (std::max(i, IndexOf(kind, key.requires_key)) != last) continue;
        if (Given(config, key.name) && ! Given(config, key.requires_key)) {
            // The error concerns the key that is missing, not the one that asked for it.
            bskChannel_ConfigError(key.requires_key, "%s: required parameter missing: %s",
                channel.name.c_str(), key.requires_key);
        }
    }
}

// Runs `read`, giving a type error of the JSON library the key it concerns.
template <typename Read>
void Keyed(const char *key, Read read)
{
    // The more specific handler must come first: the error it names is itself a type_error, and
    // the second handler would wrap it again under this call's key, losing the key it already
    // carries.
    try {
        read();
    }
    catch (const bskChannelConfigTypeError &) {
        throw;
    }
    catch (const nlohmann::json::type_error &e) {
        throw bskChannelConfigTypeError(e, key);
    }
}

// The kind named by the expanded "bind_address", which must be a URL; a
// value that is no string makes the JSON library throw its type error.
const bskChannelKind &ReadKind(const bskChannel &channel, const nlohmann::json &config)
{
    std::string address;
    auto it = config.find("bind_address");
    if (it != config.end())
        Keyed("bind_address",
            [&] { address = bskChannel_ExpandVariables(it->get<std::string>()); });
    // A missing key and text that expands to nothing share this error. The error's key is
    // "bind_address", while its text says "bind_addr".
    if (address.empty()) {
        bskChannel_ConfigError("bind_address", "%s: required parameter missing: %s",
            channel.name.c_str(), "bind_addr");
    }
    const ParseURL url = ParseURL::parseURL(address);
    if (url.status != ParseURL::STATUS_OK) {
        bskChannel_ConfigError("bind_address", "%s: invalid parameter: %s", channel.name.c_str(),
            "bind_addr");
    }
    const bskChannelKind *kind = bskChannelKindOf(url.scheme);
    if (kind == nullptr) {
        bskChannel_ConfigError("bind_address", "%s: invalid %s value: %s", channel.name.c_str(),
            "bind_proto", url.scheme.c_str());
    }
    // Refers into the table held by bskChannelKinds, so the reference stays valid after this call.
    return *kind;
}

}  // namespace

// The finished text goes through "%s" because the base class takes a format: a percent sign in a
// refused value would otherwise be read as a conversion.
bskChannelConfigError::bskChannelConfigError(std::string key, const std::string &text)
    : bdException("%s", text.c_str()), key(std::move(key))
{}

void bskChannel_ConfigError(const char *key, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    // The text is formatted twice, first to learn its length and then to write it. The first pass
    // uses up the argument list it is given, so it gets a copy and `args` stays fresh for the
    // second.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    // The size passed includes the terminating null, which lands on the string's own terminator.
    // If the first pass failed with a negative length, the text stays empty and the error is still
    // thrown with its key.
    if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, args);
    va_end(args);
    throw bskChannelConfigError(key, text);
}

void bskChannel_InvalidValue(const bskChannel &channel, const char *key, const std::string &value)
{
    // For a channel "flows" with "history": -1 the text is "flows: invalid history value: -1".
    // Callers with a secret must pass a replacement for `value`, as ReadAuthTokens does, since it
    // is shown as given.
    bskChannel_ConfigError(key, "%s: invalid %s value: %s", channel.name.c_str(), key,
        value.c_str());
}

void bskChannel_NoAddress(const bskChannel &channel)
{
    bskChannel_ConfigError("bind_address", "%s: no %s value set.", channel.name.c_str(),
        "bind_addr");
}

// Copies the library's error and adds the key, so code that catches nlohmann::json::type_error
// still catches it, with the original message.
bskChannelConfigTypeError::bskChannelConfigTypeError(const nlohmann::json::type_error &error,
    std::string key)
    : nlohmann::json::type_error(error), key(std::move(key))
{}

const std::vector<bskChannelKind> &bskChannelKinds()
{
    // Built at the first call, once even when several threads make it together, and not changed
    // afterwards. The lookups below return pointers into it, which therefore stay valid.
    static const std::vector<bskChannelKind> kinds = BuildKinds();
    return kinds;
}

const bskChannelKind *bskChannelKindOf(const std::string &scheme)
{
    // The comparison is exact, so "TCP" finds nothing here; bskChannelKindOfAddress lowers the
    // case before it asks.
    for (const bskChannelKind &kind : bskChannelKinds())
        if (scheme == kind.scheme) return &kind;
    return nullptr;
}

const bskChannelKind *bskChannelKindOf(bskChannel::Type type)
{
    for (const bskChannelKind &kind : bskChannelKinds())
        if (type == kind.type) return &kind;
    return nullptr;
}

const bskChannelKind *bskChannelKindOfAddress(const std::string &address)
{
    const size_t colon = address.find("://");
    if (colon == std::string::npos) return nullptr;
    std::string scheme = address.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return bskChannelKindOf(scheme);
}

const bskChannelKey *bskChannelKeyOf(const bskChannelKind *kind, const std::string &key)
{
    for (const bskChannelKind &candidate : bskChannelKinds()) {
        // Compared by address: `kind` must point into the table, as the results of
        // bskChannelKindOf do, since a copy would match no entry. With null all kinds are searched
        // in table order and the first entry of that name is returned, so "servers" gives the
        // entry of unix, not that of nats.
        if (kind != nullptr && kind != &candidate) continue;
        for (const bskChannelKey &entry : candidate.keys)
            if (key == entry.name) return &entry;
    }
    return nullptr;
}

// Fills `channel` key by key. A reader that refuses its value throws out of the loop, and the
// channel then keeps its type and whatever the earlier keys set, so a caller that catches the
// error holds a partly filled channel. Keys of the config that the kind does not list are not
// looked at.
void bskChannel_ReadSettings(bskChannel &channel, const nlohmann::json &config)
{
    const bskChannelKind &kind = ReadKind(channel, config);
    channel.type = kind.type;
    for (size_t i = 0; i < kind.keys.size(); i++) {
        const bskChannelKey &key = kind.keys[i];
        if (key.read != nullptr) Keyed(key.name, [&] { key.read(channel, key.name, config); });
        // Called after each key, including those without a reader, because a requirement is
        // checked just at the position of the later key of its pair.
        CheckRequirements(kind, i, channel, config);
    }
}

std::string bskChannel_ExpandVariables(const std::string &text)
{
    std::string output;
    // The variables are taken from the global configuration at each call, so a value is expanded
    // with what is defined when it is read; the table itself holds no expanded text.
    bd_expand_variables(text, output, bdGlobalConfig::GetInstance().variables);
    return output;
}
