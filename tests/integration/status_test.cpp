// The plugin's status after known traffic: clients, payloads, bytes, drops.
#include <chrono>

#include <gtest/gtest.h>

#include "bsk-websocket-server.h"
#include "stream-client.h"
#include "test-support.h"
#include "websocket-client.h"

using namespace bsktest;

namespace {

// Runs the plugin on a JSON configuration written to a temporary directory, sends known traffic
// through real clients, and compares the JSON from GetStatus with the expected counts. Channel()
// takes a new snapshot on each call, so a condition that calls it sees progress, while a stored
// result stays as it was. The plugin works alongside the test, so a figure is polled until it
// settles before exact values are compared. A client must show in "clients" before anything is
// queued for it, since connecting can succeed before the plugin has accepted.
class StatusTest : public ::testing::Test {
protected:
    // Returns a copy of the channel's part of the status. Indexing a non-const json inserts null
    // for a missing key, so a misspelt name gives null here rather than an error.
    nlohmann::json Channel(const std::string &name)
    {
        nlohmann::json status;
        plugin->GetStatus(status);
        return status["channels"][name];
    }

    // Waits until `figure` of channel `name` reaches `value`.
    bool WaitForFigure(const std::string &name, const char *figure, uint64_t value)
    {
        // A figure that is absent counts as 0. The test is "at least", so it suits figures that
        // rise: waiting for "clients" to fall to 0 this way would succeed at once, which is why
        // such waits compare with == instead.
        return WaitFor([&] { return Channel(name).value(figure, uint64_t{0}) >= value; });
    }

    TempDir dir;
    LogCapture log;
    PluginLibrary library;
    // Declared last, so destroyed first: the plugin goes while the library, the log and the
    // directory with its sockets still exist.
    RunningPlugin plugin;
};

TEST_F(StatusTest, CountsClientsPayloadsBytesAndDrops)
{
    const std::string path = dir.File("sink.json");
    WriteFile(path, R"({"channels": {
        "feed": {"bind_address": "unix://)" +
                        dir.File("feed.sock") + R"("},
        "slow": {"bind_address": "unix://)" +
                        dir.File("slow.sock") + R"(",
                 "client_queue_limit": 4096},
        "net": {"bind_address": "tcp://127.0.0.1:0"}}})");
    // Taken before the plugin starts, so that no client's connected_since_ms can be earlier. It
    // has to be the system clock, because the figure is compared as milliseconds since the epoch.
    const auto before = std::chrono::system_clock::now();
    plugin = library.Start("status", path);
    ASSERT_TRUE(log.WaitForLine("status: configuration loaded: " + path + ": 3 channels\n"));

    auto reader = StreamClient::Unix(dir.File("feed.sock"));
    auto slow = StreamClient::Unix(dir.File("slow.sock"));
    ASSERT_TRUE(reader.Connected());
    ASSERT_TRUE(slow.Connected());
    ASSERT_TRUE(WaitForFigure("feed", "clients", 1));
    ASSERT_TRUE(WaitForFigure("slow", "clients", 1));

    Queue(plugin.get(), "hello\n", {"feed", "slow"});
    ASSERT_EQ(reader.Read(6).size(), 6u);
    // The bytes can reach the reader before the counter shows them, so having read them is not
    // enough.
    ASSERT_TRUE(WaitForFigure("feed", "bytes_sent", 6));

    // A client that never reads goes over its queue limit. Each payload
    // fits the limit: a longer one would be sent to no client at all.
    const std::string block(4096, 'x');
    // Queues at most 1024 blocks of 4096 bytes, 4 MiB, and stops as soon as the status no longer
    // shows the client.
    for (int i = 0; i < 1024 && Channel("slow")["clients"] == 1; i++)
        Queue(plugin.get(), block, {"slow"});
    ASSERT_TRUE(WaitFor([&] { return Channel("slow")["clients_dropped"]["queue_limit"] == 1; }));

    // The bound port of the tcp channel is reported; a client that hangs up
    // is counted as closed.
    const nlohmann::json net = Channel("net");
    const std::string bound = net["bound_address"];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(bound.rfind("tcp://127.0.0.1:", 0), 0u) << bound;
    EXPECT_NE(bound, "tcp://127.0.0.1:0");
    EXPECT_EQ(net["configured_address"], "tcp://127.0.0.1:0");

    // One snapshot for the checks that follow, so the figures belong to the same moment.
    nlohmann::json feed = Channel("feed");
    EXPECT_EQ(feed["type"], "unix");
    EXPECT_EQ(feed["bound_address"], "unix://" + dir.File("feed.sock"));
    EXPECT_EQ(feed["listening"], true);
    EXPECT_EQ(feed["clients"], 1);
    EXPECT_EQ(feed["clients_accepted"], 1);
    EXPECT_EQ(feed["clients_refused"], 0);
    EXPECT_EQ(feed["payloads"], 1);
    EXPECT_EQ(feed["bytes_sent"], 6);
    EXPECT_EQ(feed["bytes_waiting"], 0);
    // Comparing the whole object also fails on a reason that is missing or new, not just on a
    // wrong count.
    EXPECT_EQ(feed["clients_refused_by_reason"], (nlohmann::json{{"accept_error", 0}}));
    EXPECT_EQ(feed["clients_dropped"],
        (nlohmann::json{{"closed", 0}, {"queue_limit", 0}, {"error", 0}, {"protocol_error", 0}}));
    EXPECT_EQ(feed["clients_disconnected"], (nlohmann::json{{"closed", 0}, {"error", 0}}));
    ASSERT_EQ(feed["client_list"].size(), 1u);
    const nlohmann::json client = feed["client_list"][0];
    EXPECT_EQ(client["peer"], dir.File("feed.sock"));
    EXPECT_EQ(client["bytes_sent"], 6);
    EXPECT_EQ(client["bytes_waiting"], 0);
    const int64_t since = client["connected_since_ms"];
    const int64_t start =
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(since, start);

    nlohmann::json slow_status = Channel("slow");
    EXPECT_EQ(slow_status["clients"], 0);
    EXPECT_EQ(slow_status["clients_accepted"], 1);
    // "hello\n" and at least one block; how many blocks it took depends on the kernel's buffers.
    EXPECT_GE(slow_status["payloads"].get<uint64_t>(), 2u);
    // A block of 4096 bytes equals the limit of 4096, and that does not count as over it.
    EXPECT_EQ(slow_status["payloads_over_queue_limit"], 0);

    // One that hangs up left; one that sends anything, which a client that
    // only listens may not, is cut off for it, even when it hangs up after.
    reader.Close();
    ASSERT_TRUE(WaitFor([&] { return Channel("feed")["clients_dropped"]["closed"] == 1; }));
    EXPECT_EQ(Channel("feed")["clients"], 0);
    auto talker = StreamClient::Unix(dir.File("feed.sock"));
    ASSERT_TRUE(talker.Connected());
    ASSERT_TRUE(WaitForFigure("feed", "clients", 1));
    ASSERT_TRUE(talker.Send("hello\n"));
    talker.Close();
    ASSERT_TRUE(WaitFor([&] { return Channel("feed")["clients"] == 0; }));
    feed = Channel("feed");
    // "closed" is still 1 from the reader; the talker adds only to "protocol_error", although it
    // hung up too.
    EXPECT_EQ(feed["clients_dropped"],
        (nlohmann::json{{"closed", 1}, {"queue_limit", 0}, {"error", 0}, {"protocol_error", 1}}));
    // Clients the channel cut off are not counted here: neither the talker nor, below, the slow
    // client over its queue limit.
    EXPECT_EQ(feed["clients_disconnected"], (nlohmann::json{{"closed", 1}, {"error", 0}}));
    EXPECT_EQ(Channel("slow")["clients_disconnected"],
        (nlohmann::json{{"closed", 0}, {"error", 0}}));
    slow.Close();
}

// A ws channel's figures come from its server, under the socket channels'
// keys: its clients, what each was sent, and a reader over its queue limit.
TEST_F(StatusTest, AWebSocketChannelCountsItsClientsBytesAndDrops)
{
    const std::string path = dir.File("sink.json");
    WriteFile(path, R"({"channels": {"live": {"bind_address": "ws://127.0.0.1:0",
        "client_queue_limit": 65536}}})");
    const auto before = std::chrono::system_clock::now();
    plugin = library.Start("status", path);
    ASSERT_TRUE(log.WaitForLine("status: configuration loaded: " + path + ": 1 channel\n"));
    nlohmann::json live = Channel("live");
    const std::string bound = live["bound_address"];
    ASSERT_EQ(bound.rfind("ws://127.0.0.1:", 0), 0u) << bound;
    const int port = std::stoi(bound.substr(std::string("ws://127.0.0.1:").size()));
    ASSERT_NE(port, 0);

    // With "quiet" the test reads "data" as the running number of messages received, not as their
    // content.
    PythonWebSocketClient reader("ws://127.0.0.1:" + std::to_string(port) + "/", {{"quiet", true}});
    ExpectOpen(reader);
    ASSERT_TRUE(WaitForFigure("live", "clients", 1));
    Queue(plugin.get(), "hello\n", {"live"});
    ASSERT_EQ(reader.Next()["data"], 1);
    ASSERT_TRUE(WaitForFigure("live", "bytes_sent", 6));

    // A client that never reads goes over its queue limit; the reader gets
    // every payload.
    uint64_t sent = 6;
    int payloads = 1;
    {
        RawClient stalled(port);
        ASSERT_TRUE(stalled.Upgrade());
        ASSERT_TRUE(WaitForFigure("live", "clients", 2));
        // The kernel takes megabytes before the queue starts to fill.
        const std::string block(16384, 'x');
        // Waits for the reader after each block, so its own queue never nears the limit of 65536
        // bytes, four blocks. Only the stalled client falls behind.
        for (int i = 0; i < 1024 && Channel("live")["clients_dropped"]["queue_limit"] == 0; i++) {
            Queue(plugin.get(), block, {"live"});
            sent += block.size();
            payloads++;
            nlohmann::json event;
            // Skips counts below the current one. Any event other than a message ends the loop
            // too, so a lost connection fails the assertion below instead of being waited on.
            do event = reader.Next();
            while (event["event"] == "message" && event["data"].get<int>() < payloads);
            ASSERT_EQ(event["data"], payloads) << event.dump();
        }
        ASSERT_TRUE(
            WaitFor([&] { return Channel("live")["clients_dropped"]["queue_limit"] == 1; }));
    }
    // Until the stalled client has left the list, entry 0 used below need not be the reader.
    ASSERT_TRUE(WaitFor([&] { return Channel("live")["clients"] == 1; }));
    // A write is counted once it completes, a moment after the reader may
    // have read what it wrote.
    ASSERT_TRUE(WaitFor([&] { return Channel("live")["client_list"][0]["bytes_sent"] >= sent; }));

    live = Channel("live");
    EXPECT_EQ(live["type"], "ws");
    EXPECT_EQ(live["configured_address"], "ws://127.0.0.1:0");
    EXPECT_EQ(live["listening"], true);
    EXPECT_EQ(live["io_threads"], bskWebSocketServer::DefaultIoThreads());
    EXPECT_EQ(live["clients_accepted"], 2);
    EXPECT_EQ(live["clients_refused"], 0);
    EXPECT_EQ(live["clients_refused_by_reason"],
        (nlohmann::json{{"max_connections", 0}, {"handshakes_per_address", 0}, {"origin", 0},
            {"handshake", 0}, {"max_connections_per_address", 0}, {"auth", 0}}));
    EXPECT_EQ(live["clients_dropped"],
        (nlohmann::json{{"closed", 0}, {"queue_limit", 1}, {"error", 0}, {"invalid_utf8", 0},
            {"protocol_error", 0}}));
    EXPECT_EQ(live["clients_disconnected"], (nlohmann::json{{"closed", 0}, {"error", 0}}));
    // Counted once per payload queued, not once per client.
    EXPECT_EQ(live["payloads"], payloads);
    // What the reader got, and whatever the dropped client had taken.
    EXPECT_GE(live["bytes_sent"].get<uint64_t>(), sent);
    // The stalled client can have taken no more than the reader. After 100 blocks sent is 6 + 100
    // * 16384 = 1638406, so the total lies between that and 3276812.
    EXPECT_LE(live["bytes_sent"].get<uint64_t>(), 2 * sent);
    EXPECT_EQ(live["bytes_waiting"], 0);
    ASSERT_EQ(live["client_list"].size(), 1u);
    const nlohmann::json client = live["client_list"][0];
    EXPECT_EQ(client["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << client.dump();
    // Exact, because sent adds up payload sizes only: frame headers are not part of the figure.
    EXPECT_EQ(client["bytes_sent"], sent);
    EXPECT_EQ(client["bytes_waiting"], 0);
    const int64_t start =
        std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    EXPECT_GE(client["connected_since_ms"].get<int64_t>(), start);

    reader.Command("close");
    ExpectClose(reader, 1000);
    ASSERT_TRUE(WaitFor([&] { return Channel("live")["clients_dropped"]["closed"] == 1; }));
    EXPECT_EQ(Channel("live")["clients"], 0);
    EXPECT_EQ(Channel("live")["clients_disconnected"],
        (nlohmann::json{{"closed", 1}, {"error", 0}}));
}

TEST_F(StatusTest, AValidationInstanceReportsTheCheckAndOpensNothing)
{
    const std::string path = dir.File("sink.json");
    WriteFile(path, R"({"channels": {"feed": {"bind_address": "unix://)" + dir.File("feed.sock") +
                        R"(", "enabled": false}}})");
    // Held directly rather than in the fixture's plugin, so the test makes the calls from Create
    // to Join itself.
    std::unique_ptr<bdPluginSink> checker(
        library.Create("check", {{"plugin_type", "1"}, {"config_path", path}, {"mode", "check"}}));
    ASSERT_TRUE(checker);
    checker->Create();
    nlohmann::json status;
    checker->GetStatus(status);
    checker->Terminate();
    checker->Join();
    const nlohmann::json check = status["check"];
    EXPECT_EQ(check["loads"], true);
    EXPECT_EQ(check["channels"], nlohmann::json::array({"feed"}));
    // Must hold before entry 0 is read. The disabled channel is the one problem, and as a warning
    // it leaves "loads" true.
    ASSERT_EQ(check["problems"].size(), 1u);
    EXPECT_EQ(check["problems"][0]["where"], "channels.feed.enabled");
    EXPECT_EQ(check["problems"][0]["severity"], "warning");
    EXPECT_FALSE(StreamClient::Unix(dir.File("feed.sock")).Connected());
    EXPECT_FALSE(log.Contains("Loading configuration"));
}

}  // namespace
