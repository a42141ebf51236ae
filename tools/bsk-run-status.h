// The status bsk-run shows, on SIGUSR1 and as metrics: the plugin's own,
// with what only the driver knows folded in.
#pragma once

#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "brellind.h"
#include "bsk-reload-record.h"

class bskRunStatus {
public:
    // The figures of the driver's input, or null when it has none to give.
    using InputStatus = std::function<nlohmann::json()>;

    // `plugin` and whatever `input` reads outlive the object and every call
    // of Get.
    bskRunStatus(bdPluginSink *plugin, InputStatus input);

    // Counts a reload that the driver's own check refused, so that the plugin
    // was never asked: a failure like the plugin's own, in the same record.
    // Any thread.
    void ReloadRefused();

    // The plugin's GetStatus, with "host_version", the input's figures as
    // "input" (when there are any) and the refused reloads merged into
    // "reloads". Any thread; waits for the plugin's loop as GetStatus does.
    nlohmann::json Get() const;

private:
    bdPluginSink *plugin;  // not owned
    InputStatus input;
    mutable std::mutex lock;
    bskReloadRecord refused;  // guarded by lock
};
