// What a channel reports about itself: its address and the figures common to
// every transport, over which its transport sets its own.
#include "bsk-channel-status.h"

#include <string>

#include "bsk-channel.h"

int64_t bskChannel_EpochMilliseconds(std::chrono::system_clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

const char *bskChannelCounters::DropReasonName(size_t reason)
{
    switch (reason) {
    case DROP_CLOSED: return "closed";
    case DROP_QUEUE_LIMIT: return "queue_limit";
    case DROP_ERROR: return "error";
    default: return "unknown";
    }
}

nlohmann::json bskChannel::Status() const
{
    nlohmann::json status = {
        {"type", Scheme()},
        {"configured_address", ConfiguredAddress()},
        {"bound_address", BoundAddress()},
        {"listening", false},
        {"clients_accepted", counters.accepted.Get()},
        {"clients_refused", counters.refused.Get()},
        {"payloads", counters.payloads.Get()},
        {"bytes_sent", counters.bytes.Get()},
        {"clients", size_t{0}},
        {"bytes_waiting", uint64_t{0}},
        {"client_list", nlohmann::json::array()},
    };
    nlohmann::json dropped = nlohmann::json::object();
    for (size_t reason = 0; reason < bskChannelCounters::DROP_REASON_COUNT; reason++)
        dropped[bskChannelCounters::DropReasonName(reason)] = counters.dropped[reason].Get();
    status["clients_dropped"] = dropped;
    transport->AddStatus(status);
    return status;
}
