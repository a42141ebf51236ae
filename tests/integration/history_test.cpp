// The history of channels with clients: a client that connects receives the
// newest payloads first, oldest first, then the live stream, with nothing
// lost or repeated at the seam, on every kind that has clients.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brellind.h"
#include "bsk-channel-history.h"
#include "bsk-channel.h"
#include "bsk-websocket-server.h"
#include "stream-client.h"
#include "test-support.h"
#include "tls-support.h"
#include "websocket-client.h"

namespace {

using namespace bsktest;
using nlohmann::json;

// Payload number `n`: fixed width, so that its length is known, and a
// newline, so that a stream client reads it as a line.
std::string Counter(uint64_t n)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%010llu\n", static_cast<unsigned long long>(n));
    return text;
}
constexpr size_t COUNTER_LENGTH = 11;

uint64_t NumberOf(const std::string &payload) { return std::stoull(payload); }

void PublishTo(bskChannel &channel, const std::string &text)
{
    channel.Publish(std::make_shared<bdPluginSinkPayload>(text.size(),
        reinterpret_cast<const uint8_t *>(text.data()), std::set<std::string>{channel.name}));
}

int PortOf(const std::string &address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// The plugin's thread for one channel: runs what it is handed, polls the
// channel between, and, while streaming, publishes Counter(n) for n = 1, 2,
// ... without ever pausing.
class Pump {
public:
    explicit Pump(bskChannel &channel) : channel(channel)
    {
        thread = std::thread([this] { Loop(); });
    }
    ~Pump()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        thread.join();
    }

    // Runs `task` on the pump's thread and waits for it.
    void Run(const std::function<void()> &task)
    {
        bool done = false;
        std::unique_lock<std::mutex> guard(lock);
        tasks.emplace_back([&] {
            task();
            std::lock_guard<std::mutex> inner(lock);
            done = true;
            finished.notify_all();
        });
        finished.wait(guard, [&] { return done; });
    }
    void Publish(const std::string &text)
    {
        Run([&] { PublishTo(channel, text); });
    }
    // Publishes Counter(n) for each n from `first` to `last`.
    void PublishCounters(uint64_t first, uint64_t last)
    {
        Run([&] {
            for (uint64_t n = first; n <= last; n++) PublishTo(channel, Counter(n));
        });
    }
    size_t SocketClients()
    {
        size_t count = 0;
        Run([&] { count = channel.Clients().size(); });
        return count;
    }

    // Starts publishing without pause, until `extra` payloads after the
    // first client was seen served.
    void StartStream(uint64_t extra)
    {
        stream_extra = extra;
        streaming = true;
    }
    bool Streaming() const { return streaming; }
    // The last payload published.
    uint64_t Published() const { return published; }
    // The last payload published before the first client was seen served:
    // for a socket client, the end of its history.
    uint64_t JoinedAfter() const { return joined_after; }

private:
    bool Joined()
    {
        if (channel.WebSocketServer() == nullptr) return ! channel.Clients().empty();
        channel.WebSocketServer()->GetBacklog(backlog);
        return ! backlog.empty();
    }

    void Loop()
    {
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stop) return;
                batch.swap(tasks);
            }
            for (auto &task : batch) task();
            if (streaming) {
                PublishTo(channel, Counter(published + 1));
                published++;
                if (joined_after != 0 && published >= joined_after + stream_extra)
                    streaming = false;
            }
            channel.Poll();
            if (joined_after == 0 && Joined()) joined_after = published.load();
            if (batch.empty() && ! streaming) std::this_thread::sleep_for(1ms);
        }
    }

    bskChannel &channel;
    std::thread thread;
    std::mutex lock;
    std::condition_variable finished;
    std::deque<std::function<void()>> tasks;
    bool stop = false;
    std::atomic<bool> streaming{false};
    std::atomic<uint64_t> stream_extra{0};
    std::atomic<uint64_t> published{0};
    std::atomic<uint64_t> joined_after{0};
    std::vector<bskWebSocketClientBacklog> backlog;
};

// A client of any kind, reading the channel's payloads one at a time.
class Client {
public:
    virtual ~Client() = default;
    // The next payload; empty when none came.
    virtual std::string Next() = 0;
    // True once the channel has dropped the client.
    virtual bool Dropped() = 0;
};

class StreamReader : public Client {
public:
    explicit StreamReader(StreamClient &stream) : stream(stream) {}
    std::string Next() override
    {
        const std::string line = stream.ReadLine();
        return line.empty() ? line : line + "\n";
    }
    bool Dropped() override { return stream.WaitForClose(); }

private:
    StreamClient &stream;
};

class PlainClient : public StreamReader {
public:
    explicit PlainClient(StreamClient client) : StreamReader(own), own(std::move(client)) {}

private:
    StreamClient own;
};

class TlsClient : public StreamReader {
public:
    explicit TlsClient(std::unique_ptr<PythonTlsClient> client)
        : StreamReader(client->Stream()), own(std::move(client))
    {}

private:
    std::unique_ptr<PythonTlsClient> own;
};

// A client whose connection ended before it could read.
class GoneClient : public Client {
public:
    std::string Next() override { return std::string(); }
    bool Dropped() override { return true; }
};

class WsClient : public Client {
public:
    explicit WsClient(const std::string &url) : client(url) {}
    std::string Next() override
    {
        const json event = client.NextOf("message");
        return event.is_null() ? std::string() : event["data"].get<std::string>();
    }
    // A client dropped at once may learn of it while it still waits for
    // its first pong, which it reports as a refusal.
    bool Dropped() override
    {
        for (json event = client.Next(); ! event.is_null(); event = client.Next())
            if (event["event"] == "close" || event["event"] == "refused") return true;
        return false;
    }

    PythonWebSocketClient client;
};

class HistoryTest : public ::testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite()
    {
        certificates = new TempDir();
        MakeCertificates(certificates->Path(), "", {"server"});
    }
    static void TearDownTestSuite()
    {
        delete certificates;
        certificates = nullptr;
    }

    bool WebSocket() const { return std::string(GetParam()) == "ws"; }

    // Opens "feed" of the kind under test with `keys`, served by a pump.
    void Open(const json &keys)
    {
        const std::string kind = GetParam();
        json config = keys;
        if (kind == "unix") config["bind_address"] = "unix://" + dir.File("feed.sock");
        if (kind == "tcp") config["bind_address"] = "tcp://127.0.0.1:0";
        if (kind == "ws") config["bind_address"] = "ws://127.0.0.1:0";
        if (kind == "tls") {
            config["bind_address"] = "tls://127.0.0.1:0";
            config["tls_cert"] = certificates->File("server.pem");
            config["tls_key"] = certificates->File("server.key");
            config["tls_ca"] = "NONE";
        }
        channel = std::make_unique<bskChannel>("feed", config, "1750");
        channel->CreateSockets();
        pump = std::make_unique<Pump>(*channel);
    }

    // Connects a client; with `served`, waits until the channel serves it,
    // so that every payload published from then on reaches it live.
    std::unique_ptr<Client> Connect(bool served = true)
    {
        const std::string kind = GetParam();
        const std::string address = channel->BoundAddress();
        std::unique_ptr<Client> client;
        if (kind == "unix")
            client = std::make_unique<PlainClient>(StreamClient::Unix(dir.File("feed.sock")));
        if (kind == "tcp")
            client = std::make_unique<PlainClient>(StreamClient::Tcp(PortOf(address)));
        if (kind == "tls") {
            auto tls = std::make_unique<PythonTlsClient>(PortOf(address));
            const json outcome = tls->Outcome();
            // Over TLS 1.3 a client dropped at once may see its handshake fail.
            if (served || outcome["event"] == "open") {
                EXPECT_EQ(outcome["event"], "open") << tls->Errors();
                client = std::make_unique<TlsClient>(std::move(tls));
            }
            else {
                client = std::make_unique<GoneClient>();
            }
        }
        if (kind == "ws") {
            client = std::make_unique<WsClient>(
                "ws://127.0.0.1:" + std::to_string(PortOf(address)) + "/");
        }
        if (served) {
            EXPECT_TRUE(WaitFor([&] { return Clients() >= 1; }));
        }
        return client;
    }

    size_t Clients()
    {
        if (WebSocket()) return channel->WebSocketServer()->GetFigures().clients.size();
        return pump->SocketClients();
    }

    // Expects Counter(n) for each n from `first` to `last` from `client`.
    static void ExpectCounters(Client &client, uint64_t first, uint64_t last)
    {
        for (uint64_t n = first; n <= last; n++) {
            const std::string payload = client.Next();
            ASSERT_EQ(payload, Counter(n)) << "expected payload " << n;
        }
    }

    static TempDir *certificates;
    TempDir dir;
    LogCapture log;
    std::unique_ptr<bskChannel> channel;
    std::unique_ptr<Pump> pump;  // after the channel: stopped before it goes
};

TempDir *HistoryTest::certificates = nullptr;

TEST_P(HistoryTest, ALateClientGetsTheNewestThenLiveWithNothingLostOrRepeated)
{
    Open({{"history", 5}});
    pump->PublishCounters(1, 20);
    std::unique_ptr<Client> client = Connect();
    pump->PublishCounters(21, 23);
    ExpectCounters(*client, 16, 23);

    // A second client gets the newest five of its own moment.
    std::unique_ptr<Client> second = Connect();
    EXPECT_TRUE(WaitFor([&] { return Clients() == 2; }));
    pump->PublishCounters(24, 24);
    ExpectCounters(*second, 19, 24);
    ExpectCounters(*client, 24, 24);
}

// Large payloads are kept by reference to the payload itself rather than in
// the channel's shared blocks; the history must send them whole all the same.
TEST_P(HistoryTest, LargePayloadsAreKeptAndSentWhole)
{
    auto large = [](uint64_t n) {
        std::string text = Counter(n);
        text.insert(text.size() - 1, std::string(20000 + n * 1000, 'x'));
        return text;
    };
    Open({{"history", 3}});
    for (uint64_t n = 1; n <= 6; n++) pump->Publish(large(n));
    std::unique_ptr<Client> client = Connect();
    pump->Publish(large(7));
    for (uint64_t n = 4; n <= 7; n++) ASSERT_EQ(client->Next(), large(n)) << "payload " << n;
}

// The seam under a publisher that never pauses: the client is served at
// whatever point of the stream, and what it receives must be consecutive
// from its history's first payload to the last one published.
TEST_P(HistoryTest, TheSeamHoldsAgainstAPublisherThatNeverPauses)
{
    constexpr uint64_t DEPTH = 50;
    constexpr uint64_t AFTER_JOIN = 3000;
    Open({{"history", DEPTH}});
    pump->StartStream(AFTER_JOIN);
    ASSERT_TRUE(WaitFor([&] { return pump->Published() > 2 * DEPTH; }));
    const uint64_t before = pump->Published();
    std::unique_ptr<Client> client = Connect(false);

    const std::string first = client->Next();
    ASSERT_FALSE(first.empty());
    uint64_t expected = NumberOf(first);
    // At least DEPTH were published before the client came: its history is
    // full, and it begins no earlier than the newest DEPTH of that moment.
    EXPECT_GE(expected, before - DEPTH + 1);
    ASSERT_TRUE(WaitFor([&] { return ! pump->Streaming(); }, 60s));
    // A socket client is served on the pump's thread, which therefore knows
    // where its history ended; the WebSocket server takes its snapshot on
    // a thread of its own.
    if (! WebSocket()) {
        EXPECT_EQ(expected, pump->JoinedAfter() - DEPTH + 1);
    }
    const uint64_t last = pump->Published();
    while (expected < last) {
        const std::string payload = client->Next();
        ASSERT_EQ(payload, Counter(expected + 1)) << "after payload " << expected;
        expected++;
    }
}

TEST_P(HistoryTest, HistoryBytesBoundsHowManyAreKept)
{
    // Room for four payloads and a half.
    Open({{"history", 100}, {"history_bytes", 4 * COUNTER_LENGTH + COUNTER_LENGTH / 2}});
    pump->PublishCounters(1, 30);
    std::unique_ptr<Client> client = Connect();
    pump->PublishCounters(31, 31);
    ExpectCounters(*client, 27, 31);
}

// History counts against client_queue_limit like any queued payload: a
// history within the limit is sent whole, one over it drops the client with
// the usual line.
TEST_P(HistoryTest, AClientThatHistoryTakesOverItsQueueLimitIsDroppedAsAnyOther)
{
    Open({{"history", 20}, {"client_queue_limit", 10 * COUNTER_LENGTH}});
    pump->PublishCounters(1, 5);
    {
        std::unique_ptr<Client> within = Connect();
        pump->PublishCounters(6, 6);
        ExpectCounters(*within, 1, 6);
    }
    EXPECT_TRUE(WaitFor([&] { return Clients() == 0; }));
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);

    pump->PublishCounters(7, 20);
    std::unique_ptr<Client> over = Connect(false);
    EXPECT_TRUE(over->Dropped());
    EXPECT_TRUE(WaitFor([&] { return CountQueueLimitDrops(log) == 1; }));
    const std::vector<std::string> drops = QueueLimitDrops(log);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_NE(drops[0].find("feed: dropping "), std::string::npos) << drops[0];
    EXPECT_NE(drops[0].find("over client_queue_limit of 110 bytes"), std::string::npos) << drops[0];
}

TEST_P(HistoryTest, WithoutHistoryAClientGetsOnlyWhatComesAfterIt)
{
    Open(json::object());
    pump->PublishCounters(1, 10);
    std::unique_ptr<Client> client = Connect();
    pump->PublishCounters(11, 12);
    ExpectCounters(*client, 11, 12);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HistoryTest, ::testing::Values("unix", "tcp", "tls", "ws"),
    [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// A WebSocket client may ask for fewer with ?history=K, K from 0 to the
// channel's history; any other value is refused with 400 and a line.
TEST(WebSocketHistory, AClientAsksForFewerOrIsRefusedWithTheReason)
{
    LogCapture log;
    bskChannel channel("feed", {{"bind_address", "ws://127.0.0.1:0"}, {"history", 5}}, "1750");
    channel.CreateSockets();
    Pump pump(channel);
    pump.PublishCounters(1, 10);
    const std::string base =
        "ws://127.0.0.1:" + std::to_string(channel.WebSocketServer()->GetPort()) + "/";
    auto open = [&] { return channel.WebSocketServer()->GetFigures().clients.size(); };

    const std::pair<const char *, uint64_t> granted[] = {{"?history=3", 8}, {"?history=0", 11},
        {"feed?history=5", 6}, {"?x=1&history=00002", 9}, {"?other=abc", 6}};
    for (const auto &c : granted) {
        WsClient client(base + c.first);
        ASSERT_TRUE(WaitFor([&] { return open() == 1; })) << c.first;
        pump.PublishCounters(11, 11);
        for (uint64_t n = c.second; n <= 11; n++) ASSERT_EQ(client.Next(), Counter(n)) << c.first;
        client.client.Command("close");
        ASSERT_FALSE(client.client.NextOf("close").is_null());
        ASSERT_TRUE(WaitFor([&] { return open() == 0; }));
        // The next client finds 1 to 10 again.
        pump.Run([&] { channel.history->Clear(); });
        pump.PublishCounters(1, 10);
    }

    const char *const refused[] = {"?history=6", "?history=-1", "?history=", "?history",
        "?history=abc", "?history=1e2", "?history=3&history=3", "?history=99999999999999999999999"};
    for (const char *query : refused) {
        PythonWebSocketClient client(base + query);
        const json event = client.Next();
        EXPECT_EQ(event["event"], "refused") << query;
        EXPECT_EQ(event["status"], 400) << query << " " << event.dump();
    }
    EXPECT_TRUE(WaitFor([&] {
        return channel.WebSocketServer()
                   ->GetFigures()
                   .refused[bskWebSocketServerFigures::REFUSED_HANDSHAKE] == std::size(refused);
    }));
    // The first lines of an interval are shown, the others counted at its end.
    EXPECT_EQ(log.Count("history takes one integer from 0 to 5"),
        bskWebSocketServer::REFUSAL_LINES_PER_INTERVAL);
    EXPECT_FALSE(log.Contains("history=3: history is given twice")) << "the sixth line is counted";
    EXPECT_TRUE(log.Contains("feed: refused WebSocket client 127.0.0.1:"));
    EXPECT_GE(log.Count(": history=6: history takes one integer from 0 to 5"), 1u);
}

// What a bsk.v1 client is sent for payload `seq` of a pump, which
// publishes Counter(n) as the channel's payload n.
std::string Framed(uint64_t seq) { return "p " + std::to_string(seq) + " " + Counter(seq); }
std::string Line(char kind, const std::string &first, uint64_t second)
{
    return std::string(1, kind) + " " + first + " " + std::to_string(second);
}

// A ws channel "feed" with a history of 5, served by a pump, and its bsk.v1
// clients.
class WebSocketResumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        channel.CreateSockets();
        pump = std::make_unique<Pump>(channel);
    }

    std::string Url(const std::string &query) const
    {
        return "ws://127.0.0.1:" + std::to_string(channel.WebSocketServer()->GetPort()) + "/" +
               query;
    }
    std::unique_ptr<PythonWebSocketClient> Connect(const std::string &query, bool framed = true)
    {
        json options = json::object();
        if (framed) options["subprotocols"] = {"bsk.v1"};
        return std::make_unique<PythonWebSocketClient>(Url(query), options);
    }
    size_t Open() { return channel.WebSocketServer()->GetFigures().clients.size(); }
    uint64_t Next()
    {
        uint64_t next = 0;
        pump->Run([&] { next = channel.history->Next(); });
        return next;
    }
    static std::string Message(PythonWebSocketClient &client)
    {
        const json event = client.NextOf("message");
        return event.is_null() ? std::string() : event["data"].get<std::string>();
    }

    LogCapture log;
    bskChannel channel{"feed", {{"bind_address", "ws://127.0.0.1:0"}, {"history", 5}}, "1750"};
    std::unique_ptr<Pump> pump;  // after the channel: stopped before it goes
};

TEST_F(WebSocketResumeTest, TheSubprotocolNumbersEveryPayloadAfterTheEpochLine)
{
    pump->PublishCounters(1, 10);
    const std::string &epoch = channel.history->Epoch();
    ASSERT_EQ(epoch.size(), 16u);
    EXPECT_EQ(epoch.find_first_not_of("0123456789abcdef"), std::string::npos) << epoch;

    auto framed = Connect("");
    const json open = framed->Next();
    ASSERT_EQ(open["event"], "open") << open.dump();
    EXPECT_EQ(open["subprotocol"], "bsk.v1");
    EXPECT_EQ(Message(*framed), Line('e', epoch, 11));
    for (uint64_t seq = 6; seq <= 10; seq++) ASSERT_EQ(Message(*framed), Framed(seq));

    // A client that asks for no subprotocol is answered none and sees the
    // payloads alone.
    auto plain = Connect("?history=1", false);
    const json plain_open = plain->Next();
    ASSERT_EQ(plain_open["event"], "open") << plain_open.dump();
    EXPECT_TRUE(plain_open["subprotocol"].is_null()) << plain_open.dump();
    EXPECT_EQ(Message(*plain), Counter(10));

    ASSERT_TRUE(WaitFor([&] { return Open() == 2; }));
    pump->PublishCounters(11, 12);
    EXPECT_EQ(Message(*framed), Framed(11));
    EXPECT_EQ(Message(*framed), Framed(12));
    EXPECT_EQ(Message(*plain), Counter(11));
    EXPECT_EQ(Message(*plain), Counter(12));
}

// A client resumes after the last number it received: within the history
// it gets the rest; beyond it, a gap line first; from another epoch, "g 0 0"
// and everything held. Then the live stream, nothing lost or repeated.
TEST_F(WebSocketResumeTest, AResumingClientGetsWhatItMissedOrLearnsWhatIsLost)
{
    pump->PublishCounters(1, 10);
    const std::string &epoch = channel.history->Epoch();
    struct ResumeCase {
        const char *name;
        bool same_epoch;
        int64_t since;     // from the next number; 0 and below stand for themselves
        int64_t gap_from;  // from the next number; -1: no gap line; 0: "g 0 0"
        int64_t gap_to;
        int64_t first;  // the first payload sent, from the next number
    };
    const ResumeCase cases[] = {
        {"within the history", true, -3, -1, 0, -2},
        {"the newest received", true, -1, -1, 0, 0},
        {"just before the history", true, -6, -1, 0, -5},
        {"beyond the history", true, -9, -8, -6, -5},
        {"from the start", true, 1, 1, -6, -5},
        {"another epoch", false, -2, 0, 0, -5},
    };
    for (const ResumeCase &c : cases) {
        const auto next = static_cast<int64_t>(Next());
        const int64_t since = c.since > 0 ? c.since - 1 : next + c.since;
        const std::string query =
            "?epoch=" + (c.same_epoch ? epoch : "0123abcdEF") + "&since=" + std::to_string(since);
        auto client = Connect(query);
        EXPECT_EQ(Message(*client), Line('e', epoch, static_cast<uint64_t>(next))) << c.name;
        if (c.gap_from == 0) {
            EXPECT_EQ(Message(*client), "g 0 0") << c.name;
        }
        if (c.gap_from != 0 && c.gap_from != -1) {
            const int64_t from = c.since > 0 ? c.gap_from : next + c.gap_from;
            EXPECT_EQ(Message(*client),
                Line('g', std::to_string(from), static_cast<uint64_t>(next + c.gap_to)))
                << c.name;
        }
        for (int64_t seq = next + c.first; seq < next; seq++)
            ASSERT_EQ(Message(*client), Framed(static_cast<uint64_t>(seq))) << c.name;
        ASSERT_TRUE(WaitFor([&] { return Open() == 1; })) << c.name;
        pump->PublishCounters(static_cast<uint64_t>(next), static_cast<uint64_t>(next));
        ASSERT_EQ(Message(*client), Framed(static_cast<uint64_t>(next))) << c.name;
        client->Command("close");
        ASSERT_FALSE(client->NextOf("close").is_null()) << c.name;
        ASSERT_TRUE(WaitFor([&] { return Open() == 0; })) << c.name;
    }
}

// A held payload that is not UTF-8 is left out of every replay: a bsk.v1
// client is told so by one gap line per run of them, where they stood, and
// the rest comes whole; a client without the subprotocol just misses them.
// Each case's five payloads fill the history of 5; 'v' is Counter(n), 'x' a
// payload that is not UTF-8.
TEST_F(WebSocketResumeTest, PayloadsLeftOutOfTheHistoryAreAGapLineWhereTheyStood)
{
    const char *const cases[] = {"vxvvv", "vxxvv", "xvvvv", "vvvxx", "vxvxv"};
    const auto invalid = [](uint64_t n) { return "\xff" + Counter(n); };
    for (const char *pattern : cases) {
        SCOPED_TRACE(pattern);
        const uint64_t first = Next();
        std::vector<std::string> framed_expected{Line('e', channel.history->Epoch(), first + 5)};
        std::vector<std::string> plain_expected;
        for (uint64_t i = 0; i < 5; i++) {
            const uint64_t n = first + i;
            if (pattern[i] == 'x') {
                pump->Publish(invalid(n));
                if (i > 0 && pattern[i - 1] == 'x') continue;
                uint64_t last = n;
                while (last - first + 1 < 5 && pattern[last - first + 1] == 'x') last++;
                framed_expected.push_back(Line('g', std::to_string(n), last));
                continue;
            }
            pump->Publish(Counter(n));
            framed_expected.push_back(Framed(n));
            plain_expected.push_back(Counter(n));
        }
        auto framed = Connect("");
        auto plain = Connect("", false);
        for (const std::string &message : framed_expected) ASSERT_EQ(Message(*framed), message);
        for (const std::string &message : plain_expected) ASSERT_EQ(Message(*plain), message);
        ASSERT_TRUE(WaitFor([&] { return Open() == 2; }));
        const uint64_t live = first + 5;
        pump->PublishCounters(live, live);
        ASSERT_EQ(Message(*framed), Framed(live));
        ASSERT_EQ(Message(*plain), Counter(live));

        // The gap lines were counted as every message is: all sent, none
        // left waiting.
        size_t expected_bytes = 0;
        for (const std::string &message : plain_expected) expected_bytes += 2 * message.size();
        for (const std::string &message : framed_expected)
            if (message[0] != 'p') expected_bytes += message.size();
        expected_bytes += 2 * Counter(live).size();
        EXPECT_TRUE(WaitFor([&] {
            uint64_t sent = 0, waiting = 0;
            for (const bskWebSocketClientFigures &client :
                channel.WebSocketServer()->GetFigures().clients) {
                sent += client.bytes_sent;
                waiting += client.bytes_waiting;
            }
            return sent == expected_bytes && waiting == 0;
        }));
        for (PythonWebSocketClient *client : {framed.get(), plain.get()}) {
            client->Command("close");
            ASSERT_FALSE(client->NextOf("close").is_null());
        }
        ASSERT_TRUE(WaitFor([&] { return Open() == 0; }));
    }
    EXPECT_EQ(channel.WebSocketServer()
                  ->GetFigures()
                  .dropped[bskWebSocketServerFigures::DROPPED_INVALID_UTF8],
        0u);

    // Live, such a payload still closes every client it reaches, framed or not.
    auto framed = Connect("?history=0");
    auto plain = Connect("?history=0", false);
    ASSERT_EQ(Message(*framed), Line('e', channel.history->Epoch(), Next()));
    ASSERT_TRUE(WaitFor([&] { return Open() == 2; }));
    pump->Publish(invalid(Next()));
    ExpectClose(*framed, 1007, "Invalid frame payload data");
    ExpectClose(*plain, 1007, "Invalid frame payload data");
}

TEST_F(WebSocketResumeTest, RequestsThatCannotBeGrantedAreRefusedWith400)
{
    pump->PublishCounters(1, 10);
    const std::string epoch = channel.history->Epoch();
    const std::pair<std::string, bool> refused[] = {
        {"?epoch=" + epoch + "&since=3", false},  // no subprotocol
        {"?epoch=" + epoch + "&since=11", true},  // beyond the last payload
        {"?since=3", true},
        {"?epoch=" + epoch, true},
        {"?epoch=not-an-epoch&since=3", true},
        {"?epoch=" + std::string(33, 'a') + "&since=3", true},
        {"?epoch=&since=3", true},
        {"?epoch=" + epoch + "&since=-1", true},
        {"?epoch=" + epoch + "&since=x", true},
        {"?epoch=" + epoch + "&since=3&since=4", true},
        {"?history=2&epoch=" + epoch + "&since=3", true},
        {"?history=6", true},
        // Numbers past 2^64, signs and escapes are no numbers; odd or long epochs no epochs.
        {"?epoch=" + epoch + "&since=18446744073709551616", true},
        {"?epoch=" + epoch + "&since=18446744073709551615", true},
        {"?epoch=" + epoch + "&since=+3", true},
        {"?epoch=" + epoch + "&since=%33", true},
        {"?epoch=" + epoch + "&since=3&since=3", true},
        {"?epoch=" + epoch + "&epoch=" + epoch + "&since=3", true},
        {"?epoch=%41&since=3", true},
        {"?epoch=a.b&since=3", true},
        {"?epoch=" + std::string(5000, 'e') + "&since=3", true},
        {"?history=18446744073709551616", true},
        {"?history=+1", true},
    };
    for (const auto &c : refused) {
        auto client = Connect(c.first, c.second);
        const json event = client->Next();
        EXPECT_EQ(event["event"], "refused") << c.first;
        EXPECT_EQ(event["status"], 400) << c.first << " " << event.dump();
    }
    // Another epoch may name any number.
    for (const char *since : {"99999999999", "18446744073709551615"}) {
        auto other = Connect("?epoch=" + std::string(32, 'Z') + "&since=" + since);
        EXPECT_EQ(Message(*other), Line('e', epoch, 11)) << since;
        EXPECT_EQ(Message(*other), "g 0 0") << since;
    }
    // The first lines of an interval are shown, each with its reason.
    EXPECT_TRUE(log.Contains("epoch and since need the subprotocol bsk.v1"));
    EXPECT_TRUE(log.Contains("since=11: since is beyond the channel's last payload, 10"));
    EXPECT_TRUE(log.Contains("epoch=not-an-epoch: epoch takes 1 to 32 letters and digits"));
}

// bsk.v1 is found wherever it stands in a long list, and offered twice is
// answered once; a list without it gets no subprotocol and the payloads alone.
TEST_F(WebSocketResumeTest, ALongOrRepeatedSubprotocolListIsReadWhole)
{
    pump->PublishCounters(1, 10);
    std::vector<std::string> many;
    many.reserve(500);
    for (int i = 0; i < 500; i++) many.push_back("p" + std::to_string(i));
    std::vector<std::string> with = many;
    with.emplace_back("bsk.v1");
    const std::pair<std::vector<std::string>, bool> cases[] = {{with, true},
        {{"bsk.v1", "bsk.v1"}, true}, {many, false}, {{"BSK.V1", "bsk.v2"}, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first.back());
        PythonWebSocketClient client(Url("?history=1"), {{"subprotocols", c.first}});
        const json open = client.Next();
        ASSERT_EQ(open["event"], "open") << open.dump();
        if (c.second) {
            EXPECT_EQ(open["subprotocol"], "bsk.v1");
            EXPECT_EQ(Message(client), Line('e', channel.history->Epoch(), 11));
            EXPECT_EQ(Message(client), Framed(10));
        }
        else {
            EXPECT_TRUE(open["subprotocol"].is_null()) << open.dump();
            EXPECT_EQ(Message(client), Counter(10));
        }
    }
}

// The seam under a publisher that never pauses, told by the numbers
// themselves: the client's history ends where the epoch line says the live
// stream begins.
TEST_F(WebSocketResumeTest, TheEpochLineTellsExactlyWhereTheLiveStreamBegins)
{
    pump->StartStream(3000);
    ASSERT_TRUE(WaitFor([&] { return pump->Published() > 100; }));
    auto client = Connect("");
    const std::string line = Message(*client);
    const std::string prefix = Line('e', channel.history->Epoch(), 0);
    ASSERT_EQ(line.compare(0, prefix.size() - 1, prefix, 0, prefix.size() - 1), 0) << line;
    const uint64_t next = std::stoull(line.substr(prefix.size() - 1));
    for (uint64_t seq = next - 5; seq < next; seq++) ASSERT_EQ(Message(*client), Framed(seq));
    ASSERT_TRUE(WaitFor([&] { return ! pump->Streaming(); }, 60s));
    for (uint64_t seq = next; seq <= pump->Published(); seq++)
        ASSERT_EQ(Message(*client), Framed(seq));
}

// A reload that keeps the channel ("changed", and its settings the same)
// keeps its epoch and numbers: a client resumes across it with nothing
// lost. A reload that builds it anew starts another epoch.
TEST(WebSocketResumeReload, TheEpochLastsAsLongAsTheChannel)
{
    TempDir dir;
    LogCapture log;
    PluginLibrary library;
    const std::string path = dir.File("sink.json");
    auto write = [&](const std::string &mode, const std::string &other) {
        WriteFile(path, R"({"reload": ")" + mode + R"(", "channels": {
            "feed": {"bind_address": "ws://127.0.0.1:0", "history": 100},
            "other": {"bind_address": "tcp://127.0.0.1:0")" +
                            other + "}}}");
    };
    write("changed", "");
    RunningPlugin plugin = library.Start("sink", path);
    ASSERT_NE(plugin, nullptr);
    auto status = [&] {
        json figures;
        plugin->GetStatus(figures);
        return figures["channels"]["feed"];
    };
    auto url = [&](const std::string &query) {
        const std::string bound = status()["bound_address"];
        return "ws://127.0.0.1:" + bound.substr(bound.rfind(':') + 1) + "/" + query;
    };
    auto publish = [&](uint64_t first, uint64_t last, uint64_t payloads) {
        for (uint64_t n = first; n <= last; n++) Queue(plugin.get(), Counter(n), {"feed"});
        return WaitFor([&] { return status()["payloads"] == payloads; });
    };
    const json framed = {{"subprotocols", {"bsk.v1"}}};
    auto message = [](PythonWebSocketClient &client) {
        const json event = client.NextOf("message");
        return event.is_null() ? std::string() : event["data"].get<std::string>();
    };

    ASSERT_TRUE(publish(1, 10, 10));
    std::string epoch;
    {
        PythonWebSocketClient first(url(""), framed);
        const std::string line = message(first);
        ASSERT_EQ(line.size(), 2 + 16 + 3) << line;
        epoch = line.substr(2, 16);
        EXPECT_EQ(line, Line('e', epoch, 11));
        for (uint64_t seq = 1; seq <= 10; seq++) ASSERT_EQ(message(first), Framed(seq));
    }

    write("changed", R"(, "client_queue_limit": 65536)");
    plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    ASSERT_TRUE(log.WaitForLine("sink: configuration loaded: " + path +
                                ": 2 channels (1 kept, 1 rebuilt, 0 added, 0 removed)\n"));
    ASSERT_TRUE(publish(11, 20, 20));
    {
        PythonWebSocketClient resumed(url("?epoch=" + epoch + "&since=10"), framed);
        EXPECT_EQ(message(resumed), Line('e', epoch, 21));
        for (uint64_t seq = 11; seq <= 20; seq++) ASSERT_EQ(message(resumed), Framed(seq));
    }

    write("all", R"(, "client_queue_limit": 65536)");
    plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    ASSERT_TRUE(log.WaitForLine("sink: configuration loaded: " + path + ": 2 channels\n"));
    // Counted and numbered from the start again.
    ASSERT_TRUE(publish(21, 23, 3));
    PythonWebSocketClient rebuilt(url("?epoch=" + epoch + "&since=20"), framed);
    const std::string line = message(rebuilt);
    ASSERT_EQ(line.size(), 2 + 16 + 2) << line;
    EXPECT_NE(line.substr(2, 16), epoch);
    EXPECT_EQ(line.substr(18), " 4");
    EXPECT_EQ(message(rebuilt), "g 0 0");
    for (uint64_t seq = 1; seq <= 3; seq++)
        ASSERT_EQ(message(rebuilt), "p " + std::to_string(seq) + " " + Counter(seq + 20));
}

// Payload `n` of `length` bytes (at least COUNTER_LENGTH), its number first.
std::string LongCounter(uint64_t n, size_t length)
{
    return std::string(length - COUNTER_LENGTH, 'x') + Counter(n);
}

// 200 clients that read nothing yet, each owed a history of 10,000: each
// holds a batch of it, not all of it (the history stays the channel's, held
// once), and still counts all of it as waiting. Live payloads published
// meanwhile come after the whole history, with nothing lost or repeated.
TEST(WebSocketHistoryCrowd, EachClientQueuesABatchOfItsHistoryAndGetsItAllThenLive)
{
    constexpr size_t CLIENTS = 200, HELD = 10000, LIVE = 50, LENGTH = 64;
    // The messages a client's own queue may hold: a batch, well under HELD.
    constexpr size_t MOST_OWN = 100;
    LogCapture log;
    bskChannel channel{"crowd",
        {{"bind_address", "ws://127.0.0.1:0"}, {"history", HELD}, {"max_connections", CLIENTS + 16},
            {"max_connections_per_address", CLIENTS + 16}},
        "1750"};
    channel.CreateSockets();
    std::string expected;
    for (uint64_t n = 1; n <= HELD + LIVE; n++) {
        if (n <= HELD) PublishTo(channel, LongCounter(n, LENGTH));
        expected += TextFrame(LongCounter(n, LENGTH));
    }

    const int port = channel.WebSocketServer()->GetPort();
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<StreamClient *> all;
    for (size_t i = 0; i < CLIENTS; i++) {
        clients.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(clients.back()->Upgrade()) << "client " << i;
        all.push_back(clients.back().get());
    }
    // The kernel may take much of a history, or all of it, into a client's
    // buffers: what it has not taken still counts as waiting, byte for byte.
    bskWebSocketServerFigures figures;
    ASSERT_TRUE(WaitFor([&] {
        figures = channel.WebSocketServer()->GetFigures();
        if (figures.clients.size() != CLIENTS) return false;
        for (const bskWebSocketClientFigures &client : figures.clients)
            if (client.bytes_sent + client.bytes_waiting != HELD * LENGTH) return false;
        return true;
    })) << figures.clients.size()
        << " clients";
    EXPECT_LE(figures.own_messages_queued, CLIENTS * MOST_OWN);

    for (uint64_t n = HELD + 1; n <= HELD + LIVE; n++) PublishTo(channel, LongCounter(n, LENGTH));
    std::atomic<bool> reading{true};
    std::atomic<uint64_t> most_own{0};
    std::thread watcher([&] {
        while (reading) {
            const uint64_t own = channel.WebSocketServer()->GetFigures().own_messages_queued;
            if (own > most_own) most_own = own;
            std::this_thread::yield();
        }
    });
    const std::vector<std::string> received = ReadEach(all, expected.size(), 120s);
    reading = false;
    watcher.join();
    EXPECT_LE(most_own.load(), CLIENTS * MOST_OWN);
    for (size_t i = 0; i < received.size(); i++) {
        ASSERT_EQ(received[i].size(), expected.size()) << "client " << i;
        ASSERT_TRUE(received[i] == expected) << "client " << i;
        EXPECT_TRUE(all[i]->Quiet()) << "client " << i;
    }
    EXPECT_TRUE(WaitFor([&] {
        const bskWebSocketServerFigures now = channel.WebSocketServer()->GetFigures();
        uint64_t waiting = 0;
        for (const bskWebSocketClientFigures &client : now.clients) waiting += client.bytes_waiting;
        return waiting == 0 && now.own_messages_queued == 0;
    }));
}

// Entries trimmed but still in a chunk keep no more than a share of the
// bound alive; and what a snapshot took stays as it was while the ring moves
// on past it, loses its oldest, or is cleared.
TEST(ChannelHistory, TrimmedBytesStayBoundedAndARangeTakenStaysWholeWhileTheRingMovesOn)
{
    constexpr size_t DEPTH = 1000, MAX_BYTES = size_t{16} * 1024, LONGEST = 40;
    bskChannelHistory history(DEPTH, MAX_BYTES);
    std::vector<std::weak_ptr<const std::string>> alive;
    std::vector<size_t> lengths;
    auto add = [&](uint64_t n) {
        // 1 to LONGEST bytes, so that both bounds and both ways of closing a
        // chunk are met.
        auto text = std::make_shared<const std::string>(1 + n * 7 % LONGEST, 'a');
        history.Add(text, reinterpret_cast<const uint8_t *>(text->data()), text->size());
        alive.push_back(text);
        lengths.push_back(text->size());
    };
    for (uint64_t n = 1; n <= 3000; n++) {
        add(n);
        bskChannelHistory::Span span{};
        const size_t held = history.Take(0, SIZE_MAX, span)->Bytes();
        size_t kept = 0;
        for (size_t i = 0; i < alive.size(); i++)
            if (! alive[i].expired()) kept += lengths[i];
        ASSERT_LE(held, MAX_BYTES);
        ASSERT_LE(span.next - span.oldest, DEPTH);
        // Besides the held ones, the oldest chunk's trimmed entries only.
        ASSERT_LE(kept, held + MAX_BYTES / 16 + LONGEST) << "after " << n;
    }

    struct Taken {
        uint64_t after;
        bskChannelHistory::Span span;
        std::shared_ptr<const bskChannelHistory::Range> range;
    };
    std::vector<Taken> taken;
    for (uint64_t n = 3001; n <= 8000; n++) {
        add(n);
        if (n % 700 == 0) {
            taken.push_back(Taken{n - 300, {}, nullptr});
            taken.back().range = history.Take(n - 300, SIZE_MAX, taken.back().span);
        }
    }
    history.Clear();
    for (const Taken &one : taken) {
        const bskChannelHistory::Range &range = *one.range;
        ASSERT_EQ(range.Count(), one.span.next - std::max(one.after + 1, one.span.oldest));
        size_t bytes = 0;
        for (size_t i = 0; i < range.Count(); i++) {
            const bskChannelHistory::Entry &entry = range.At(i);
            ASSERT_EQ(entry.seq, one.span.next - range.Count() + i);
            ASSERT_EQ(entry.length, lengths[entry.seq - 1]);
            ASSERT_FALSE(alive[entry.seq - 1].expired());
            bytes += entry.length;
        }
        EXPECT_EQ(range.Bytes(), bytes);
    }
    taken.clear();
    size_t kept = 0;
    for (const auto &one : alive) kept += ! one.expired();
    EXPECT_EQ(kept, 0u);
}

TEST(ChannelHistory, KeepsTheNewestWithinDepthAndBytesAndNumbersEveryPayload)
{
    bskChannelHistory history(3, 10);
    EXPECT_EQ(history.Epoch().size(), 16u);
    EXPECT_NE(history.Epoch(), bskChannelHistory(3, 10).Epoch());
    auto keep = std::make_shared<const std::string>("0123456789ab");
    const auto *bytes = reinterpret_cast<const uint8_t *>(keep->data());
    std::vector<bskChannelHistory::Entry> entries;

    for (uint64_t seq = 1; seq <= 5; seq++) EXPECT_EQ(history.Add(keep, bytes, 2), seq);
    bskChannelHistory::Span span = history.Snapshot(0, SIZE_MAX, entries);
    EXPECT_EQ(span.oldest, 3u);
    EXPECT_EQ(span.next, 6u);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.front().seq, 3u);

    // After a number, and the newest only.
    history.Snapshot(3, SIZE_MAX, entries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.front().seq, 4u);
    history.Snapshot(0, 1, entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.front().seq, 5u);
    history.Snapshot(5, SIZE_MAX, entries);
    EXPECT_TRUE(entries.empty());

    // The bytes bound shrinks the count; one payload over it leaves none.
    history.Add(keep, bytes, 7);
    span = history.Snapshot(0, SIZE_MAX, entries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(span.oldest, 5u);
    EXPECT_EQ(history.Add(keep, bytes, 11), 7u);
    span = history.Snapshot(0, SIZE_MAX, entries);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(span.oldest, 8u);
    EXPECT_EQ(span.next, 8u);

    // Depth 0 keeps nothing but still numbers.
    bskChannelHistory none(0, 10);
    EXPECT_EQ(none.Add(keep, bytes, 2), 1u);
    EXPECT_EQ(none.Add(keep, bytes, 2), 2u);
    span = none.Snapshot(0, SIZE_MAX, entries);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(span.next, 3u);
}

}  // namespace
