// The configuration check as the driver runs it: through a validation-only
// instance of the plugin (creation parameter "mode": "check"), so that a file
// is judged by the plugin's own rules while bsk-run knows only the host's
// interface.
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "brellind.h"

struct bskRunCheckResult {
    bool loads = false;  // the plugin would load the file
    // The channels the file would build, the plugin's own reading of it, so
    // that the driver addresses its payloads to exactly those.
    std::set<std::string> channels;
    size_t warnings = 0;  // problems that do not stop the file from loading
};

// Checks `config` and writes one line per problem to `out`, each
// "FILE: where: what is wrong; what to do" (bskProblemLine). `selected` holds
// the -C names; one that names no channel of the file is an error too.
// `running`, when given, is the instance that serves now: the unix paths it
// holds are no conflict for its own reload.
bskRunCheckResult bskRunCheck(bdPluginInitFunction init, const std::string &tag,
    const std::string &config, const std::set<std::string> &selected, FILE *out,
    bdPlugin *running = nullptr);
// Writes the line that ends a check the file passed (bskCheckSummaryLine).
void bskRunCheckSummary(FILE *out, const std::string &config, const bskRunCheckResult &result);
