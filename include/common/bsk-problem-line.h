// The line a configuration problem is shown as, by `bsk-run --check` and by
// the status display of a validation-only plugin instance alike, so that
// tools reading the one read the other.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "bsk-log.h"

// "FILE: where: what; todo", "warning: " before `what` for a warning; no line
// end, and none inside: the fields quote the file, whose names and values may
// hold any byte.
inline std::string bskProblemLine(const std::string &file, const std::string &where, bool warning,
    const std::string &what, const std::string &todo)
{
    return bskLogSafe(
        file + ": " + where + ": " + (warning ? "warning: " : "") + what + "; " + todo);
}

// The line that ends a check the file passed: "FILE: ok: N channels, W
// warnings" (singular for one), no line end. It holds no "; ", so that no
// reader takes it for a problem line.
inline std::string bskCheckSummaryLine(const std::string &file, size_t channels, size_t warnings)
{
    return file + ": ok: " + std::to_string(channels) +
           (channels == 1 ? " channel, " : " channels, ") + std::to_string(warnings) +
           (warnings == 1 ? " warning" : " warnings");
}

// The same for one entry of the check's "problems" list (keys "severity",
// "where", "what", "todo"); a missing or non-text key reads as empty.
inline std::string bskProblemLine(const std::string &file, const nlohmann::json &problem)
{
    auto text = [&problem](const char *key) {
        auto it = problem.find(key);
        return it != problem.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return bskProblemLine(file, text("where"), text("severity") == "warning", text("what"),
        text("todo"));
}
