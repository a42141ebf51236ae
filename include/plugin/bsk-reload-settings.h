// What a load takes from the file's top level besides the channels ("reload",
// "busy_poll_us"), and what a reload compares to decide whether a channel may
// stay as it is: the settings a channel built from its object would read.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// How a reload treats the channels that are already running.
enum bskReloadMode : uint8_t {
    RELOAD_ALL,      // every channel is closed and built anew (the default)
    RELOAD_CHANGED,  // a channel whose settings are the same stays as it is
};

// What to tell an operator whose "reload" value is refused.
extern const char *const BSK_RELOAD_ADVICE;

// The mode the top-level "reload" of `config` names: RELOAD_ALL when it is
// absent or `config` is no object. False, with RELOAD_ALL, for any other
// value than "all" or "changed".
bool bskReloadModeOf(const nlohmann::json &config, bskReloadMode &mode);

// The most "busy_poll_us" takes: a tenth of the loop's sleep. A stream slower
// than 1,000 payloads a second leaves gaps over twenty times the wake-up a
// spin saves, so a longer spin would buy almost nothing and still cost a core.
constexpr unsigned BSK_BUSY_POLL_MAX_US = 1000;
// What to tell an operator whose "busy_poll_us" value is refused.
extern const char *const BSK_BUSY_POLL_ADVICE;

// The top-level "busy_poll_us" of `config`: how many microseconds the
// plugin's loop looks for the next payload before it sleeps, while a stream
// flows. 0 (no look) when it is absent or `config` is no object. False, with
// 0, for anything but an integer from 0 to BSK_BUSY_POLL_MAX_US.
bool bskBusyPollOf(const nlohmann::json &config, unsigned &microseconds);

// The canonical text of everything a channel built from the object `config`
// would read: the keys its kind reads (by the key table; an unknown key is
// not read, so it is left out) with every string expanded by the host's
// variables as the channel expands it; default_port when the address leaves
// the port to it; and, for every string value that names a regular file (a
// TLS certificate, say), the file's identity and times, so that a renewed
// certificate is taken up. Two channels with equal texts are built alike.
// Empty when no text can be made (a string no JSON text can carry): such a
// channel never counts as unchanged. Never throws but for memory.
std::string bskChannelSettingsText(const nlohmann::json &config, const std::string &default_port);
