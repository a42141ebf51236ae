// The pacing bounds of channels whose clients queue in memory, and which
// clients behind them hold further payloads up.
#include "bsk-transport-lag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "bsk-channel.h"

namespace {

constexpr size_t MIB = size_t{1} << 20;

}  // namespace

// A reader slower than the payloads holds the wait bound in the plugin's
// memory for as long as it stays slower: at the default limit of 16 MiB,
// 2 MiB, and never more than half of a smaller limit.
TEST(LagTracker, BoundsFollowTheClientQueueLimit)
{
    struct Case {
        size_t limit, lag, wait, slice;
    } cases[] = {
        {0, MIB, 2 * MIB, bskChannel::DELIVERY_SLICE},
        {16 * MIB, MIB, 2 * MIB, bskChannel::DELIVERY_SLICE},
        {4 * MIB, MIB, 2 * MIB, bskChannel::DELIVERY_SLICE},
        {2 * MIB, MIB, MIB, bskChannel::DELIVERY_SLICE},
        {MIB, MIB / 2, MIB / 2, MIB / 4},
        {3, 1, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(bskLagTracker::LagBound(c.limit), c.lag);
        EXPECT_EQ(bskLagTracker::WaitBound(c.limit), c.wait);
        EXPECT_EQ(bskLagTracker::DeliverySlice(c.limit), c.slice);
    }
}

// Between the lag bound and the wait bound a client is judged but holds
// nothing up; above the wait bound a reading client does; one that took
// nothing for a period while the channel took bytes is left to its limit.
TEST(LagTracker, OnlyAReadingClientAboveTheWaitBoundHoldsUp)
{
    const size_t limit = 16 * MIB;
    const auto start = std::chrono::steady_clock::now();
    bskLagTracker tracker;
    EXPECT_FALSE(tracker.HoldsUp(1, MIB, 0, 0, limit, start));
    EXPECT_FALSE(tracker.HoldsUp(1, 2 * MIB, 0, 0, limit, start));
    EXPECT_TRUE(tracker.HoldsUp(1, 2 * MIB + 1, 0, 0, limit, start));

    // A client just found behind is waited for until it is judged.
    EXPECT_TRUE(tracker.HoldsUp(2, 3 * MIB, 0, 0, limit, start));
    const auto later = start + std::chrono::milliseconds(bskLagTracker::STALL_TIME_MS);
    // Client 1 read on; client 2 took nothing while the channel took bytes.
    EXPECT_TRUE(tracker.HoldsUp(1, 3 * MIB, 4096, 8192, limit, later));
    EXPECT_FALSE(tracker.HoldsUp(2, 3 * MIB, 0, 8192, limit, later));
    // Back under the lag bound, a client is forgotten and holds nothing up.
    EXPECT_FALSE(tracker.HoldsUp(1, MIB / 2, 8192, 8192, limit, later));
}
