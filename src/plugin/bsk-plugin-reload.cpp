// Configuration loading: the file's top level and the rebuild of the channels.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "brellind.h"
#include "bsk-config-check.h"
#include "bsk-config-parser.h"
#include "bsk-log.h"
#include "bsk-plugin.h"
#include "bsk-reload-settings.h"

namespace {

const char *const DEFAULT_PORT = "1750";

// Closes the descriptor it holds.
class ScopedDescriptor {
public:
    explicit ScopedDescriptor(int fd) : fd(fd) {}
    ~ScopedDescriptor()
    {
        if (fd >= 0) close(fd);
    }
    ScopedDescriptor(const ScopedDescriptor &) = delete;
    ScopedDescriptor &operator=(const ScopedDescriptor &) = delete;

    const int fd;
};

}  // namespace

int bskReadConfigFile(const std::string &path, std::string &text, bool &too_large)
{
    ScopedDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return errno;

    struct stat status;
    too_large = fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode) &&
                static_cast<uintmax_t>(status.st_size) > BSK_CONFIG_MAX_SIZE;
    char chunk[8192];
    while (! too_large) {
        const ssize_t length = read(file.fd, chunk, sizeof(chunk));
        if (length == 0) return 0;
        if (length > 0)
            text.append(chunk, static_cast<size_t>(length));
        else if (errno != EINTR)
            return errno;
        too_large = text.size() > BSK_CONFIG_MAX_SIZE;
    }
    return 0;
}

std::string bskDefaultPort(const nlohmann::json &config)
{
    if (! config.is_object()) return DEFAULT_PORT;
    auto it = config.find("default_port");
    if (it == config.end()) return DEFAULT_PORT;
    if (it->is_number_unsigned()) return std::to_string(it->get<uint32_t>());
    if (it->is_string()) return it->get<std::string>();
    return DEFAULT_PORT;
}

bool bskChannelDisabled(const nlohmann::json &channel)
{
    auto it = channel.find("enable");
    return it != channel.end() && it->is_boolean() && ! it->get<bool>();
}

bool bskPlugin::LoadConfig(nlohmann::json &config)
{
    bsk_dprintf("%s: Loading configuration: %s\n", tag.c_str(), config_path.c_str());

    std::string text;
    bool too_large = false;
    const int error = bskReadConfigFile(config_path, text, too_large);
    // Requests made until the file was read are served by this load; one
    // made later (the file changed again meanwhile) brings another.
    reload_requested = false;
    if (error != 0) {
        bsk_printf("%s: Error loading configuration: %s: %s\n", tag.c_str(), config_path.c_str(),
            strerror(error));
        return false;
    }

    try {
        if (too_large) throw bskConfigTooLarge();
        config = bskParseConfig(text);
    }
    catch (const std::exception &e) {
        bsk_printf("%s: Error loading configuration: %s: JSON parse error\n", tag.c_str(),
            config_path.c_str());
        bsk_dprintf("%s: %s: %s\n", tag.c_str(), config_path.c_str(), e.what());
        return false;
    }
    return true;
}

void bskPlugin::Reload()
{
    // A load may build, close or replace any channel.
    routed = Route();
    LoadResult result = LOAD_FAILED;
    try {
        result = Load();
    }
    catch (...) {
        // The thread ends with it; the record says why the channels went.
        RecordLoad(false);
        throw;
    }
    if (result != LOAD_STOPPED) RecordLoad(result == LOAD_APPLIED);
}

void bskPlugin::RecordLoad(bool applied)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    loads.Record(applied, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bskPlugin::LoadResult bskPlugin::Load()
{
    nlohmann::json config;
    if (! LoadConfig(config)) return LOAD_FAILED;

    const std::string default_port = bskDefaultPort(config);
    bskReloadMode mode = RELOAD_ALL;
    if (! bskReloadModeOf(config, mode)) {
        bsk_printf("%s: %s: invalid reload value: %s: every channel is built anew\n", tag.c_str(),
            config_path.c_str(), config.at("reload").dump().c_str());
    }
    if (! bskBusyPollOf(config, busy_poll_us)) {
        bsk_printf("%s: %s: invalid busy_poll_us value: %s: the loop does not busy-poll\n",
            tag.c_str(), config_path.c_str(), config.at("busy_poll_us").dump().c_str());
    }
    ReloadCounts counts;
    // Every channel is closed before "channels" is even read, as it always
    // was; only a reload that may keep channels reads the file's set first.
    if (mode == RELOAD_ALL) CloseChannelsNotKept({}, counts);

    // The conversion throws the JSON library's type error when the top level
    // is neither an object nor null, or "channels" is not an object.
    const auto members = config["channels"].get<std::map<std::string, nlohmann::json>>();
    std::map<std::string, std::string> wanted;  // the enabled channels' settings texts
    for (const auto &member : members) {
        if (Terminating()) return LOAD_STOPPED;
        if (! member.second.is_object() || bskChannelDisabled(member.second)) continue;
        wanted[member.first] = bskChannelSettingsText(member.second, default_port);
    }
    if (mode == RELOAD_CHANGED) CloseChannelsNotKept(wanted, counts);

    std::vector<std::pair<bskChannel *, const std::string *>> opening;
    for (const auto &member : members) {
        if (Terminating()) return LOAD_STOPPED;
        auto settings = wanted.find(member.first);
        if (settings == wanted.end()) continue;
        auto built = channels.try_emplace(member.first, member.first, member.second, default_port);
        if (built.second) opening.emplace_back(&built.first->second, &settings->second);
    }
    counts.added = opening.size() - counts.rebuilt;
    if (! OpenChannels(opening)) return LOAD_STOPPED;

    std::string summary;
    if (mode == RELOAD_CHANGED) {
        summary = " (" + std::to_string(counts.kept) + " kept, " + std::to_string(counts.rebuilt) +
                  " rebuilt, " + std::to_string(counts.added) + " added, " +
                  std::to_string(counts.removed) + " removed)";
    }
    bsk_printf("%s: configuration loaded: %s: %zu channel%s%s\n", tag.c_str(), config_path.c_str(),
        channels.size(), channels.size() == 1 ? "" : "s", summary.c_str());
    return LOAD_APPLIED;
}

// A channel is kept only when it listens and the file asks for exactly what
// it was built from; every other one goes before any replacement opens, so
// that a changed channel may take its own address again.
void bskPlugin::CloseChannelsNotKept(const std::map<std::string, std::string> &wanted,
    ReloadCounts &counts)
{
    for (auto it = channels.begin(); it != channels.end();) {
        auto settings = wanted.find(it->first);
        auto opened = opened_settings.find(it->first);
        if (settings != wanted.end() && opened != opened_settings.end() &&
            ! settings->second.empty() && settings->second == opened->second) {
            bsk_dprintf("%s: unchanged, kept\n", it->first.c_str());
            counts.kept++;
            ++it;
            continue;
        }
        (settings == wanted.end() ? counts.removed : counts.rebuilt)++;
        it->second.CloseSockets();
        if (opened != opened_settings.end()) opened_settings.erase(opened);
        it = channels.erase(it);
    }
}

bool bskPlugin::OpenChannels(
    const std::vector<std::pair<bskChannel *, const std::string *>> &opening)
{
    for (const auto &entry : opening) {
        if (Terminating()) return false;
        bskChannel &channel = *entry.first;
        try {
            channel.CreateSockets();
        }
        catch (const std::exception &e) {
            // An address may be taken, or a path swapped by another local
            // user, at any load: that must not end the thread and the other
            // channels with it. The channel stays, not listening, until the
            // next load; the text may name only a path, so the line says
            // which channel could not listen, and where it was to: nothing
            // is bound to report.
            // A WebSocket listener's text ends in a line end of its own.
            std::string reason = e.what();
            if (! reason.empty() && reason.back() == '\n') reason.pop_back();
            bsk_printf("%s: not listening on %s: %s\n", channel.name.c_str(),
                channel.ConfiguredAddress().c_str(), reason.c_str());
            channel.CloseSockets();
            continue;
        }
        opened_settings[channel.name] = *entry.second;
        bsk_printf("%s: %s\n", channel.name.c_str(), channel.OpenedPhrase().c_str());
    }
    return true;
}

bool bskPlugin::Terminating() const
{
    // A file may name thousands of channels; a stop must not wait for all of
    // them. What was built is closed by the destructor.
    if (! terminate_flag) return false;
    bsk_dprintf("%s: Loading configuration: %s: stopped to terminate\n", tag.c_str(),
        config_path.c_str());
    return true;
}
