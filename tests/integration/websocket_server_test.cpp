// The WebSocket server on its own, with real clients on loopback: Python's
// `websockets` for everything a well-behaved client does, raw TCP clients for
// the ones that stall.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bsk-websocket-server.h"
#include "process.h"
#include "test-support.h"
#include "websocket-client.h"

namespace {

using namespace bsktest;
using nlohmann::json;
using Figures = bskWebSocketServerFigures;

// TestServer gives this to the server, and the first delivery test expects it back in the `server`
// field of a client's open event.
const char *const USER_AGENT = "brellind-test/9.9 (websocket)";

// A started server on 127.0.0.1 with a system-chosen port that records every
// client event it reports.
class TestServer {
public:
    // Holds copies of the fields the tests look at, so an event can be read long after the
    // callback that reported it has returned.
    struct Event {
        bskWebSocketMessageType type;
        std::string text;
        std::string remote_ip;
    };

    struct Options {
        size_t queue_limit = 0;
        int port = 0;
        size_t max_connections = bskWebSocketServer::DEFAULT_MAX_CONNECTIONS;
        std::vector<std::string> origins = {"*"};
        size_t per_address = 0;  // 0: the server's default
        int handshake_timeout_secs = bskWebSocketServer::DEFAULT_HANDSHAKE_TIMEOUT_SECS;
        std::chrono::milliseconds refusal_log_interval =
            bskWebSocketServer::DEFAULT_REFUSAL_LOG_INTERVAL;
        std::vector<std::string> auth_tokens = {};  // none: no token is asked for
        // 0: BSK_TEST_WS_IO_THREADS when set (one build runs every test at
        // several counts), else the server's default.
        size_t io_threads = 0;
    };

    explicit TestServer(size_t queue_limit = 0, int port = 0,
        size_t max_connections = bskWebSocketServer::DEFAULT_MAX_CONNECTIONS,
        const std::vector<std::string> &origins = {"*"}, size_t per_address = 0)
        : TestServer(Options{queue_limit, port, max_connections, origins, per_address})
    {}

    explicit TestServer(const Options &options)
        : server(options.port, "127.0.0.1", bskWebSocketServer::DEFAULT_BACKLOG,
              options.max_connections, options.handshake_timeout_secs,
              bskWebSocketServer::DEFAULT_ADDRESS_FAMILY)
    {
        const size_t queue_limit = options.queue_limit;
        const std::vector<std::string> &origins = options.origins;
        if (options.per_address > 0) server.SetMaxConnectionsPerAddress(options.per_address);
        const char *threads = std::getenv("BSK_TEST_WS_IO_THREADS");
        if (options.io_threads > 0)
            server.SetIoThreads(options.io_threads);
        else if (threads != nullptr)
            server.SetIoThreads(std::stoul(threads));
        server.SetRefusalLogInterval(options.refusal_log_interval);
        server.SetOnClientMessageCallback(
            [this](const std::shared_ptr<bskWebSocketConnectionState> &state, bskWebSocket &,
                const bskWebSocketMessagePtr &message) {
                std::lock_guard<std::mutex> guard(lock);
                events.push_back({message->type, message->str, state->GetRemoteIp()});
            });
        server.SetUserAgent(USER_AGENT);
        server.SetLogName("feed");
        server.SetClientQueueLimit(queue_limit);
        server.SetAllowedOrigins(origins);
        server.SetAuthTokens(options.auth_tokens);
        auto result = server.Listen();
        if (! result.first) throw std::runtime_error("listen: " + result.second);
        server.Start();
    }

    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(server.GetPort()) + "/"; }

    bool WaitForClients(size_t count)
    {
        return WaitFor([&] { return server.GetFigures().clients.size() == count; });
    }

    void Publish(const std::string &text)
    {
        server.Publish(std::make_shared<const std::string>(text));
    }

    std::vector<Event> Events()
    {
        // Returns a copy made under the lock, so the caller can walk it while more events come in.
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }

    size_t CountEvents(bskWebSocketMessageType type)
    {
        size_t count = 0;
        // Goes through Events() and takes no lock of its own: std::mutex is not recursive, and
        // holding it here would deadlock.
        for (const auto &event : Events()) count += event.type == type;
        return count;
    }

private:
    // Declared before the server, which reports events until it is destroyed.
    std::mutex lock;
    std::vector<Event> events;

public:
    bskWebSocketServer server;
};

// Waits until `field` of the server's figures reaches `value`.
bool WaitForFigure(TestServer &test, const std::function<uint64_t(const Figures &)> &field,
    uint64_t value)
{
    // At least `value`, so a counter that has already gone past it ends the wait too; exact
    // numbers are compared afterwards.
    return WaitFor([&] { return field(test.server.GetFigures()) >= value; });
}

uint64_t Refused(const Figures &figures, size_t reason) { return figures.refused[reason]; }
uint64_t Dropped(const Figures &figures, size_t reason) { return figures.dropped[reason]; }

std::string AsciiText(size_t length, unsigned seed)
{
    std::string text(length, ' ');
    // Steps by 7 through the 90 characters from '!' (33) to 'z' (122), so the text is printable,
    // one byte per character and valid UTF-8. With seed 1 it starts with '"' (33 + 1), ')' (33 +
    // 8) and '0' (33 + 15). Since 7 and 90 share no factor, it repeats after 90 characters, and a
    // lost or shifted byte shows up in a comparison.
    for (size_t i = 0; i < length; i++) text[i] = static_cast<char>('!' + (i * 7 + seed) % 90);
    return text;
}

TEST(WebSocketServer, DeliversEveryPayloadAsOneTextMessageInOrderToEveryClient)
{
    TestServer test;
    PythonWebSocketClient deflate(test.Url());
    PythonWebSocketClient plain(test.Url(), {{"deflate", false}});
    PythonWebSocketClient other(test.Url());

    for (auto *client : {&deflate, &plain, &other}) {
        json open = client->Next();
        ASSERT_EQ(open["event"], "open") << open.dump();
        EXPECT_EQ(open["server"], USER_AGENT);
        std::vector<std::string> expected;
        if (client != &plain) expected.emplace_back("permessage-deflate");
        EXPECT_EQ(open["extensions"].get<std::vector<std::string>>(), expected);
    }
    ASSERT_TRUE(test.WaitForClients(3));

    std::vector<std::string> payloads = {"", "x", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e",
        AsciiText(70000, 1), AsciiText(1 << 20, 2)};
    for (int i = 0; i < 200; i++) payloads.push_back("{\"n\":" + std::to_string(i) + "}");
    for (const auto &payload : payloads) test.Publish(payload);

    for (auto *client : {&deflate, &plain, &other}) {
        for (const auto &payload : payloads) {
            ExpectMessage(*client, payload);
            if (HasFatalFailure()) return;
        }
    }
}

// However many I/O threads serve them, clients spread over all of them get
// every payload in order, and the server runs exactly that many threads.
TEST(WebSocketServer, EachIoThreadCountServesEveryClientInOrder)
{
    for (size_t threads : {1, 2, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const int threads_before = CountThreads();
        TestServer::Options options;
        options.io_threads = threads;
        auto test = std::make_unique<TestServer>(options);
        EXPECT_EQ(test->server.GetIoThreads(), threads);
        EXPECT_TRUE(WaitFor([&] {
            return CountThreads() == threads_before + static_cast<int>(threads);
        })) << CountThreads() - threads_before;
        // Out of range, or once started: nothing changes.
        for (size_t other : {size_t{0}, bskWebSocketServer::MAX_IO_THREADS + 1, threads + 1})
            test->server.SetIoThreads(other);
        EXPECT_EQ(test->server.GetIoThreads(), threads);

        std::vector<std::unique_ptr<RawClient>> clients;
        for (size_t i = 0; i < 2 * threads + 1; i++) {
            clients.push_back(std::make_unique<RawClient>(test->server.GetPort()));
            ASSERT_TRUE(clients.back()->Upgrade());
        }
        ASSERT_TRUE(test->WaitForClients(clients.size()));
        std::vector<std::string> payloads;
        for (unsigned i = 0; i < 50; i++) payloads.push_back(AsciiText(10 + 97 * i, i));
        for (const std::string &payload : payloads) test->Publish(payload);
        for (auto &client : clients) {
            for (const std::string &payload : payloads) {
                RawClient::Frame frame;
                ASSERT_TRUE(client->ReadFrame(frame));
                EXPECT_EQ(frame.opcode, 1u);
                EXPECT_TRUE(frame.fin);
                ASSERT_EQ(frame.payload, payload);
            }
        }
        test.reset();
        EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads_before; }));
    }
}

// A shard without an open session is skipped by the publisher, not woken:
// clients that join, one per shard, while payloads never stop coming must
// still each get a consecutive run from their first payload to the last one
// published, with nothing lost at the moment their shard stops being idle.
TEST(WebSocketServer, ClientsJoiningIdleShardsUnderAPublisherMissNothingAfterTheirFirst)
{
    constexpr size_t THREADS = 4;
    constexpr int AFTER_LAST_JOIN = 2000;
    TestServer::Options options;
    options.io_threads = THREADS;
    TestServer test(options);
    std::atomic<bool> joined{false};
    std::atomic<int> published{0};
    std::thread publisher([&] {
        int after = 0;
        while (after < AFTER_LAST_JOIN) {
            test.Publish(std::to_string(published.load()));
            published++;
            if (joined) after++;
        }
    });
    std::vector<std::unique_ptr<RawClient>> clients;
    for (size_t i = 0; i < 2 * THREADS; i++) {
        const int before = published;
        clients.push_back(std::make_unique<RawClient>(test.server.GetPort()));
        EXPECT_TRUE(clients.back()->Upgrade());
        EXPECT_TRUE(test.WaitForClients(i + 1));
        EXPECT_TRUE(WaitFor([&] { return published > before + 50; }));
    }
    joined = true;
    publisher.join();
    ASSERT_FALSE(HasFailure());

    for (size_t i = 0; i < clients.size(); i++) {
        SCOPED_TRACE("client " + std::to_string(i));
        RawClient::Frame frame;
        ASSERT_TRUE(clients[i]->ReadFrame(frame));
        for (int expected = std::stoi(frame.payload) + 1; expected < published; expected++) {
            ASSERT_TRUE(clients[i]->ReadFrame(frame)) << expected;
            ASSERT_EQ(frame.payload, std::to_string(expected));
        }
    }
    EXPECT_TRUE(WaitFor([&] { return test.server.GetFigures().payloads_queued == 0; }));
}

// A shard that went idle when its last client left is woken again for the
// next one that opens on it.
TEST(WebSocketServer, AShardWhoseClientsAllLeftServesTheNextOnesAgain)
{
    constexpr size_t THREADS = 2;
    TestServer::Options options;
    options.io_threads = THREADS;
    TestServer test(options);
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<RawClient>> clients;
        for (size_t i = 0; i < THREADS; i++) {
            clients.push_back(std::make_unique<RawClient>(test.server.GetPort()));
            ASSERT_TRUE(clients.back()->Upgrade());
        }
        ASSERT_TRUE(test.WaitForClients(THREADS));
        test.Publish("round " + std::to_string(round));
        for (auto &client : clients) {
            RawClient::Frame frame;
            ASSERT_TRUE(client->ReadFrame(frame));
            EXPECT_EQ(frame.payload, "round " + std::to_string(round));
        }
        clients.clear();
        ASSERT_TRUE(test.WaitForClients(0));
        test.Publish("to nobody");
        EXPECT_TRUE(WaitFor([&] { return test.server.GetFigures().payloads_queued == 0; }));
    }
}

// Before Start the count can be set and set again, and the first thread,
// which the listener runs on, stays.
TEST(WebSocketServer, TheIoThreadsCanShrinkAndGrowBeforeStart)
{
    bskWebSocketServer server(0, "127.0.0.1", 5, 128, 3, AF_INET);
    EXPECT_EQ(server.GetIoThreads(), bskWebSocketServer::DefaultIoThreads());
    server.SetIoThreads(bskWebSocketServer::MAX_IO_THREADS);
    EXPECT_EQ(server.GetIoThreads(), bskWebSocketServer::MAX_IO_THREADS);
    server.SetIoThreads(1);
    ASSERT_TRUE(server.Listen().first);
    server.Start();
    EXPECT_EQ(server.GetIoThreads(), 1u);
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Upgrade());
    ASSERT_TRUE(WaitFor([&] { return server.GetFigures().clients.size() == 1; }));
    server.Publish(std::make_shared<const std::string>("one"));
    RawClient::Frame frame;
    ASSERT_TRUE(client.ReadFrame(frame));
    EXPECT_EQ(frame.payload, "one");
    server.Stop();
}

// A burst leaves a client's queue in few writes; a ping that comes in the
// middle of it is answered among the messages.
TEST(WebSocketServer, ABurstArrivesWholeAndInOrderAndAPingDuringItGetsItsPong)
{
    TestServer test;
    PythonWebSocketClient plain(test.Url(), {{"deflate", false}});
    PythonWebSocketClient deflate(test.Url());
    ExpectOpen(plain);
    ExpectOpen(deflate);
    ASSERT_TRUE(test.WaitForClients(2));

    ExpectBurstWithOnePongEach({&plain, &deflate}, BurstMessages(3000),
        [&](const std::string &text) { test.Publish(text); });
}

// The client's small receive buffer leaves the server's writes partial and
// its sockets full while the burst is still being written, and its ping
// arrives meanwhile: every frame must still come whole and in order, the
// pong a frame of its own between two messages.
TEST(WebSocketServer, AClientWithASmallReceiveBufferGetsEveryFrameWholeAndInOrder)
{
    TestServer test;
    RawClient client(test.server.GetPort());
    ASSERT_TRUE(client.Upgrade());
    ASSERT_TRUE(test.WaitForClients(1));

    // About 2 MB: far more than the sockets between them hold.
    const std::vector<std::string> texts = BurstMessages(4000);
    for (size_t i = 0; i < texts.size(); i++) {
        test.Publish(texts[i]);
        // Opcode 0x9 is a ping. It goes out after 201 messages, when the test has read none of
        // them, so the answer has to find its way in between frames still waiting.
        if (i == 200) client.WriteFrame(0x9, "mid-burst");
    }
    size_t received = 0;
    int pongs = 0;
    RawClient::Frame frame;
    // The loop ends only when all the messages and the pong have come, because the pong has no
    // fixed place: it may even arrive after the last message.
    while (received < texts.size() || pongs == 0) {
        ASSERT_TRUE(client.ReadFrame(frame)) << received << " messages and " << pongs << " pongs";
        // Each message must be one unfragmented frame, and RFC 6455 forbids a server to mask what
        // it sends.
        ASSERT_TRUE(frame.fin) << received;
        ASSERT_FALSE(frame.masked) << received;
        if (frame.opcode == 0xA) {
            // A pong has to repeat the payload of the ping it answers.
            EXPECT_EQ(frame.payload, "mid-burst");
            pongs++;
            continue;
        }
        ASSERT_EQ(frame.opcode, 0x1u) << received;
        ASSERT_EQ(frame.payload, texts[received]) << received;
        received++;
    }
    EXPECT_EQ(pongs, 1);
    EXPECT_TRUE(client.Quiet());
}

TEST(WebSocketServer, ReportsOpenMessagePingAndCloseToTheCallback)
{
    TestServer test;
    {
        PythonWebSocketClient client(test.Url());
        ExpectOpen(client);
        client.Command("send hello there");
        client.Command("ping");
        // The pong proves that the server has handled the ping, so its event isn't lost to the
        // close that follows.
        ASSERT_FALSE(client.NextOf("pong").is_null());
        ASSERT_TRUE(WaitFor([&] { return test.CountEvents(BSK_WS_MESSAGE) == 1; }));
        client.Command("close");
        ExpectClose(client, 1000, "");
    }
    // The client can see the close before the callback has been told of it, so the events are read
    // only after this wait.
    ASSERT_TRUE(WaitFor([&] { return test.CountEvents(BSK_WS_CLOSE) == 1; }));

    std::vector<TestServer::Event> events = test.Events();
    // Open, message, ping and close make four. The count is a lower bound because further pings
    // would be no mistake; open and close have to be the first and last all the same.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().type, BSK_WS_OPEN);
    EXPECT_EQ(events.front().remote_ip, "127.0.0.1");
    EXPECT_EQ(events.back().type, BSK_WS_CLOSE);
    for (const auto &event : events) {
        if (event.type == BSK_WS_MESSAGE) {
            EXPECT_EQ(event.text, "hello there");
        }
        EXPECT_NE(event.type, BSK_WS_ERROR);
    }
    EXPECT_GE(test.CountEvents(BSK_WS_PING), 1u);
    EXPECT_EQ(test.CountEvents(BSK_WS_OPEN), 1u);
}

TEST(WebSocketServer, ExceptionsFromTheCallbackStayInside)
{
    int thrown = 0;
    bskWebSocketServer server(0, "127.0.0.1", 5, 128, 3, AF_INET);
    server.SetOnClientMessageCallback(
        [&thrown](const std::shared_ptr<bskWebSocketConnectionState> &, bskWebSocket &,
            const bskWebSocketMessagePtr &message) {
            if (message->type == BSK_WS_MESSAGE) throw 42;
            thrown++;
            throw std::runtime_error("callback failure");
        });
    ASSERT_TRUE(server.Listen().first);
    server.Start();

    PythonWebSocketClient client("ws://127.0.0.1:" + std::to_string(server.GetPort()));
    ExpectOpen(client);
    client.Command("send anything");
    ASSERT_TRUE(WaitFor([&] { return server.GetFigures().clients.size() == 1; }));
    server.Publish(std::make_shared<const std::string>("delivered"));
    ExpectMessage(client, "delivered");
    client.Command("close");
    ExpectClose(client, 1000, "");
    server.Stop();
    EXPECT_GE(thrown, 2);
}

TEST(WebSocketServer, RefusesTheConnectionAfterTheLimit)
{
    // Every client comes from one address, which may hold them all here.
    TestServer test(0, 0, bskWebSocketServer::DEFAULT_MAX_CONNECTIONS, {"*"},
        bskWebSocketServer::DEFAULT_MAX_CONNECTIONS);
    const char *script = R"PY(
import asyncio, json, sys, websockets
async def attempt(url):
    try:
        return await websockets.connect(url, open_timeout=20, ping_interval=None)
    except Exception:
        return None
async def main():
    url = sys.argv[1]
    # One at a time: the listen backlog is small.
    clients = [await attempt(url) for _ in range(128)]
    result = {"opened": sum(c is not None for c in clients)}
    extra = await attempt(url)
    result["extra"] = extra is not None
    await clients[0].close()
    # The server forgets the closed client a moment after the handshake.
    for _ in range(200):
        again = await attempt(url)
        if again is not None:
            break
        await asyncio.sleep(0.05)
    result["after_close"] = again is not None
    print(json.dumps(result), flush=True)
asyncio.run(main())
)PY";
    TempDir dir;
    Process python({BSK_PYTHON, "-c", script, test.Url()}, dir);
    ASSERT_NE(python.Wait(60s), -1) << "python script did not finish in time";
    json result = json::parse(python.Output());
    EXPECT_EQ(result["opened"], 128);
    EXPECT_EQ(result["extra"], false);
    EXPECT_EQ(result["after_close"], true);
}

TEST(WebSocketServer, DropsAClientThatNeverCompletesItsHandshake)
{
    TestServer test;
    RawClient silent(test.server.GetPort());
    RawClient partial(test.server.GetPort());
    // The blank line that ends an HTTP request head is left out, so the server keeps waiting for
    // the rest. The other client sends nothing at all, and both must be closed by the server
    // without an open event.
    partial.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");

    EXPECT_TRUE(silent.WaitForClose());
    EXPECT_TRUE(partial.WaitForClose());
    EXPECT_EQ(test.CountEvents(BSK_WS_OPEN), 0u);

    // The two dropped connections must not have cost the server its ability to accept.
    PythonWebSocketClient client(test.Url());
    ExpectOpen(client);
}

// Port probes and health checks connect and leave without a word.
TEST(WebSocketServer, AClientThatConnectsAndLeavesIsNoError)
{
    LogCapture log;
    TestServer test;
    {
        RawClient probe(test.server.GetPort());
    }
    // The callback does get an error event for the probe; it is the log that must stay silent.
    // Waiting for the event first makes sure the server has dealt with the probe before the log is
    // searched.
    ASSERT_TRUE(WaitFor([&] { return test.CountEvents(BSK_WS_ERROR) == 1; }));
    EXPECT_FALSE(log.Contains("WebSocket client")) << ::testing::PrintToString(log.Lines());
}

TEST(WebSocketServer, ListenFailsOnAnythingButANumericIPv4Address)
{
    for (const std::string host : {"localhost", "example.com", "::1", "127.0.0.1.5", ""}) {
        bskWebSocketServer server(0, host, 5, 128, 3, AF_INET);
        auto result = server.Listen();
        EXPECT_FALSE(result.first) << host;
        // The host is repeated as it was given, which also shows that names such as localhost are
        // not looked up.
        EXPECT_EQ(result.second, "not a numeric IPv4 address: " + host);
        server.Start();  // does nothing without a listener
        server.Stop();
    }
    for (const std::string host : {"0.0.0.0", "127.0.0.1"}) {
        bskWebSocketServer server(0, host, 5, 128, 3, AF_INET);
        EXPECT_TRUE(server.Listen().first) << host;
        // The port asked for was 0, so GetPort has to report the one the system chose, and does so
        // after Listen, without Start.
        EXPECT_NE(server.GetPort(), 0);
    }
}

TEST(WebSocketServer, ListenFailsOnAnAddressInUse)
{
    TestServer first;
    // Built directly because TestServer throws when Listen fails, and here the failure is the
    // result to look at.
    bskWebSocketServer second(first.server.GetPort(), "127.0.0.1", 5, 128, 3, AF_INET);
    auto result = second.Listen();
    EXPECT_FALSE(result.first);
    EXPECT_EQ(result.second, "bind: Address already in use");
}

TEST(WebSocketServer, DropsAClientThatGoesOverItsQueueLimitAndNoOther)
{
    LogCapture log;
    const size_t limit = size_t{256} * 1024;
    TestServer test(limit);
    PythonWebSocketClient reader(test.Url(), {{"quiet", true}, {"deflate", false}});
    ExpectOpen(reader);
    RawClient stalled(test.server.GetPort());
    ASSERT_TRUE(stalled.Upgrade());
    ASSERT_TRUE(test.WaitForClients(2));

    // Batches small enough for the reader, which keeps up between them.
    const std::string message = AsciiText(4096, 3);
    const auto dropped = [&] {
        return test.server.GetFigures().dropped[bskWebSocketServerFigures::DROPPED_QUEUE_LIMIT] !=
               0;
    };
    int received = 0;
    for (int batch = 0; batch < 2000 && ! dropped(); batch++) {
        for (int i = 0; i < 16; i++) test.Publish(message);
        while (received < (batch + 1) * 16) {
            json event = reader.Next();
            ASSERT_EQ(event["event"], "message") << event.dump();
            received = event["data"].get<int>();
        }
    }
    ASSERT_TRUE(dropped());
    EXPECT_TRUE(stalled.WaitForClose());
    ASSERT_TRUE(test.WaitForClients(1));

    std::vector<std::string> lines = log.AlwaysShown();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("feed: dropping WebSocket client 127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("client_queue_limit of 262144 bytes"), std::string::npos) << lines[0];

    test.Publish("still here");
    json event = reader.Next();
    EXPECT_EQ(event["data"], received + 1);
}

// The limit counts whole payloads: one of exactly the limit is sent to a
// client with nothing waiting, and one a byte longer drops it.
TEST(WebSocketServer, APayloadOfExactlyTheQueueLimitIsSentAndOneByteMoreDrops)
{
    const size_t limit = 8192;
    TestServer test(limit);
    RawClient client(test.server.GetPort(), std::string(), 1 << 20);
    ASSERT_TRUE(client.Upgrade());
    ASSERT_TRUE(test.WaitForClients(1));
    const std::string whole = AsciiText(limit, 4);
    test.Publish(whole);
    RawClient::Frame frame;
    ASSERT_TRUE(client.ReadFrame(frame));
    EXPECT_EQ(frame.payload, whole);
    ASSERT_TRUE(WaitFor([&] { return test.server.GetFigures().payloads_queued == 0; }));

    test.Publish(AsciiText(limit + 1, 4));
    EXPECT_TRUE(client.WaitForClose());
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Dropped(f, Figures::DROPPED_QUEUE_LIMIT); }, 1));
    EXPECT_EQ(test.server.GetFigures().payloads_queued, 0u);
}

// A payload is held once for every client of an I/O thread: the thread's
// queue is as long as its slowest client lags, which the queue limit bounds,
// and what that client held goes as it is dropped.
TEST(WebSocketServer, TheSharedQueueIsBoundedByTheSlowestClientAndEmptiesWhenItGoes)
{
    TestServer::Options options;
    options.queue_limit = size_t{64} * 1024;
    options.io_threads = 1;
    TestServer test(options);
    RawClient reader(test.server.GetPort(), std::string(), 1 << 20);
    ASSERT_TRUE(reader.Upgrade());
    RawClient stalled(test.server.GetPort());
    ASSERT_TRUE(stalled.Upgrade());
    ASSERT_TRUE(test.WaitForClients(2));

    const size_t size = 4096;
    // Whole payloads within the limit, and the one being offered.
    const uint64_t most = options.queue_limit / size + 1;
    const std::string block = AsciiText(size, 6);
    uint64_t held = 0;
    for (int i = 0;
         i < 4096 && Dropped(test.server.GetFigures(), Figures::DROPPED_QUEUE_LIMIT) == 0; i++) {
        test.Publish(block);
        RawClient::Frame frame;
        ASSERT_TRUE(reader.ReadFrame(frame));
        ASSERT_EQ(frame.payload.size(), size);
        const uint64_t queued = test.server.GetFigures().payloads_queued;
        EXPECT_LE(queued, most);
        held = std::max(held, queued);
    }
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Dropped(f, Figures::DROPPED_QUEUE_LIMIT); }, 1));
    EXPECT_GE(held, 2u);  // the stalled client did hold some
    EXPECT_TRUE(WaitFor([&] { return test.server.GetFigures().payloads_queued == 0; }));
    ASSERT_TRUE(test.WaitForClients(1));

    test.Publish("still here");
    RawClient::Frame frame;
    ASSERT_TRUE(reader.ReadFrame(frame));
    EXPECT_EQ(frame.payload, "still here");
}

// A client that opens while an older one on the same thread is far behind
// is sent only what is published from then on; the older one still gets
// everything, in order.
TEST(WebSocketServer, AClientThatJoinsLateIsSentNothingAnOlderOneStillWaitsFor)
{
    TestServer::Options options;
    options.io_threads = 1;
    TestServer test(options);
    RawClient behind(test.server.GetPort());
    ASSERT_TRUE(behind.Upgrade());
    ASSERT_TRUE(test.WaitForClients(1));

    // Until what waits for it is more than a write in flight: payloads queued.
    int published = 0;
    const auto waiting = [&] { return test.server.GetFigures().clients.at(0).bytes_waiting; };
    while (published < 4096 &&
           (waiting() <= uint64_t{4} * 1024 || test.server.GetFigures().payloads_queued < 2))
        test.Publish(std::to_string(published++) + " " + AsciiText(4000, 7));
    // Stopped by the count, the loop may have outrun the I/O thread: what it
    // published is still on its way into the queue.
    ASSERT_TRUE(WaitFor([&] { return test.server.GetFigures().payloads_queued >= 2; }));

    RawClient late(test.server.GetPort(), std::string(), 1 << 20);
    ASSERT_TRUE(late.Upgrade());
    ASSERT_TRUE(test.WaitForClients(2));
    test.Publish("new");
    RawClient::Frame frame;
    ASSERT_TRUE(late.ReadFrame(frame));
    EXPECT_EQ(frame.payload, "new");

    for (int i = 0; i < published; i++) {
        ASSERT_TRUE(behind.ReadFrame(frame)) << i;
        ASSERT_EQ(frame.payload.substr(0, frame.payload.find(' ')), std::to_string(i));
    }
    ASSERT_TRUE(behind.ReadFrame(frame));
    EXPECT_EQ(frame.payload, "new");
    EXPECT_TRUE(WaitFor([&] { return test.server.GetFigures().payloads_queued == 0; }));
}

TEST(WebSocketServer, StopClosesEveryClientWith1000AndJoinsEveryThread)
{
    const int threads_before = CountThreads();
    auto test = std::make_unique<TestServer>();
    std::vector<std::unique_ptr<PythonWebSocketClient>> clients;
    for (int i = 0; i < 3; i++) {
        clients.push_back(
            std::make_unique<PythonWebSocketClient>(test->Url(), json{{"quiet", true}}));
        ExpectOpen(*clients.back());
    }
    RawClient stalled(test->server.GetPort());
    ASSERT_TRUE(stalled.Upgrade());
    RawClient handshaking(test->server.GetPort());
    ASSERT_TRUE(test->WaitForClients(4));
    EXPECT_GT(CountThreads(), threads_before);

    // Far more than the socket buffers hold: the stalled client's write
    // hangs, while the readers take it all before the close.
    const std::string message = AsciiText(65536, 4);
    const int messages = 128;
    for (int i = 0; i < messages; i++) test->Publish(message);
    for (auto &client : clients) {
        json event;
        do {
            event = client->Next();
            ASSERT_EQ(event["event"], "message") << event.dump();
        } while (event["data"].get<int>() < messages);
    }

    test->server.Stop();
    EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads_before; }));
    size_t events_at_stop = test->Events().size();

    for (auto &client : clients) ExpectClose(*client, 1000, "");
    EXPECT_TRUE(stalled.WaitForClose());
    EXPECT_TRUE(handshaking.WaitForClose());
    EXPECT_TRUE(test->server.GetFigures().clients.empty());
    EXPECT_EQ(test->Events().size(), events_at_stop);

    test->server.Stop();  // a second stop does nothing
    test.reset();
    EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads_before; }));
}

// Descriptors of this process bound to local `port`, with whether each is
// closed on exec.
std::vector<bool> CloseOnExecOfSocketsOnPort(int port)
{
    std::vector<bool> result;
    // The listener and the sockets accepted from it share this local endpoint. A client's own end
    // has the port as its peer, so it isn't counted.
    for (const OpenSocket &socket : OpenSockets())
        if (socket.local == Endpoint{"127.0.0.1", port}) result.push_back(IsCloseOnExec(socket.fd));
    return result;
}

// A program the host starts must not inherit the listener or a client: it
// would keep the port bound after the server has gone.
TEST(WebSocketServer, ItsDescriptorsAreClosedOnExec)
{
    TestServer test;
    PythonWebSocketClient client(test.Url());
    ExpectOpen(client);
    ASSERT_TRUE(test.WaitForClients(1));
    // Two entries, the listener and the one accepted client, and both must be true. Comparing the
    // whole vector also fails when a socket is missing or there is one too many.
    EXPECT_EQ(CloseOnExecOfSocketsOnPort(test.server.GetPort()), std::vector<bool>(2, true));
}

TEST(WebSocketServer, PublishSharesOnePayloadAmongClientsAndDropsOnlyTheSlowOne)
{
    LogCapture log;
    const size_t limit = size_t{256} * 1024;
    TestServer test(limit);
    std::vector<std::unique_ptr<PythonWebSocketClient>> readers;
    for (int i = 0; i < 4; i++) {
        readers.push_back(std::make_unique<PythonWebSocketClient>(test.Url(),
            json{{"quiet", true}, {"deflate", i % 2 == 0}}));
        ExpectOpen(*readers.back());
    }
    RawClient stalled(test.server.GetPort());
    ASSERT_TRUE(stalled.Upgrade());
    ASSERT_TRUE(test.WaitForClients(5));

    // Far more than the limit in all, in batches the readers keep up with.
    const std::string message = AsciiText(4096, 5);
    // 64 * 16 messages of 4096 bytes are 4 MiB for each client, 16 times the limit, while one
    // batch is only a quarter of it. Publish returns nothing, so the drop has to be seen from the
    // closed socket, the client count and the log.
    const int batches = 64, per_batch = 16;
    for (int batch = 0; batch < batches; batch++) {
        for (int i = 0; i < per_batch; i++) test.Publish(message);
        for (auto &reader : readers) {
            json event;
            do {
                event = reader->Next();
                ASSERT_EQ(event["event"], "message") << event.dump();
            } while (event["data"].get<int>() < (batch + 1) * per_batch);
        }
    }
    EXPECT_TRUE(stalled.WaitForClose());
    ASSERT_TRUE(test.WaitForClients(4));
    std::vector<std::string> lines = log.AlwaysShown();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("client_queue_limit of 262144 bytes"), std::string::npos) << lines[0];

    test.Publish("still here");
    // 1024 messages were counted in the loop, so this one must be number 1025 for every reader.
    for (auto &reader : readers) EXPECT_EQ(reader->Next()["data"], batches * per_batch + 1);
}

// What was published before the invalid text arrives, nothing after it; a
// client that connects afterwards is served as usual.
TEST(WebSocketServer, PublishedInvalidUtf8ClosesEveryOpenClientWith1007AfterWhatCameBefore)
{
    const std::pair<const char *, std::string> invalid[] = {
        {"a byte that never starts a character", "\xff"},
        {"a surrogate", "abc\xed\xa0\x80"},
        {"an overlong form", "\xc0\xaf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80"},
        {"a character cut short", "ok \xe2\x9c"},
    };
    TestServer test;
    for (const auto &c : invalid) {
        SCOPED_TRACE(c.first);
        PythonWebSocketClient deflate(test.Url()), plain(test.Url(), {{"deflate", false}});
        ExpectOpen(deflate);
        ExpectOpen(plain);
        ASSERT_TRUE(test.WaitForClients(2));

        test.Publish("before");
        test.Publish(c.second);
        test.Publish("after");
        for (auto *client : {&deflate, &plain}) {
            ExpectMessage(*client, "before");
            ExpectClose(*client, 1007, "Invalid frame payload data");
        }
        ASSERT_TRUE(test.WaitForClients(0));
    }
    EXPECT_EQ(test.server.GetFigures().dropped[bskWebSocketServerFigures::DROPPED_INVALID_UTF8],
        2 * std::size(invalid));

    PythonWebSocketClient later(test.Url());
    ExpectOpen(later);
    ASSERT_TRUE(test.WaitForClients(1));
    test.Publish("valid again");
    ExpectMessage(later, "valid again");
}

// The close frame's code, or 0 when `answer` does not end in one.
unsigned CloseCode(const std::string &answer)
{
    if (answer.size() < 4) return 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(answer.data()) + answer.size() - 4;
    if (bytes[0] != 0x88 || bytes[1] != 2) return 0;
    return static_cast<unsigned>(bytes[2] << 8 | bytes[3]);
}

TEST(WebSocketServer, AnInboundMessageOverTheLimitIsRefusedWith1009)
{
    TestServer test;
    const size_t limit = bskWebSocketServer::MAX_INBOUND_MESSAGE;
    RawClient client(test.server.GetPort());
    ASSERT_TRUE(client.Upgrade());
    // Exactly the limit is still accepted, which the message event below confirms; one byte more
    // is refused.
    client.WriteFrame(0x1, AsciiText(limit, 6));
    ASSERT_TRUE(WaitFor([&] { return test.CountEvents(BSK_WS_MESSAGE) == 1; }));
    client.WriteFrame(0x1, AsciiText(limit + 1, 7));
    EXPECT_EQ(CloseCode(client.ReadUntilClose()), 1009u);
}

// Answers of the server to a client's close frame with each code.
TEST(WebSocketServer, CloseCodesTheProtocolDoesNotDefineAreRefusedWith1002)
{
    // The first number is sent, the second expected back. 1000 and 4999 are echoed; 999 and 5000
    // lie just outside the range of valid codes, and 1005 is reserved and may not appear in a
    // frame.
    const std::pair<unsigned, unsigned> cases[] = {{1000, 1000}, {4999, 4999}, {999, 1002},
        {1005, 1002}, {5000, 1002}, {65535, 1002}};
    TestServer test;
    for (const auto &c : cases) {
        {
            RawClient client(test.server.GetPort());
            ASSERT_TRUE(client.Upgrade());
            ASSERT_TRUE(test.WaitForClients(1));
            // The code goes out high byte first: 1000 is 0x03e8, sent as 03 e8.
            client.WriteFrame(0x8,
                {static_cast<char>(c.first >> 8), static_cast<char>(c.first & 0xFF)});
            EXPECT_EQ(CloseCode(client.ReadUntilClose()), c.second) << c.first;
        }
        // Without this wait, the next round's WaitForClients(1) could be satisfied by the client
        // that is just leaving.
        ASSERT_TRUE(test.WaitForClients(0));
    }
}

// Without the bound per address, 40 silent connections would hold all 32
// slots until their handshake timeout.
TEST(WebSocketServer, OnePeerCannotTakeEveryHandshakeSlot)
{
    LogCapture log;
    TestServer test(0, 0, 32);
    std::vector<std::unique_ptr<RawClient>> silent;
    silent.reserve(40);
    for (int i = 0; i < 40; i++)
        silent.push_back(std::make_unique<RawClient>(test.server.GetPort(), "127.0.0.2"));
    // Once this line is logged the bound has been reached, so the client below really does connect
    // while 16 handshakes are pending.
    ASSERT_TRUE(log.WaitForLine("feed: WebSocket connection refused: 16 handshakes pending from "
                                "127.0.0.2\n"));

    PythonWebSocketClient client(test.Url());
    ExpectOpen(client);
    ASSERT_TRUE(test.WaitForClients(1));
    test.Publish("in");
    ExpectMessage(client, "in");
}

TEST(WebSocketServer, RefusesConnectionsPastItsMaximum)
{
    LogCapture log;
    TestServer test(0, 0, 2, {"*"}, 3);  // one address may hold them all
    PythonWebSocketClient first(test.Url()), second(test.Url());
    ExpectOpen(first);
    ExpectOpen(second);
    PythonWebSocketClient third(test.Url());
    EXPECT_EQ(third.Next()["event"], "refused");
    EXPECT_EQ(test.server.GetFigures().refused[bskWebSocketServerFigures::REFUSED_MAX_CONNECTIONS],
        1u);
    // Open clients are never cut off for a newcomer.
    EXPECT_EQ(test.server.GetFigures().clients.size(), 2u);
    first.Command("close");
    ExpectClose(first, 1000);
    ASSERT_TRUE(test.WaitForClients(1));
    PythonWebSocketClient fourth(test.Url());
    ExpectOpen(fourth);
}

// An upgrade from `client`; false when the server closed it instead.
bool Upgraded(RawClient &client)
{
    try {
        return client.Upgrade();
    }
    catch (const std::runtime_error &) {
        return false;
    }
}

// Open clients and handshakes alike count against their address; another
// address still gets in, and a slot freed is taken again.
TEST(WebSocketServer, OneAddressIsCappedAtMaxConnectionsPerAddress)
{
    TestServer test(0, 0, 8);  // 4 per address, half of max_connections
    const int port = test.server.GetPort();
    std::vector<std::unique_ptr<RawClient>> from_two;
    for (int i = 0; i < 3; i++) {
        from_two.push_back(std::make_unique<RawClient>(port, "127.0.0.2"));
        ASSERT_TRUE(from_two.back()->Upgrade()) << i;
    }
    ASSERT_TRUE(test.WaitForClients(3));
    RawClient pending(port, "127.0.0.2");  // holds the fourth slot in its handshake
    for (int i = 0; i < 3; i++) {
        RawClient refused(port, "127.0.0.2");
        EXPECT_FALSE(Upgraded(refused)) << i;
    }
    EXPECT_EQ(test.server.GetFigures()
                  .refused[bskWebSocketServerFigures::REFUSED_MAX_CONNECTIONS_PER_ADDRESS],
        3u);

    RawClient other(port, "127.0.0.3");
    EXPECT_TRUE(other.Upgrade());
    ASSERT_TRUE(test.WaitForClients(4));

    from_two[0].reset();
    ASSERT_TRUE(test.WaitForClients(3));
    RawClient again(port, "127.0.0.2");
    EXPECT_TRUE(again.Upgrade());
    ASSERT_TRUE(test.WaitForClients(4));
    EXPECT_EQ(test.server.GetFigures()
                  .refused[bskWebSocketServerFigures::REFUSED_MAX_CONNECTIONS_PER_ADDRESS],
        3u);
}

// Peers that hold every slot with handshakes they never finish, 16 from each
// of 8 addresses, do not keep a real client out: each newcomer takes the
// slot of the handshake that has waited longest, and open clients stay.
TEST(WebSocketServer, HandshakesHeldOpenFromManyAddressesDoNotKeepAClientOut)
{
    TestServer::Options options;
    options.handshake_timeout_secs = 120;  // only a newcomer ends them
    TestServer test(options);
    const int port = test.server.GetPort();
    std::vector<std::unique_ptr<RawClient>> held;
    for (int address = 2; address < 10; address++) {
        const std::string source = "127.0.0." + std::to_string(address);
        for (size_t i = 0; i < bskWebSocketServer::MAX_HANDSHAKES_PER_ADDRESS; i++)
            held.push_back(std::make_unique<RawClient>(port, source));
        // The one more it may not hold is refused once the others are in.
        RawClient extra(port, source);
        ASSERT_TRUE(WaitFor([&] {
            return test.server.GetFigures()
                       .refused[bskWebSocketServerFigures::REFUSED_HANDSHAKES_PER_ADDRESS] ==
                   static_cast<uint64_t>(address - 1);
        }));
    }
    ASSERT_EQ(held.size(), bskWebSocketServer::DEFAULT_MAX_CONNECTIONS);

    std::vector<std::unique_ptr<PythonWebSocketClient>> clients;
    for (size_t round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        clients.push_back(std::make_unique<PythonWebSocketClient>(test.Url()));
        ExpectOpen(*clients.back());
        ASSERT_TRUE(test.WaitForClients(round + 1));
        EXPECT_TRUE(held[round]->WaitForClose());
        // The cut handshake is counted as it leaves, a moment after its
        // socket closes.
        ASSERT_TRUE(WaitForFigure(
            test, [](const Figures &f) { return Refused(f, Figures::REFUSED_HANDSHAKE); },
            round + 1));
        EXPECT_EQ(test.server.GetFigures().refused[bskWebSocketServerFigures::REFUSED_HANDSHAKE],
            round + 1);
    }
    // Only the oldest were cut off, and every client still reads.
    EXPECT_TRUE(held[3]->Quiet());
    EXPECT_EQ(test.server.GetFigures().clients.size(), 3u);
    test.Publish("still here");
    for (auto &client : clients) ExpectMessage(*client, "still here");
    EXPECT_EQ(test.server.GetFigures().refused[bskWebSocketServerFigures::REFUSED_HANDSHAKE], 3u);
    EXPECT_EQ(test.server.GetFigures().refused[bskWebSocketServerFigures::REFUSED_MAX_CONNECTIONS],
        0u);
}

// The lines of `log` that tell of a refusal one by one.
std::vector<std::string> RefusalLines(const LogCapture &log)
{
    std::vector<std::string> lines;
    for (const std::string &line : log.AlwaysShown())
        if (line.rfind("feed: refused WebSocket client ", 0) == 0) lines.push_back(line);
    return lines;
}

std::string RefusalLine(const std::string &address, int port, const std::string &why)
{
    return "feed: refused WebSocket client " + address + ":" + std::to_string(port) + ": " + why +
           "\n";
}

// Each refusal is told in a line shown at the default level, which names the
// channel, the peer and why.
TEST(WebSocketServerRefusals, EachIsToldInOneLineWithThePeerAndTheReason)
{
    LogCapture log;
    {
        TestServer test(0, 0, 4, {"https://good.example"});  // 2 per address
        const int port = test.server.GetPort();
        PythonWebSocketClient stranger(test.Url(), {{"origin", "https://evil.example"}});
        EXPECT_EQ(stranger.Next()["event"], "refused");
        ASSERT_TRUE(log.WaitForLine("is not in allowed_origins\n"));
        std::vector<std::string> lines = RefusalLines(log);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(lines[0],
            std::regex("feed: refused WebSocket client 127\\.0\\.0\\.1:[1-9][0-9]*: origin "
                       "https://evil\\.example is not in allowed_origins\n")))
            << lines[0];
        // What the peer wrote is shown as printable text only.
        RawClient odd(port, "127.0.0.9");
        odd.Write(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://\xe9vil.example\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        EXPECT_TRUE(odd.WaitForClose());
        ASSERT_TRUE(WaitFor([&] { return RefusalLines(log).size() == 2; }));
        lines = RefusalLines(log);
        EXPECT_EQ(lines[1], RefusalLine("127.0.0.9", odd.LocalPort(),
                                "origin https://?vil.example is not in allowed_origins"));

        // Both have left: neither holds a slot that a newcomer could take.
        ASSERT_TRUE(WaitForFigure(
            test, [](const Figures &f) { return f.refused[Figures::REFUSED_ORIGIN]; }, 2));

        RawClient first(port, "127.0.0.2"), second(port, "127.0.0.2");
        ASSERT_TRUE(first.Upgrade());
        ASSERT_TRUE(second.Upgrade());
        RawClient third(port, "127.0.0.2");
        EXPECT_FALSE(Upgraded(third));
        RawClient fourth(port, "127.0.0.3");
        ASSERT_TRUE(fourth.Upgrade());
        RawClient fifth(port, "127.0.0.3");
        ASSERT_TRUE(fifth.Upgrade());
        // Open on the server's side too, not only on the client's.
        ASSERT_TRUE(test.WaitForClients(4));
        RawClient sixth(port, "127.0.0.4");
        EXPECT_FALSE(Upgraded(sixth));
        EXPECT_EQ(RefusalLines(log),
            (std::vector<std::string>{lines[0], lines[1],
                RefusalLine("127.0.0.2", third.LocalPort(),
                    "max_connections_per_address of 2 reached from 127.0.0.2"),
                RefusalLine("127.0.0.4", sixth.LocalPort(),
                    "max_connections of 4 reached, every client open")}));
    }
    log.Clear();
    {
        TestServer test(0, 0, 64);
        std::vector<std::unique_ptr<RawClient>> silent;
        silent.reserve(17);
        for (int i = 0; i < 17; i++)
            silent.push_back(std::make_unique<RawClient>(test.server.GetPort(), "127.0.0.5"));
        ASSERT_TRUE(log.WaitForLine("the most one address may hold\n"));
        EXPECT_EQ(RefusalLines(log),
            std::vector<std::string>{RefusalLine("127.0.0.5", silent.back()->LocalPort(),
                "16 handshakes pending from 127.0.0.5, the most one address may hold")});
    }
    log.Clear();
    {
        TestServer::Options options;
        options.max_connections = 2;
        options.handshake_timeout_secs = 120;
        TestServer test(options);
        RawClient oldest(test.server.GetPort(), "127.0.0.6");
        RawClient newer(test.server.GetPort(), "127.0.0.7");
        // Admitted in the order they connect: the newcomer comes third.
        RawClient newcomer(test.server.GetPort(), "127.0.0.8");
        EXPECT_TRUE(oldest.WaitForClose());
        EXPECT_TRUE(newcomer.Upgrade());
        EXPECT_EQ(RefusalLines(log),
            std::vector<std::string>{RefusalLine("127.0.0.6", oldest.LocalPort(),
                "max_connections reached: cut off in its handshake to make room for a new "
                "connection")});
    }
}

// A flood of refusals is told in the interval's first lines and one count of
// the rest, by reason, when the interval ends or the server stops.
TEST(WebSocketServerRefusals, AFloodIsToldInABoundedNumberOfLinesWithItsCount)
{
    LogCapture log;
    TestServer test(0, 0, 2, {"*"}, 1);
    const int port = test.server.GetPort();
    RawClient open_one(port), open_other(port, "127.0.0.3");
    ASSERT_TRUE(open_one.Upgrade());
    ASSERT_TRUE(open_other.Upgrade());
    ASSERT_TRUE(test.WaitForClients(2));
    // From the full address, then from another while the server is full.
    for (int i = 0; i < 500; i++) RawClient refused(port, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2");
    ASSERT_TRUE(WaitFor([&] {
        const Figures figures = test.server.GetFigures();
        return figures.refused[Figures::REFUSED_MAX_CONNECTIONS] +
                   figures.refused[Figures::REFUSED_MAX_CONNECTIONS_PER_ADDRESS] ==
               500;
    }));
    const std::vector<std::string> lines = RefusalLines(log);
    ASSERT_EQ(lines.size(), bskWebSocketServer::REFUSAL_LINES_PER_INTERVAL);
    EXPECT_NE(lines[0].find(": max_connections_per_address of 1 reached from 127.0.0.1\n"),
        std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(": max_connections of 2 reached, every client open\n"),
        std::string::npos)
        << lines[1];

    test.server.Stop();
    const std::vector<std::string> shown = log.AlwaysShown();
    ASSERT_EQ(shown.size(), lines.size() + 1) << ::testing::PrintToString(shown);
    EXPECT_TRUE(std::regex_match(shown.back(),
        std::regex("feed: refused 495 more connections in the last [1-9][0-9]* s "
                   "\\(max_connections 248, max_connections_per_address 247\\)\n")))
        << shown.back();
}

// Each interval shows its first lines, then counts the rest in one line at
// its end; the next interval shows its own first lines again.
TEST(WebSocketServerRefusals, EachIntervalEndsWithTheCountOfWhatItDidNotShow)
{
    LogCapture log;
    TestServer::Options options;
    options.max_connections = 1;
    options.refusal_log_interval = std::chrono::milliseconds(500);
    TestServer test(options);
    const int port = test.server.GetPort();
    RawClient open_one(port);
    ASSERT_TRUE(open_one.Upgrade());
    ASSERT_TRUE(test.WaitForClients(1));
    const std::regex count("feed: refused ([0-9]+) more connections in the last 1 s "
                           "\\(max_connections_per_address ([0-9]+)\\)\n");
    const auto told = [&] {
        uint64_t total = RefusalLines(log).size();
        for (const std::string &line : log.AlwaysShown()) {
            std::smatch match;
            if (! std::regex_match(line, match, count)) continue;
            EXPECT_EQ(match[1], match[2]);
            total += std::stoull(match[1]);
        }
        return total;
    };
    // Connections past the small listen backlog are slowed by the kernel, so
    // a round may span several intervals: each shows at most its first lines
    // and one count.
    const auto start = std::chrono::steady_clock::now();
    for (int round = 1; round <= 2; round++) {
        for (int i = 0; i < 100; i++) RawClient refused(port);
        ASSERT_TRUE(WaitFor([&] { return told() == uint64_t{100} * round; })) << told();
        const auto intervals =
            (std::chrono::steady_clock::now() - start) / options.refusal_log_interval + 2;
        EXPECT_LE(log.AlwaysShown().size(),
            static_cast<size_t>(intervals) * (bskWebSocketServer::REFUSAL_LINES_PER_INTERVAL + 1));
    }
    EXPECT_GE(RefusalLines(log).size(), 2 * bskWebSocketServer::REFUSAL_LINES_PER_INTERVAL);
}

// The server's whole answer to an upgrade request for `target` with more
// header lines `headers` ("Name: value\r\n" each): the head alone for 101,
// else everything up to its close.
std::string Handshake(RawClient &client, const std::string &target, const std::string &headers)
{
    client.Write(
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
        "Upgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head;
    if (! client.ReadUntil("\r\n\r\n", head)) return head;
    if (head.compare(0, 12, "HTTP/1.1 101") == 0) return head;
    return head + client.ReadUntilClose();
}

const std::vector<std::string> TOKENS = {"tok-A1x9", "tok/B+2 z"};

// One handshake against a server that asks for TOKENS and allows one origin:
// the status it gets and the refusal line's reason (null: none).
struct TokenCase {
    const char *target;
    const char *headers;
    int status;
    const char *why;
};

// A value far over any token, and a query of many token parameters.
const std::string HUGE_TOKEN_TARGET = "/?token=" + std::string(6000, 'A');
std::string ManyTokens()
{
    std::string target = "/?token=nope";
    for (int i = 0; i < 400; i++) target += "&token=tok-A1x9";
    return target;
}
const std::string MANY_TOKENS_TARGET = ManyTokens();

const TokenCase TOKEN_CASES[] = {
    {"/", "", 401, "no token"},
    {"/?token=", "", 401, "no token"},
    {"/", "Authorization: Basic dXNlcjpwdw==\r\n", 401, "no token"},
    {"/", "Authorization: Bearer tok-A1x\r\n", 401, "wrong token"},
    {"/?token=tok-A1x9x", "", 401, "wrong token"},
    {"/?token=tok-A1x9", "Authorization: Bearer nope\r\n", 401, "wrong token"},
    {"/", "Authorization: Bearer tok-A1x9\r\n", 101, nullptr},
    {"/", "authorization: bearer   tok/B+2 z \r\n", 101, nullptr},
    {"/feed?token=tok-A1x9", "", 101, nullptr},
    {"/?a=1&token=tok%2FB%2B2%20z&b", "", 101, nullptr},
    // Hostile presentations: broken escapes stay as written, only the first
    // token parameter counts, a near name is no token parameter, and the
    // scheme must be the word Bearer and a blank.
    {"/?token=%zz", "", 401, "wrong token"},
    {"/?token=%", "", 401, "wrong token"},
    {"/?token=tok-A1x9%", "", 401, "wrong token"},
    {"/?token=tok-A1x9%0", "", 401, "wrong token"},
    {"/?token=tok-A1x9%00", "", 401, "wrong token"},
    {"/?token=tok%2dA1x9", "", 101, nullptr},
    {"/?token=nope&token=tok-A1x9", "", 401, "wrong token"},
    {MANY_TOKENS_TARGET.c_str(), "", 401, "wrong token"},
    {HUGE_TOKEN_TARGET.c_str(), "", 401, "wrong token"},
    {"/?Token=tok-A1x9&tokens=tok-A1x9&xtoken=tok-A1x9&t%6Fken=tok-A1x9", "", 401, "no token"},
    {"/?epoch=tok-A1x9&since=1&history=tok-A1x9", "", 401, "no token"},
    {"/", "Authorization: BEARER tok-A1x9\r\n", 101, nullptr},
    {"/", "Authorization: Bearertok-A1x9\r\n", 401, "no token"},
    {"/", "Authorization: Bearer\r\n", 401, "no token"},
    {"/", "Authorization: Bearer \r\n", 401, "no token"},
    {"/", "Authorization:\r\n", 401, "no token"},
    {"/", "Authorization: Bearer tok-A1x9\r\nAuthorization: Bearer nope\r\n", 101, nullptr},
    {"/", "Authorization: Bearer nope\r\nAuthorization: Bearer tok-A1x9\r\n", 401, "wrong token"},
    // The Origin is judged first, and stays 403 whatever the token.
    {"/", "Origin: https://evil.example\r\nAuthorization: Bearer tok-A1x9\r\n", 403,
        "origin https://evil.example is not in allowed_origins"},
    {"/", "Origin: https://good.example\r\n", 401, "no token"},
    {"/?token=tok-A1x9", "Origin: https://good.example\r\n", 101, nullptr},
};

TEST(WebSocketServerTokens, AHandshakeWithoutOneOfTheTokensGets401AndNoUpgrade)
{
    TestServer::Options options;
    options.origins = {"https://good.example"};
    options.auth_tokens = TOKENS;
    for (const TokenCase &c : TOKEN_CASES) {
        SCOPED_TRACE(std::string(c.target) + " " + c.headers);
        LogCapture log;
        TestServer test(options);
        RawClient client(test.server.GetPort());
        const std::string answer = Handshake(client, c.target, c.headers);
        const Figures figures = test.server.GetFigures();
        if (c.status == 101) {
            EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 101"), 0) << answer;
            EXPECT_TRUE(test.WaitForClients(1));
            EXPECT_TRUE(RefusalLines(log).empty());
            continue;
        }
        EXPECT_EQ(answer.compare(0, 13, "HTTP/1.1 " + std::to_string(c.status) + " "), 0) << answer;
        EXPECT_EQ(answer.find("Upgrade"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Content-Type: text/plain\r\n"), std::string::npos) << answer;
        const size_t reason = c.status == 401 ? Figures::REFUSED_AUTH : Figures::REFUSED_ORIGIN;
        if (c.status == 401) {
            EXPECT_NE(answer.find("\r\nWWW-Authenticate: Bearer\r\n"), std::string::npos) << answer;
            EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "Token required\n");
        }
        ASSERT_TRUE(WaitForFigure(
            test, [&](const Figures &f) { return f.refused[reason]; }, 1));
        EXPECT_EQ(RefusalLines(log),
            std::vector<std::string>{RefusalLine("127.0.0.1", client.LocalPort(), c.why)});
        for (const std::string &line : log.Lines()) {
            for (const std::string &token : TOKENS)
                EXPECT_EQ(line.find(token.substr(0, 6)), std::string::npos) << line;
        }
    }
}

// Without tokens nothing is asked: a header or a query is let be.
TEST(WebSocketServerTokens, WithoutTokensEveryHandshakeIsUpgraded)
{
    TestServer test;
    RawClient plain(test.server.GetPort()), header(test.server.GetPort());
    EXPECT_EQ(Handshake(plain, "/?token=x", "").compare(0, 12, "HTTP/1.1 101"), 0);
    EXPECT_EQ(Handshake(header, "/", "Authorization: Bearer x\r\n").compare(0, 12, "HTTP/1.1 101"),
        0);
    EXPECT_TRUE(test.WaitForClients(2));
}

// A flood of bad tokens costs the log the interval's first lines and one
// count, by reason, which the server's stop writes; the clients with the
// token still get in.
TEST(WebSocketServerTokens, AFloodOfBadTokensIsToldInABoundedNumberOfLines)
{
    LogCapture log;
    TestServer::Options options;
    options.auth_tokens = TOKENS;
    options.per_address = 1000;
    TestServer test(options);
    const int port = test.server.GetPort();
    for (int i = 0; i < 200; i++) {
        RawClient client(port);
        const std::string answer =
            Handshake(client, i % 2 == 0 ? "/?token=guess" + std::to_string(i) : "/", "");
        ASSERT_EQ(answer.compare(0, 12, "HTTP/1.1 401"), 0) << i << ": " << answer;
    }
    RawClient good(port);
    EXPECT_EQ(Handshake(good, "/?token=tok-A1x9", "").compare(0, 12, "HTTP/1.1 101"), 0);
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Refused(f, Figures::REFUSED_AUTH); }, 200));
    EXPECT_EQ(RefusalLines(log).size(), bskWebSocketServer::REFUSAL_LINES_PER_INTERVAL);
    ASSERT_TRUE(test.WaitForClients(1));
    EXPECT_EQ(test.server.GetFigures().accepted, 1u);

    test.server.Stop();
    const std::vector<std::string> shown = log.AlwaysShown();
    ASSERT_EQ(shown.size(), bskWebSocketServer::REFUSAL_LINES_PER_INTERVAL + 1)
        << ::testing::PrintToString(shown);
    EXPECT_TRUE(std::regex_match(shown.back(),
        std::regex(
            "feed: refused 195 more connections in the last [1-9][0-9]* s \\(auth 195\\)\n")))
        << shown.back();
    EXPECT_EQ(Refused(test.server.GetFigures(), Figures::REFUSED_AUTH), 200u);
}

// The request head is bounded in size and in time as a whole: a head over
// the bound, whatever header carries it, is answered 431 and closed, and
// one that trickles in a byte at a time is cut off at the handshake's
// deadline however long it keeps sending. Neither keeps a client out.
TEST(WebSocketServer, AnOversizedOrTrickledRequestHeadIsCutOff)
{
    TestServer::Options options;
    options.handshake_timeout_secs = 1;
    TestServer test(options);
    std::string protocols = "bsk.v1";
    for (int i = 0; i < 3000; i++) protocols += ", p" + std::to_string(i);
    for (const std::string &header : {"Authorization: Bearer " + std::string(20000, 'B'),
             "Sec-WebSocket-Protocol: " + protocols, "X-Filler: " + std::string(9000, 'x')}) {
        SCOPED_TRACE(header.substr(0, 30));
        RawClient client(test.server.GetPort());
        const std::string answer = Handshake(client, "/", header + "\r\n");
        EXPECT_EQ(answer.compare(0, 12, "HTTP/1.1 431"), 0) << answer;
    }
    EXPECT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Refused(f, Figures::REFUSED_HANDSHAKE); }, 3));

    RawClient trickle(test.server.GetPort());
    trickle.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    // About 100 s of bytes at this pace: only the deadline ends it sooner.
    bool cut_off = false;
    for (int i = 0; i < 5000 && ! cut_off; i++) {
        try {
            trickle.Write("a");
        }
        catch (const std::exception &) {
            cut_off = true;
        }
        if (! cut_off) cut_off = trickle.WaitForClose(20ms);
    }
    EXPECT_TRUE(cut_off);
    EXPECT_EQ(test.CountEvents(BSK_WS_OPEN), 0u);

    PythonWebSocketClient client(test.Url());
    ExpectOpen(client);
}

// Peers that vanish without a word are found by the kernel's probes.
TEST(WebSocketServer, AcceptedConnectionsUseTcpKeepAlive)
{
    TestServer test;
    PythonWebSocketClient client(test.Url());
    ExpectOpen(client);
    ASSERT_TRUE(test.WaitForClients(1));
    int accepted = 0;
    for (const OpenSocket &socket : OpenSockets()) {
        // Skips the listener, which has the same local endpoint but no peer, and leaves the
        // accepted socket.
        if (socket.local != Endpoint{"127.0.0.1", test.server.GetPort()} ||
            socket.peer.address.empty())
            continue;
        int on = 0;
        socklen_t size = sizeof(on);
        ASSERT_EQ(getsockopt(socket.fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size), 0);
        EXPECT_EQ(on, 1);
        accepted++;
    }
    // Makes sure the loop really checked a socket; with none found, it would pass without testing
    // anything.
    EXPECT_EQ(accepted, 1);
}

// A client that never answers a close must not hold up whoever stops the
// server: the port is free at once, and Stop finishes the rest.
TEST(WebSocketServer, BeginStopReturnsAtOnceAndFreesThePort)
{
    const int threads_before = CountThreads();
    auto test = std::make_unique<TestServer>();
    const int port = test->server.GetPort();
    RawClient mute(port);
    ASSERT_TRUE(mute.Upgrade());
    ASSERT_TRUE(test->WaitForClients(1));

    auto started = std::chrono::steady_clock::now();
    test->server.BeginStop();
    // The mute client can't have answered by then, so BeginStop must not be waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // Binds the same port while the old server object still exists. TestServer throws if Listen
    // fails, so a port still in use would end the test here.
    TestServer again(0, port);
    EXPECT_EQ(again.server.GetPort(), port);

    test->server.Stop();
    EXPECT_TRUE(mute.WaitForClose());
    test.reset();
    // Stopped by hand because `again` lives to the end of the test, and its threads would
    // otherwise be counted below.
    again.server.Stop();
    EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads_before; }));
}

TEST(WebSocketServer, RetiredServersStopInTheBackgroundAndAreJoined)
{
    const int threads_before = CountThreads();
    auto server = std::make_unique<bskWebSocketServer>(0, "127.0.0.1", 5, 128, 3, AF_INET);
    ASSERT_TRUE(server->Listen().first);
    server->Start();
    const int port = server->GetPort();
    RawClient mute(port);
    ASSERT_TRUE(mute.Upgrade());
    ASSERT_TRUE(WaitFor([&] { return server->GetFigures().clients.size() == 1; }));

    auto started = std::chrono::steady_clock::now();
    bskWebSocketServer::Retire(std::move(server));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    bskWebSocketServer successor(port, "127.0.0.1", 5, 128, 3, AF_INET);
    EXPECT_TRUE(successor.Listen().first);

    bskWebSocketServer::JoinRetired();
    EXPECT_TRUE(mute.WaitForClose());
    EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads_before; }));
}

// A join with a grace cuts off, once the grace has passed, the clients still
// closing: of a server already stopping and of one retired behind it.
TEST(WebSocketServer, JoinWithAGraceCutsOffClientsThatNeverAnswerAClose)
{
    const int threads_before = CountThreads();
    std::vector<std::unique_ptr<RawClient>> mutes;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; i++) {
        auto server = std::make_unique<bskWebSocketServer>(0, "127.0.0.1", 5, 128, 3, AF_INET);
        ASSERT_TRUE(server->Listen().first);
        server->Start();
        mutes.push_back(std::make_unique<RawClient>(server->GetPort()));
        ASSERT_TRUE(mutes.back()->Upgrade());
        ASSERT_TRUE(WaitFor([&] { return server->GetFigures().clients.size() == 1; }));
        bskWebSocketServer::Retire(std::move(server));
    }

    bskWebSocketServer::JoinRetired(200ms);
    // Each would otherwise wait out its 3 s handshake timeout, one after the other.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    for (auto &mute : mutes) EXPECT_TRUE(mute->WaitForClose());
    EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads_before; }));
}

}  // namespace

namespace {

TEST(WebSocketServerFigures, CountClientsBytesAndEveryRefusalAndDropByReason)
{
    const auto before = std::chrono::system_clock::now();
    TestServer test(size_t{64} * 1024, 0, 20, {"https://good.example"}, 20);
    PythonWebSocketClient reader(test.Url(), {{"origin", "https://good.example"}});
    ExpectOpen(reader);
    ASSERT_TRUE(test.WaitForClients(1));
    test.Publish("hello");
    test.Publish("world!");
    ExpectMessage(reader, "hello");
    ExpectMessage(reader, "world!");
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return f.bytes_sent; }, 11));
    Figures figures = test.server.GetFigures();
    EXPECT_EQ(figures.accepted, 1u);
    EXPECT_EQ(figures.bytes_sent, 11u);
    ASSERT_EQ(figures.clients.size(), 1u);
    EXPECT_EQ(figures.clients[0].peer.rfind("127.0.0.1:", 0), 0u) << figures.clients[0].peer;
    EXPECT_NE(figures.clients[0].peer, "127.0.0.1:0");
    EXPECT_EQ(figures.clients[0].bytes_sent, 11u);
    EXPECT_EQ(figures.clients[0].bytes_waiting, 0u);
    EXPECT_GE(figures.clients[0].connected_since, before);
    EXPECT_LE(figures.clients[0].connected_since, std::chrono::system_clock::now());

    // Refused before the WebSocket handshake completes: another origin, and a
    // probe that connects and leaves.
    PythonWebSocketClient stranger(test.Url(), {{"origin", "https://evil.example"}});
    EXPECT_EQ(stranger.Next()["event"], "refused");
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Refused(f, Figures::REFUSED_ORIGIN); }, 1));
    {
        RawClient probe(test.server.GetPort());
    }
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Refused(f, Figures::REFUSED_HANDSHAKE); }, 1));

    // Dropped after it: a hang-up keeps the bytes it was sent in the total.
    reader.Command("close");
    ExpectClose(reader, 1000);
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Dropped(f, Figures::DROPPED_CLOSED); }, 1));
    figures = test.server.GetFigures();
    EXPECT_TRUE(figures.clients.empty());
    EXPECT_EQ(figures.bytes_sent, 11u);

    // Against the protocol: a close code it does not define, a message over
    // the inbound limit.
    for (const std::string &frame :
        {std::string("\x13\x88"), AsciiText(bskWebSocketServer::MAX_INBOUND_MESSAGE + 1, 3)}) {
        RawClient client(test.server.GetPort());
        ASSERT_TRUE(client.Upgrade());
        client.WriteFrame(frame.size() == 2 ? 0x8 : 0x1, frame);
        EXPECT_TRUE(client.WaitForClose());
    }
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Dropped(f, Figures::DROPPED_PROTOCOL_ERROR); }, 2));

    // A client that never reads goes over its queue limit; what waits for it
    // shows until it is dropped.
    {
        RawClient stalled(test.server.GetPort());
        ASSERT_TRUE(stalled.Upgrade());
        ASSERT_TRUE(test.WaitForClients(1));
        const std::string block = AsciiText(4096, 9);
        for (int i = 0;
             i < 1024 && test.server.GetFigures().dropped[Figures::DROPPED_QUEUE_LIMIT] == 0; i++) {
            test.Publish(block);
            const Figures now = test.server.GetFigures();
            for (const auto &client : now.clients) EXPECT_LE(client.bytes_waiting, 64u * 1024);
        }
        ASSERT_TRUE(WaitForFigure(
            test, [](const Figures &f) { return Dropped(f, Figures::DROPPED_QUEUE_LIMIT); }, 1));
    }

    PythonWebSocketClient invalid(test.Url(), {{"origin", "https://good.example"}});
    ExpectOpen(invalid);
    ASSERT_TRUE(test.WaitForClients(1));
    test.Publish("abc\xff");
    ExpectClose(invalid, 1007);
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Dropped(f, Figures::DROPPED_INVALID_UTF8); }, 1));

    // Silent connections: 16 from one address hold its handshake slots, the
    // 17th is refused; 4 from another fill max_connections, and the next
    // cuts off the oldest of them all in its place.
    std::vector<std::unique_ptr<RawClient>> silent;
    silent.reserve(22);
    for (int i = 0; i < 17; i++)
        silent.push_back(std::make_unique<RawClient>(test.server.GetPort(), "127.0.0.2"));
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Refused(f, Figures::REFUSED_HANDSHAKES_PER_ADDRESS); },
        1));
    for (int i = 0; i < 5; i++)
        silent.push_back(std::make_unique<RawClient>(test.server.GetPort(), "127.0.0.3"));
    ASSERT_TRUE(WaitForFigure(
        test, [](const Figures &f) { return Refused(f, Figures::REFUSED_HANDSHAKE); }, 2));
    EXPECT_TRUE(silent[0]->WaitForClose());

    figures = test.server.GetFigures();
    EXPECT_EQ(figures.accepted, 5u);  // reader, two against the protocol, stalled, invalid
    EXPECT_EQ(Refused(figures, Figures::REFUSED_ORIGIN), 1u);
    EXPECT_EQ(Refused(figures, Figures::REFUSED_HANDSHAKES_PER_ADDRESS), 1u);
    EXPECT_EQ(Refused(figures, Figures::REFUSED_HANDSHAKE), 2u);  // the probe, the one cut off
    EXPECT_EQ(Refused(figures, Figures::REFUSED_MAX_CONNECTIONS), 0u);
    EXPECT_EQ(Refused(figures, Figures::REFUSED_MAX_CONNECTIONS_PER_ADDRESS), 0u);
    EXPECT_EQ(Dropped(figures, Figures::DROPPED_CLOSED), 1u);
    EXPECT_EQ(Dropped(figures, Figures::DROPPED_PROTOCOL_ERROR), 2u);
    EXPECT_EQ(Dropped(figures, Figures::DROPPED_QUEUE_LIMIT), 1u);
    EXPECT_EQ(Dropped(figures, Figures::DROPPED_INVALID_UTF8), 1u);
    EXPECT_EQ(Dropped(figures, Figures::DROPPED_ERROR), 0u);
    EXPECT_TRUE(figures.clients.empty());
}

}  // namespace
