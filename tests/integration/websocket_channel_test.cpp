// ws and wss channels: the port text, the listener a channel opens from its
// configuration, the lines its client callback writes, and how it fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-websocket-server.h"
#include "process.h"
#include "test-support.h"
#include "websocket-client.h"

namespace {

using namespace bsktest;
using nlohmann::json;

// Drives channels directly in the test's process, with Python WebSocket clients at the other end,
// and judges them by the clients' events, the captured log and the server's figures. Most tests
// bind port 0, call CreateSockets and only then build the client's URL, because the real port is
// known from that moment. Connections and log lines come from other threads, so the tests wait for
// a figure or a line before they publish or count. Payloads go either straight to the server or
// through the channel, which checks their size against client_queue_limit first.
const std::string CALLBACK_SIGNATURE =
    "void bskChannel_WebSocketClientMessage(shared_ptr<ix::ConnectionState>, ix::WebSocket &, "
    "const ix::WebSocketMessagePtr &)";

// Valid only between CreateSockets and CloseSockets, since WebSocketServer() is null once the
// channel has closed. The port is the one really bound, not the 0 of the configuration.
std::string Url(const bskChannel &channel)
{
    return (channel.type == bskChannel::TYPE_WSS ? "wss://127.0.0.1:" : "ws://127.0.0.1:") +
           std::to_string(channel.WebSocketServer()->GetPort()) + "/";
}

// Connect, message and close lines all start with the signature, so a client that opens, sends one
// message and closes adds 3.
size_t CountCallbackLines(const LogCapture &log) { return log.Count(CALLBACK_SIGNATURE); }

// Hands `text` to the channel as the dispatch loop does; the test's thread
// stands for the plugin's.
void Publish(bskChannel &channel, const std::string &text)
{
    channel.Publish(std::make_shared<bdPluginSinkPayload>(text.size(),
        reinterpret_cast<const uint8_t *>(text.data()), std::set<std::string>{channel.name}));
}

TEST(WebSocketChannelPort, FollowsStrtoulThenTheServicesDatabase)
{
    // The prefix picks the base: 0x1F90 is 4096 + 3840 + 144 = 8080, and 070 is 7 * 8 = 56. A
    // larger number keeps its low 16 bits, so 70000 gives 70000 - 65536 = 4464. Text whose number
    // comes to 0, as "http" does, is looked up as a service name, and 0 is the answer when that
    // fails too.
    const std::pair<std::string, uint16_t> cases[] = {
        {"8080", 8080},
        {"0x1F90", 8080},
        {"070", 56},        // octal after a leading zero
        {"70000", 4464},    // the low 16 bits
        {"65536", 0},       // low 16 bits are 0, and no such service
        {"8080abc", 8080},  // conversion stops at the first misfit
        {"http", 80},       // a service name
        {"http-alt", 8080},
        {"no-such-service-here", 0},
        {"0", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(bskChannel_WebSocketPort(c.first), c.second) << c.first;
}

TEST(WebSocketChannelCallback, WritesOneDebugLinePerOpenCloseAndMessage)
{
    LogCapture log;
    auto state = std::make_shared<bskWebSocketConnectionState>("192.0.2.7");
    bskWebSocket socket;
    // Calls the callback without a server or a connection, so that the lines depend on the message
    // type and the state alone.
    auto report = [&](bskWebSocketMessageType type) {
        auto message = std::make_unique<bskWebSocketMessage>(bskWebSocketMessage{type, "text"});
        bskChannel_WebSocketClientMessage(state, socket, message);
    };

    report(BSK_WS_OPEN);
    // The expected connect line below is built from this id; an empty one would let a line without
    // an id pass.
    ASSERT_FALSE(state->GetId().empty());
    report(BSK_WS_MESSAGE);
    // These four types must write nothing. The exact comparison of all lines below would show any
    // extra one, in its place between message and close.
    for (auto ignored : {BSK_WS_ERROR, BSK_WS_PING, BSK_WS_PONG, BSK_WS_FRAGMENT}) report(ignored);
    report(BSK_WS_CLOSE);

    std::vector<std::string> expected = {
        CALLBACK_SIGNATURE + ": socket connected: 192.0.2.7 " + state->GetId() + "\n",
        CALLBACK_SIGNATURE + ": client message.\n",
        CALLBACK_SIGNATURE + ": socket closed.\n",
    };
    EXPECT_EQ(log.Lines(), expected);
    EXPECT_TRUE(log.AlwaysShown().empty());

    auto other = std::make_shared<bskWebSocketConnectionState>("192.0.2.8");
    // This state is never reported as open, so its id is computed here by hand; two connections
    // must not share one.
    other->ComputeId();
    EXPECT_NE(other->GetId(), state->GetId());
}

TEST(WebSocketChannel, ServesClientsAndLogsWhatTheyDo)
{
    LogCapture log;
    bskChannel channel("feed", {{"bind_address", "ws://127.0.0.1:0"}}, "1750");
    channel.CreateSockets();
    ASSERT_NE(channel.WebSocketServer(), nullptr);
    EXPECT_NE(channel.WebSocketServer()->GetPort(), 0);
    // The line shows the port as configured, 0, while GetPort gives the one the system picked.
    EXPECT_TRUE(log.Contains("feed: creating websocket: 127.0.0.1:0\n"));
    EXPECT_TRUE(channel.Clients().empty());

    {
        PythonWebSocketClient client(Url(channel));
        json open = client.Next();
        ASSERT_EQ(open["event"], "open") << open.dump();
        EXPECT_EQ(open["server"], bd_get_version_and_features(false));
        ASSERT_TRUE(log.WaitForLine(CALLBACK_SIGNATURE + ": socket connected: 127.0.0.1 "));

        // The client can see its upgrade succeed before the server lists the session, and a record
        // published in between would not reach it.
        ASSERT_TRUE(
            WaitFor([&] { return channel.WebSocketServer()->GetFigures().clients.size() == 1; }));
        channel.WebSocketServer()->Publish(std::make_shared<const std::string>("record"));
        EXPECT_EQ(client.Next()["data"], "record");

        client.Command("send hello");
        EXPECT_TRUE(log.WaitForLine(CALLBACK_SIGNATURE + ": client message.\n"));
        client.Command("close");
        // 1000 is the protocol's code for a normal closure.
        EXPECT_EQ(client.NextOf("close")["code"], 1000);
        EXPECT_TRUE(log.WaitForLine(CALLBACK_SIGNATURE + ": socket closed.\n"));
    }

    PythonWebSocketClient last(Url(channel));
    ASSERT_EQ(last.Next()["event"], "open");
    // The first client left three lines, connected, message and closed, and the connect line of
    // this one makes four. Waiting for it keeps it from arriving after the count is taken below.
    ASSERT_TRUE(WaitFor([&] { return CountCallbackLines(log) == 4; }));
    // Kept now, because after CloseSockets there is no server left to ask for its port.
    std::string url = Url(channel);
    channel.CloseSockets();
    EXPECT_EQ(channel.WebSocketServer(), nullptr);
    EXPECT_EQ(last.NextOf("close")["code"], 1000);
    // Taken once CloseSockets has returned and the client has seen its close. From here neither
    // the second close nor the late client may add a callback line.
    size_t lines_at_close = CountCallbackLines(log);
    channel.CloseSockets();  // a second close does nothing

    PythonWebSocketClient late(url);
    EXPECT_EQ(late.Next()["event"], "refused");
    EXPECT_EQ(CountCallbackLines(log), lines_at_close);
}

TEST(WebSocketChannel, SecureChannelVerifiesClientsUnlessTold)
{
    TempDir dir;
    MakeCertificates(dir.Path(), "", {"server"});
    json config = {{"bind_address", "wss://127.0.0.1:0"}, {"tls_cert", dir.File("server.pem")},
        {"tls_key", dir.File("server.key")}};

    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "verified" : "not verified");
        LogCapture log;
        // The same object is used for both rounds, and only this key changes, so a different
        // outcome can come from nothing else.
        config["tls_verify_peer"] = verify;
        bskChannel channel("secure", config, "1750");
        channel.CreateSockets();
        EXPECT_TRUE(log.Contains("secure: creating secure websocket: 127.0.0.1:0\n"));
        EXPECT_TRUE(log.AlwaysShown().empty());

        // A client without a certificate: verification against the system's
        // store (no "tls_ca") refuses it.
        PythonWebSocketClient client(Url(channel));
        EXPECT_EQ(client.Next()["event"], verify ? "refused" : "open");
        channel.CloseSockets();
    }
}

// The listener's backlog, as `ss` shows it for a listening socket (its
// Send-Q): a crowd that connects at once must not overflow it.
TEST(WebSocketChannel, ListensWithABacklogForACrowd)
{
    if (access("/usr/bin/ss", X_OK) != 0) GTEST_SKIP() << "ss is not installed";
    bskChannel channel("feed", {{"bind_address", "ws://127.0.0.1:0"}}, "1750");
    channel.CreateSockets();
    // The filter on the source port leaves only this listener, and -H drops the header, so the
    // first line read is the one wanted.
    const std::string command =
        "/usr/bin/ss -ltnH 'sport = :" + std::to_string(channel.WebSocketServer()->GetPort()) + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    ASSERT_TRUE(read) << command;
    char state[32] = {};
    unsigned long queued = 0;
    unsigned long backlog = 0;
    // The columns are state, Recv-Q and Send-Q: "LISTEN 0 4096 ..." gives a backlog of 4096. The
    // width 31 leaves room in the buffer for the terminating zero.
    ASSERT_EQ(std::sscanf(line, "%31s %lu %lu", state, &queued, &backlog), 3) << line;
    std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
    // Linux cuts a listener's backlog to somaxconn, so the smaller of the two is expected. The
    // 4096 stands when the file can't be opened, as a failed stream leaves the variable alone.
    unsigned long cap = 4096;
    somaxconn >> cap;
    EXPECT_EQ(backlog, std::min<unsigned long>(cap, bskWebSocketServer::DEFAULT_BACKLOG)) << line;
    EXPECT_GE(backlog, 128u) << line;
}

TEST(WebSocketChannel, ListenFailuresAreThrownWithTheChannelName)
{
    // Stays open through the loop, so that its port is still taken when the third case tries to
    // bind it.
    bskChannel first("first", {{"bind_address", "ws://127.0.0.1:0"}}, "1750");
    first.CreateSockets();
    std::string port = std::to_string(first.WebSocketServer()->GetPort());

    // Host names are not resolved, not even localhost, and the IPv6 address is reported with its
    // brackets, just as it was written.
    const std::pair<std::string, std::string> cases[] = {
        {"ws://localhost:0", "second: listen: not a numeric IPv4 address: localhost\n"},
        {"ws://[::1]:0", "second: listen: not a numeric IPv4 address: [::1]\n"},
        {"ws://127.0.0.1:" + port, "second: listen: bind: Address already in use\n"},
    };
    for (const auto &c : cases) {
        bskChannel second("second", {{"bind_address", c.first}}, "1750");
        EXPECT_EQ(BdError([&] { second.CreateSockets(); }), c.second) << c.first;
        // The server that could not listen stays with the channel until it closes.
        EXPECT_NE(second.WebSocketServer(), nullptr);
        // CloseSockets must also work on a channel whose listen failed, and let go of its server.
        second.CloseSockets();
        EXPECT_EQ(second.WebSocketServer(), nullptr);
    }
}

TEST(WebSocketChannel, AClientOverTheChannelsQueueLimitIsDroppedWithTheChannelsName)
{
    LogCapture log;
    // The limit is kept small so that single messages can sit exactly on it and one byte above it.
    bskChannel channel("limited",
        {{"bind_address", "ws://127.0.0.1:0"}, {"client_queue_limit", 1000}}, "1750");
    channel.CreateSockets();
    PythonWebSocketClient client(Url(channel));
    ASSERT_EQ(client.Next()["event"], "open");
    ASSERT_TRUE(
        WaitFor([&] { return channel.WebSocketServer()->GetFigures().clients.size() == 1; }));

    // Exactly the limit fits; one byte more, with the queue empty, does not.
    channel.WebSocketServer()->Publish(std::make_shared<const std::string>(1000, 'a'));
    EXPECT_EQ(client.Next()["event"], "message");
    // The client may have the message before the server counts its write as done. With bytes still
    // waiting, the next drop could be blamed on the sum and not on the one message's size.
    ASSERT_TRUE(WaitFor([&] {
        const bskWebSocketServerFigures figures = channel.WebSocketServer()->GetFigures();
        return figures.clients.size() == 1 && figures.clients[0].bytes_waiting == 0;
    }));
    // Goes to the server itself, past the channel's own size check, so that the server has to drop
    // the client: 1001 is over 1000 even with nothing waiting.
    channel.WebSocketServer()->Publish(std::make_shared<const std::string>(1001, 'b'));
    EXPECT_EQ(client.NextOf("close")["event"], "close");

    std::vector<std::string> lines = log.AlwaysShown();
    // The drop is shown at the default log level, and only once.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("limited: dropping WebSocket client 127.0.0.1:", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("client_queue_limit of 1000 bytes"), std::string::npos) << lines[0];
}

// A payload over the channel's limit never reaches the server, whose threads
// would drop every client for it: the clients stay and receive what follows.
TEST(WebSocketChannel, APayloadOverTheQueueLimitReachesNoClientAndTheClientsStay)
{
    LogCapture log;
    bskChannel channel("limited",
        {{"bind_address", "ws://127.0.0.1:0"}, {"client_queue_limit", 1000}}, "1750");
    channel.CreateSockets();
    // One client turns compression off and the other keeps the helper's default, so the limit is
    // shown to treat both alike.
    PythonWebSocketClient plain(Url(channel), {{"deflate", false}}), deflated(Url(channel));
    ASSERT_EQ(plain.Next()["event"], "open");
    ASSERT_EQ(deflated.Next()["event"], "open");
    ASSERT_TRUE(
        WaitFor([&] { return channel.WebSocketServer()->GetFigures().clients.size() == 2; }));

    // Each received, and its write over, before the next is published, so
    // that a message of exactly the limit finds every queue empty.
    const std::string big(1001, 'x');
    // The big payload stands between two ordinary ones. As each client's next message after it
    // must be BurstMessage(2), a big one that slipped through would fail there.
    for (const std::string &text :
        {BurstMessage(1), big, BurstMessage(2), std::string(1000, 'y'), BurstMessage(3)}) {
        Publish(channel, text);
        if (text == big) continue;
        for (auto *client : {&plain, &deflated}) ExpectMessage(*client, text);
        // The channel adds up what its clients still have queued; until that is 0, the payload of
        // exactly 1000 bytes could go over the limit together with a leftover.
        ASSERT_TRUE(WaitFor([&] { return channel.Status()["bytes_waiting"] == 0; }));
    }
    // Nothing else came before the answer to a ping.
    for (auto *client : {&plain, &deflated}) {
        client->Command("ping");
        EXPECT_EQ(client->Next()["event"], "pong");
    }

    const std::vector<std::string> expected = {"limited: payload of 1001 bytes over "
                                               "client_queue_limit of 1000 bytes: not sent to "
                                               "its clients\n"};
    EXPECT_EQ(OversizedPayloadsTold(log).lines, expected);
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);
    const json status = channel.Status();
    EXPECT_EQ(status["clients"], 2);
    // All five published payloads count here, the withheld one included; it is counted a second
    // time under its own key.
    EXPECT_EQ(status["payloads"], 5);
    EXPECT_EQ(status["payloads_over_queue_limit"], 1);
    EXPECT_EQ(status["clients_dropped"]["queue_limit"], 0);
}

// A flood of them writes a line for the first, then one per interval with
// the count, told on the channel's polls; every one is counted.
TEST(WebSocketChannel, AFloodOverTheQueueLimitWritesOneLinePerInterval)
{
    LogCapture log;
    bskChannel channel("limited",
        {{"bind_address", "ws://127.0.0.1:0"}, {"client_queue_limit", 4096}}, "1750");
    channel.CreateSockets();
    PythonWebSocketClient client(Url(channel));
    ASSERT_EQ(client.Next()["event"], "open");
    ASSERT_TRUE(
        WaitFor([&] { return channel.WebSocketServer()->GetFigures().clients.size() == 1; }));

    const auto started = std::chrono::steady_clock::now();
    const size_t flood = 1000;
    for (size_t i = 0; i < flood; i++) {
        std::string text = BurstMessage(i);
        // The sizes run from 4097 to 5096, each over the limit of 4096, and the first is the one
        // that the first log line must name.
        text.resize(4097 + i, 'z');
        Publish(channel, text);
        // Polling is what gives the channel the chance to write the line with the count so far, so
        // the flood has to poll as it goes.
        channel.Poll();
    }
    // A small payload must be the very next thing the client receives, which shows both that
    // nothing of the flood was sent and that the connection outlived it.
    Publish(channel, "after");
    ExpectMessage(client, "after");

    // Payloads since the last line are told only when an interval has passed, so polling goes on
    // until the lines add up to the whole flood.
    ASSERT_TRUE(WaitFor([&] {
        channel.Poll();
        return OversizedPayloadsTold(log).payloads >= flood;
    }));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const OversizedPayloadLines told = OversizedPayloadsTold(log);
    // The wait ends at this number or more; equality shows that no payload was told twice.
    EXPECT_EQ(told.payloads, flood);
    EXPECT_GE(told.lines.size(), 2u);
    // Whole seconds elapsed, plus the first line and one for a part of a second: after 1.4 seconds
    // at most 1 + 2 = 3 lines.
    EXPECT_LE(told.lines.size(), static_cast<size_t>(elapsed / std::chrono::seconds(1)) + 2);
    EXPECT_EQ(told.lines.front(), "limited: payload of 4097 bytes over client_queue_limit of "
                                  "4096 bytes: not sent to its clients\n");
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);
    const json status = channel.Status();
    EXPECT_EQ(status["payloads_over_queue_limit"], flood);
    EXPECT_EQ(status["clients"], 1);
}

// "viewer" turns the page at "/" off; the page's origin, the channel's own,
// gets in without allowed_origins listing it.
TEST(WebSocketChannel, ServesTheViewerUnlessToldNotToAndAdmitsItsOrigin)
{
    // A null stands for a configuration without the key, which must behave like true.
    const std::pair<json, const char *> cases[] = {
        {nullptr, "HTTP/1.1 200 OK\r\n"},
        {true, "HTTP/1.1 200 OK\r\n"},
        {false, "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("viewer: " + c.first.dump());
        json config = {{"bind_address", "ws://127.0.0.1:0"},
            {"allowed_origins", {"https://dash.example.org"}}};
        if (! c.first.is_null()) config["viewer"] = c.first;
        bskChannel channel("feed", config, "1750");
        channel.CreateSockets();
        const int port = channel.WebSocketServer()->GetPort();
        // rfind with position 0 tests only the start of the text, so this compares the status line
        // and leaves the rest of the answer open.
        EXPECT_EQ(HttpGet(port, "/").rfind(c.second, 0), 0u);

        // Expected to open in all three cases: turning the page off does not take away the
        // admission of the channel's own origin.
        PythonWebSocketClient own(Url(channel),
            {{"origin", "http://127.0.0.1:" + std::to_string(port)}});
        EXPECT_EQ(own.Next()["event"], "open");
        // The same host on another port is another origin, and as the list doesn't name it either,
        // it is refused.
        PythonWebSocketClient other(Url(channel), {{"origin", "http://127.0.0.1:8000"}});
        EXPECT_EQ(other.Next()["event"], "refused");
    }
}

// One handshake against a channel's allowed_origins: the Origin header sent
// (none when null) and whether the upgrade must succeed.
struct OriginCase {
    json allowed_origins;  // null: the key is absent
    const char *origin;
    bool admitted;
};

TEST(WebSocketChannel, AllowedOriginsRefusesOtherPagesWith403AndALine)
{
    const json listed = {"https://dash.example.org", "null"};
    const OriginCase cases[] = {
        {listed, "https://dash.example.org", true},
        {listed, "null", true},
        {listed, nullptr, true},
        {listed, "https://evil.example.net", false},
        {listed, "http://dash.example.org", false},
        {{"*"}, "https://evil.example.net", true},
        {{"*"}, nullptr, true},
        {nullptr, "https://evil.example.net", true},
        {json::array(), "null", false},
        {json::array(), nullptr, true},
    };
    for (const auto &c : cases) {
        const std::string origin = c.origin != nullptr ? c.origin : "";
        SCOPED_TRACE(c.allowed_origins.dump() + " / " + (c.origin ? origin : "(no Origin)"));
        LogCapture log;
        json config = {{"bind_address", "ws://127.0.0.1:0"}};
        // The key is left out for null, not written as a null value, which would be a different
        // configuration.
        if (! c.allowed_origins.is_null()) config["allowed_origins"] = c.allowed_origins;
        bskChannel channel("feed", config, "1750");
        channel.CreateSockets();

        json options = json::object();
        if (c.origin != nullptr) options["origin"] = origin;
        PythonWebSocketClient client(Url(channel), options);
        json event = client.Next();
        const std::string refusal = "feed: refusing WebSocket client 127.0.0.1:";
        if (c.admitted) {
            EXPECT_EQ(event["event"], "open") << event.dump();
            EXPECT_TRUE(log.WaitForLine(CALLBACK_SIGNATURE + ": socket connected: "));
            EXPECT_FALSE(log.Contains(refusal));
        }
        else {
            EXPECT_EQ(event["event"], "refused") << event.dump();
            EXPECT_EQ(event["status"], 403) << event.dump();
            ASSERT_TRUE(log.WaitForLine(refusal));
            // Counted by hand because the refusal has to be logged exactly once, and the log may
            // hold other lines.
            size_t refused = 0;
            for (const auto &line : log.Lines()) {
                if (line.rfind(refusal, 0) != 0) continue;
                refused++;
                EXPECT_NE(line.find(": origin " + origin + " is not in allowed_origins\n"),
                    std::string::npos)
                    << line;
            }
            EXPECT_EQ(refused, 1u);
            // The refusal comes before the upgrade, so the client callback must not have run and
            // no session may be listed.
            EXPECT_EQ(CountCallbackLines(log), 0u);
            EXPECT_TRUE(channel.WebSocketServer()->GetFigures().clients.empty());
            // Shown at the default level too, so that the operator of a
            // page that only says it reconnects can see why.
            const std::vector<std::string> shown = log.AlwaysShown();
            ASSERT_EQ(shown.size(), 1u);
            // This line says "refused" where the one matched above says "refusing", so neither can
            // be taken for the other.
            EXPECT_EQ(shown[0].rfind("feed: refused WebSocket client 127.0.0.1:", 0), 0u)
                << shown[0];
            EXPECT_NE(shown[0].find(": origin " + origin + " is not in allowed_origins\n"),
                std::string::npos)
                << shown[0];
            // Skips the check after the branch, which demands that nothing was shown at the
            // default level and holds for admitted clients only.
            channel.CloseSockets();
            continue;
        }
        EXPECT_TRUE(log.AlwaysShown().empty());
        channel.CloseSockets();
    }
}

TEST(WebSocketChannel, AllowedOriginsHoldsOverTls)
{
    TempDir dir;
    MakeCertificates(dir.Path(), "", {"server"});
    // With tls_ca set to NONE a client without a certificate gets through the TLS handshake, so
    // what decides here is the origin alone.
    bskChannel channel("secure",
        {{"bind_address", "wss://127.0.0.1:0"}, {"tls_cert", dir.File("server.pem")},
            {"tls_key", dir.File("server.key")}, {"tls_ca", "NONE"},
            {"allowed_origins", {"https://dash.example.org"}}},
        "1750");
    channel.CreateSockets();

    PythonWebSocketClient other(Url(channel), {{"origin", "https://evil.example.net"}});
    json event = other.Next();
    EXPECT_EQ(event["event"], "refused") << event.dump();
    // An HTTP status can arrive only once TLS is up, so 403 shows that the origin check refused
    // the client and not the handshake.
    EXPECT_EQ(event["status"], 403) << event.dump();
    PythonWebSocketClient listed(Url(channel), {{"origin", "https://dash.example.org"}});
    EXPECT_EQ(listed.Next()["event"], "open");
}

// Opens clients one at a time (the listen backlog is small) until one is
// refused or `most` are open; the number opened.
int OpenClients(const std::string &url, int most)
{
    // The list holds on to each connection, so all of them stay open while the next one is tried.
    // Any exception ends the loop, a timeout as well as a refusal, and so at most one attempt
    // fails in a run.
    const char *script = R"PY(
import asyncio, sys, websockets
async def main():
    url, most, opened = sys.argv[1], int(sys.argv[2]), []
    while len(opened) < most:
        try:
            opened.append(await websockets.connect(url, open_timeout=20, ping_interval=None))
        except Exception:
            break
    print(len(opened), flush=True)
asyncio.run(main())
)PY";
    TempDir dir;
    Process python({BSK_PYTHON, "-c", script, url, std::to_string(most)}, dir);
    // On a timeout -1 is returned, which equals no count a caller expects, so the comparison there
    // fails.
    if (python.Wait(120s) == -1) return -1;
    return std::stoi(python.Output());
}

TEST(WebSocketChannel, ServesAsManyClientsAsMaxConnectionsSays)
{
    // Every client comes from 127.0.0.1, which may hold them all here.
    for (int most : {3, 140}) {
        // max_connections_per_address is raised to the same number, since otherwise the limit for
        // one address would stop the clients at half.
        bskChannel channel("many",
            {{"bind_address", "ws://127.0.0.1:0"}, {"max_connections", most},
                {"max_connections_per_address", most}},
            "1750");
        channel.CreateSockets();
        // One more than allowed is tried: for 3, the fourth client is refused and the count stays
        // at 3.
        EXPECT_EQ(OpenClients(Url(channel), most + 1), most);
        channel.CloseSockets();
    }
    // One address holds half of max_connections unless told otherwise.
    for (int most : {1, 7, 12}) {
        bskChannel channel("many",
            {{"bind_address", "ws://127.0.0.1:0"}, {"max_connections", most}}, "1750");
        channel.CreateSockets();
        // Half is rounded down but never below one: 12 gives 6, 7 gives 3, and 1 gives max(0, 1) =
        // 1.
        EXPECT_EQ(OpenClients(Url(channel), most), std::max(most / 2, 1)) << most;
        // The helper stops at its first refusal, so exactly one is counted. With a limit of 1 it
        // asks for a single client, which is admitted, and nothing is refused.
        EXPECT_EQ(channel.WebSocketServer()
                      ->GetFigures()
                      .refused[bskWebSocketServerFigures::REFUSED_MAX_CONNECTIONS_PER_ADDRESS],
            most > 1 ? 1u : 0u);
        channel.CloseSockets();
    }
    // Closed listeners may still be winding down their threads; joining them here keeps those from
    // running on into the next test.
    bskChannel::JoinClosingListeners();
}

}  // namespace
