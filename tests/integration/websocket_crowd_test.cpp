// A crowd of WebSocket clients on one ws channel: ten thousand, each of which
// receives every payload whole, from helper processes so that no process
// holds more than its share of descriptors.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-websocket-server.h"
#include "stream-client.h"
#include "test-support.h"
#include "websocket-client.h"

namespace {

using namespace bsktest;

constexpr std::chrono::milliseconds CROWD_DEADLINE = 120s;

// The io_threads of the channel under test: BSK_TEST_WS_IO_THREADS when set,
// so that one build can run the crowd at several counts; else the default.
nlohmann::json CrowdChannel(size_t clients)
{
    nlohmann::json config = {{"bind_address", "ws://127.0.0.1:0"},
        {"max_connections", clients + 16}};
    if (const char *threads = std::getenv("BSK_TEST_WS_IO_THREADS"))
        config["io_threads"] = std::stoul(threads);
    return config;
}

std::string Payload(size_t length, size_t seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++) bytes[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    return bytes;
}

// The port, once the parent has it: the helper is forked before the channel
// exists, while the test has no other thread.
int ReadPort(int from)
{
    int port = 0;
    struct pollfd entry = {from, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(CROWD_DEADLINE.count())) <= 0) return 0;
    return read(from, &port, sizeof(port)) == sizeof(port) ? port : 0;
}

// `count` clients from `source`, upgraded one after the other (one handshake
// at a time per address, well under the server's bound), then each reading
// `expected`, the frames of every payload, and nothing more. Writes how many
// did to `report`; exits 0 when all of them did. Never returns.
[[noreturn]] void RunCrowdHelper(int port_pipe, const std::string &source, size_t count,
    const std::string &expected, int report)
{
    DescriptorLimit limit(count + 64);
    size_t exact = 0;
    const int port = ReadPort(port_pipe);
    if (limit.Applied() && port != 0) {
        std::vector<std::unique_ptr<RawClient>> clients;
        std::vector<StreamClient *> all;
        clients.reserve(count);
        try {
            for (size_t i = 0; i < count; i++) {
                clients.push_back(std::make_unique<RawClient>(port, source));
                if (! clients.back()->Upgrade()) break;
                all.push_back(clients.back().get());
            }
        }
        catch (const std::exception &) {
        }
        // One byte says every client is open; the parent then publishes.
        const char ready = all.size() == count ? 'y' : 'n';
        if (write(report, &ready, 1) == 1 && ready == 'y') {
            std::vector<std::string> received = ReadEach(all, expected.size(), CROWD_DEADLINE);
            for (size_t i = 0; i < received.size(); i++)
                exact += received[i] == expected && all[i]->Quiet();
        }
    }
    ssize_t written = write(report, &exact, sizeof(exact));
    _exit(written == sizeof(exact) && exact == count ? 0 : 1);
}

struct Helper {
    pid_t pid = -1;
    int port = -1;    // the write end of the pipe that hands it the port
    int report = -1;  // the read end of its pipe
};

// Reads `size` bytes from each helper's report into `into`, waiting on them
// all at once; false when one ended or the deadline passed first.
template <typename T>
bool ReadEveryReport(std::vector<Helper> &helpers, std::vector<T> &into)
{
    into.assign(helpers.size(), T{});
    std::vector<bool> done(helpers.size(), false);
    size_t reported = 0;
    return WaitFor(
               [&] {
                   for (size_t i = 0; i < helpers.size(); i++) {
                       struct pollfd entry = {helpers[i].report, POLLIN, 0};
                       if (done[i] || poll(&entry, 1, 0) <= 0) continue;
                       if (read(helpers[i].report, &into[i], sizeof(T)) != sizeof(T)) return true;
                       done[i] = true;
                       reported++;
                   }
                   return reported == helpers.size();
               },
               CROWD_DEADLINE) &&
           reported == helpers.size();
}

// Five helpers of 2,000 clients, each from its own loopback address, so that
// the channel holds 10,000 sockets and every process stays far below 20,000
// descriptors; the default max_connections_per_address (half of
// max_connections) lets each address's 2,000 in.
TEST(WebSocketChannelCrowd, TenThousandClientsOfOneChannelEachReceiveEveryPayload)
{
    constexpr size_t HELPERS = 5, PER_HELPER = 2000, CLIENTS = HELPERS * PER_HELPER;
    constexpr size_t PAYLOADS = 3;
    DescriptorLimit limit(20000);
    if (! limit.Applied())
        GTEST_SKIP() << "the hard descriptor limit, " << limit.Hard() << ", is below 20000";
    std::vector<std::string> payloads;
    std::string expected;
    for (size_t i = 0; i < PAYLOADS; i++) {
        payloads.push_back(Payload(200 + 600 * i, i));
        expected += TextFrame(payloads.back());
    }

    // A server of an earlier test may still be retiring: its threads must be
    // gone before the fork, and its sockets, which a helper would inherit
    // below its own descriptor limit.
    bskChannel::JoinClosingListeners();
    std::vector<Helper> helpers;
    for (size_t i = 0; i < HELPERS; i++) {
        int port[2], report[2];
        ASSERT_EQ(pipe(port), 0);
        ASSERT_EQ(pipe(report), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(port[1]);
            close(report[0]);
            RunCrowdHelper(port[0], "127.0.0." + std::to_string(2 + i), PER_HELPER, expected,
                report[1]);
        }
        close(port[0]);
        close(report[1]);
        helpers.push_back(Helper{pid, port[1], report[0]});
    }

    LogCapture log;
    auto owned = std::make_unique<bskChannel>("crowd", CrowdChannel(CLIENTS), "1750");
    bskChannel &channel = *owned;
    channel.CreateSockets();
    const int bound = channel.WebSocketServer()->GetPort();
    for (Helper &helper : helpers) {
        EXPECT_EQ(write(helper.port, &bound, sizeof(bound)), ssize_t{sizeof(bound)});
        close(helper.port);
    }

    std::vector<char> ready;
    EXPECT_TRUE(ReadEveryReport(helpers, ready));
    EXPECT_EQ(std::string(ready.begin(), ready.end()), std::string(HELPERS, 'y'));
    // A client may read its 101 before its session is listed as open, and a
    // payload reaches only the sessions listed when it is published.
    EXPECT_TRUE(
        WaitFor([&] { return channel.WebSocketServer()->GetFigures().clients.size() == CLIENTS; },
            CROWD_DEADLINE))
        << channel.WebSocketServer()->GetFigures().clients.size() << " of " << CLIENTS;
    for (const std::string &payload : payloads) {
        channel.Publish(std::make_shared<bdPluginSinkPayload>(payload.size(),
            reinterpret_cast<const uint8_t *>(payload.data()), std::set<std::string>{"crowd"}));
    }

    std::vector<size_t> exact;
    const bool reported = ReadEveryReport(helpers, exact);
    EXPECT_TRUE(reported);
    size_t total = 0;
    for (size_t count : exact) total += count;
    EXPECT_EQ(total, CLIENTS);
    for (Helper &helper : helpers) {
        if (! reported) kill(helper.pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(helper.pid, &status, 0), helper.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper " << helper.pid;
        close(helper.report);
    }
    // A write is counted once it completes, a moment after its client may
    // have read it and reported.
    const uint64_t every_byte = CLIENTS * (200 + 800 + 1400);
    EXPECT_TRUE(
        WaitFor([&] { return channel.WebSocketServer()->GetFigures().bytes_sent >= every_byte; },
            CROWD_DEADLINE));
    const bskWebSocketServerFigures figures = channel.WebSocketServer()->GetFigures();
    EXPECT_EQ(figures.accepted, CLIENTS);
    for (uint64_t refused : figures.refused) EXPECT_EQ(refused, 0u);
    EXPECT_EQ(figures.bytes_sent, every_byte);
    EXPECT_EQ(log.Count("refused WebSocket client"), 0u);
    owned.reset();
    bskChannel::JoinClosingListeners();
}

}  // namespace
