#include "bsk-transport-lag.h"

#include <algorithm>
#include <iterator>

#include "bsk-channel.h"

namespace {

// The lag bound when no client_queue_limit is set.
constexpr size_t LAG_BOUND = size_t{1024} * 1024;
// How many lag bounds a reading client may fall behind before payloads wait
// for it: room for the others to go on taking while a client that has
// stopped is judged (one lag bound more covers a period of a stream up to
// 2.5 MB/s). The price is memory: a reader slower than the payloads holds
// this many lag bounds (2 MiB at the default limit) instead of one, never
// more than half its limit, and holds them for as long as it stays slower.
// More room would buy no throughput: the client is written to whenever it
// is below the wait bound, so its socket never runs dry either way.
constexpr size_t WAIT_BOUND_LAGS = 2;

}  // namespace

size_t bskLagTracker::LagBound(size_t client_queue_limit)
{
    if (client_queue_limit == 0) return LAG_BOUND;
    return std::min(LAG_BOUND, client_queue_limit / 2);
}

size_t bskLagTracker::WaitBound(size_t client_queue_limit)
{
    const size_t wait = LagBound(client_queue_limit) * WAIT_BOUND_LAGS;
    if (client_queue_limit == 0) return wait;
    // A client held at the wait bound must still take a slice below its limit.
    return std::min(wait, client_queue_limit / 2);
}

size_t bskLagTracker::DeliverySlice(size_t client_queue_limit)
{
    if (client_queue_limit == 0) return bskChannel::DELIVERY_SLICE;
    // A client just under the lag bound gains at most one slice (and the
    // payload that ends it) before it is written to again.
    return std::max<size_t>(1, std::min(bskChannel::DELIVERY_SLICE, client_queue_limit / 4));
}

bool bskLagTracker::HoldsUp(uint64_t key, size_t waiting, uint64_t taken, uint64_t channel_taken,
    size_t client_queue_limit, std::chrono::steady_clock::time_point now)
{
    if (waiting <= LagBound(client_queue_limit)) {
        if (! lagging.empty()) lagging.erase(key);
        return false;
    }
    return StillWaitedFor(key, taken, channel_taken, now) &&
           waiting > WaitBound(client_queue_limit);
}

void bskLagTracker::ForgetUnjudged(std::chrono::steady_clock::time_point now)
{
    for (auto it = lagging.begin(); it != lagging.end();)
        it = it->second.checked == now ? std::next(it) : lagging.erase(it);
}

bool bskLagTracker::StillWaitedFor(uint64_t key, uint64_t taken, uint64_t channel_taken,
    std::chrono::steady_clock::time_point now)
{
    auto found = lagging.find(key);
    if (found == lagging.end()) {
        lagging.emplace(key, Lag{now, taken, channel_taken, 0, false, now});
        return true;
    }
    // Judged once per period. A client that took anything is reading and
    // is waited for in the next period. One that took nothing while others
    // of the channel did has stopped; so has one that took nothing for
    // STALL_PERIODS in a row while nobody did, which can also be a machine
    // too busy to run the readers. A stopped client is left to its
    // client_queue_limit for the next period.
    Lag &lag = found->second;
    lag.checked = now;
    if (now - lag.since >= std::chrono::milliseconds(STALL_TIME_MS)) {
        if (taken != lag.bytes_out) {
            lag.idle_periods = 0;
            lag.stalled = false;
        }
        else {
            lag.idle_periods++;
            lag.stalled = channel_taken != lag.channel_bytes || lag.idle_periods >= STALL_PERIODS;
        }
        lag.since = now;
        lag.bytes_out = taken;
        lag.channel_bytes = channel_taken;
    }
    return ! lag.stalled;
}
