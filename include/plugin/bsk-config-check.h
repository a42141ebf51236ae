// Validation of a configuration file by the plugin's own rules, opening
// nothing: no listener, no socket file removed. Reached from outside the
// library through a validation-only plugin instance (see bskPlugin).
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bsk-config-parser.h"

// The steps of loading a file, shared by the plugin's reload and the check.

// Reads the whole file into `text`, unless it holds more than the parser
// takes (bskParseConfig, "bsk-config-parser.h"): then `too_large` is set and
// no more than that is read, so that a huge file costs neither time nor
// memory. Returns 0, or the errno of the open or read that failed, so that an
// operator reads the real cause.
int bskReadConfigFile(const std::string &path, std::string &text, bool &too_large);
// "default_port" as an unsigned integer or a string; any other type, or none,
// gives the built-in default "1750".
std::string bskDefaultPort(const nlohmann::json &config);
// Only the boolean false disables a channel.
bool bskChannelDisabled(const nlohmann::json &channel);

struct bskConfigProblem {
    // An error stops the file from loading, or leaves a channel that can
    // serve no client; a warning is a setting that is ignored or that does
    // something other than it seems to.
    bool error;
    std::string where;  // "line 3, column 7", "channels.feed.bind_address", ...
    std::string what;   // what is wrong
    std::string todo;   // what to do about it
};

struct bskConfigCheck {
    std::vector<bskConfigProblem> problems;
    std::set<std::string> channels;  // the channels the file would build
    // True when no problem is an error.
    bool Loads() const;
    nlohmann::json ToJson() const;
};

// Reads and checks the file at `path`, expanding variables as the plugin
// does. A unix path in `served` is one the caller's own running instance
// holds (a reload frees it first), so an answer there is no conflict. Never
// throws for anything the file holds.
bskConfigCheck bskCheckConfiguration(const std::string &path,
    const std::set<std::string> &served = {});
