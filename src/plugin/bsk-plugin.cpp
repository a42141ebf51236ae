#include "bsk-plugin.h"

#include <string>

#include "brellind.h"

namespace {

// The loop's only wait, in the host's wait units: short enough that polling
// and termination are serviced promptly, long enough to stay cheap when idle.
constexpr unsigned PAYLOAD_WAIT = 1;

}  // namespace

bskPlugin::bskPlugin(const std::string &tag, const bdPlugin::Params &params)
    : bdPluginSink(tag, params)
{
    reload_requested = true;
    bd_dprintf("%s: initialized\n", tag.c_str());
}

bskPlugin::~bskPlugin()
{
    Join();
    for (auto &entry : channels) entry.second.CloseSockets();
    bskChannel::JoinClosingListeners();
    bd_dprintf("%s: destroyed\n", tag.c_str());
}

void *bskPlugin::Entry()
{
    bd_printf("%s: %s v%s\n", tag.c_str(), BSK_PLUGIN_DISPLAY_NAME, BSK_PLUGIN_VERSION);

    if (terminate_flag) return nullptr;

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

        memory_trim.Turn();
    } while (! terminate_flag);

    return nullptr;
}

void bskPlugin::Deliver(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    for (const std::string &channel_name : payload->channel_names) {
        auto it = channels.find(channel_name);
        if (it == channels.end()) continue;
        it->second.Publish(payload);
    }
}

void bskPlugin::GetVersion(std::string &version) { version = BSK_PLUGIN_VERSION; }

void bskPlugin::GetStatus(nlohmann::json &) {}

void bskPlugin::DisplayStatus(const nlohmann::json &) {}

void bskPlugin::DispatchEvent(bdPlugin::Event event, void *)
{
    if (event == bdPlugin::EVENT_RELOAD) reload_requested = true;
}
