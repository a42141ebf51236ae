// The plugin as the host sees it: loaded with dlopen, created through its
// factory, driven through its virtual operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "stream-client.h"
#include "test-support.h"

using namespace bsktest;

namespace {

const std::string STARTUP_LINE = ": Brellin Socket Sink Plugin v1.0.71\n";

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override { bd_set_debug(false); }
    // Here rather than at the end of a test, so that a failed assertion does
    // not leave debug lines on for the next one.
    void TearDown() override { bd_set_debug(false); }

    std::unique_ptr<bdPluginSink> Create(const std::string &config_path,
        const std::string &type = "1", const std::string &tag = "sink-test")
    {
        return std::unique_ptr<bdPluginSink>(
            library.Create(tag, {{"plugin_type", type}, {"config_path", config_path}}));
    }

    // Writes `text` into the FIFO at `path` once the plugin has opened it.
    static bool FeedFifo(const std::string &path, const std::string &text)
    {
        int fd = -1;
        // Opening for writing without blocking succeeds only once a reader
        // is there: that is the plugin, inside its reload.
        if (! WaitFor([&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
            return false;
        bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return written;
    }

    static bool FifoHasReader(const std::string &path)
    {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        close(fd);
        return true;
    }

    PluginLibrary library;
    LogCapture log;
    TempDir dir;
};

}  // namespace

TEST_F(PluginTest, FactoryAcceptsOnlyTypesOneAndTwo)
{
    struct Case {
        const char *type;
        bool accepted;
        const char *line;
    } cases[] = {
        {"1", true, nullptr},
        {"2", true, nullptr},
        {"0", false, "Invalid plugin type: sink-test [0]\n"},
        {"3", false, "Invalid plugin type: sink-test [3]\n"},
        {"255", false, "Invalid plugin type: sink-test [255]\n"},
    };
    for (const auto &c : cases) {
        log.Clear();
        auto plugin = Create(dir.File("none.json"), c.type);
        EXPECT_EQ(plugin != nullptr, c.accepted) << c.type;
        if (c.line != nullptr) {
            EXPECT_EQ(log.AlwaysShown(), (std::vector<std::string>{c.line}));
        }
        else {
            EXPECT_TRUE(log.AlwaysShown().empty());
        }
    }
}

TEST_F(PluginTest, ConstructionAndDestructionLog)
{
    bd_set_debug(true);
    auto plugin = Create(dir.File("none.json"));
    ASSERT_TRUE(plugin);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"sink-test: initialized\n"}));
    plugin.reset();
    EXPECT_EQ(log.Lines().back(), "sink-test: destroyed\n");
}

TEST_F(PluginTest, ReportsItsVersionAndAStatusBeforeStart)
{
    auto plugin = Create(dir.File("none.json"));
    std::string version = "old";
    plugin->GetVersion(version);
    EXPECT_EQ(version, "1.0.71");

    // Not started: answered on the caller's thread, with no channel yet.
    nlohmann::json status = {{"replaced", true}};
    plugin->GetStatus(status);
    EXPECT_EQ(status,
        (nlohmann::json{{"tag", "sink-test"}, {"version", "1.0.71"},
            {"config_path", dir.File("none.json")}, {"channels", nlohmann::json::object()},
            {"reloads", {{"success", 0}, {"failure", 0}, {"last_successful", false}, {"last_ms", 0},
                            {"last_success_ms", 0}}},
            {"busy_poll_us", 0}}));
    plugin->DisplayStatus(status);
}

TEST_F(PluginTest, TerminateBeforeStartLogsStartupAndLoadsNothing)
{
    bd_set_debug(true);
    auto plugin = Create(dir.File("none.json"));
    plugin->Terminate();
    plugin->Create();
    ASSERT_TRUE(WaitFor([&] { return plugin->HasEnded(); }));
    EXPECT_FALSE(plugin->HasFailed());
    EXPECT_TRUE(log.Contains("sink-test" + STARTUP_LINE));
    EXPECT_FALSE(log.Contains("Loading configuration"));
    EXPECT_FALSE(log.Contains("Error loading configuration"));
    plugin.reset();
}

TEST_F(PluginTest, StartsLoadsConfigurationAndDrainsPayloads)
{
    bd_set_debug(true);
    auto plugin = library.Start("sink-test", dir.File("missing.json"));
    ASSERT_TRUE(log.WaitForLine("sink-test" + STARTUP_LINE));
    ASSERT_TRUE(
        log.WaitForLine("sink-test: Loading configuration: " + dir.File("missing.json") + "\n"));

    // Payloads for no channel, an unknown one and none at all are popped and
    // released all the same.
    std::vector<std::weak_ptr<bdPluginSinkPayload>> watched;
    const std::set<std::string> names[] = {{}, {"unknown"}, {"a", "b"}};
    for (int i = 0; i < 300; i++) {
        auto payload = std::make_shared<bdPluginSinkPayload>(3,
            reinterpret_cast<const uint8_t *>("abc"), names[i % 3]);
        watched.push_back(payload);
        plugin->QueuePayload(payload);
    }
    EXPECT_TRUE(WaitFor([&] {
        for (const auto &w : watched)
            if (! w.expired()) return false;
        return true;
    }));
    EXPECT_FALSE(plugin->HasFailed());
}

TEST_F(PluginTest, SeveralReloadEventsCauseOneReload)
{
    // A FIFO as the configuration file holds the plugin's thread inside its
    // reload until the test writes the configuration, which makes "between
    // two turns" and "while reloading" something a test can arrange.
    const std::string fifo = dir.File("config.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string config = R"({"channels": {}})";

    bd_set_debug(true);
    auto plugin = library.Start("sink-test", fifo);

    // Events that arrive while the first reload runs are absorbed by it. A
    // probe for the reader would wake the plugin's open with nothing to read.
    ASSERT_TRUE(log.WaitForLine("sink-test: Loading configuration: " + fifo + "\n"));
    for (int i = 0; i < 3; i++) plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    ASSERT_TRUE(FeedFifo(fifo, config));
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    EXPECT_EQ(log.Count("Loading configuration"), 1u);
    EXPECT_FALSE(FifoHasReader(fifo));

    // Three more events cause exactly one more reload.
    for (int i = 0; i < 3; i++) plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    ASSERT_TRUE(FeedFifo(fifo, config));
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    EXPECT_EQ(log.Count("Loading configuration"), 2u);
    EXPECT_FALSE(FifoHasReader(fifo));

    // Events other than reload are ignored.
    plugin->DispatchEvent(bdPlugin::EVENT_STATUS);
    plugin->DispatchEvent(static_cast<bdPlugin::Event>(7), dir.File("x").data());
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    EXPECT_FALSE(FifoHasReader(fifo));
    EXPECT_EQ(log.Count("Loading configuration"), 2u);
}

TEST_F(PluginTest, ExportsOnlyItsFactory)
{
    FILE *nm = popen("nm -D --defined-only " BSK_PLUGIN_PATH, "r");
    ASSERT_NE(nm, nullptr);
    std::vector<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof(line), nm) != nullptr) {
        std::string text(line);
        std::string type = text.substr(17, 1);
        // Code and data the plugin defines; weak template instances that the
        // C++ runtime forces (V, W, u) are not ours to hide.
        if (type == "T" || type == "D" || type == "B" || type == "R")
            exported.push_back(text.substr(19, text.size() - 20));
    }
    pclose(nm);
    EXPECT_EQ(exported, (std::vector<std::string>{"bdPluginInit"}));
}

// Payloads handed over in batches, as bsk-run hands them, and paced by the
// queue's bound, reach a unix client whole and in order: thousands of them,
// of every size from empty to over a delivery slice.
TEST_F(PluginTest, BatchesOfPayloadsReachAUnixClientWholeAndInOrder)
{
    bd_set_debug(true);
    const std::string socket_path = dir.File("feed.sock");
    WriteFile(dir.File("sink.json"), R"({"channels": {"feed": {"bind_address": "unix://)" +
                                         socket_path + R"(", "client_queue_limit": 0}}})");
    auto plugin = library.Start("sink-test", dir.File("sink.json"));
    ASSERT_NE(plugin, nullptr);
    auto client = StreamClient::WhenListening({socket_path});
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitFor([&] { return log.Count("peer:") > 0; }));

    std::vector<std::string> payloads;
    std::string expected;
    for (size_t i = 0; i < 5000; i++) {
        const size_t length = i % 10 == 0 ? 0 : i % 700 == 5 ? 300000 + i : (i * 7919) % 2000;
        std::string payload(length, '\0');
        for (size_t j = 0; j < length; j++)
            payload[j] = static_cast<char>(StreamByte(expected.size() + j));
        expected += payload;
        payloads.push_back(std::move(payload));
    }
    std::thread producer([&] {
        bdPluginSinkPayloadPool pool;
        const bdPayloadChannelNames names{"feed"};
        std::vector<std::shared_ptr<bdPluginSinkPayload>> batch;
        for (size_t i = 0; i < payloads.size(); i++) {
            batch.push_back(pool.Make(payloads[i].size(),
                reinterpret_cast<const uint8_t *>(payloads[i].data()), names));
            if (batch.size() < 97 && i + 1 < payloads.size()) continue;
            EXPECT_TRUE(plugin->WaitForQueueRoom(size_t{1} << 20, 1024, std::chrono::minutes(10)));
            plugin->QueuePayloads(batch);
        }
    });
    const std::string received = client.Read(expected.size(), std::chrono::seconds(120));
    producer.join();
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    EXPECT_FALSE(plugin->HasFailed());
}

// "busy_poll_us" changes how the loop waits, never what it delivers: a stream
// queued one payload at a time arrives whole and in order while the loop
// spins, each load applies the file's value (an invalid one is told and
// gives no spin), and a loop that spins in a flowing stream still ends when
// asked to.
TEST_F(PluginTest, BusyPollingDeliversInOrderFollowsReloadsAndStops)
{
    const std::string socket_path = dir.File("feed.sock");
    const std::string config = dir.File("sink.json");
    auto write_config = [&](const std::string &busy_poll_us) {
        // "changed": the channel, and its client, stay across the reloads.
        WriteFile(config, R"({"reload": "changed", "busy_poll_us": )" + busy_poll_us +
                              R"(, "channels": {"feed": {"bind_address": "unix://)" + socket_path +
                              R"(", "client_queue_limit": 0}}})");
    };
    write_config("1000");
    bd_set_debug(true);
    auto plugin = library.Start("sink-test", config);
    ASSERT_NE(plugin, nullptr);
    auto applies = [&](const nlohmann::json &value) {
        return WaitFor([&] {
            nlohmann::json status;
            plugin->GetStatus(status);
            return status.value("busy_poll_us", nlohmann::json()) == value;
        });
    };
    ASSERT_TRUE(applies(1000));
    auto client = StreamClient::WhenListening({socket_path});
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitFor([&] { return log.Count("peer:") > 0; }));

    // One payload a call, as a producer that never batches hands them over.
    std::string expected;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < 3000; i++) {
        std::string payload(i % 50, '\0');
        for (size_t j = 0; j < payload.size(); j++)
            payload[j] = static_cast<char>(StreamByte(expected.size() + j));
        expected += payload;
        payloads.push_back(std::move(payload));
    }
    std::thread producer([&] {
        for (const std::string &payload : payloads) Queue(plugin.get(), payload, {"feed"});
    });
    const std::string received = client.Read(expected.size(), std::chrono::seconds(120));
    producer.join();
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();

    // Each load applies the file's value; a rejected one means no spin.
    const struct {
        const char *value;
        nlohmann::json applied;
    } loads[] = {{"0", 0}, {"150", 150}, {"\"fast\"", 0}, {"1000", 1000}};
    for (const auto &load : loads) {
        SCOPED_TRACE(load.value);
        write_config(load.value);
        plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
        ASSERT_TRUE(applies(load.applied));
    }
    EXPECT_EQ(log.Count(": invalid busy_poll_us value: \"fast\": the loop does not busy-poll\n"),
        1u);

    // Asked to end while a stream keeps it spinning, the loop ends.
    std::atomic<bool> flowing{true};
    std::thread stream([&] {
        // Paced, so that the queue stays small once the loop has ended.
        while (flowing)
            if (plugin->WaitForQueueRoom(4096, std::chrono::milliseconds(100)))
                Queue(plugin.get(), "x", {"feed"});
    });
    EXPECT_EQ(client.Read(1000, std::chrono::seconds(60)), std::string(1000, 'x'));
    plugin->Terminate();
    EXPECT_TRUE(WaitFor([&] { return plugin->HasEnded(); }));
    flowing = false;
    stream.join();
    EXPECT_FALSE(plugin->HasFailed());
}
