// The sink plugin: publishes every payload the host queues to every client of
// each channel the payload names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-memory-trim.h"
#include "bsk-reload-record.h"

#define BSK_PLUGIN_VERSION "1.0.71"
#define BSK_PLUGIN_DISPLAY_NAME "Brellin Socket Sink Plugin"

class bskPlugin : public bdPluginSink {
public:
    // The creation parameter "mode" set to "check" makes a validation-only
    // instance: it never loads its configuration nor opens anything, and its
    // GetStatus reports the check of the configuration file instead. The
    // plugin exports nothing but its factory, so this is how a driver that
    // knows only the host's interface validates a file by the plugin's own
    // rules. "served_paths" (newline-separated) names the unix paths that the
    // caller's running instance holds.
    bskPlugin(const std::string &tag, const bdPlugin::Params &params);
    // Joins the thread, then closes every channel.
    ~bskPlugin() override;

    // Starts the thread. Marks the loop as running before the thread exists,
    // so that a GetStatus from then on waits for the loop's answer rather
    // than reading the channels while the first reload builds them.
    void Create() override;
    // The dispatch loop.
    void *Entry() override;

    void GetVersion(std::string &version) override;
    // Fills `status` with the plugin's figures: {"tag", "version",
    // "channels": {NAME: channel status}, "reloads": bskReloadRecord, every
    // load the first included, "busy_poll_us": what the loop applies}; a
    // validation-only instance fills
    // {"tag", "version", "check": {"loads", "problems", "channels"}}. Callable
    // from any thread: while the plugin's thread runs, the figures are taken
    // by that thread at the end of a turn, and the call waits for them.
    void GetStatus(nlohmann::json &status) override;
    // Prints what GetStatus gave, for a person, to standard output.
    void DisplayStatus(const nlohmann::json &status) override;
    // Event 0 asks for a reload at the start of the loop's next turn.
    void DispatchEvent(bdPlugin::Event event, void *param = nullptr) override;

protected:
    // Builds the channels from the configuration file (see Load), and records
    // in `loads` whether that worked.
    void Reload();
    enum LoadResult {
        LOAD_APPLIED,  // the file was read and its channels built
        LOAD_FAILED,   // the file could not be read or parsed: the channels stay
        LOAD_STOPPED,  // the thread was asked to terminate meanwhile
    };
    // Reload's work: every channel built anew, or, when the file's "reload"
    // is "changed", only those whose settings (bskChannelSettingsText)
    // differ from what they were opened with, or that did not open; the
    // others stay as they are, clients and queues included. Stops between
    // two channels once the thread is asked to terminate. Throws what a
    // channel's construction throws.
    LoadResult Load();
    void RecordLoad(bool applied);
    // Reads and parses the configuration file; false, with the error
    // logged, when it cannot.
    bool LoadConfig(nlohmann::json &config);
    // What a reload did to the channels it found, and how many it added.
    struct ReloadCounts {
        size_t kept = 0;
        size_t rebuilt = 0;
        size_t added = 0;
        size_t removed = 0;
    };
    // Closes and drops every channel but those whose settings text in
    // `wanted` (by name) is the one they opened with, counting both.
    void CloseChannelsNotKept(const std::map<std::string, std::string> &wanted,
        ReloadCounts &counts);
    // Opens each new channel, logging whether it listens, and records the
    // settings text of each that does; false when stopped to terminate.
    bool OpenChannels(const std::vector<std::pair<bskChannel *, const std::string *>> &opening);
    // True, with a debug line, once the thread is asked to terminate.
    bool Terminating() const;
    // Hands one payload to every configured channel it names.
    void Deliver(const std::shared_ptr<bdPluginSinkPayload> &payload);
    // The configured channels of one set of channel names. A producer
    // addresses a stream of payloads alike with one shared set, so that the
    // names are looked up once per set, not once per payload.
    struct Route {
        bdPayloadChannelNames names;  // no channel: nothing to look up
        std::vector<bskChannel *> channels;
    };
    // Waits for the host's next payloads, as WaitOnPayloadQueue does, but
    // first looks for them for up to busy_poll_us without sleeping when the
    // last came within that long of the loop beginning to wait
    // (payload_spin); returns the number waiting. With busy_poll_us 0 it is
    // WaitOnPayloadQueue alone: an idle loop reads no clock.
    size_t WaitForPayloads();
    // Delivers what the host has queued, in slices of DeliverySlice payload
    // bytes with the channels polled between slices.
    void DeliverQueue();
    // The smallest delivery slice of the channels.
    size_t DeliverySlice() const;
    // One turn of I/O of every channel.
    void PollChannels();
    // Waits, in short bounded waits, while a socket or WebSocket client that
    // still reads is behind, writing to socket clients as they take more.
    void WaitForLaggingClients();

    // {"channels", "reloads", "busy_poll_us"}; plugin thread (or no thread running).
    nlohmann::json CollectStatus() const;
    // Answers a waiting GetStatus; run by the plugin's thread between turns.
    void ServeStatusRequest();

    std::atomic<bool> reload_requested;
    std::map<std::string, bskChannel> channels;
    // The channels of the last payload's names; cleared by every load.
    // Plugin thread only.
    Route routed;
    // A channel that cannot listen does not make a load fail: the file was
    // applied, and the channel's own figures tell. Plugin thread only.
    bskReloadRecord loads;
    // The settings text each channel of `channels` opened with; a channel
    // that did not open has none, so that a reload builds it anew.
    std::map<std::string, std::string> opened_settings;
    bskMemoryTrim memory_trim;  // used by the plugin's thread only
    // The file's "busy_poll_us", from the last load that read it; plugin thread.
    unsigned busy_poll_us = 0;
    bool payload_spin = false;  // whether WaitForPayloads looks before it sleeps; plugin thread
    bool check_only = false;
    std::set<std::string> check_served;  // unix paths our running instance holds

    std::mutex status_call_lock;  // one GetStatus at a time: one request slot
    std::mutex status_lock;
    std::condition_variable status_ready;
    nlohmann::json *status_request = nullptr;  // not owned; guarded by status_lock
    std::atomic<bool> status_requested{false};
    std::atomic<bool> loop_running{false};  // while Entry's loop may touch the channels
};
