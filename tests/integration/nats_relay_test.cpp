// bsk-run as a NATS edge relay: a plugin publishes on a nats channel, relays
// subscribed on other nodes serve the stream to their own unix and ws
// clients, and a node that dies under the publisher costs only the payloads
// in flight at that moment.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nats-support.h"
#include "process.h"
#include "stream-client.h"
#include "test-support.h"
#include "websocket-client.h"

using namespace bsktest;

namespace {

const std::string SUBJECT = "flows.sensor1";

class NatsRelayTest : public ::testing::Test {
protected:
    // A plugin in this process with one nats channel "bus" on SUBJECT.
    RunningPlugin StartPublisher(const std::string &url, const std::string &extra = "")
    {
        std::string path = dir.File("publisher.json");
        WriteFile(path, R"({"channels": {"bus": {"bind_address": ")" + url + R"(", "subject": ")" +
                            SUBJECT + "\"" + extra + "}}}");
        return library.Start("sink", path);
    }

    // bsk-run relaying `input` to the channels of `channels_json`.
    std::unique_ptr<Process> StartRelay(const std::string &input, const std::string &channels_json)
    {
        std::string path = dir.File("relay." + std::to_string(relays++) + ".json");
        WriteFile(path, R"({"channels": )" + channels_json + "}");
        return std::make_unique<Process>(std::vector<std::string>{BSK_RUN_PATH, "-c", path, "-D",
                                             "DIR=" + dir.Path(), "-i", input, "-d"},
            dir);
    }

    TempDir dir;
    LogCapture log;
    PluginLibrary library;
    int relays = 0;

    // The payloads the publisher's log says it may have lost in an outage.
    size_t LoggedLoss() const
    {
        for (const auto &line : log.Lines()) {
            size_t at = line.find("bus: nats: ");
            if (at == std::string::npos || line.find("they may be lost") == std::string::npos)
                continue;
            return std::stoul(line.substr(at + 11));
        }
        return 0;
    }
};

// Publishes "probe\n" through `plugin` until every one of `clients` has read
// one, which proves the whole path (subscriptions, routes, accepted
// clients) is up; the probes read are left in `streams`.
bool ProbeUntilServed(bdPluginSink *plugin, const std::vector<StreamClient *> &clients,
    std::vector<std::string> &streams)
{
    streams.assign(clients.size(), "");
    for (size_t i = 0; i < clients.size(); i++) {
        bool served = WaitFor([&] {
            Queue(plugin, "probe\n", {"bus"});
            return clients[i]->ReadUntil("probe\n", streams[i], std::chrono::milliseconds(100));
        });
        if (! served) return false;
    }
    return true;
}

// The lines of `stream` after the last probe.
std::vector<std::string> LinesAfterProbes(const std::string &stream)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < stream.size()) {
        size_t end = stream.find('\n', start);
        if (end == std::string::npos) end = stream.size() - 1;
        std::string line = stream.substr(start, end + 1 - start);
        if (line == "probe\n")
            lines.clear();
        else
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

size_t CountOf(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) count++;
    return count;
}

std::string Line(size_t sequence)
{
    char number[16];
    std::snprintf(number, sizeof(number), "%06zu", sequence);
    return "payload " + std::string(number) + " " +
           std::string(sequence % 53, static_cast<char>('a' + sequence % 26)) + "\n";
}

TEST_F(NatsRelayTest, RelayServesTheStreamToUnixAndWebSocketClients)
{
    NatsServer server(dir);
    ASSERT_TRUE(server.WaitReady());
    const int ws_port = FreePort();
    auto relay = StartRelay("nats://127.0.0.1:" + std::to_string(server.Port()) + "/flows.*",
        R"({"local": {"bind_address": "unix://${DIR}/relay.sock"},
            "web": {"bind_address": "ws://127.0.0.1:)" +
            std::to_string(ws_port) + R"("}})");
    ASSERT_TRUE(relay->WaitForError("bsk-run: nats: connected to " + server.Url()));
    auto unix_client = StreamClient::WhenListening({dir.File("relay.sock")});
    ASSERT_TRUE(unix_client.Connected());
    PythonWebSocketClient ws_client("ws://127.0.0.1:" + std::to_string(ws_port));
    ExpectOpen(ws_client);

    auto plugin = StartPublisher(server.Url());
    ASSERT_TRUE(log.WaitForLine("bus: nats: connected to"));
    std::vector<std::string> streams;
    ASSERT_TRUE(ProbeUntilServed(plugin.get(), {&unix_client}, streams));

    std::vector<std::string> sent;
    sent.reserve(2001);
    for (size_t i = 0; i < 2000; i++) sent.push_back(Line(i));
    sent.emplace_back("end\n");
    for (const auto &line : sent) Queue(plugin.get(), line, {"bus"});

    ASSERT_TRUE(unix_client.ReadUntil("end\n", streams[0]));
    EXPECT_TRUE(LinesAfterProbes(streams[0]) == sent);
    std::vector<std::string> messages;
    while (messages.empty() || messages.back() != "end\n") {
        nlohmann::json event = ws_client.NextOf("message");
        ASSERT_FALSE(event.is_null());
        std::string text = event["data"];
        if (text == "probe\n")
            messages.clear();
        else
            messages.push_back(text);
    }
    EXPECT_TRUE(messages == sent);
    unix_client.Close();
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(), 0);
    EXPECT_EQ(relay->Error().find("slow consumer"), std::string::npos);
}

TEST_F(NatsRelayTest, RelayStartsBeforeItsServerAndSubscribesOnceConnected)
{
    NatsServer server(dir);
    ASSERT_TRUE(server.WaitReady());
    TcpForwarder forwarder(server.Port());
    forwarder.Cut();
    auto relay = StartRelay(forwarder.Url() + "/" + SUBJECT,
        R"({"local": {"bind_address": "unix://${DIR}/relay.sock"}})");
    ASSERT_TRUE(relay->WaitForError("bsk-run: nats: no server answers yet at " + forwarder.Url() +
                                    "; connecting in the "
                                    "background\n"));
    auto client = StreamClient::WhenListening({dir.File("relay.sock")});
    ASSERT_TRUE(client.Connected());

    forwarder.Restore();
    ASSERT_TRUE(relay->WaitForError("bsk-run: nats: connected to " + forwarder.Url()));
    auto plugin = StartPublisher(server.Url());
    std::vector<std::string> streams;
    ASSERT_TRUE(ProbeUntilServed(plugin.get(), {&client}, streams));
    Queue(plugin.get(), "end\n", {"bus"});
    ASSERT_TRUE(client.ReadUntil("end\n", streams[0]));
    // A lost server is named, as the one found was.
    forwarder.Cut();
    EXPECT_TRUE(relay->WaitForError("bsk-run: nats: disconnected from " + forwarder.Url()))
        << relay->Error();
    client.Close();
    relay->Signal(SIGINT);
    EXPECT_EQ(relay->Wait(), 0);
}

TEST_F(NatsRelayTest, RelayRefusedByItsServerSaysWhyOnceAndConnectsOnceAccepted)
{
    NatsServer::Options options;
    options.config = "authorization { user: relay, password: old-one }";
    NatsServer server(dir, options);
    ASSERT_TRUE(server.WaitReady());
    auto relay = StartRelay("nats://relay:new-one@127.0.0.1:" + std::to_string(server.Port()) +
                                "/" + SUBJECT,
        R"({"local": {"bind_address": "unix://${DIR}/relay.sock"}})");
    ASSERT_TRUE(relay->WaitForError("bsk-run: nats: cannot connect to nats://relay:***@127.0.0.1:" +
                                    std::to_string(server.Port()) +
                                    ": Authorization Violation; retrying in the background\n"));
    auto client = StreamClient::WhenListening({dir.File("relay.sock")});
    ASSERT_TRUE(client.Connected());
    // It keeps trying, with backoff; the server sees every attempt, the
    // relay's log tells the reason once.
    ASSERT_TRUE(WaitFor([&] {
        std::string text = server.Log();
        size_t count = 0;
        for (size_t at = 0; (at = text.find("authentication error", at)) != std::string::npos; at++)
            count++;
        return count >= 4;
    }));
    EXPECT_EQ(CountOf(relay->Error(), "Authorization Violation"), 1u);

    server.Reload("authorization { user: relay, password: new-one }");
    ASSERT_TRUE(relay->WaitForError("bsk-run: nats: connected to"));
    auto plugin = StartPublisher(server.Url(), R"(, "user": "relay", "password": "new-one")");
    std::vector<std::string> streams;
    ASSERT_TRUE(ProbeUntilServed(plugin.get(), {&client}, streams));
    EXPECT_EQ(CountOf(relay->Error(), "Authorization Violation"), 1u);
    client.Close();
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(), 0);
}

TEST_F(NatsRelayTest, BadInputsAreUsageErrors)
{
    struct Case {
        std::vector<std::string> inputs;
        const char *error;
    } cases[] = {
        {{"nats://127.0.0.1:4222"}, "invalid NATS input: nats://127.0.0.1:4222 (nats://"},
        {{"nats://h/a..b"}, "invalid NATS input: nats://h/a..b"},
        {{"nats://h/a.>.b"}, "invalid NATS input: nats://h/a.>.b"},
        {{"nats://h/a.b*"}, "invalid NATS input: nats://h/a.b*"},
        {{"nats://h,/a"}, "invalid NATS input: nats://h,/a (a server without a host)"},
        {{"nats://:4222/a"}, "(a server without a host)"},
        // A port no server can have would be retried for ever in the background.
        {{"nats://h:99999/a"}, "invalid NATS input: nats://h:99999/a (a port from 1 to 65535"},
        {{"nats://h:0/a"}, "(a port from 1 to 65535, or none for 4222)"},
        {{"nats://h:abc/a"}, "(a port from 1 to 65535"},
        {{"nats://h:/a"}, "(a port from 1 to 65535"},
        {{"nats://h:4222,g:65536/a"}, "(a port from 1 to 65535"},
        {{"nats://[::1]:70000/a"}, "(a port from 1 to 65535"},
        {{"nats://relay:pw:x@h:1e3/a"}, "(a port from 1 to 65535"},
        {{"nats://h/a", "nats://g/b"}, "NATS inputs name different subjects: a and b"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {BSK_RUN_PATH};
        for (const auto &input : c.inputs) {
            argv.emplace_back("-i");
            argv.push_back(input);
        }
        Process run(argv, dir);
        EXPECT_EQ(run.Wait(), 2) << c.inputs[0];
        EXPECT_NE(run.Error().find(c.error), std::string::npos) << run.Error();
    }
}

TEST_F(NatsRelayTest, ClusterDeliversToEveryRelayAcrossAFailover)
{
    // Three nodes, each with a monitoring port; each routes to those started
    // before it, and the routes go both ways.
    std::vector<std::unique_ptr<NatsServer>> nodes;
    for (size_t i = 0; i < 3; i++) {
        NatsServer::Options options;
        options.name = std::string(1, static_cast<char>('a' + i));
        options.cluster = true;
        options.monitor = true;
        for (const auto &node : nodes) options.routes.push_back(node->ClusterPort());
        nodes.push_back(std::make_unique<NatsServer>(dir, options));
        ASSERT_TRUE(nodes.back()->WaitReady()) << nodes.back()->Log();
    }
    // The survivors' own route must be up before the first node dies: the
    // probes below cross only the routes from that node, and a busy machine
    // can delay the others.
    for (const auto &node : nodes) {
        EXPECT_TRUE(WaitFor([&] {
            auto client = StreamClient::Tcp(node->MonitorPort());
            client.Send("GET /routez HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
            return client.ReadUntilClose().find("\"num_routes\": 2,") != std::string::npos;
        })) << "monitor "
            << node->MonitorPort() << "\n"
            << node->Log();
    }

    auto relay_b = StartRelay(nodes[1]->Url() + "/" + SUBJECT,
        R"({"local": {"bind_address": "unix://${DIR}/b.sock"}})");
    auto relay_c = StartRelay(nodes[2]->Url() + "/" + SUBJECT,
        R"({"local": {"bind_address": "unix://${DIR}/c.sock"}})");
    auto client_b = StreamClient::WhenListening({dir.File("b.sock")});
    auto client_c = StreamClient::WhenListening({dir.File("c.sock")});
    ASSERT_TRUE(client_b.Connected());
    ASSERT_TRUE(client_c.Connected());

    auto plugin = StartPublisher(nodes[0]->Url(),
        R"(, "servers": [")" + nodes[1]->Url() + R"(", ")" + nodes[2]->Url() + R"("])");
    ASSERT_TRUE(log.WaitForLine("bus: nats: connected to " + nodes[0]->Url() + "\n"));
    std::vector<std::string> streams;
    ASSERT_TRUE(ProbeUntilServed(plugin.get(), {&client_b, &client_c}, streams));

    // Mid-stream the publisher's node dies; the stream goes on, paced by the
    // plugin's loop, until well after the publisher has moved to a survivor.
    const size_t kill_at = 300;
    size_t reconnected_at = 0;
    size_t sequence = 0;
    for (; sequence < 50000; sequence++) {
        if (sequence == kill_at) nodes[0]->Kill();
        if (reconnected_at == 0 && sequence > kill_at && log.Contains("bus: nats: reconnected to"))
            reconnected_at = sequence;
        if (reconnected_at != 0 && sequence >= reconnected_at + 300) break;
        Queue(plugin.get(), Line(sequence), {"bus"});
        if (sequence % 20 == 0) {
            ASSERT_TRUE(CompleteOneTurn(plugin.get()));
        }
    }
    ASSERT_NE(reconnected_at, 0u);
    EXPECT_TRUE(log.Contains("bus: nats: disconnected from " + nodes[0]->Url() + "\n"));
    Queue(plugin.get(), "end\n", {"bus"});

    for (size_t r = 0; r < 2; r++) {
        StreamClient &client = r == 0 ? client_b : client_c;
        ASSERT_TRUE(client.ReadUntil("end\n", streams[r])) << "relay " << r;
        std::vector<std::string> lines = LinesAfterProbes(streams[r]);
        lines.pop_back();
        // In order, without repeats: at most one gap, inside the switch;
        // everything from the reconnection on is there.
        size_t expected = 0;
        size_t lost = 0;
        for (const auto &line : lines) {
            size_t got = std::stoul(line.substr(8, 6));
            ASSERT_GE(got, expected) << line;
            ASSERT_EQ(line, Line(got));
            if (got > expected) {
                EXPECT_EQ(lost, 0u) << "a second gap at " << got;
                EXPECT_LE(got, reconnected_at);
                lost = got - expected;
            }
            expected = got + 1;
        }
        EXPECT_EQ(expected, sequence) << "relay " << r;
        // A node that dies takes with it what it had accepted but not yet
        // forwarded: the publisher reports what it had not seen confirmed,
        // which may be less.
        std::printf("relay %zu: %zu payloads lost in the switch; the publisher reported %zu "
                    "unconfirmed\n",
            r, lost, LoggedLoss());
    }
    EXPECT_EQ(log.Count("dropped"), 0u);
    EXPECT_LE(log.Count("may be lost"), 1u);
    // The status counts what the lines told, and the move to another node.
    nlohmann::json status;
    plugin->GetStatus(status);
    const nlohmann::json bus = status["channels"]["bus"];
    EXPECT_EQ(bus["payloads_unconfirmed"], LoggedLoss()) << bus.dump();
    EXPECT_GE(bus["reconnects"].get<uint64_t>(), 1u) << bus.dump();
    EXPECT_EQ(bus["connected"], true) << bus.dump();
    client_b.Close();
    client_c.Close();
}

}  // namespace
