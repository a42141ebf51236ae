// A socket channel against the process's descriptor limit, driven directly
// from the test's thread: a crowd that fills nearly the whole limit, and a
// limit too low for the clients that come.
#include <poll.h>
#include <sys/wait.h>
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

constexpr std::chrono::milliseconds CROWD_DEADLINE = 60s;

// True when the channel's poll descriptor reports work within `wait`.
bool PollReady(const bskChannel &channel, int wait_ms)
{
    struct pollfd entry = {channel.GetWaitDescriptor(), POLLIN, 0};
    return poll(&entry, 1, wait_ms) > 0;
}

// Runs the channel's poll, sleeping on its descriptor in between as the
// plugin does, until `done` holds or the deadline passes.
bool PollUntil(bskChannel &channel, const std::function<bool()> &done,
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        channel.Poll();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        PollReady(channel, 5);
    }
}

std::string Pattern(size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++) bytes[i] = static_cast<char>(StreamByte(i));
    return bytes;
}

// One helper process: `count` clients of the channel at `path`, each of
// which must receive exactly `expected`. Writes how many did to `report` and
// exits 0 when all of them did. Never returns.
[[noreturn]] void RunCrowdHelper(const std::string &path, size_t count, const std::string &expected,
    int report)
{
    DescriptorLimit limit(count + 64);
    size_t exact = 0;
    if (limit.Applied()) {
        std::vector<StreamClient> clients;
        clients.reserve(count);
        // Blocking: a full backlog holds the next connect until the channel
        // has taken some.
        for (size_t i = 0; i < count; i++) {
            clients.emplace_back(Endpoint{path});
            if (! clients.back().Connected()) break;
        }
        std::vector<StreamClient *> all;
        all.reserve(clients.size());
        for (StreamClient &client : clients) all.push_back(&client);
        std::vector<std::string> received = ReadEach(all, expected.size(), CROWD_DEADLINE);
        for (size_t i = 0; i < received.size(); i++)
            exact += received[i] == expected && clients[i].Quiet();
    }
    ssize_t written = write(report, &exact, sizeof(exact));
    _exit(written == sizeof(exact) && exact == count ? 0 : 1);
}

struct Helper {
    pid_t pid = -1;
    int report = -1;  // the read end of its pipe
};

// Most of a 20,000-descriptor process given to one channel's clients: each
// costs the channel one descriptor, so 19,000 fit with room to spare, and
// every one of them receives the payload published once they are all in.
TEST(SocketChannelCrowd, NineteenThousandClientsOfOneChannelEachReceiveThePayload)
{
    constexpr size_t HELPERS = 10, PER_HELPER = 1900, CLIENTS = HELPERS * PER_HELPER;
    DescriptorLimit limit(20000);
    if (! limit.Applied())
        GTEST_SKIP() << "the hard descriptor limit, " << limit.Hard() << ", is below 20000";

    TempDir dir;
    const std::string path = dir.File("crowd.sock");
    bskChannel channel("crowd", {{"bind_address", "unix://" + path}}, "1750");
    channel.CreateSockets();
    const std::string payload = Pattern(1500);

    // Forked while this process has no other thread; each helper leaves
    // with _exit, running none of this process's destructors.
    std::vector<Helper> helpers;
    for (size_t i = 0; i < HELPERS; i++) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ends[0]);
            RunCrowdHelper(path, PER_HELPER, payload, ends[1]);
        }
        close(ends[1]);
        helpers.push_back(Helper{pid, ends[0]});
    }

    EXPECT_TRUE(PollUntil(
        channel, [&] { return channel.Clients().size() == CLIENTS; }, CROWD_DEADLINE))
        << channel.Clients().size() << " of " << CLIENTS;
    channel.Publish(std::make_shared<bdPluginSinkPayload>(payload.size(),
        reinterpret_cast<const uint8_t *>(payload.data()), std::set<std::string>{"crowd"}));

    // Served until every helper has reported.
    size_t reported = 0, exact = 0;
    auto all_reported = [&] {
        for (Helper &helper : helpers) {
            if (helper.report < 0) continue;
            struct pollfd entry = {helper.report, POLLIN, 0};
            if (poll(&entry, 1, 0) <= 0) continue;
            size_t count = 0;
            if (read(helper.report, &count, sizeof(count)) == sizeof(count)) exact += count;
            close(helper.report);
            helper.report = -1;
            reported++;
        }
        return reported == helpers.size();
    };
    EXPECT_TRUE(PollUntil(channel, all_reported, CROWD_DEADLINE));
    EXPECT_EQ(exact, CLIENTS);
    for (Helper &helper : helpers) {
        if (helper.report >= 0) kill(helper.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(helper.pid, &status, 0), helper.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper " << helper.pid;
        if (helper.report >= 0) close(helper.report);
    }
}

// While connections wait for descriptors, the listener is out of the
// channel's epoll set: a level-triggered listener left there would keep the
// poll descriptor readable, and every wait on it would return at once.
TEST(SocketChannelDescriptors, PollDescriptorStaysQuietWhileConnectionsWaitForDescriptors)
{
    if (SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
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
        EXPECT_EQ(channel.Clients().size(), 1u);

        // Once the accepted client's first edge is taken, nothing is left
        // to report, though connections still wait.
        for (int i = 0; i < 3; i++) {
            channel.Poll();
            EXPECT_FALSE(PollReady(channel, 0)) << i;
        }
        EXPECT_EQ(channel.Clients().size(), 1u);
        for (size_t i = 1; i < total; i++) EXPECT_FALSE(clients[i].Readable(0ms)) << i;

        // The one accepted leaves: its two descriptors let both others in.
        clients[0].Close();
        EXPECT_TRUE(PollUntil(channel,
            [&] { return log.Contains("feed: accepting new connections again at 2 clients\n"); }));
        EXPECT_EQ(channel.Clients().size(), total - 1);
    }

    // Watched again: a new connection wakes the poll descriptor.
    StreamClient late(Endpoint{path});
    ASSERT_TRUE(late.Connected()) << late.Error();
    EXPECT_TRUE(PollReady(channel, 20000));
    EXPECT_TRUE(PollUntil(channel, [&] { return channel.Clients().size() == total; }));
    EXPECT_EQ(log.Count("feed: out of descriptors at "), 1u);
    EXPECT_EQ(log.Count("feed: accepting new connections again at "), 1u);
}

}  // namespace
