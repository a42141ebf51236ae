/*
 * Turns away payloads that are larger than the channel's whole queue limit, without filling the
 * log when many come. The first is logged at once; those that follow within the interval are only
 * counted. Report, called regularly, sums them up in one line when the interval is over, and Flush
 * writes that line early, as at close.
 */
#include "bsk-oversized-payloads.h"

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-log.h"

bskOversizedPayloads::bskOversizedPayloads(bskChannel &channel)
    : channel(channel), limit(channel.client_queue_limit)
{}

bool bskOversizedPayloads::Refuse(size_t length, Clock::time_point now)
{
    // A limit of 0 means no limit. With a limit of 1000, a payload of 1000 bytes passes and one of
    // 1001 is refused.
    if (limit == 0 || length <= limit) return false;
    channel.counters.over_queue_limit.Add();
    // While some are still untold, a new one joins them even after the interval, so that the
    // summary line comes out and last_line moves once.
    if (untold == 0 &&
        (! told || now - last_line >= std::chrono::milliseconds(REPORT_INTERVAL_MS))) {
        bsk_printf("%s: payload of %zu bytes over client_queue_limit of %zu bytes: not sent to its "
                   "clients\n",
            channel.name.c_str(), length, limit);
        told = true;
        last_line = now;
        return true;
    }
    untold++;
    untold_bytes += length;
    Report(now);
    return true;
}

void bskOversizedPayloads::Report(Clock::time_point now)
{
    if (untold != 0 && now - last_line >= std::chrono::milliseconds(REPORT_INTERVAL_MS)) {
        Flush();
        last_line = now;
    }
}

void bskOversizedPayloads::Flush()
{
    if (untold == 0) return;
    bsk_printf("%s: %llu more payload%s (%llu bytes) over client_queue_limit of %zu bytes: not "
               "sent to its clients\n",
        channel.name.c_str(), static_cast<unsigned long long>(untold), untold == 1 ? "" : "s",
        static_cast<unsigned long long>(untold_bytes), limit);
    // Zeroed after each line, so a second Flush writes nothing.
    untold = 0;
    untold_bytes = 0;
}

void bskOversizedPayloads::AddStatus(nlohmann::json &status) const
{
    status["payloads_over_queue_limit"] = channel.counters.over_queue_limit.Get();
    // The same count where the metrics read every channel's dropped payloads.
    status["payloads_dropped_by_reason"] = {
        {"over_queue_limit", channel.counters.over_queue_limit.Get()},
    };
}
