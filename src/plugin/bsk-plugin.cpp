#include "bsk-plugin.h"

#include <string>

#include "brellind.h"
#include "bsk-websocket-server.h"

namespace {

// The loop's only wait, in the host's wait units: short enough that polling
// and termination are serviced promptly, long enough to stay cheap when idle.
constexpr unsigned PAYLOAD_WAIT = 1;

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
    bd_dprintf("%s: initialized\n", tag.c_str());
}

bskPlugin::~bskPlugin()
{
    Join();
    for (auto &entry : channels) entry.second.CloseSockets();
    bd_dprintf("%s: destroyed\n", tag.c_str());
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
    bd_printf("%s: %s v%s\n", tag.c_str(), BSK_PLUGIN_DISPLAY_NAME, BSK_PLUGIN_VERSION);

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
        if (reload_requested) {
            Reload();
            reload_requested = false;
        }

        if (WaitOnPayloadQueue(PAYLOAD_WAIT) != 0) {
            std::shared_ptr<bdPluginSinkPayload> payload;
            while (PopPayloadQueue(payload)) Deliver(payload);
            payload.reset();
        }

        for (auto &entry : channels) {
            bskChannel &channel = entry.second;
            if (channel.type == bskChannel::TYPE_UNIX || channel.type == bskChannel::TYPE_TCP)
                channel.PollSockets();
        }
        if (status_requested) ServeStatusRequest();
    } while (! terminate_flag);

    return nullptr;
}

void bskPlugin::Deliver(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    for (const std::string &channel_name : payload->channel_names) {
        auto it = channels.find(channel_name);
        if (it == channels.end()) continue;
        bskChannel &channel = it->second;

        switch (channel.type) {
        case bskChannel::TYPE_UNIX:
        case bskChannel::TYPE_TCP:
            channel.QueuePayload(payload);
            break;
        case bskChannel::TYPE_WS:
        case bskChannel::TYPE_WSS:
            if (channel.ws_server == nullptr) break;
            channel.counters.payloads.Add();
            for (const auto &client : channel.ws_server->GetClients()) {
                // Each client gets its own copy; only what was queued counts.
                if (client->Send(std::string(reinterpret_cast<const char *>(payload->data),
                                     payload->length),
                        false))
                    channel.counters.bytes.Add(payload->length);
            }
            break;
        default:
            break;
        }
    }
}

void bskPlugin::GetVersion(std::string &version) { version = BSK_PLUGIN_VERSION; }

void bskPlugin::DispatchEvent(bdPlugin::Event event, void *)
{
    if (event == bdPlugin::EVENT_RELOAD) reload_requested = true;
}
