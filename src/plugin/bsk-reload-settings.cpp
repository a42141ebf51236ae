#include "bsk-reload-settings.h"

#include <sys/stat.h>

#include <cstdint>

#include "bsk-channel-keys.h"
#include "bsk-url.h"

namespace {

using json = nlohmann::json;

const char *const RELOAD_KEY = "reload";
const char *const BUSY_POLL_KEY = "busy_poll_us";

// `value` with every string in it expanded; the parser bounds the depth.
json Expanded(const json &value)
{
    if (value.is_string()) return bskChannel_ExpandVariables(value.get<std::string>());
    if (! value.is_structured()) return value;
    json expanded = value.is_array() ? json::array() : json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (value.is_array())
            expanded.push_back(Expanded(*it));
        else
            expanded[it.key()] = Expanded(*it);
    }
    return expanded;
}

// The identity of the regular file at `path`; null for anything else. The
// change time moves on every write, the inode when a file is swapped in.
json FileIdentity(const std::string &path)
{
    struct stat status;
    if (path.empty() || stat(path.c_str(), &status) != 0 || ! S_ISREG(status.st_mode))
        return nullptr;
    auto nanoseconds = [](const struct timespec &time) {
        return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    return {{"device", static_cast<uint64_t>(status.st_dev)},
        {"inode", static_cast<uint64_t>(status.st_ino)},
        {"size", static_cast<int64_t>(status.st_size)}, {"modified", nanoseconds(status.st_mtim)},
        {"changed", nanoseconds(status.st_ctim)}};
}

// Whether a channel of `kind` at the expanded `address` takes its port from
// default_port; without a kind nothing is known, so it may.
bool UsesDefaultPort(const bskChannelKind *kind, const std::string &address)
{
    if (kind == nullptr) return true;
    if (kind->listen == LISTEN_PATH || kind->listen == LISTEN_NONE) return false;
    return ParseURL::parseURL(address).port.empty();
}

}  // namespace

const char *const BSK_RELOAD_ADVICE =
    "write \"changed\" to keep the channels whose settings a reload leaves as they were, or "
    "\"all\" (the default) to build every channel anew";

bool bskReloadModeOf(const nlohmann::json &config, bskReloadMode &mode)
{
    mode = RELOAD_ALL;
    if (! config.is_object()) return true;
    auto it = config.find(RELOAD_KEY);
    if (it == config.end()) return true;
    if (*it == "changed") mode = RELOAD_CHANGED;
    return *it == "all" || *it == "changed";
}

const char *const BSK_BUSY_POLL_ADVICE =
    "give the microseconds the loop looks for the next payload before it sleeps, as an "
    "integer from 0 (the default: it never looks) to 1000";

bool bskBusyPollOf(const nlohmann::json &config, unsigned &microseconds)
{
    microseconds = 0;
    if (! config.is_object()) return true;
    auto it = config.find(BUSY_POLL_KEY);
    if (it == config.end()) return true;
    if (! it->is_number_unsigned() || it->get<uint64_t>() > BSK_BUSY_POLL_MAX_US) return false;
    microseconds = it->get<unsigned>();
    return true;
}

std::string bskChannelSettingsText(const nlohmann::json &config, const std::string &default_port)
{
    std::string address;
    auto bind = config.find("bind_address");
    if (bind != config.end() && bind->is_string())
        address = bskChannel_ExpandVariables(bind->get<std::string>());
    const bskChannelKind *kind = bskChannelKindOfAddress(address);

    json settings = {{"keys", json::object()}, {"files", json::object()}};
    for (auto it = config.begin(); it != config.end(); ++it) {
        const bskChannelKey *key = kind == nullptr ? nullptr : bskChannelKeyOf(kind, it.key());
        if (kind != nullptr && (key == nullptr || key->read == nullptr)) continue;
        json value = Expanded(*it);
        if (value.is_string()) {
            json file = FileIdentity(value.get<std::string>());
            if (! file.is_null()) settings["files"][it.key()] = std::move(file);
        }
        settings["keys"][it.key()] = std::move(value);
    }
    if (UsesDefaultPort(kind, address)) settings["default_port"] = default_port;
    try {
        // Strict: replacing bytes that are no UTF-8 could make two texts equal.
        return settings.dump();
    }
    catch (const json::type_error &) {
        return std::string();
    }
}
