// A nats channel against a real nats-server: payloads arrive byte for byte
// and in order, a lost connection buffers up to the queue limit and counts
// the rest, a wrong password is reported once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nats-support.h"
#include "test-support.h"

using namespace bsktest;

namespace {

// A configuration file in `dir` with one nats channel "bus" on
// flows.sensor1; `extra` adds keys.
std::string WriteBusConfig(const TempDir &dir, const std::string &url, const std::string &extra)
{
    std::string path = dir.File("config.json");
    WriteFile(path, R"({"channels": {"bus": {"bind_address": ")" + url +
                        R"(", "subject": "flows.sensor1")" + extra + "}}}");
    return path;
}

class NatsChannelTest : public ::testing::Test {
protected:
    void TearDown() override { bdGlobalConfig::GetInstance().variables.erase("SECRET"); }

    // A plugin with one nats channel "bus" on `subject`; `extra` adds keys.
    RunningPlugin StartBus(const std::string &url, const std::string &extra = "")
    {
        return library.Start("sink", WriteBusConfig(dir, url, extra));
    }

    // The status of channel "bus".
    static nlohmann::json Bus(bdPluginSink *plugin)
    {
        nlohmann::json status;
        plugin->GetStatus(status);
        return status["channels"]["bus"];
    }

    static void QueueAll(bdPluginSink *plugin, const std::vector<std::string> &payloads)
    {
        for (const auto &payload : payloads) Queue(plugin, payload, {"bus"});
    }

    TempDir dir;
    LogCapture log;
    PluginLibrary library;
};

std::vector<std::string> Payloads(size_t first, size_t count, size_t length)
{
    std::vector<std::string> payloads;
    for (size_t i = first; i < first + count; i++) payloads.push_back(Pattern(i, length));
    return payloads;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(NatsChannelTest, PayloadsArriveByteForByteInOrder)
{
    NatsServer server(dir);
    ASSERT_TRUE(server.WaitReady());
    NatsSubscriber subscriber(server.Url(), "flows.>");
    // Unbounded: this burst outruns a loaded machine, and drops are not the
    // point here.
    auto plugin = StartBus(server.Url(), R"(, "client_queue_limit": 0)");
    ASSERT_TRUE(log.WaitForLine("bus: nats: connected to " + server.Url() + "\n"));

    // Sizes from empty to several buffers of the client library, bytes of
    // every value: a lost, repeated, cut or reordered message shows.
    std::vector<std::string> sent;
    for (size_t i = 0; i < 1500; i++) sent.push_back(Pattern(i, (i * 7919) % 70000 / (i % 5 + 1)));
    sent[1].clear();
    QueueAll(plugin.get(), sent);
    ASSERT_TRUE(subscriber.WaitForCount(sent.size()));
    EXPECT_TRUE(subscriber.Messages() == sent);
    EXPECT_EQ(log.Count("dropped"), 0u);
}

TEST_F(NatsChannelTest, ConnectsInTheBackgroundAndSendsWhatWaited)
{
    NatsServer server(dir);
    ASSERT_TRUE(server.WaitReady());
    NatsSubscriber subscriber(server.Url(), "flows.sensor1");
    TcpForwarder forwarder(server.Port());
    forwarder.Cut();

    auto plugin = StartBus(forwarder.Url());
    ASSERT_TRUE(log.WaitForLine("bus: nats: cannot connect to " + forwarder.Url() +
                                ": No server available for connection\n"));
    // The loop keeps turning while nothing can be reached.
    const auto waiting = Payloads(0, 50, 100);
    QueueAll(plugin.get(), waiting);
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    EXPECT_EQ(log.Count("cannot connect"), 1u);

    forwarder.Restore();
    ASSERT_TRUE(log.WaitForLine("bus: nats: connected to " + forwarder.Url()));
    ASSERT_TRUE(subscriber.WaitForCount(waiting.size()));
    EXPECT_TRUE(subscriber.Messages() == waiting);
}

TEST_F(NatsChannelTest, OutageBuffersUpToTheLimitAndCountsTheRestOnce)
{
    NatsServer server(dir);
    ASSERT_TRUE(server.WaitReady());
    NatsSubscriber subscriber(server.Url(), "flows.sensor1");
    TcpForwarder forwarder(server.Port());
    auto plugin = StartBus(forwarder.Url(), R"(, "client_queue_limit": 10000)");
    ASSERT_TRUE(log.WaitForLine("bus: nats: connected to " + forwarder.Url()));

    const auto before = Payloads(0, 10, 1000);
    QueueAll(plugin.get(), before);
    ASSERT_TRUE(subscriber.WaitForCount(before.size()));

    EXPECT_EQ(Bus(plugin.get())["connected"], true);
    forwarder.Cut();
    ASSERT_TRUE(log.WaitForLine("bus: nats: disconnected from " + forwarder.Url() + "\n"));
    EXPECT_EQ(Bus(plugin.get())["connected"], false);
    // Ten fit into the 10000 bytes of the limit; forty do not.
    const auto during = Payloads(10, 50, 1000);
    QueueAll(plugin.get(), during);
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));

    forwarder.Restore();
    ASSERT_TRUE(log.WaitForLine("bus: nats: reconnected to " + forwarder.Url() + "\n"));
    ASSERT_TRUE(log.WaitForLine("bus: nats: dropped 40 payloads (40000 bytes): queue over "
                                "client_queue_limit of 10000 bytes"));
    // The ten kept fill the limit until they are sent: what came meanwhile
    // would be over it.
    ASSERT_TRUE(subscriber.WaitForCount(before.size() + 10));
    const auto after = Payloads(60, 10, 1000);
    QueueAll(plugin.get(), after);

    const auto expected =
        Join(Join(before, std::vector<std::string>(during.begin(), during.begin() + 10)), after);
    ASSERT_TRUE(subscriber.WaitForCount(expected.size()));
    EXPECT_TRUE(subscriber.Messages() == expected);
    EXPECT_EQ(log.Count("dropped"), 1u);
    EXPECT_EQ(log.Count("disconnected"), 1u);
    EXPECT_EQ(log.Count("reconnected"), 1u);
    // What an alert reads, as the lines told it.
    const nlohmann::json bus = Bus(plugin.get());
    EXPECT_EQ(bus["connected"], true);
    EXPECT_EQ(bus["reconnects"], 1);
    EXPECT_EQ(bus["payloads_dropped_by_reason"],
        (nlohmann::json{{"queue_limit", 40}, {"max_payload", 0}}));
    EXPECT_EQ(bus["bytes_waiting"], 0);
    // Kept for those who read it; a nats channel never listens.
    EXPECT_EQ(bus["listening"], false);
}

TEST_F(NatsChannelTest, WrongPasswordIsReportedOnceAndNeverShown)
{
    NatsServer::Options options;
    options.config = "authorization { user: relay, password: right-one }";
    NatsServer server(dir, options);
    ASSERT_TRUE(server.WaitReady());
    bdGlobalConfig::GetInstance().variables["SECRET"] = "not-the-password-4711";
    bd_set_debug(true);
    auto plugin = StartBus(server.Url(), R"(, "user": "relay", "password": "${SECRET}")");

    ASSERT_TRUE(log.WaitForLine(
        "bus: nats: cannot connect to " + server.Url() + ": Authorization Violation\n"));
    // The plugin keeps trying with backoff; the server sees every attempt.
    ASSERT_TRUE(WaitFor([&] {
        std::string text = server.Log();
        size_t count = 0;
        for (size_t at = 0; (at = text.find("authentication error", at)) != std::string::npos; at++)
            count++;
        return count >= 3;
    }));
    EXPECT_EQ(log.Count("cannot connect"), 1u);
    EXPECT_EQ(log.Count("not-the-password-4711"), 0u);
    plugin.reset();
    bd_set_debug(false);
    EXPECT_EQ(log.Count("not-the-password-4711"), 0u);
}

TEST_F(NatsChannelTest, PayloadOverTheServersMaxPayloadIsNamedAndCountedApart)
{
    NatsServer::Options options;
    options.config = "max_payload: 1048576";
    NatsServer server(dir, options);
    ASSERT_TRUE(server.WaitReady());
    NatsSubscriber subscriber(server.Url(), "flows.sensor1");
    auto plugin = StartBus(server.Url(), R"(, "client_queue_limit": 8388608)");
    ASSERT_TRUE(log.WaitForLine("bus: nats: connected to " + server.Url() + "\n"));

    Queue(plugin.get(), Pattern(0, size_t{2} * 1024 * 1024), {"bus"});
    const auto after = Payloads(1, 5, 1000);
    QueueAll(plugin.get(), after);
    ASSERT_TRUE(log.WaitForLine("bus: nats: dropped 1 payloads (2097152 bytes): each over the "
                                "max_payload of 1048576 bytes of " +
                                server.Url() + "\n"));
    ASSERT_TRUE(subscriber.WaitForCount(after.size()));
    EXPECT_TRUE(subscriber.Messages() == after);
    EXPECT_EQ(log.Count("client_queue_limit"), 0u);
    const nlohmann::json bus = Bus(plugin.get());
    EXPECT_EQ(bus["payloads_over_max_payload"], 1);
    EXPECT_EQ(bus["payloads_dropped_by_reason"],
        (nlohmann::json{{"queue_limit", 0}, {"max_payload", 1}}));
}

TEST_F(NatsChannelTest, ReloadAndStopCloseTheConnection)
{
    NatsServer server(dir);
    ASSERT_TRUE(server.WaitReady());
    NatsSubscriber subscriber(server.Url(), "flows.sensor1");
    auto plugin = StartBus(server.Url());
    ASSERT_TRUE(log.WaitForLine("bus: nats: connected to"));
    const auto first = Payloads(0, 100, 300);
    QueueAll(plugin.get(), first);

    plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    ASSERT_TRUE(WaitFor([&] { return log.Count("bus: nats: connected to") == 2; }));
    const auto second = Payloads(100, 100, 300);
    QueueAll(plugin.get(), second);
    // What was queued before the reload went out before its connection closed.
    plugin.reset();
    ASSERT_TRUE(subscriber.WaitForCount(first.size() + second.size()));
    EXPECT_TRUE(subscriber.Messages() == Join(first, second));
    EXPECT_EQ(log.Count("disconnected"), 0u);
    // Each load says where the channel publishes: it listens on nothing.
    EXPECT_EQ(log.Count("bus: publishing to " + server.Url() + "\n"), 2u);
    EXPECT_EQ(log.Count("listening on"), 0u);
}

// The client library's one callback thread wakes the plugin's Stop from
// inside the closed callback and only then returns through the plugin's
// code; a host that unloads the plugin at once must not leave it to return
// into unmapped code. So the plugin stays mapped, and loading it again
// gives a plugin that works.
TEST(NatsChannelUnloadTest, PluginStaysMappedWhenItsHostUnloadsIt)
{
    TempDir dir;
    LogCapture log;
    NatsServer server(dir);
    ASSERT_TRUE(server.WaitReady());
    NatsSubscriber subscriber(server.Url(), "flows.sensor1");
    TcpForwarder forwarder(server.Port());
    const std::string path = WriteBusConfig(dir, forwarder.Url(), "");

    for (size_t load = 0; load < 2; load++) {
        auto library = std::make_unique<PluginLibrary>();
        auto plugin = library->Start("sink", path);
        ASSERT_TRUE(WaitFor([&] { return log.Count("bus: nats: connected to") == load + 1; }));
        // Every callback of the connection runs: disconnected, reconnected,
        // then closed at stop.
        forwarder.Cut();
        ASSERT_TRUE(WaitFor([&] { return log.Count("bus: nats: disconnected") == load + 1; }));
        forwarder.Restore();
        ASSERT_TRUE(WaitFor([&] { return log.Count("bus: nats: reconnected") == load + 1; }));
        Queue(plugin.get(), Pattern(load, 1000), {"bus"});
        ASSERT_TRUE(subscriber.WaitForCount(load + 1));
        plugin.reset();
        library.reset();

        void *still = dlopen(BSK_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(still, nullptr) << "the plugin was unmapped after load " << load;
        if (still != nullptr) dlclose(still);
    }
    EXPECT_TRUE(
        subscriber.Messages() == std::vector<std::string>({Pattern(0, 1000), Pattern(1, 1000)}));
}

}  // namespace
