// Configuration loading: the file's top level and the rebuild of the channels.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "brellind.h"
#include "bsk-config-check.h"
#include "bsk-config-parser.h"
#include "bsk-plugin.h"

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

void bskPlugin::Reload()
{
    bd_dprintf("%s: Loading configuration: %s\n", tag.c_str(), config_path.c_str());

    std::string text;
    bool too_large = false;
    if (const int error = bskReadConfigFile(config_path, text, too_large)) {
        bd_printf("%s: Error loading configuration: %s: %s\n", tag.c_str(), config_path.c_str(),
            strerror(error));
        return;
    }

    nlohmann::json config;
    try {
        if (too_large) throw bskConfigTooLarge();
        config = bskParseConfig(text);
    }
    catch (const std::exception &e) {
        bd_printf("%s: Error loading configuration: %s: JSON parse error\n", tag.c_str(),
            config_path.c_str());
        bd_dprintf("%s: %s: %s\n", tag.c_str(), config_path.c_str(), e.what());
        return;
    }

    const std::string default_port = bskDefaultPort(config);

    for (auto &entry : channels) entry.second.CloseSockets();
    channels.clear();

    // The conversion throws the JSON library's type error when the top level
    // is neither an object nor null, or "channels" is not an object.
    const auto members = config["channels"].get<std::map<std::string, nlohmann::json>>();
    for (const auto &member : members) {
        if (Terminating()) return;
        if (! member.second.is_object() || bskChannelDisabled(member.second)) continue;
        channels.try_emplace(member.first, member.first, member.second, default_port);
    }

    for (auto &entry : channels) {
        if (Terminating()) return;
        bskChannel &channel = entry.second;
        try {
            channel.CreateSockets();
        }
        catch (const std::exception &e) {
            // An address may be taken, or a path swapped by another local
            // user, at any load: that must not end the thread and the other
            // channels with it. The channel stays, not listening, until the
            // next load; the text may name only a path, so the line says
            // which channel could not listen.
            bd_printf("%s: not listening on %s: %s\n", channel.name.c_str(),
                channel.BoundAddress().c_str(), e.what());
            channel.CloseSockets();
            continue;
        }
        bd_printf("%s: %s\n", channel.name.c_str(), channel.OpenedPhrase().c_str());
    }
    bd_printf("%s: configuration loaded: %s: %zu channel%s\n", tag.c_str(), config_path.c_str(),
        channels.size(), channels.size() == 1 ? "" : "s");
}

bool bskPlugin::Terminating() const
{
    // A file may name thousands of channels; a stop must not wait for all of
    // them. What was built is closed by the destructor.
    if (! terminate_flag) return false;
    bd_dprintf("%s: Loading configuration: %s: stopped to terminate\n", tag.c_str(),
        config_path.c_str());
    return true;
}
