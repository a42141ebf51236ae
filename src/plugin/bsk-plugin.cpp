#include "bsk-plugin.h"

#include <poll.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "brellind.h"
#include "bsk-log.h"

namespace {

// The loop's only wait, in the host's wait units: short enough that polling
// and termination are serviced promptly, long enough to stay cheap when idle.
constexpr unsigned PAYLOAD_WAIT = 1;
// One wait for a client that is behind, in milliseconds; the wait is repeated
// while the client catches up.
constexpr int LAG_WAIT_MS = 1;
// How long the plugin's end waits for WebSocket clients to answer the close
// before it cuts them off: ample for a client across a slow network, short
// enough that one that never answers does not hold up the host's shutdown.
constexpr std::chrono::milliseconds CLOSE_WAIT_AT_END{500};

}  // namespace

bskPlugin::bskPlugin(const std::string &tag, const bdPlugin::Params &params)
    : bdPluginSink(tag, params)
{
    reload_requested = true;
    auto mode = params.find("mode");
    check_only = mode != params.end() && mode->second == "check";
    auto served = params.find("served_paths");
    for (size_t start = 0; served != params.end() && start < served->second.size();) {
        size_t end = served->second.find('\n', start);
        if (end == std::string::npos) end = served->second.size();
        if (end > start) check_served.insert(served->second.substr(start, end - start));
        start = end + 1;
    }
    bsk_dprintf("%s: initialized\n", tag.c_str());
}

bskPlugin::~bskPlugin()
{
    Join();
    for (auto &entry : channels) entry.second.CloseSockets();
    bskChannel::JoinClosingListeners(CLOSE_WAIT_AT_END);
    bsk_dprintf("%s: destroyed\n", tag.c_str());
}

void bskPlugin::Create()
{
    loop_running = true;
    try {
        bdPluginSink::Create();
    }
    catch (...) {
        loop_running = false;
        throw;
    }
}

void *bskPlugin::Entry()
{
    bsk_printf("%s: %s v%s\n", tag.c_str(), BSK_PLUGIN_DISPLAY_NAME, BSK_PLUGIN_VERSION);

    // Cleared however the loop ends, so that GetStatus never waits on a
    // thread that will not answer.
    struct LoopMark {
        bskPlugin &plugin;
        explicit LoopMark(bskPlugin &plugin) : plugin(plugin) {}
        ~LoopMark()
        {
            std::lock_guard<std::mutex> guard(plugin.status_lock);
            plugin.loop_running = false;
            plugin.status_ready.notify_all();
        }
    } mark(*this);
    if (terminate_flag || check_only) return nullptr;

    do {
        // The load clears the request once it has read the file (LoadConfig).
        if (reload_requested) Reload();

        if (WaitForPayloads() != 0) DeliverQueue();

        PollChannels();

        memory_trim.Turn();
        if (status_requested) ServeStatusRequest();
    } while (! terminate_flag);

    return nullptr;
}

// Waking a sleeping thread costs tens of microseconds (more on a virtual
// machine): a stream faster than about 1,000,000 / busy_poll_us payloads a
// second finds the thread awake, while a slower one, or an idle loop, never
// spins.
size_t bskPlugin::WaitForPayloads()
{
    if (busy_poll_us == 0) {
        payload_spin = false;
        return WaitOnPayloadQueue(PAYLOAD_WAIT);
    }
    const std::chrono::microseconds spin{busy_poll_us};
    const auto start = std::chrono::steady_clock::now();
    if (payload_spin) {
        // Yields on every look: a producer or reader that shares this core
        // runs at once instead of after the spin.
        const auto until = start + spin;
        while (GetQueuedBytes() == 0 && ! terminate_flag && ! status_requested &&
               std::chrono::steady_clock::now() < until)
            sched_yield();
    }
    const size_t waiting = WaitOnPayloadQueue(PAYLOAD_WAIT);
    payload_spin = waiting != 0 && std::chrono::steady_clock::now() - start <= spin;
    return waiting;
}

// The queue is served in slices, each written out before the next is taken:
// a producer that never pauses would otherwise have every payload copied to
// every client before any client is written to, and the backlog would count
// against each client's client_queue_limit as if the client were slow.
void bskPlugin::DeliverQueue()
{
    const size_t slice = DeliverySlice();
    std::shared_ptr<bdPluginSinkPayload> payload;
    for (;;) {
        size_t taken = 0;
        while (taken < slice && PopPayloadQueue(payload)) {
            // An empty payload still costs a pass over the clients.
            taken += payload->length + 1;
            Deliver(payload);
        }
        payload.reset();

        PollChannels();
        WaitForLaggingClients();
        // What comes in later waits for the next turn, as does the rest when
        // a reload or the end is asked for, so that a steady stream cannot
        // hold either off.
        if (taken < slice || reload_requested || terminate_flag) return;
    }
}

size_t bskPlugin::DeliverySlice() const
{
    size_t slice = bskChannel::DELIVERY_SLICE;
    for (const auto &entry : channels) slice = std::min(slice, entry.second.GetDeliverySlice());
    return slice;
}

void bskPlugin::PollChannels()
{
    for (auto &entry : channels) entry.second.Poll();
}

// Taking more payloads while a reading client is behind would only pile them
// up in its memory queue until it went over its limit. How long a client is
// waited for is bounded by the channel (its stall time); a client that stops
// reading therefore costs the others one such wait, not one per slice.
// WebSocket clients are written to by their server's threads, which signal
// nothing: a wait for them alone is a plain LAG_WAIT_MS.
void bskPlugin::WaitForLaggingClients()
{
    std::vector<struct pollfd> waits;
    std::vector<bskChannel *> lagging;
    while (! terminate_flag && ! reload_requested) {
        waits.clear();
        lagging.clear();
        for (auto &entry : channels) {
            bskChannel &channel = entry.second;
            if (! channel.HasLaggingClients()) continue;
            lagging.push_back(&channel);
            const int descriptor = channel.GetWaitDescriptor();
            if (descriptor >= 0) waits.push_back({descriptor, POLLIN, 0});
        }
        if (lagging.empty()) return;
        if (poll(waits.data(), waits.size(), LAG_WAIT_MS) < 0 && errno != EINTR) return;
        for (bskChannel *channel : lagging) channel->CatchUp();
    }
}

void bskPlugin::Deliver(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    if (! routed.names.SharesWith(payload->channel_names)) {
        Route route{payload->channel_names, {}};
        for (const std::string &channel_name : route.names) {
            auto it = channels.find(channel_name);
            if (it != channels.end()) route.channels.push_back(&it->second);
        }
        routed = std::move(route);
    }
    for (bskChannel *channel : routed.channels) channel->Publish(payload);
}

void bskPlugin::GetVersion(std::string &version) { version = BSK_PLUGIN_VERSION; }

void bskPlugin::DispatchEvent(bdPlugin::Event event, void *)
{
    if (event == bdPlugin::EVENT_RELOAD) reload_requested = true;
}
