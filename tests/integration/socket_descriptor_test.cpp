// A socket channel against the process's descriptor limit, driven directly
// from the test's thread.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brellind.h"
#include "bsk-channel.h"
#include "stream-client.h"
#include "test-support.h"

namespace {

using namespace bsktest;

// True when the channel's poll descriptor reports work within `wait`.
bool PollReady(const bskChannel &channel, int wait_ms)
{
    struct pollfd entry = {channel.GetPollDescriptor(), POLLIN, 0};
    return poll(&entry, 1, wait_ms) > 0;
}

// Runs the channel's poll, sleeping on its descriptor in between as the
// plugin does, until `done` holds or the deadline passes.
bool PollUntil(bskChannel &channel, const std::function<bool()> &done,
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        channel.PollSockets();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        PollReady(channel, 5);
    }
}

// While connections wait for descriptors, the listener is out of the
// channel's epoll set: a level-triggered listener left there would keep the
// poll descriptor readable, and every wait on it would return at once.
TEST(SocketChannelDescriptors, PollDescriptorStaysQuietWhileConnectionsWaitForDescriptors)
{
    LogCapture log;
    TempDir dir;
    const std::string path = dir.File("feed.sock");
    bskChannel channel("feed", {{"bind_address", "unix://" + path}}, "1750");
    channel.CreateSockets();

    const size_t total = 3;
    std::vector<StreamClient> clients;
    for (size_t i = 0; i < total; i++) clients.push_back(StreamClient::Unconnected(Endpoint{path}));
    {
        DescriptorLimit low(LimitLeavingFree(1));
        ASSERT_TRUE(low.Applied());
        for (StreamClient &client : clients) ASSERT_TRUE(client.Connect(Endpoint{path}));
        ASSERT_TRUE(
            PollUntil(channel, [&] { return log.Contains("feed: out of descriptors at "); }));
        EXPECT_EQ(channel.clients.size(), 1u);

        // Once the accepted client's first edge is taken, nothing is left
        // to report, though connections still wait.
        for (int i = 0; i < 3; i++) {
            channel.PollSockets();
            EXPECT_FALSE(PollReady(channel, 0)) << i;
        }
        EXPECT_EQ(channel.clients.size(), 1u);
        for (size_t i = 1; i < total; i++) EXPECT_FALSE(clients[i].Readable(0ms)) << i;

        // The one accepted leaves: its two descriptors let both others in.
        clients[0].Close();
        EXPECT_TRUE(PollUntil(channel,
            [&] { return log.Contains("feed: accepting new connections again at 2 clients\n"); }));
        EXPECT_EQ(channel.clients.size(), total - 1);
    }

    // Watched again: a new connection wakes the poll descriptor.
    StreamClient late(Endpoint{path});
    ASSERT_TRUE(late.Connected()) << late.Error();
    EXPECT_TRUE(PollReady(channel, 20000));
    EXPECT_TRUE(PollUntil(channel, [&] { return channel.clients.size() == total; }));
    EXPECT_EQ(log.Count("feed: out of descriptors at "), 1u);
    EXPECT_EQ(log.Count("feed: accepting new connections again at "), 1u);
}

}  // namespace
