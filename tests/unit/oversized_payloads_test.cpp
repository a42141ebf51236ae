// The judgement of payloads over a channel's client_queue_limit, on a clock
// of the test's own: which are refused, what is counted, and how the lines
// are spaced.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "bsk-channel.h"
#include "bsk-oversized-payloads.h"
#include "test-support.h"

namespace {

using namespace bsktest;
using Clock = bskOversizedPayloads::Clock;

const std::string FIRST =
    "feed: payload of 1001 bytes over client_queue_limit of 1000 bytes: not sent to its clients\n";

bskChannel Channel(size_t limit)
{
    return bskChannel("feed",
        {{"bind_address", "tcp://127.0.0.1:0"}, {"client_queue_limit", limit}}, "1750");
}

uint64_t Counted(const bskOversizedPayloads &oversized)
{
    nlohmann::json status;
    oversized.AddStatus(status);
    return status["payloads_over_queue_limit"].get<uint64_t>();
}

TEST(OversizedPayloads, OnlyPayloadsLongerThanANonZeroLimitAreRefused)
{
    const struct {
        size_t limit;
        size_t length;
        bool refused;
    } cases[] = {
        {1000, 0, false},
        {1000, 999, false},
        {1000, 1000, false},
        {1000, 1001, true},
        {1000, size_t{1} << 30, true},
        {0, size_t{1} << 30, false},
        {1, 1, false},
        {1, 2, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, limit " + std::to_string(c.limit));
        LogCapture log;
        bskChannel channel = Channel(c.limit);
        bskOversizedPayloads oversized(channel);
        EXPECT_EQ(oversized.Refuse(c.length), c.refused);
        EXPECT_EQ(Counted(oversized), c.refused ? 1u : 0u);
        EXPECT_EQ(channel.counters.over_queue_limit.Get(), c.refused ? 1u : 0u);
        EXPECT_EQ(log.AlwaysShown().size(), c.refused ? 1u : 0u);
    }
}

TEST(OversizedPayloads, AFloodWritesTheFirstThenOneLinePerIntervalWithItsCount)
{
    LogCapture log;
    bskChannel channel = Channel(1000);
    bskOversizedPayloads oversized(channel);
    const Clock::time_point start = Clock::now();
    auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };

    ASSERT_TRUE(oversized.Refuse(1001, at(0)));
    EXPECT_EQ(log.AlwaysShown(), std::vector<std::string>{FIRST});

    // 999 more within the interval, and polls that come too early: no line.
    for (int i = 0; i < 999; i++) ASSERT_TRUE(oversized.Refuse(1500, at(i % 999)));
    EXPECT_FALSE(oversized.Refuse(1000, at(500)));
    oversized.Report(at(999));
    EXPECT_EQ(log.AlwaysShown().size(), 1u);

    // The poll at the interval's end tells of them, then nothing is left.
    oversized.Report(at(1000));
    oversized.Report(at(5000));
    const std::string more = "feed: 999 more payloads (1498500 bytes) over client_queue_limit of "
                             "1000 bytes: not sent to its clients\n";
    EXPECT_EQ(log.AlwaysShown(), (std::vector<std::string>{FIRST, more}));

    // Refused within the interval of that line: told with the next one,
    // here by the payload that ends the interval, counting itself.
    ASSERT_TRUE(oversized.Refuse(2000, at(1500)));
    ASSERT_TRUE(oversized.Refuse(3000, at(2000)));
    const std::string two = "feed: 2 more payloads (5000 bytes) over client_queue_limit of 1000 "
                            "bytes: not sent to its clients\n";
    EXPECT_EQ(log.AlwaysShown(), (std::vector<std::string>{FIRST, more, two}));

    // After a quiet interval a payload has a line of its own again.
    ASSERT_TRUE(oversized.Refuse(1001, at(3500)));
    EXPECT_EQ(log.AlwaysShown().back(), FIRST);

    // What is untold when the channel closes is told then.
    ASSERT_TRUE(oversized.Refuse(4000, at(3600)));
    oversized.Flush();
    oversized.Flush();
    EXPECT_EQ(log.AlwaysShown().back(), "feed: 1 more payload (4000 bytes) over "
                                        "client_queue_limit of 1000 bytes: not sent to its "
                                        "clients\n");
    EXPECT_EQ(log.AlwaysShown().size(), 5u);
    EXPECT_EQ(Counted(oversized), 1004u);
    EXPECT_EQ(OversizedPayloadsTold(log).payloads, 1004u);
}

}  // namespace
