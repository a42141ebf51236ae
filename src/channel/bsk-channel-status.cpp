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
    case DROP_PROTOCOL_ERROR: return "protocol_error";
    default: return "unknown";
    }
}

const char *bskChannelCounters::RefusalName(size_t refusal)
{
    switch (refusal) {
    case REFUSED_ACCEPT_ERROR: return "accept_error";
    default: return "unknown";
    }
}

// A client left when it hung up or its connection failed: what an alert on
// cut-off clients must not see, since clients come and go by themselves.
// Every other end is the product's own decision to cut a client off (over
// its queue limit, against the protocol, sent a text that is not UTF-8),
// which names a cause an operator can act on.
bool bskChannel_ClientLeft(const std::string &reason)
{
    return reason == "closed" || reason == "error";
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
    nlohmann::json refused = nlohmann::json::object();
    for (size_t reason = 0; reason < bskChannelCounters::REFUSAL_COUNT; reason++)
        refused[bskChannelCounters::RefusalName(reason)] = counters.refused_by_reason[reason].Get();
    status["clients_refused_by_reason"] = refused;
    transport->AddStatus(status);
    // "clients_dropped" keeps every way a client ended, as it always has;
    // these are the ones where it left by itself.
    nlohmann::json left = nlohmann::json::object();
    for (const auto &reason : status["clients_dropped"].items())
        if (bskChannel_ClientLeft(reason.key())) left[reason.key()] = reason.value();
    status["clients_disconnected"] = left;
    return status;
}
