// Unix-domain and TCP channels end to end: the built plugin, loaded as the
// host loads it, serving real clients on real sockets. Every test body runs
// once per transport.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream-client.h"
#include "test-support.h"

namespace {

using namespace bsktest;

const char *const ACCEPTED = "bskSocket *bskSocketServer::Accept(): peer:";
const char *const HUNG_UP = "void bskChannel::ClientHangup(bskSocketClientMap::iterator &)";
const char *const ACCEPT_ERROR = ": Error accepting socket connection: ";

// Bytes that are not text: NUL, bytes above 0x7f, broken UTF-8 sequences.
std::string BinaryBytes(size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (char &byte : bytes) byte = static_cast<char>(random() & 0xff);
    if (length > 2) {
        bytes[0] = '\0';
        bytes[1] = '\xc3';
        bytes[2] = '\x28';
    }
    return bytes;
}

// Generous: some tests move tens of megabytes through several clients at
// once on a loaded machine.
constexpr std::chrono::milliseconds STREAM_DEADLINE = 60s;

std::string Receive(StreamClient &client, size_t length)
{
    return client.Read(length, STREAM_DEADLINE);
}

std::vector<std::string> ReceiveAll(const std::vector<StreamClient *> &clients, size_t length)
{
    return ReadEach(clients, length, STREAM_DEADLINE);
}

class SocketChannelTest : public ::testing::TestWithParam<const char *> {
protected:
    bool Local() const { return std::string(GetParam()) == "unix"; }

    // The channel's "bind_address"; `index` keeps channels of one test apart.
    std::string BindAddress(const std::string &channel, int index) const
    {
        if (Local()) return "unix://" + dir.File(channel + ".sock");
        return "tcp://" + LoopbackAddress(index) + ":0";
    }

    static std::string LoopbackAddress(int index) { return "127.0.0." + std::to_string(index + 1); }

    // Starts the plugin with one channel per name; `extra` is added to every
    // channel object, and `own[i]`, when there is one, to the i-th.
    void Start(const std::vector<std::string> &names, const std::string &extra = "",
        const std::vector<std::string> &own = {})
    {
        std::string channels;
        for (size_t i = 0; i < names.size(); i++) {
            if (i > 0) channels += ",";
            channels += "\"" + names[i] + "\": {\"bind_address\": \"" +
                        BindAddress(names[i], static_cast<int>(i)) + "\"" + extra +
                        (i < own.size() ? own[i] : "") + "}";
        }
        WriteFile(dir.File("sink.json"), "{\"channels\": {" + channels + "}}");
        plugin = library.Start("sink", dir.File("sink.json"));
        ASSERT_NE(plugin, nullptr);
        for (size_t i = 0; i < names.size(); i++) endpoints.push_back(Listening(names[i], i));
    }

    // Waits until the channel listens and returns where.
    Endpoint Listening(const std::string &name, size_t index)
    {
        Endpoint endpoint = WaitForListener(
            Local() ? dir.File(name + ".sock") : LoopbackAddress(static_cast<int>(index)));
        EXPECT_FALSE(endpoint.address.empty()) << name;
        return endpoint;
    }

    // Connects and waits until the plugin has accepted: from the next
    // payload on, the client receives everything.
    std::unique_ptr<StreamClient> Join(const Endpoint &endpoint,
        const StreamClient::Options &options = StreamClient::Options())
    {
        size_t accepted = log.Count(ACCEPTED);
        auto client = std::make_unique<StreamClient>(endpoint, options);
        EXPECT_TRUE(client->Connected()) << client->Error();
        EXPECT_TRUE(WaitFor([&] { return log.Count(ACCEPTED) > accepted; }));
        return client;
    }

    // Joins as the channel's only client and waits until the plugin has
    // finished setting it up: the accept line comes before the client's send
    // buffer and socket options, a payload that reached it comes after.
    std::unique_ptr<StreamClient> JoinAlone(const Endpoint &endpoint)
    {
        auto client = Join(endpoint);
        Queue("ready\n");
        EXPECT_EQ(Receive(*client, 6), "ready\n");
        return client;
    }

    void Queue(const std::string &bytes, const std::set<std::string> &channels = {"feed"})
    {
        bsktest::Queue(plugin.get(), bytes, channels);
    }

    // The status of channel `name`, as the plugin's thread reports it.
    nlohmann::json ChannelStatus(const std::string &name)
    {
        nlohmann::json status;
        plugin->GetStatus(status);
        return status["channels"][name];
    }

    TempDir dir;
    LogCapture log;
    PluginLibrary library;
    RunningPlugin plugin;  // after the library and the log: stopped before they go
    std::vector<Endpoint> endpoints;
};

TEST_P(SocketChannelTest, EveryClientReceivesEveryPayloadWholeAndInOrder)
{
    Start({"feed"});
    std::vector<std::unique_ptr<StreamClient>> clients;
    clients.reserve(3);
    for (int i = 0; i < 3; i++) clients.push_back(Join(endpoints[0]));

    // Far more than the socket pair and the client's socket hold at once, so
    // that most of it waits in the queue and leaves over many polls.
    const std::vector<std::string> payloads = {"", "x", BinaryBytes(8193, 1), std::string(1, '\0'),
        BinaryBytes(12 << 20, 2), "", BinaryBytes(100000, 3), "end\n"};
    std::string expected;
    for (const std::string &payload : payloads) {
        Queue(payload);
        expected += payload;
    }

    auto received =
        ReceiveAll({clients[0].get(), clients[1].get(), clients[2].get()}, expected.size());
    for (size_t i = 0; i < clients.size(); i++) {
        EXPECT_EQ(received[i].size(), expected.size()) << "client " << i;
        EXPECT_TRUE(received[i] == expected) << "client " << i;
        EXPECT_TRUE(clients[i]->Quiet()) << "client " << i;
    }
}

// Small payloads are copied into shared blocks, large ones referenced as
// they came, and a write takes many stretches of either at once: a stream
// mixing every size around those bounds reaches every client byte for byte,
// those whose tiny receive buffers take a few kilobytes per write included.
TEST_P(SocketChannelTest, MixedPayloadSizesReachEveryClientWholeThroughShortWrites)
{
    Start({"feed"});
    StreamClient::Options tiny;
    tiny.receive_buffer = 2048;
    std::vector<std::unique_ptr<StreamClient>> clients;
    clients.reserve(4);
    for (int i = 0; i < 4; i++)
        clients.push_back(Join(endpoints[0], i % 2 == 0 ? StreamClient::Options() : tiny));

    const size_t block = 64 << 10;
    const size_t sizes[] = {1, 8191, 8192, 64, 16384, block - 1, 300, block, block + 1, 16384,
        1 << 20, 2, 16384, 16384, 512, 1 << 20, 8193, 100};
    std::string expected;
    unsigned seed = 10;
    for (int round = 0; round < 2; round++)
        for (size_t size : sizes) {
            const std::string payload = BinaryBytes(size, seed++);
            Queue(payload);
            expected += payload;
        }

    std::vector<StreamClient *> readers;
    readers.reserve(clients.size());
    for (auto &client : clients) readers.push_back(client.get());
    auto received = ReceiveAll(readers, expected.size());
    for (size_t i = 0; i < clients.size(); i++) {
        EXPECT_EQ(received[i].size(), expected.size()) << "client " << i;
        EXPECT_TRUE(received[i] == expected) << "client " << i;
        EXPECT_TRUE(clients[i]->Quiet()) << "client " << i;
    }
    EXPECT_EQ(log.Count(HUNG_UP), 0u);
}

TEST_P(SocketChannelTest, ClientReceivesOnlyPayloadsQueuedAfterItWasAccepted)
{
    Start({"feed"});
    auto early = Join(endpoints[0]);
    Queue("before\n");
    ASSERT_EQ(Receive(*early, 7), "before\n");

    auto late = Join(endpoints[0]);
    Queue("after\n");
    EXPECT_EQ(Receive(*early, 6), "after\n");
    EXPECT_EQ(Receive(*late, 6), "after\n");
}

TEST_P(SocketChannelTest, ClientThatSendsOrHangsUpIsDroppedAndFreed)
{
    enum Action { SEND_BYTE, CLOSE, RESET };
    const struct {
        Action action;
        const char *what;
    } cases[] = {{SEND_BYTE, "sends a byte"}, {CLOSE, "closes"}, {RESET, "resets"}};

    Start({"feed"});
    auto witness = JoinAlone(endpoints[0]);
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        int before = CountOpenDescriptors();
        auto client = Join(endpoints[0]);
        // Ours, and on the plugin's side the connection alone: its send
        // buffer holds none.
        EXPECT_TRUE(WaitFor([&] { return CountOpenDescriptors() == before + 1 + 1; }));

        // A backlog that the client never reads: it must be freed with it.
        const std::string backlog = BinaryBytes(6 << 20, 4);
        Queue(backlog);
        ASSERT_EQ(Receive(*witness, backlog.size()).size(), backlog.size());

        size_t hangups = log.Count(HUNG_UP);
        if (test.action == SEND_BYTE) {
            EXPECT_TRUE(client->Send("?"));
        }
        if (test.action == CLOSE) client->Close();
        if (test.action == RESET) client->Reset();
        EXPECT_TRUE(WaitFor([&] { return log.Count(HUNG_UP) == hangups + 1; }));
        int ours = test.action == SEND_BYTE ? 1 : 0;
        EXPECT_TRUE(WaitFor([&] { return CountOpenDescriptors() == before + ours; }));
        if (test.action == SEND_BYTE) {
            EXPECT_TRUE(client->WaitForClose(STREAM_DEADLINE));
        }

        Queue("still here\n");
        EXPECT_EQ(Receive(*witness, 11), "still here\n");
    }
    EXPECT_EQ(log.Count(HUNG_UP), 3u);
}

TEST_P(SocketChannelTest, ClientThatNeverReadsIsDroppedOverItsQueueLimitAlone)
{
    const size_t limit = 1 << 20;
    Start({"feed"}, ", \"client_queue_limit\": " + std::to_string(limit));
    auto reader = Join(endpoints[0]);
    auto stalled = Join(endpoints[0]);

    // Far more than the kernel holds for the stalled client. Step by step, so
    // that the reader's own queue never builds up.
    const std::string chunk = BinaryBytes(64 << 10, 5);
    std::string sent;
    for (int i = 0; i < 512; i++) {
        std::string payload = std::to_string(i) + chunk;
        Queue(payload);
        sent += payload;
        ASSERT_EQ(Receive(*reader, payload.size()), payload) << "payload " << i;
    }

    const auto drops = QueueLimitDrops(log);
    for (const std::string &line : drops) {
        EXPECT_EQ(line.rfind("feed: dropping client ", 0), 0u) << line;
        EXPECT_NE(line.find("(fd "), std::string::npos) << line;
        EXPECT_NE(line.find("of 1048576 bytes\n"), std::string::npos) << line;
    }
    ASSERT_EQ(drops.size(), 1u);

    // The stalled client got a prefix of the stream, then its end.
    std::string prefix;
    for (;;) {
        std::string more = Receive(*stalled, 1 << 16);
        if (more.empty()) break;
        prefix += more;
    }
    EXPECT_LT(prefix.size(), sent.size());
    EXPECT_TRUE(sent.compare(0, prefix.size(), prefix) == 0);

    Queue("after\n");
    EXPECT_EQ(Receive(*reader, 6), "after\n");
}

// A payload over the channel's limit is sent to none of its clients, which
// stay and receive what follows whole; a channel it fits is not affected.
TEST_P(SocketChannelTest, PayloadOverTheLimitReachesNoClientAndTheClientsStay)
{
    const size_t limit = 64 << 10;
    Start({"feed", "roomy"}, "", {", \"client_queue_limit\": " + std::to_string(limit)});
    std::vector<std::unique_ptr<StreamClient>> clients;
    clients.reserve(3);
    for (int i = 0; i < 3; i++) clients.push_back(Join(endpoints[0]));
    auto roomy = Join(endpoints[1]);
    std::vector<StreamClient *> feed = {clients[0].get(), clients[1].get(), clients[2].get()};

    // Each received before the next is queued, so that a payload of exactly
    // the limit finds every queue empty.
    const std::string big = BinaryBytes(limit + 1, 11);
    const std::vector<std::pair<std::string, bool>> payloads = {{BinaryBytes(1000, 12), false},
        {big, true}, {BinaryBytes(limit, 13), false}, {"end\n", false}};
    for (const auto &payload : payloads) {
        Queue(payload.first, {"feed", "roomy"});
        ASSERT_EQ(Receive(*roomy, payload.first.size()), payload.first);
        if (payload.second) continue;
        ExpectEachReceived(ReceiveAll(feed, payload.first.size()), payload.first);
    }
    for (StreamClient *client : feed) EXPECT_TRUE(client->Quiet());

    const std::vector<std::string> expected = {
        "feed: payload of 65537 bytes over client_queue_limit of 65536 bytes: not sent to its "
        "clients\n"};
    EXPECT_EQ(OversizedPayloadsTold(log).lines, expected);
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);
    EXPECT_EQ(log.Count(HUNG_UP), 0u);
    const nlohmann::json status = ChannelStatus("feed");
    EXPECT_EQ(status["clients"], 3);
    EXPECT_EQ(status["payloads"], 4);
    EXPECT_EQ(status["payloads_over_queue_limit"], 1);
    EXPECT_EQ(status["clients_dropped"]["queue_limit"], 0);
    EXPECT_EQ(ChannelStatus("roomy")["payloads_over_queue_limit"], 0);
}

// A flood of payloads over the limit writes a line for the first, then one
// per interval with the count, and every one is counted.
TEST_P(SocketChannelTest, FloodOfPayloadsOverTheLimitWritesOneLinePerInterval)
{
    const size_t limit = 4096;
    Start({"feed"}, ", \"client_queue_limit\": " + std::to_string(limit));
    auto first = Join(endpoints[0]);
    auto second = Join(endpoints[0]);

    const auto started = std::chrono::steady_clock::now();
    const size_t flood = 1000;
    for (size_t i = 0; i < flood; i++) Queue(BinaryBytes(limit + 1 + i, static_cast<unsigned>(i)));
    Queue("after\n");
    ExpectEachReceived(ReceiveAll({first.get(), second.get()}, 6), "after\n");
    EXPECT_TRUE(first->Quiet());
    EXPECT_TRUE(second->Quiet());

    // The last count is told once its interval is over.
    ASSERT_TRUE(WaitFor([&] { return OversizedPayloadsTold(log).payloads >= flood; }));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const OversizedPayloadLines told = OversizedPayloadsTold(log);
    EXPECT_EQ(told.payloads, flood);
    const auto intervals = static_cast<size_t>(elapsed / std::chrono::seconds(1));
    EXPECT_LE(told.lines.size(), intervals + 2);
    EXPECT_GE(told.lines.size(), 2u);
    EXPECT_EQ(told.lines.front(),
        "feed: payload of 4097 bytes over client_queue_limit of 4096 bytes: not sent to its "
        "clients\n");
    for (size_t i = 1; i < told.lines.size(); i++)
        EXPECT_EQ(told.lines[i].rfind("feed: ", 0), 0u) << told.lines[i];
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);
    EXPECT_EQ(ChannelStatus("feed")["payloads_over_queue_limit"], flood);
    EXPECT_EQ(ChannelStatus("feed")["clients"], 2);
}

// A payload of the unpaced bursts below: its number, then bytes that depend
// on it, so that a lost, repeated or reordered payload shows.
std::string BurstPayload(size_t index, size_t size)
{
    std::string payload = std::to_string(index) + ":";
    payload.resize(size, '\0');
    for (size_t i = payload.find(':') + 1; i < size; i++)
        payload[i] = static_cast<char>((index * 131 + i * 7) & 0xff);
    return payload;
}

// Queues `count` payloads from a thread of its own as fast as the host's
// queue takes them, the way a producer flushing a table does.
class BurstProducer {
public:
    BurstProducer(bdPluginSink *plugin, size_t count, size_t size)
    {
        for (size_t i = 0; i < count; i++) expected += BurstPayload(i, size);
        thread = std::thread([=] {
            for (size_t i = 0; i < count; i++)
                bsktest::Queue(plugin, BurstPayload(i, size), {"feed"});
        });
    }
    ~BurstProducer() { thread.join(); }

    std::string expected;

private:
    std::thread thread;
};

// Readers that keep up are never dropped, however far the burst outruns
// them for a moment: the loop writes between bounded slices of delivery.
TEST_P(SocketChannelTest, UnpacedBurstFarAboveTheLimitReachesFastReadersWhole)
{
    const size_t limit = 2 << 20;
    Start({"feed"}, ", \"client_queue_limit\": " + std::to_string(limit));
    std::vector<std::unique_ptr<StreamClient>> readers;
    readers.reserve(3);
    for (int i = 0; i < 3; i++) readers.push_back(Join(endpoints[0]));

    // 24 MiB in 512-byte payloads: twelve times the limit.
    BurstProducer burst(plugin.get(), size_t{48} * 1024, 512);
    ExpectEachReceived(
        ReceiveAll({readers[0].get(), readers[1].get(), readers[2].get()}, burst.expected.size()),
        burst.expected);
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);
}

// A client that stops reading in the middle of a burst is dropped at its
// limit, with its line; the readers beside it lose nothing.
TEST_P(SocketChannelTest, StalledClientInAnUnpacedBurstIsDroppedAndReadersKeepEverything)
{
    const size_t limit = 1 << 20;
    Start({"feed"}, ", \"client_queue_limit\": " + std::to_string(limit));
    auto first = Join(endpoints[0]);
    auto stalled = Join(endpoints[0]);
    auto second = Join(endpoints[0]);

    BurstProducer burst(plugin.get(), size_t{48} * 1024, 512);
    auto received = ReceiveAll({first.get(), second.get()}, burst.expected.size());
    EXPECT_TRUE(received[0] == burst.expected) << received[0].size();
    EXPECT_TRUE(received[1] == burst.expected) << received[1].size();

    const auto drops = QueueLimitDrops(log);
    ASSERT_EQ(drops.size(), 1u);
    for (const std::string &line : drops) {
        EXPECT_EQ(line.rfind("feed: dropping client ", 0), 0u) << line;
        EXPECT_NE(line.find("of 1048576 bytes\n"), std::string::npos) << line;
    }
    std::string prefix;
    for (;;) {
        std::string more = Receive(*stalled, 1 << 16);
        if (more.empty()) break;
        prefix += more;
    }
    EXPECT_LT(prefix.size(), burst.expected.size());
    EXPECT_TRUE(burst.expected.compare(0, prefix.size(), prefix) == 0);
}

// A reader slower than the burst, beside fast ones, at the default limit:
// the burst is held for it, so nobody is dropped and all get every byte.
TEST_P(SocketChannelTest, SlowReaderBesideFastOnesInABurstIsNeverDropped)
{
    Start({"feed"});
    auto first = Join(endpoints[0]);
    auto slow = Join(endpoints[0]);
    auto second = Join(endpoints[0]);

    // 16 MiB, read by the slow one at 16 MiB/s: it falls behind early.
    const size_t rate_per_ms = size_t{16} << 10;
    const auto start = std::chrono::steady_clock::now();
    BurstProducer burst(plugin.get(), size_t{32} * 1024, 512);
    std::vector<GatedReader> readers = {{first.get(), GatedReader::Unlimited},
        {slow.get(), GatedReader::Throttled(rate_per_ms, start)},
        {second.get(), GatedReader::Unlimited}};
    ReadGated(readers, burst.expected.size(), STREAM_DEADLINE);
    ExpectEachReceived(readers, burst.expected);
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);
}

// A reader that pauses for 200 ms in the middle of a burst, at the default
// limit, falling far behind the others, then reads on: it is never dropped
// and gets every byte.
TEST_P(SocketChannelTest, ReaderPausedInABurstAndResumedIsNeverDropped)
{
    Start({"feed"});
    auto first = Join(endpoints[0]);
    // A small receive buffer, so that what it does not read waits in the
    // plugin's memory rather than in the kernel's.
    StreamClient::Options small;
    small.receive_buffer = 4096;
    auto paused = Join(endpoints[0], small);
    auto second = Join(endpoints[0]);

    // 24 MiB: more than the default limit beyond what the pause leaves behind.
    BurstProducer burst(plugin.get(), size_t{48} * 1024, 512);
    std::vector<GatedReader> readers = {{first.get(), GatedReader::Unlimited},
        {paused.get(), GatedReader::PausedOnce(size_t{1} << 20, 200ms)},
        {second.get(), GatedReader::Unlimited}};
    ReadGated(readers, burst.expected.size(), STREAM_DEADLINE);
    ExpectEachReceived(readers, burst.expected);
    EXPECT_EQ(CountQueueLimitDrops(log), 0u);
}

// Every connection that waits is taken by one poll, not one per poll.
TEST_P(SocketChannelTest, HundredsOfClientsConnectingAtOnceAreAcceptedWithinTwoTurns)
{
    const size_t rounds = 3, batch = 120;  // a batch stays under the listen backlog
    const size_t needed = rounds * batch * 4 + 256;
    DescriptorLimit limit(needed);
    if (! limit.Applied()) GTEST_SKIP() << "the descriptor limit is below " << needed;

    Start({"feed"});
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (size_t round = 0; round < rounds; round++) {
        SCOPED_TRACE(round);
        size_t accepted = log.Count(ACCEPTED);
        for (size_t i = 0; i < batch; i++)
            clients.push_back(std::make_unique<StreamClient>(endpoints[0]));
        // The first turn that takes this payload polls after every connect.
        ASSERT_TRUE(CompleteOneTurn(plugin.get()));
        ASSERT_TRUE(CompleteOneTurn(plugin.get()));
        EXPECT_EQ(log.Count(ACCEPTED), accepted + batch);
    }

    Queue("all\n");
    std::vector<StreamClient *> all;
    all.reserve(clients.size());
    for (auto &client : clients) all.push_back(client.get());
    size_t complete = 0;
    for (const std::string &stream : ReceiveAll(all, 4)) complete += stream == "all\n";
    EXPECT_EQ(complete, clients.size());
}

TEST_P(SocketChannelTest, FourHundredClientsEachReceiveEveryPayload)
{
    const size_t count = 400;
    const size_t needed = count * 4 + 256;
    DescriptorLimit limit(needed);
    if (! limit.Applied()) GTEST_SKIP() << "the descriptor limit is below " << needed;

    Start({"feed"});
    std::vector<std::unique_ptr<StreamClient>> clients;
    // In batches below the listen backlog.
    while (clients.size() < count) {
        size_t accepted = log.Count(ACCEPTED);
        size_t batch = std::min<size_t>(64, count - clients.size());
        for (size_t i = 0; i < batch; i++)
            clients.push_back(std::make_unique<StreamClient>(endpoints[0]));
        ASSERT_TRUE(WaitFor([&] { return log.Count(ACCEPTED) == accepted + batch; }, 60s));
    }
    // Each client costs this process its own socket and the accepted one:
    // a send buffer holds no descriptor.
    EXPECT_GE(CountOpenDescriptors(), 800);
    EXPECT_LT(CountOpenDescriptors(), 800 + 64);

    const std::string expected = "first\n" + BinaryBytes(20000, 6) + "last\n";
    Queue("first\n");
    Queue(expected.substr(6, 20000));
    Queue("last\n");

    std::vector<StreamClient *> all;
    all.reserve(clients.size());
    for (auto &client : clients) all.push_back(client.get());
    auto received = ReceiveAll(all, expected.size());
    size_t complete = 0;
    for (const std::string &stream : received) complete += stream == expected;
    EXPECT_EQ(complete, count);
}

TEST_P(SocketChannelTest, ReloadClosesEveryClientAndListensAgain)
{
    Start({"feed"});
    auto first = Join(endpoints[0]);
    auto second = Join(endpoints[0]);

    log.Clear();
    plugin->DispatchEvent(bdPlugin::EVENT_RELOAD);
    EXPECT_TRUE(first->WaitForClose(STREAM_DEADLINE));
    EXPECT_TRUE(second->WaitForClose(STREAM_DEADLINE));
    ASSERT_TRUE(log.WaitForLine("feed: creating socket: "));
    Endpoint endpoint = Listening("feed", 0);

    auto again = Join(endpoint);
    Queue("after reload\n");
    EXPECT_EQ(Receive(*again, 13), "after reload\n");
}

TEST_P(SocketChannelTest, FailedAcceptIsReportedAndPollingGoesOn)
{
    Start({"feed"});
    auto witness = Join(endpoints[0]);

    // A listener that has been shut down polls readable, and every accept on
    // it fails.
    int listener = FindListener(endpoints[0].address).fd;
    ASSERT_GE(listener, 0);
    ASSERT_EQ(shutdown(listener, SHUT_RDWR), 0);
    ASSERT_TRUE(log.WaitForLine("feed: Error accepting socket connection: "
                                "bskSocket *bskSocketServer::Accept(): accept: "));
    size_t errors = log.Count(ACCEPT_ERROR);

    Queue("served\n");
    EXPECT_EQ(Receive(*witness, 7), "served\n");
    EXPECT_TRUE(WaitFor([&] { return log.Count(ACCEPT_ERROR) > errors; }));
}

// Exhausts this process's descriptors while clients connect: those that do
// not fit wait in the backlog, neither accepted nor closed, with one line for
// the whole episode, and come in once others leave. Nothing in the window
// with the low limit may open a descriptor, which rules out the sanitizers.
TEST_P(SocketChannelTest, ConnectionsWaitWhileDescriptorsRunOutAndComeInWhenOthersLeave)
{
    if (SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    Start({"feed"});
    auto witness = JoinAlone(endpoints[0]);

    // Opened before the limit drops; connecting opens nothing more.
    const size_t fit = 4, total = 7, leaving = 2;
    std::vector<std::unique_ptr<StreamClient>> clients;
    for (size_t i = 0; i < total; i++)
        clients.push_back(std::make_unique<StreamClient>(StreamClient::Unconnected(endpoints[0])));
    const size_t accepted = log.Count(ACCEPTED);
    const size_t limit = LimitLeavingFree(fit);
    const std::string paused = "feed: out of descriptors at " + std::to_string(1 + fit) +
                               " clients (limit " + std::to_string(limit) +
                               "): new connections wait until some close\n";
    const std::string resumed = "feed: accepting new connections again at " +
                                std::to_string(1 + total - leaving) + " clients\n";
    const std::string retried = "feed: still out of descriptors at ";
    {
        DescriptorLimit low(limit);
        ASSERT_TRUE(low.Applied());
        for (auto &client : clients) ASSERT_TRUE(client->Connect(endpoints[0])) << client->Error();
        ASSERT_TRUE(log.WaitForLine(paused));
        EXPECT_EQ(log.Count(ACCEPTED), accepted + fit);

        // Tried again and again, with a debug line each and no other.
        EXPECT_TRUE(WaitFor([&] { return log.Count(retried) >= 3; }));
        EXPECT_EQ(log.Count("out of descriptors at ") - log.Count(retried), 1u);
        EXPECT_EQ(log.Count(ACCEPTED), accepted + fit);
        for (size_t i = fit; i < total; i++)
            EXPECT_FALSE(clients[i]->Readable(0ms)) << i << " is closed";

        // Accepted in the order they connected: the first ones leave.
        for (size_t i = 0; i < leaving; i++) clients[i]->Close();
        ASSERT_TRUE(log.WaitForLine(resumed));
        EXPECT_EQ(log.Count(ACCEPTED), accepted + total);
        Queue("served\n");
        for (size_t i = leaving; i < total; i++) EXPECT_EQ(Receive(*clients[i], 7), "served\n");
        EXPECT_EQ(Receive(*witness, 7), "served\n");
    }
    for (const std::string &line : {paused, resumed}) {
        size_t count = 0;
        for (const std::string &shown : log.AlwaysShown()) count += shown == line;
        EXPECT_EQ(count, 1u) << line;
    }
    EXPECT_EQ(log.Count(ACCEPT_ERROR), 0u);

    // The listener is watched again: a new client comes in as before.
    auto late = Join(endpoints[0]);
    Queue("later\n");
    EXPECT_EQ(Receive(*late, 6), "later\n");
}

TEST_P(SocketChannelTest, PayloadsReachEachNamedChannelOnce)
{
    Start({"a", "b", "c"});
    auto a = Join(endpoints[0]);
    auto b = Join(endpoints[1]);
    auto c = Join(endpoints[2]);

    Queue("1", {"a", "b"});
    Queue("2", {"c", "nope"});
    Queue("3", {"unknown"});
    Queue("4", {});
    Queue("5", {"a", "b", "c", "zzz"});
    Queue("6\n", {"a", "b", "c"});

    auto received = ReceiveAll({a.get(), b.get(), c.get()}, 4);
    EXPECT_EQ(received[0], "156\n");
    EXPECT_EQ(received[1], "156\n");
    EXPECT_EQ(received[2], "256\n");
    EXPECT_TRUE(a->Quiet());
    EXPECT_TRUE(b->Quiet());
    EXPECT_TRUE(c->Quiet());
}

TEST_P(SocketChannelTest, DeletingThePluginClosesEverythingBeforeItReportsDestroyed)
{
    int before = CountOpenDescriptors();
    Start({"feed"});
    auto idle = Join(endpoints[0]);
    auto stalled = Join(endpoints[0]);
    Queue(BinaryBytes(6 << 20, 7));
    Queue("x");
    ASSERT_EQ(Receive(*idle, (6 << 20) + 1).size(), static_cast<size_t>(6 << 20) + 1);

    // What is still open at the moment the plugin reports itself destroyed.
    std::atomic<int> open_at_destroyed{-1};
    std::atomic<bool> file_at_destroyed{false};
    const std::string path = endpoints[0].address;
    bd_set_log_handler([&](bool, const std::string &line) {
        if (line != "sink: destroyed\n") return;
        open_at_destroyed = CountOpenDescriptors();
        struct stat info;
        file_at_destroyed = stat(path.c_str(), &info) == 0;
    });
    plugin.reset();
    bd_set_log_handler(nullptr);

    // Only the two test clients are left, and the eventfd of the host's
    // queue, which its base class closes after that line.
    EXPECT_EQ(open_at_destroyed, before + 2 + 1);
    EXPECT_EQ(CountOpenDescriptors(), before + 2);
    EXPECT_FALSE(file_at_destroyed);
    EXPECT_TRUE(idle->WaitForClose(STREAM_DEADLINE));
    EXPECT_TRUE(stalled->WaitForClose(STREAM_DEADLINE));
}

// The descriptor in this process whose peer is `client`: the plugin's side of
// its connection; -1 when there is none.
int PeerOf(const StreamClient &client)
{
    const Endpoint local = LocalEndpoint(client.Fd());
    for (const OpenSocket &socket : OpenSockets())
        if (socket.peer == local) return socket.fd;
    return -1;
}

using TcpChannelTest = SocketChannelTest;

// A payload's tail must not wait for the client's delayed acknowledgement.
TEST_P(TcpChannelTest, ConnectionsSendWithoutNagleDelay)
{
    Start({"feed"});
    auto client = JoinAlone(endpoints[0]);
    int served = -1;
    ASSERT_TRUE(WaitFor([&] { return (served = PeerOf(*client)) >= 0; }));
    int nodelay = 0;
    socklen_t size = sizeof(nodelay);
    ASSERT_EQ(getsockopt(served, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_NE(nodelay, 0);
}

INSTANTIATE_TEST_SUITE_P(Transport, TcpChannelTest, ::testing::Values("tcp"),
    [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Transport, SocketChannelTest, ::testing::Values("unix", "tcp"),
    [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}  // namespace
