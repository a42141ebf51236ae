// The sink plugin: publishes every payload the host queues to every client of
// each channel the payload names.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-memory-trim.h"

#define BSK_PLUGIN_VERSION "1.0.71"
#define BSK_PLUGIN_DISPLAY_NAME "Brellin Socket Sink Plugin"

class bskPlugin : public bdPluginSink {
public:
    bskPlugin(const std::string &tag, const bdPlugin::Params &params);
    // Joins the thread, then closes every channel.
    ~bskPlugin() override;

    // The dispatch loop.
    void *Entry() override;

    void GetVersion(std::string &version) override;
    void GetStatus(nlohmann::json &status) override;
    void DisplayStatus(const nlohmann::json &status) override;
    // Event 0 asks for a reload at the start of the loop's next turn.
    void DispatchEvent(bdPlugin::Event event, void *param = nullptr) override;

protected:
    // Rebuilds every channel from the configuration file. Stops between two
    // channels once the thread is asked to terminate.
    void Reload();
    // True, with a debug line, once the thread is asked to terminate.
    bool Terminating() const;
    // Hands one payload to every configured channel it names.
    void Deliver(const std::shared_ptr<bdPluginSinkPayload> &payload);
    // Delivers what the host has queued, in slices of DeliverySlice payload
    // bytes with the socket channels written out between slices.
    void DeliverQueue();
    // The smallest delivery slice of the socket channels.
    size_t DeliverySlice() const;
    // One poll of every socket channel.
    void PollSocketChannels();
    // Waits, in short bounded waits, while a socket client that still reads
    // is behind, writing to it as it takes more.
    void WaitForLaggingClients();

    std::atomic<bool> reload_requested;
    std::map<std::string, bskChannel> channels;
    bskMemoryTrim memory_trim;  // used by the plugin's thread only
};
