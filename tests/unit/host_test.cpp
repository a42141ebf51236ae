// The host library stand-in: what the plugin relies on of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "test-support.h"

using namespace bsktest;

namespace {

// A sink whose thread pops payloads into a list, exposing the queue calls.
class RecordingSink : public bdPluginSink {
public:
    explicit RecordingSink(const Params &params = {{"plugin_type", "1"}})
        : bdPluginSink("recording", params)
    {}
    // The loop thread has to be joined here, while lock and received still exist; by the time a
    // base destructor runs, both members are gone. A sink that was never started passes through as
    // well, since Join then returns at once.
    ~RecordingSink() override
    {
        Terminate();
        Join();
    }

    void *Entry() override
    {
        // The flag is looked at again after each short wait, so Terminate takes effect even when
        // no payload arrives. A wait that returns 0 found nothing queued.
        while (! terminate_flag) {
            if (WaitOnPayloadQueue(1) == 0) continue;
            std::shared_ptr<bdPluginSinkPayload> payload;
            // Takes everything that is queued before the flag is checked again.
            while (PopPayloadQueue(payload)) {
                // Held for one payload at a time, so a test polling Received is not kept waiting
                // while the queue is emptied.
                std::lock_guard<std::mutex> guard(lock);
                received.emplace_back(reinterpret_cast<char *>(payload->data), payload->length);
            }
        }
        return nullptr;
    }
    void GetVersion(std::string &version) override { version = "0"; }

    size_t Received() const
    {
        std::lock_guard<std::mutex> guard(lock);
        return received.size();
    }

    using bdPluginSink::PopPayloadQueue;
    using bdPluginSink::WaitOnPayloadQueue;
    uint8_t Type() const { return plugin_type; }
    const std::string &ConfigPath() const { return config_path; }

    // Guards received. It is mutable so that the const Received can take it, and public so that a
    // test can hold it while reading the list beside a running loop.
    mutable std::mutex lock;
    // Appended to by the loop thread. Read it under lock, or without it once Join has returned.
    std::vector<std::string> received;
};

class ThrowingThread : public bdThread {
public:
    ThrowingThread() : bdThread("thrower") {}
    // Joins before the derived part of the object goes away, since the thread runs this class's
    // Entry.
    ~ThrowingThread() override { Join(); }
    void *Entry() override { throw bdException("%s: %s: %s", "who", "what", "why"); }
};

}  // namespace

TEST(Host, ExpandVariables)
{
    // The value of A itself looks like a variable, which shows whether expanded text is scanned
    // again.
    std::map<std::string, std::string> variables{{"RUN", "/run/x"}, {"EMPTY", ""}, {"A", "${B}"}};
    struct Case {
        const char *input;
        const char *output;
    } cases[] = {
        {"${RUN}/a.sock", "/run/x/a.sock"},
        {"${RUN}${RUN}", "/run/x/run/x"},
        {"${NOPE}/a", "${NOPE}/a"},  // unknown: left as written
        {"x${EMPTY}y", "xy"},
        {"${A}", "${B}"},  // not expanded twice
        {"$RUN {RUN} ${RUN", "$RUN {RUN} ${RUN"},
        {"", ""},
    };
    for (const auto &c : cases) {
        // Starts non-empty so that a function appending to its output instead of replacing it
        // would fail.
        std::string out = "previous text";
        bd_expand_variables(c.input, out, variables);
        EXPECT_EQ(out, c.output) << c.input;
    }
}

TEST(Host, ExceptionFormatsItsText)
{
    bdException e("%s: %s: %d", "chan", "bind", 42);
    EXPECT_STREQ(e.what(), "chan: bind: 42");
}

TEST(Host, LogLinesReachHandlerWithTheirLevel)
{
    LogCapture log;
    bd_printf("%s: shown\n", "tag");
    bd_dprintf("%s: debug\n", "tag");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"tag: shown\n", "tag: debug\n"}));
    // The debug line is captured but is not among those shown regardless of the debug setting.
    EXPECT_EQ(log.AlwaysShown(), (std::vector<std::string>{"tag: shown\n"}));
}

TEST(Host, CreationParametersGiveTypeAndConfigPath)
{
    struct Case {
        const char *type;
        uint8_t expected;
    } cases[] = {{"1", 1}, {"2", 2}, {"255", 255}, {"256", 0}, {"-1", 0}, {"x", 0}, {"", 0}};
    // A type outside 1 to 255, or one that is no number, reads as 0. The "-1" row tells this apart
    // from plain truncation to eight bits, which would give 255; for "256" both would give 0.
    for (const auto &c : cases) {
        RecordingSink sink({{"plugin_type", c.type}, {"config_path", "/etc/x.json"}});
        EXPECT_EQ(sink.Type(), c.expected) << c.type;
        EXPECT_EQ(sink.ConfigPath(), "/etc/x.json");
    }
    RecordingSink without(bdPlugin::Params{});
    EXPECT_EQ(without.Type(), 0);
}

TEST(Host, WaitReturnsZeroWhenIdleAndCountWhenQueued)
{
    // Create is not called, so no loop thread competes for the payloads and this test acts as the
    // consumer itself.
    RecordingSink sink;
    EXPECT_EQ(sink.WaitOnPayloadQueue(1), 0u);
    std::shared_ptr<bdPluginSinkPayload> payload;
    EXPECT_FALSE(sink.PopPayloadQueue(payload));

    Queue(&sink, "a", {"x"});
    Queue(&sink, "b", {"x"});
    // The result is the number of payloads waiting, not just a sign that there are some, and
    // waiting removes none of them.
    EXPECT_EQ(sink.WaitOnPayloadQueue(1), 2u);
    ASSERT_TRUE(sink.PopPayloadQueue(payload));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(payload->data), payload->length), "a");
}

TEST(Host, WaitWakesForPayloadFromAnotherThread)
{
    RecordingSink sink;
    std::thread producer([&] { Queue(&sink, "late", {"x"}); });
    // Many wait units may pass before the producer runs on a loaded machine;
    // what matters is that the wait ends with the payload there.
    size_t waiting = 0;
    // Stops at the first non-zero count; the bound keeps a lost payload from hanging the test.
    for (int i = 0; i < 2000 && waiting == 0; i++) waiting = sink.WaitOnPayloadQueue(1);
    producer.join();
    EXPECT_EQ(waiting, 1u);
}

TEST(Host, PayloadQueueKeepsEveryPayloadInOrderAcrossProducers)
{
    constexpr int PRODUCERS = 4;
    constexpr int PER_PRODUCER = 5000;
    RecordingSink sink;
    sink.Create();

    std::vector<std::thread> producers;
    producers.reserve(PRODUCERS);
    for (int p = 0; p < PRODUCERS; p++) {
        producers.emplace_back([&sink, p] {
            // Each payload names its producer and its index, such as "2:17", which the check at
            // the end splits at the colon.
            for (int i = 0; i < PER_PRODUCER; i++)
                Queue(&sink, std::to_string(p) + ":" + std::to_string(i), {"x"});
        });
    }
    for (auto &producer : producers) producer.join();
    // All 20000 payloads must have arrived before Terminate, because the loop may leave as soon as
    // it sees the flag.
    ASSERT_TRUE(
        WaitFor([&] { return sink.Received() == static_cast<size_t>(PRODUCERS) * PER_PRODUCER; }));

    sink.Terminate();
    // Once the thread is joined, nothing else touches received, so it is read below without the
    // lock.
    sink.Join();
    // The index expected next from each producer. Producers may interleave freely, but a payload
    // lost, repeated or overtaken within one producer breaks its count.
    std::vector<int> next(PRODUCERS, 0);
    for (const auto &text : sink.received) {
        int p = std::stoi(text.substr(0, text.find(':')));
        int i = std::stoi(text.substr(text.find(':') + 1));
        ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
        next[p]++;
    }
}

TEST(Host, QueuedBytesCountWhatWaitsUntilItIsPopped)
{
    RecordingSink sink;
    EXPECT_EQ(sink.GetQueuedBytes(), 0u);
    EXPECT_TRUE(sink.WaitForQueueRoom(0, std::chrono::milliseconds(0)));
    Queue(&sink, std::string(100, 'a'), {"x"});
    Queue(&sink, std::string(150, 'b'), {"x"});
    Queue(&sink, "", {"x"});
    EXPECT_EQ(sink.GetQueuedBytes(), 250u);
    EXPECT_FALSE(sink.WaitForQueueRoom(249, std::chrono::milliseconds(20)));
    EXPECT_TRUE(sink.WaitForQueueRoom(250, std::chrono::milliseconds(0)));

    std::shared_ptr<bdPluginSinkPayload> payload;
    ASSERT_TRUE(sink.PopPayloadQueue(payload));
    EXPECT_EQ(sink.GetQueuedBytes(), 150u);
    // Queued behind the batch the loop has taken: counted and kept in order.
    Queue(&sink, "c", {"x"});
    EXPECT_EQ(sink.WaitOnPayloadQueue(1), 3u);
    std::string order;
    while (sink.PopPayloadQueue(payload))
        order += payload->length > 0 ? static_cast<char>(payload->data[0]) : '-';
    EXPECT_EQ(order, "b-c");
    EXPECT_EQ(sink.GetQueuedBytes(), 0u);
    EXPECT_EQ(sink.GetQueuedPayloads(), 0u);
}

// The payload count bounds the queue as the byte count does, each on its
// own: an empty payload weighs nothing in bytes but one in the count.
TEST(Host, QueuedPayloadsCountAndBoundTheQueueBesideTheBytes)
{
    RecordingSink sink;
    EXPECT_TRUE(sink.WaitForQueueRoom(0, 0, std::chrono::milliseconds(0)));
    for (int i = 0; i < 4; i++) Queue(&sink, "", {"x"});
    Queue(&sink, "abc", {"x"});
    EXPECT_EQ(sink.GetQueuedPayloads(), 5u);
    EXPECT_EQ(sink.GetQueuedBytes(), 3u);
    EXPECT_FALSE(sink.WaitForQueueRoom(1000, 4, std::chrono::milliseconds(20)));
    EXPECT_FALSE(sink.WaitForQueueRoom(2, 1000, std::chrono::milliseconds(20)));
    EXPECT_TRUE(sink.WaitForQueueRoom(3, 5, std::chrono::milliseconds(0)));

    // 8 allowed: woken at 6 (8 less a quarter) or below, not at 7.
    for (int i = 0; i < 4; i++) Queue(&sink, "", {"x"});
    std::atomic<bool> done{false};
    std::atomic<size_t> queued_at_return{0};
    std::thread producer([&] {
        EXPECT_TRUE(sink.WaitForQueueRoom(1000, 8, std::chrono::minutes(10)));
        queued_at_return = sink.GetQueuedPayloads();
        done = true;
    });
    std::shared_ptr<bdPluginSinkPayload> payload;
    ASSERT_TRUE(sink.PopPayloadQueue(payload));  // 8: at the limit, over the mark
    ASSERT_TRUE(sink.PopPayloadQueue(payload));  // 7
    EXPECT_FALSE(done);
    ASSERT_TRUE(sink.PopPayloadQueue(payload));  // 6
    producer.join();
    EXPECT_EQ(queued_at_return, 6u);
}

TEST(Host, ProducerWaitingForRoomGoesOnOnceTheLoopTakesThePayloads)
{
    RecordingSink sink;
    Queue(&sink, std::string(1000, 'a'), {"x"});
    std::atomic<bool> room{false};
    // A limit of 0 gives room only when no bytes are queued, so the producer depends on the loop
    // started next to take the 1000 bytes.
    std::thread producer([&] { room = sink.WaitForQueueRoom(0, std::chrono::seconds(60)); });
    sink.Create();
    producer.join();
    EXPECT_TRUE(room);
    // Polled because the queue can be empty before Entry has stored the popped payload in
    // received.
    EXPECT_TRUE(WaitFor([&] { return sink.Received() == 1; }));
}

TEST(Host, PayloadCopiesItsBytes)
{
    std::string bytes("a\0b\xff", 4);
    bdPluginSinkPayload payload(bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()),
        {"b", "a"});
    bytes[0] = 'z';
    EXPECT_EQ(std::string(reinterpret_cast<char *>(payload.data), payload.length),
        std::string("a\0b\xff", 4));
    EXPECT_EQ(payload.channel_names, (std::set<std::string>{"a", "b"}));

    bdPluginSinkPayload empty(0, nullptr, {});
    EXPECT_EQ(empty.length, 0u);
    EXPECT_TRUE(empty.channel_names.empty());
}

// Names are made once and shared by every payload addressed with them; the
// pool's payloads keep the shared list instead of copying it.
TEST(Host, PayloadsShareOneListOfChannelNames)
{
    const bdPayloadChannelNames names{"b", "a"};
    EXPECT_EQ(names, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(names.count("a"), 1u);
    EXPECT_EQ(names.size(), 2u);
    const std::set<std::string> &set = names;
    EXPECT_EQ(*set.begin(), "a");

    bdPluginSinkPayload own(1, reinterpret_cast<const uint8_t *>("x"), names);
    EXPECT_TRUE(own.channel_names.SharesWith(names));
    bdPluginSinkPayloadPool pool;
    auto first = pool.Make(1, reinterpret_cast<const uint8_t *>("y"), names);
    EXPECT_TRUE(first->channel_names.SharesWith(names));
    const bdPluginSinkPayload *storage = first.get();
    first.reset();
    const bdPayloadChannelNames other{"a", "b"};
    auto again = pool.Make(1, reinterpret_cast<const uint8_t *>("z"), other);
    EXPECT_EQ(again.get(), storage);
    EXPECT_TRUE(again->channel_names.SharesWith(other));
    EXPECT_FALSE(bdPayloadChannelNames{}.SharesWith(names));
    EXPECT_TRUE(bdPayloadChannelNames{}.empty());
}

TEST(Host, ThreadJoinWithoutStartReturns)
{
    RecordingSink sink;
    sink.Join();
    // A thread that never started does not count as ended.
    EXPECT_FALSE(sink.HasEnded());
}

TEST(Host, ExceptionLeavingEntryIsLoggedAndMarked)
{
    LogCapture log;
    ThrowingThread thread;
    thread.Create();
    ASSERT_TRUE(WaitFor([&] { return thread.HasEnded(); }));
    thread.Join();
    EXPECT_TRUE(thread.HasFailed());
    // Exactly one line is expected: the thread's name, then the text formatted by bdException,
    // shown even without debug output.
    EXPECT_EQ(log.AlwaysShown(),
        (std::vector<std::string>{"thrower: Exception: who: what: why\n"}));
}

TEST(Host, SecondCreateThrows)
{
    RecordingSink sink;
    sink.Create();
    // The first thread keeps running after the throw and is ended by the sink's destructor.
    EXPECT_THROW(sink.Create(), bdException);
}

TEST(Host, BatchOfPayloadsKeepsOrderAmongSingleOnesAndWakesTheWaitingLoop)
{
    RecordingSink sink;
    // Up to ten minutes: only a lost wake-up would let the wait run out.
    std::atomic<size_t> waiting{0};
    std::thread loop([&] { waiting = sink.WaitOnPayloadQueue(60000); });
    std::vector<std::shared_ptr<bdPluginSinkPayload>> batch;
    for (const char *bytes : {"b", "cc", "ddd"})
        batch.push_back(std::make_shared<bdPluginSinkPayload>(std::strlen(bytes),
            reinterpret_cast<const uint8_t *>(bytes), std::set<std::string>{"x"}));
    sink.QueuePayloads(batch);
    loop.join();
    // The batch becomes visible as a whole: the loop sees 3 payloads, never 1 or 2, whether it
    // began to wait before or after they were queued.
    EXPECT_EQ(waiting, 3u);
    // QueuePayloads leaves the vector empty, so a caller can fill the same one again.
    EXPECT_TRUE(batch.empty());
    Queue(&sink, "e", {"x"});
    sink.QueuePayloads(batch);  // an empty batch queues nothing
    // 1 + 2 + 3 bytes from the batch and 1 from "e".
    EXPECT_EQ(sink.GetQueuedBytes(), 7u);

    std::vector<std::string> popped;
    std::shared_ptr<bdPluginSinkPayload> payload;
    while (sink.PopPayloadQueue(payload))
        popped.emplace_back(reinterpret_cast<char *>(payload->data), payload->length);
    EXPECT_EQ(popped, (std::vector<std::string>{"b", "cc", "ddd", "e"}));
    EXPECT_EQ(sink.GetQueuedBytes(), 0u);
}

// The payload comes at every point of the loop's way into its sleep, from
// before it looks at the queue to well into the poll; a wake-up lost there
// would hold the wait for its whole ten minutes.
TEST(Host, PayloadQueuedAsTheLoopGoesToSleepEndsTheWait)
{
    RecordingSink sink;
    std::shared_ptr<bdPluginSinkPayload> payload;
    for (int round = 0; round < 600; round++) {
        std::atomic<size_t> waiting{0};
        std::thread loop([&] { waiting = sink.WaitOnPayloadQueue(60000); });
        for (volatile int spin = 0; spin < (round % 50) * 200; spin = spin + 1) {
        }
        if (round % 2 == 0) {
            Queue(&sink, std::to_string(round), {"x"});
        }
        else {
            std::vector<std::shared_ptr<bdPluginSinkPayload>> batch;
            const std::string bytes = std::to_string(round);
            batch.push_back(std::make_shared<bdPluginSinkPayload>(bytes.size(),
                reinterpret_cast<const uint8_t *>(bytes.data()), std::set<std::string>{"x"}));
            sink.QueuePayloads(batch);
        }
        loop.join();
        ASSERT_EQ(waiting, 1u) << "round " << round;
        ASSERT_TRUE(sink.PopPayloadQueue(payload));
        ASSERT_EQ(std::string(reinterpret_cast<char *>(payload->data), payload->length),
            std::to_string(round));
    }
}

namespace {

// Reads lines from `input` and queues each, as bsk-run's input reader does,
// until the input ends.
void QueueLinesFrom(bdPluginSink &sink, int input)
{
    std::string pending;
    char chunk[4096];
    for (;;) {
        struct pollfd ready = {input, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) return;
        const ssize_t length = read(input, chunk, sizeof chunk);
        if (length <= 0) return;
        pending.append(chunk, static_cast<size_t>(length));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            Queue(&sink, pending.substr(0, end), {"x"});
            pending.erase(0, end + 1);
        }
    }
}

double ThreadSeconds()
{
    struct timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// With the source watched, the producer no longer wakes the loop: the loop
// wakes on the source and finds the payload. One line at a time, each
// awaited, so that the loop sleeps before nearly every one; nothing is lost
// or reordered, and the wait works on once the source is cleared.
TEST(Host, PayloadSourceWakesTheLoopAndLosesNothing)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    RecordingSink sink;
    sink.SetPayloadSource(pipe_fds[0]);
    sink.Create();
    std::thread producer([&] { QueueLinesFrom(sink, pipe_fds[0]); });
    constexpr size_t LINES = 2000;
    for (size_t i = 0; i < LINES; i++) {
        const std::string line = std::to_string(i) + std::string(i % 13, 'q') + "\n";
        ASSERT_EQ(write(pipe_fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
        if (i % 3 != 0) {
            ASSERT_TRUE(WaitFor([&] { return sink.Received() == i + 1; }));
        }
    }
    ASSERT_TRUE(WaitFor([&] { return sink.Received() == LINES; }));
    close(pipe_fds[1]);
    producer.join();
    sink.SetPayloadSource(-1);
    close(pipe_fds[0]);
    Queue(&sink, "after", {"x"});
    ASSERT_TRUE(WaitFor([&] { return sink.Received() == LINES + 1; }));
    std::lock_guard<std::mutex> guard(sink.lock);
    for (size_t i = 0; i < LINES; i++)
        ASSERT_EQ(sink.received[i], std::to_string(i) + std::string(i % 13, 'q')) << i;
}

// A source that is readable with no payload coming must not keep the loop
// awake: its waits sleep out their time (the thread's CPU stays far below the
// time waited), and a payload queued then still ends a wait.
TEST(Host, PayloadSourceReadableWithoutPayloadLetsTheLoopSleep)
{
    TempDir dir;
    WriteFile(dir.File("file"), "a regular file is always readable\n");
    int ended[2], unread[2], socket_fds[2];
    ASSERT_EQ(pipe2(ended, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(unread, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_fds), 0);
    close(ended[1]);
    ASSERT_EQ(write(unread[1], "no line end", 11), 11);
    ASSERT_EQ(write(socket_fds[1], "no line end", 11), 11);
    const int file = open(dir.File("file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const struct {
        const char *name;
        int descriptor;
    } cases[] = {{"pipe at its end", ended[0]}, {"pipe with unread bytes", unread[0]},
        {"socket with unread bytes", socket_fds[0]}, {"regular file", file}};
    for (const auto &c : cases) {
        RecordingSink sink;
        sink.SetPayloadSource(c.descriptor);
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = ThreadSeconds();
        for (int i = 0; i < 20; i++) EXPECT_EQ(sink.WaitOnPayloadQueue(1), 0u) << c.name;
        const double cpu = ThreadSeconds() - cpu_start;
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        EXPECT_LT(cpu, waited.count() / 2) << c.name;
        std::thread producer([&] { Queue(&sink, "late", {"x"}); });
        size_t waiting = 0;
        for (int i = 0; i < 2000 && waiting == 0; i++) waiting = sink.WaitOnPayloadQueue(1);
        producer.join();
        EXPECT_EQ(waiting, 1u) << c.name;
    }
    for (int fd : {ended[0], unread[0], unread[1], socket_fds[0], socket_fds[1], file}) close(fd);
}

// A producer over the limit sleeps until the loop has taken the queue down to
// three quarters of it, so that it is not woken for every payload taken.
TEST(Host, ProducerOverTheLimitSleepsUntilTheQueueFallsToItsLowMark)
{
    RecordingSink sink;
    for (int i = 0; i < 4; i++) Queue(&sink, std::string(100, 'a'), {"x"});
    std::atomic<bool> done{false};
    std::atomic<size_t> queued_at_return{0};
    std::thread producer([&] {
        // 350 bytes allowed; woken at 262 (350 less a quarter) or below.
        EXPECT_TRUE(sink.WaitForQueueRoom(350, std::chrono::minutes(10)));
        queued_at_return = sink.GetQueuedBytes();
        done = true;
    });
    std::shared_ptr<bdPluginSinkPayload> payload;
    ASSERT_TRUE(sink.PopPayloadQueue(payload));  // 300: under the limit, over the mark
    EXPECT_FALSE(done);
    // Brings the queue below the mark, which is what lets the join that follows return.
    ASSERT_TRUE(sink.PopPayloadQueue(payload));  // 200
    producer.join();
    EXPECT_EQ(queued_at_return, 200u);
}

// A producer paced by a small limit sleeps hundreds of times; a single lost
// wake-up would hang it for ten minutes. Every payload arrives, in order.
TEST(Host, PacedProducerIsWokenEveryTimeAndLosesNothing)
{
    RecordingSink sink;
    sink.Create();
    const size_t count = 20000;
    std::thread producer([&] {
        // The pool is used by this thread alone, but its payloads are released on the loop thread,
        // so reuse and release overlap here.
        bdPluginSinkPayloadPool pool;
        std::vector<std::shared_ptr<bdPluginSinkPayload>> batch;
        const std::set<std::string> names{"x"};
        for (size_t i = 0; i < count; i++) {
            // Lengths vary with the index, so a reused payload often has to hold fewer or more
            // bytes than before; index 100 gives "100ppp".
            const std::string bytes = std::to_string(i) + std::string(i % 97, 'p');
            batch.push_back(
                pool.Make(bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()), names));
            // Collects 64 payloads before queueing. The second condition lets the last batch
            // through, which has only 32, since 20000 is 312 times 64 plus 32.
            if (batch.size() < 64 && i + 1 < count) continue;
            sink.QueuePayloads(batch);
            EXPECT_TRUE(sink.WaitForQueueRoom(2048, std::chrono::minutes(10)));
        }
    });
    producer.join();
    ASSERT_TRUE(WaitFor([&] { return sink.Received() == count; }));
    // The loop thread is still running, so the list is read under its lock.
    std::lock_guard<std::mutex> guard(sink.lock);
    for (size_t i = 0; i < count; i++)
        ASSERT_EQ(sink.received[i], std::to_string(i) + std::string(i % 97, 'p')) << i;
}

TEST(Host, PayloadPoolRefillsReleasedPayloadsAndNeverTouchesHeldOnes)
{
    bdPluginSinkPayloadPool pool;
    auto make = [&](const std::string &bytes, const std::set<std::string> &names) {
        return pool.Make(bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()), names);
    };
    auto text = [](const std::shared_ptr<bdPluginSinkPayload> &payload) {
        return std::string(reinterpret_cast<char *>(payload->data), payload->length);
    };

    auto first = make("short", {"a"});
    const bdPluginSinkPayload *storage = first.get();
    auto held = make("held", {"h"});
    EXPECT_NE(held.get(), storage);
    first.reset();

    // Reused, grown for longer bytes, and addressed anew.
    const std::string longer(5000, 'L');
    auto again = make(longer, {"b", "c"});
    EXPECT_EQ(again.get(), storage);
    EXPECT_EQ(text(again), longer);
    EXPECT_EQ(again->channel_names, (std::set<std::string>{"b", "c"}));
    again.reset();
    // Storage fits the payload: a small one does not keep the room of a
    // larger one that came before it.
    auto small = make("tiny", {"a"});
    EXPECT_EQ(small.get(), storage);
    EXPECT_EQ(text(small), "tiny");
    EXPECT_LT(malloc_usable_size(small->data), 300u);
    small.reset();

    auto empty = make("", {});
    EXPECT_EQ(empty->length, 0u);
    EXPECT_TRUE(empty->channel_names.empty());

    const std::string huge(size_t{300} * 1024, 'H');
    auto big = make(huge, {"a"});
    EXPECT_EQ(text(big), huge);
    EXPECT_EQ(text(held), "held");
    EXPECT_EQ(held->channel_names, (std::set<std::string>{"h"}));
}

TEST(Host, PayloadsOutliveTheirPool)
{
    std::shared_ptr<bdPluginSinkPayload> kept;
    {
        bdPluginSinkPayloadPool pool;
        kept = pool.Make(3, reinterpret_cast<const uint8_t *>("abc"), {"x"});
        // Destroyed before the pool, as locals go in reverse order. The pool thus ends with one
        // payload given back and one still in use.
        auto released = pool.Make(1, reinterpret_cast<const uint8_t *>("z"), {"x"});
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(kept->data), kept->length), "abc");
    // The last reference is dropped on another thread after the pool is gone, so releasing a
    // payload must not depend on the pool still existing.
    std::thread([&] { kept.reset(); }).join();
}

// A thread that lets go of payloads hands them back in runs; whatever way a
// run closes (full, by its thread's end, by a payload of another pool), its
// payloads are refilled, and no held payload is among them.
TEST(Host, PayloadsLetGoOfOnAnotherThreadComeBackWhateverWayTheirRunCloses)
{
    auto make = [](bdPluginSinkPayloadPool &from, size_t i) {
        const std::string bytes = "p" + std::to_string(i);
        return from.Make(bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()), {"x"});
    };
    // 3: a run that only its thread's end closes; 200: several full runs
    // and a rest; 5 then one of another pool: a run closed by the other's.
    for (const size_t count : {size_t{3}, size_t{200}, size_t{5}}) {
        bdPluginSinkPayloadPool pool;
        bdPluginSinkPayloadPool other;
        std::vector<std::shared_ptr<bdPluginSinkPayload>> made;
        std::set<const bdPluginSinkPayload *> released;
        for (size_t i = 0; i < count; i++) made.push_back(make(pool, i));
        auto held = make(pool, count);
        for (const auto &payload : made) released.insert(payload.get());
        auto foreign = make(other, 0);
        std::atomic<bool> let_go{false};
        std::atomic<bool> may_end{false};
        std::thread releaser([&] {
            made.clear();
            if (count == 5) foreign.reset();
            let_go = true;
            while (! may_end) std::this_thread::yield();
        });
        ASSERT_TRUE(WaitFor([&] { return let_go.load(); }));
        if (count != 3) {
            // Everything but a run still open on the living thread is back.
            size_t back = 0;
            std::vector<std::shared_ptr<bdPluginSinkPayload>> again;
            for (size_t i = 0; i < count; i++) {
                again.push_back(make(pool, i));
                back += released.count(again.back().get());
            }
            EXPECT_GE(back, count == 5 ? count : count - 64) << count;
        }
        may_end = true;
        releaser.join();
        std::vector<std::shared_ptr<bdPluginSinkPayload>> after;
        size_t back = 0;
        for (size_t i = 0; i < count + 64; i++) {
            after.push_back(make(pool, i));
            EXPECT_NE(after.back().get(), held.get());
            back += released.count(after.back().get());
        }
        if (count == 3) {
            EXPECT_EQ(back, count);
        }
        EXPECT_EQ(std::string(reinterpret_cast<char *>(held->data), held->length),
            "p" + std::to_string(count));
    }
}

// A run with a payload too large to keep is taken slot by slot: the small
// ones come back, the large one is freed (the asan build tells).
TEST(Host, ARunWithAPayloadTooLargeToKeepGivesBackTheRest)
{
    bdPluginSinkPayloadPool pool;
    std::vector<std::shared_ptr<bdPluginSinkPayload>> made;
    std::set<const bdPluginSinkPayload *> small;
    const std::string huge(size_t{200} * 1024, 'H');
    for (int i = 0; i < 10; i++) {
        const std::string bytes = i == 4 ? huge : "s" + std::to_string(i);
        made.push_back(
            pool.Make(bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()), {"x"}));
        if (i != 4) small.insert(made.back().get());
    }
    std::thread([&] { made.clear(); }).join();
    size_t back = 0;
    for (int i = 0; i < 9; i++) {
        made.push_back(pool.Make(1, reinterpret_cast<const uint8_t *>("t"), {"x"}));
        back += small.count(made.back().get());
        EXPECT_LT(malloc_usable_size(made.back()->data), 300u);
    }
    EXPECT_EQ(back, 9u);
}

// Payloads that a living thread has let go of but not yet handed back when
// their pool goes are freed when the run closes (the asan build tells).
TEST(Host, ARunOpenWhenItsPoolGoesIsFreedWhenItCloses)
{
    std::atomic<bool> let_go{false};
    std::atomic<bool> pool_gone{false};
    std::vector<std::shared_ptr<bdPluginSinkPayload>> made;
    auto pool = std::make_unique<bdPluginSinkPayloadPool>();
    made.reserve(3);
    for (int i = 0; i < 3; i++)
        made.push_back(pool->Make(1, reinterpret_cast<const uint8_t *>("a"), {"x"}));
    std::thread releaser([&] {
        made.clear();
        let_go = true;
        while (! pool_gone) std::this_thread::yield();
        // A payload of a new pool closes the run of the old one.
        bdPluginSinkPayloadPool next;
        next.Make(1, reinterpret_cast<const uint8_t *>("b"), {"x"}).reset();
    });
    ASSERT_TRUE(WaitFor([&] { return let_go.load(); }));
    pool.reset();
    pool_gone = true;
    releaser.join();
}
