// The configuration check as the driver runs it: through a validation-only
// instance of the plugin (creation parameter "mode": "check"), so that a file
// is judged by the plugin's own rules while bsk-run knows only the host's
// interface.
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "brellind.h"

// Checks `config` and writes one line per problem to `out`, each
// "FILE: where: what is wrong; what to do" (bskProblemLine). `selected` holds
// the -C names; one that names no channel of the file is an error too. True
// when the plugin would load the file. `channels`, when given, receives the
// names of the channels the file would build, the plugin's own reading of
// it, so that the driver addresses its payloads to exactly those. `running`,
// when given, is the instance that serves now: the unix paths it holds are no
// conflict for its own reload.
bool bskRunCheck(bdPluginInitFunction init, const std::string &tag, const std::string &config,
    const std::set<std::string> &selected, FILE *out, std::set<std::string> *channels = nullptr,
    bdPlugin *running = nullptr);
