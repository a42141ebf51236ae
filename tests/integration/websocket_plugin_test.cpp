// ws and wss channels end to end: the built plugin, loaded as the host loads
// it, reading its configuration file and delivering payloads to real clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brellind.h"
#include "process.h"
#include "stream-client.h"
#include "test-support.h"
#include "websocket-client.h"

namespace {

using namespace bsktest;
using nlohmann::json;

class WebSocketPlugin : public ::testing::Test {
protected:
    void WriteConfig(const json &channels)
    {
        WriteFile(dir.File("sink.json"), json{{"channels", channels}}.dump());
    }

    void Start(const json &channels)
    {
        WriteConfig(channels);
        plugin = library.Start("sink", dir.File("sink.json"));
        ASSERT_NE(plugin, nullptr);
    }

    // Waits for the plugin to listen on `address`; the URL of that listener.
    std::string Listening(const std::string &scheme, const std::string &address)
    {
        return scheme + "://" + address + ":" + std::to_string(WaitForListener(address).port) + "/";
    }

    TempDir dir;
    PluginLibrary library;
    RunningPlugin plugin;  // after the library: stopped before it is unloaded
};

TEST_F(WebSocketPlugin, DeliversEachPayloadToTheClientsOfTheChannelsItNames)
{
    Start({{"a", {{"bind_address", "ws://127.0.0.1:0"}}},
        {"b", {{"bind_address", "ws://127.0.0.2:0"}}}});
    std::string a = Listening("ws", "127.0.0.1"), b = Listening("ws", "127.0.0.2");
    PythonWebSocketClient a1(a), a2(a, {{"deflate", false}}), b1(b);
    for (auto *client : {&a1, &a2, &b1}) ASSERT_EQ(client->Next()["event"], "open");

    Queue(plugin.get(), "one", {"a"});
    Queue(plugin.get(), "two", {"a", "b", "unknown"});
    Queue(plugin.get(), "", {"b"});
    Queue(plugin.get(), "h\xc3\xa9llo", {"a", "b"});
    for (auto *client : {&a1, &a2}) {
        ExpectMessage(*client, "one");
        ExpectMessage(*client, "two");
        ExpectMessage(*client, "h\xc3\xa9llo");
    }
    ExpectMessage(b1, "two");
    ExpectMessage(b1, "");
    ExpectMessage(b1, "h\xc3\xa9llo");

    // Bytes that are not UTF-8 close every client of that channel, and only
    // of that channel.
    Queue(plugin.get(), "not \xff text", {"a"});
    Queue(plugin.get(), "three", {"a", "b"});
    for (auto *client : {&a1, &a2}) {
        json event = client->Next();
        EXPECT_EQ(event["event"], "close") << event.dump();
        EXPECT_EQ(event["code"], 1007);
        EXPECT_EQ(event["reason"], "Invalid frame payload data");
    }
    ExpectMessage(b1, "three");
}

TEST_F(WebSocketPlugin, ReloadClosesClientsWith1000AndListensAgain)
{
    LogCapture log;
    Start({{"feed", {{"bind_address", "ws://127.0.0.1:0"}}}});
    std::string url = Listening("ws", "127.0.0.1");
    PythonWebSocketClient client(url);
    ASSERT_EQ(client.Next()["event"], "open");

    // The same port again, so that the new listener is known.
    std::string port = std::to_string(ListeningPort("127.0.0.1"));
    WriteConfig({{"feed", {{"bind_address", "ws://127.0.0.1:" + port}}}});
    // The first reload is over once a later turn ran; an event before its
    // end would be taken as already served.
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    ExpectClose(client, 1000);
    // The line comes before the new server listens.
    ASSERT_TRUE(log.WaitForLine("feed: creating websocket: 127.0.0.1:" + port + "\n"));
    ASSERT_TRUE(WaitFor([&] { return ListeningPort("127.0.0.1") == std::stoi(port); }));

    PythonWebSocketClient again(url);
    ASSERT_EQ(again.Next()["event"], "open");
    Queue(plugin.get(), "after reload", {"feed"});
    ExpectMessage(again, "after reload");
}

TEST_F(WebSocketPlugin, ShutdownClosesEveryClientWith1000AndJoinsEveryThread)
{
    const int threads_before = CountThreads();
    LogCapture log;
    MakeCertificates(dir.Path(), "", {"server"});
    Start({{"plain", {{"bind_address", "ws://127.0.0.1:0"}}},
        {"secure", {{"bind_address", "wss://127.0.0.2:0"}, {"tls_cert", dir.File("server.pem")},
                       {"tls_key", dir.File("server.key")}, {"tls_verify_peer", false}}}});
    PythonWebSocketClient plain(Listening("ws", "127.0.0.1"));
    PythonWebSocketClient secure(Listening("wss", "127.0.0.2"));
    ASSERT_EQ(plain.Next()["event"], "open");
    ASSERT_EQ(secure.Next()["event"], "open");
    Queue(plugin.get(), "to both", {"plain", "secure"});
    ExpectMessage(plain, "to both");
    ExpectMessage(secure, "to both");

    plugin.reset();
    EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads_before; }));
    ExpectClose(plain, 1000);
    ExpectClose(secure, 1000);

    std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "sink: destroyed\n");
}

// The old server closes its clients in the background: a client that never
// answers the close holds up neither the reload nor the socket channels.
TEST_F(WebSocketPlugin, AReloadDoesNotWaitForAClientThatNeverAnswersAClose)
{
    LogCapture log;
    const std::string path = dir.File("feed.sock");
    Start({{"ws", {{"bind_address", "ws://127.0.0.1:0"}}},
        {"sock", {{"bind_address", "unix://" + path}}}});
    Listening("ws", "127.0.0.1");
    RawClient mute(ListeningPort("127.0.0.1"));
    ASSERT_TRUE(mute.Upgrade());
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));

    const auto started = std::chrono::steady_clock::now();
    plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    // Logged once the new listener listens: connecting earlier could find no socket.
    ASSERT_TRUE(WaitFor([&] { return log.Count("sock: listening on unix://" + path) == 2; }));
    auto client = StreamClient::Unix(path);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));  // accepted by that turn's poll
    Queue(plugin.get(), "next", {"sock"});
    EXPECT_EQ(client.Read(4, 10s), "next");
    client.Close();
    // The server waits up to the 3 s handshake timeout for the close.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_TRUE(mute.WaitForClose());
}

// The host's shutdown waits a little for clients to answer the close, then
// cuts off one that never does: it is not held up for the close timeout, and
// a client that answers still gets its polite close (above).
TEST_F(WebSocketPlugin, ShutdownCutsOffAClientThatNeverAnswersAClose)
{
    const int threads_before = CountThreads();
    LogCapture log;
    Start({{"ws", {{"bind_address", "ws://127.0.0.1:0"}}}});
    Listening("ws", "127.0.0.1");
    RawClient mute(ListeningPort("127.0.0.1"));
    ASSERT_TRUE(mute.Upgrade());
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));

    const auto started = std::chrono::steady_clock::now();
    plugin.reset();
    // Without the cut-off the server waits out its 3 s handshake timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_TRUE(mute.WaitForClose());
    EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads_before; }));
    std::vector<std::string> lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "sink: destroyed\n");
}

// A text payload of the bursts below, `size` bytes: its number, then
// printable bytes that depend on it.
std::string BurstText(size_t index, size_t size)
{
    std::string text = std::to_string(index) + ":";
    text.resize(size, ' ');
    for (size_t i = text.find(':') + 1; i < size; i++)
        text[i] = static_cast<char>('!' + (index * 131 + i * 7) % 94);
    return text;
}

class WebSocketBurst : public WebSocketPlugin {
protected:
    // Starts a ws channel "feed" with `limit` as its client_queue_limit.
    void StartFeed(size_t limit)
    {
        Start({{"feed", {{"bind_address", "ws://127.0.0.1:0"}, {"client_queue_limit", limit}}}});
        WaitForListener("127.0.0.1");
    }

    // A client that has completed its handshake and is counted by the
    // channel, so that it receives the whole burst.
    std::unique_ptr<RawClient> Join(int receive_buffer)
    {
        auto client =
            std::make_unique<RawClient>(ListeningPort("127.0.0.1"), std::string(), receive_buffer);
        EXPECT_TRUE(client->Upgrade());
        joined++;
        EXPECT_TRUE(WaitFor([&] {
            json status;
            plugin->GetStatus(status);
            return status["channels"]["feed"].value("clients", size_t{0}) == joined;
        }));
        return client;
    }

    // Queues `count` payloads of `size` bytes from a thread of its own, as
    // fast as the host's queue takes them; what each reader must receive.
    std::string Burst(size_t count, size_t size)
    {
        std::string expected;
        for (size_t i = 0; i < count; i++) expected += TextFrame(BurstText(i, size));
        producer = std::thread([this, count, size] {
            for (size_t i = 0; i < count; i++) Queue(plugin.get(), BurstText(i, size), {"feed"});
        });
        return expected;
    }

    void TearDown() override
    {
        if (producer.joinable()) producer.join();
    }

    LogCapture log;
    size_t joined = 0;
    std::thread producer;
};

// Readers that keep up are never dropped, however far the burst outruns
// them for a moment: the loop waits for a reader behind before it hands the
// server more.
TEST_F(WebSocketBurst, UnpacedBurstFarAboveTheLimitReachesFastReadersWhole)
{
    StartFeed(size_t{256} * 1024);
    std::vector<std::unique_ptr<RawClient>> readers;
    readers.reserve(3);
    for (int i = 0; i < 3; i++) readers.push_back(Join(0));

    // 4 MiB in 512-byte payloads: sixteen times the limit.
    const std::string expected = Burst(8192, 512);
    ExpectEachReceived(
        ReadEach({readers[0].get(), readers[1].get(), readers[2].get()}, expected.size(), 60s),
        expected);
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);
}

// A client that stops reading in the middle of a burst is dropped at its
// limit, with its line; the readers beside it lose nothing.
TEST_F(WebSocketBurst, StalledClientInAnUnpacedBurstIsDroppedAndReadersKeepEverything)
{
    StartFeed(size_t{256} * 1024);
    auto first = Join(0);
    auto stalled = Join(RawClient::SMALL_RECEIVE_BUFFER);
    auto second = Join(0);

    const std::string expected = Burst(8192, 512);
    auto received = ReadEach({first.get(), second.get()}, expected.size(), 60s);
    EXPECT_TRUE(received[0] == expected) << received[0].size();
    EXPECT_TRUE(received[1] == expected) << received[1].size();

    const auto drops = QueueLimitDrops(log);
    ASSERT_EQ(drops.size(), 1u);
    for (const std::string &line : drops) {
        EXPECT_EQ(line.rfind("feed: dropping WebSocket client 127.0.0.1:", 0), 0u) << line;
        EXPECT_NE(line.find("of 262144 bytes\n"), std::string::npos) << line;
    }
    const std::string prefix = stalled->ReadUntilClose();
    EXPECT_LT(prefix.size(), expected.size());
    EXPECT_TRUE(expected.compare(0, prefix.size(), prefix) == 0);
}

// A reader slower than the burst, beside fast ones, at the default limit:
// the burst is held for it, so nobody is dropped and all get every message.
TEST_F(WebSocketBurst, SlowReaderBesideFastOnesIsNeverDropped)
{
    StartFeed(size_t{16} << 20);  // the default
    auto first = Join(0);
    auto slow = Join(0);
    auto second = Join(0);

    // 12 MiB, read by the slow one at 8 MiB/s: it falls behind early.
    const size_t rate_per_ms = size_t{8} << 10;
    const auto start = std::chrono::steady_clock::now();
    const std::string expected = Burst(24576, 512);
    std::vector<GatedReader> readers = {{first.get(), GatedReader::Unlimited},
        {slow.get(), GatedReader::Throttled(rate_per_ms, start)},
        {second.get(), GatedReader::Unlimited}};
    ReadGated(readers, expected.size(), 60s);
    ExpectEachReceived(readers, expected);
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);
}

// A reader that pauses for 200 ms in the middle of a burst, at the default
// limit, falling far behind the others, then reads on: it is never dropped
// and gets every message.
TEST_F(WebSocketBurst, ReaderPausedInABurstAndResumedIsNeverDropped)
{
    StartFeed(size_t{16} << 20);  // the default
    auto first = Join(0);
    auto paused = Join(0);
    auto second = Join(0);

    // 24 MiB: more than the limit beyond what the pause leaves behind.
    const std::string expected = Burst(49152, 512);
    std::vector<GatedReader> readers = {{first.get(), GatedReader::Unlimited},
        {paused.get(), GatedReader::PausedOnce(size_t{1} << 20, 200ms)},
        {second.get(), GatedReader::Unlimited}};
    ReadGated(readers, expected.size(), 60s);
    ExpectEachReceived(readers, expected);
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);
}

// The port number that follows `prefix` in `log`; 0 when there is none.
int PortAfter(const std::string &log, const std::string &prefix)
{
    const size_t at = log.find(prefix);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + prefix.size());
}

// bsk-run's metrics of a ws channel, from its server's figures, pass promtool.
TEST(WebSocketMetrics, AWebSocketChannelsFiguresPassPromtool)
{
    TempDir dir;
    WriteFile(dir.File("sink.json"),
        R"({"channels": {"live": {"bind_address": "ws://127.0.0.1:0"}}})");
    Process run({BSK_RUN_PATH, "-c", dir.File("sink.json"), "-d", "--metrics", "127.0.0.1:0"}, dir);
    ASSERT_TRUE(run.WaitForError("live: listening on ws://127.0.0.1:"));
    ASSERT_TRUE(run.WaitForError("bsk-run: metrics on http://127.0.0.1:"));
    const std::string log = run.Error();
    const int port = PortAfter(log, "listening on ws://127.0.0.1:");
    const int metrics_port = PortAfter(log, "metrics on http://127.0.0.1:");
    ASSERT_NE(port, 0) << log;
    ASSERT_NE(metrics_port, 0) << log;

    PythonWebSocketClient reader("ws://127.0.0.1:" + std::to_string(port) + "/");
    ExpectOpen(reader);
    {
        PythonWebSocketClient stranger("ws://127.0.0.1:" + std::to_string(port) + "/");
        ExpectOpen(stranger);
        stranger.Command("close");
        ExpectClose(stranger, 1000);
    }
    // Fed until the reader is counted: a line may come before its handshake
    // is known to the channel.
    std::string body;
    ASSERT_TRUE(WaitFor([&] {
        const std::string response = HttpGet(metrics_port, "/metrics");
        body = response.substr(std::min(response.size(), response.find("\r\n\r\n") + 4));
        return body.find("bsk_channel_clients{channel=\"live\",type=\"ws\"} 1\n") !=
                   std::string::npos &&
               body.find("reason=\"closed\"} 1\n") != std::string::npos;
    })) << body;
    run.Write("0123456789\n");
    ExpectMessage(reader, "0123456789\n");
    ASSERT_TRUE(WaitFor([&] {
        const std::string response = HttpGet(metrics_port, "/metrics");
        body = response.substr(std::min(response.size(), response.find("\r\n\r\n") + 4));
        return body.find("bsk_channel_sent_bytes_total{channel=\"live\",type=\"ws\"} 11\n") !=
               std::string::npos;
    })) << body;
    for (const char *line :
        {"bsk_channel_clients_accepted_total{channel=\"live\",type=\"ws\"} 2\n",
            "bsk_channel_clients_disconnected_total{channel=\"live\",type=\"ws\",reason=\"closed\"}"
            " 1\n",
            "bsk_channel_clients_refused_total{channel=\"live\",type=\"ws\",reason=\"origin\"} 0\n",
            "bsk_channel_clients_dropped_total{channel=\"live\",type=\"ws\",reason=\"queue_limit\"}"
            " "
            "0\n",
            "bsk_channel_clients_dropped_total{channel=\"live\",type=\"ws\",reason=\"invalid_"
            "utf8\"} "
            "0\n",
            "bsk_channel_waiting_bytes{channel=\"live\",type=\"ws\"} 0\n"})
        EXPECT_NE(body.find(line), std::string::npos) << line << body;
    // A client that left is no client the channel cut off.
    EXPECT_EQ(body.find("bsk_channel_clients_dropped_total{channel=\"live\",type=\"ws\",reason="
                        "\"closed\"}"),
        std::string::npos)
        << body;
    WriteFile(dir.File("metrics.txt"), body);
    const std::string promtool = "promtool check metrics < " + dir.File("metrics.txt") + " > " +
                                 dir.File("promtool.txt") + " 2>&1";
    EXPECT_EQ(std::system(promtool.c_str()), 0) << ReadFile(dir.File("promtool.txt"));
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0);
}

}  // namespace
