// bsk-run's input reader: lines from a pipe become payloads in the host's
// queue, in order and whole, and the queue stays under its bound of bytes and
// of payloads however fast the writer is.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bsk-run-input.h"
#include "test-support.h"

using namespace bsktest;

namespace {

// A sink that takes payloads only once it is let go, then one at a time,
// and notes the most that was ever queued: the count only grows between two
// pops, so its value before each pop is the highest since the last one.
class MeasuringSink : public bdPluginSink {
public:
    MeasuringSink() : bdPluginSink("measuring", {{"plugin_type", "1"}}) {}
    ~MeasuringSink() override
    {
        Terminate();
        Join();
    }

    void *Entry() override
    {
        while (! terminate_flag && ! go) std::this_thread::yield();
        while (! terminate_flag) {
            Note();
            if (WaitOnPayloadQueue(1) == 0) continue;
            std::shared_ptr<bdPluginSinkPayload> payload;
            for (;;) {
                Note();
                if (! PopPayloadQueue(payload)) break;
                std::lock_guard<std::mutex> guard(lock);
                received.emplace_back(reinterpret_cast<char *>(payload->data), payload->length);
                largest_alone = std::max(largest_alone, payload->length);
                // Slower than the writer, so that the bound is what paces it.
                std::this_thread::yield();
            }
        }
        return nullptr;
    }
    void GetVersion(std::string &version) override { version = "0"; }
    using bdPluginSink::PopPayloadQueue;

    size_t Received()
    {
        std::lock_guard<std::mutex> guard(lock);
        return received.size();
    }

    std::atomic<bool> go{false};
    std::mutex lock;
    std::vector<std::string> received;  // guarded by lock
    size_t largest_alone = 0;           // guarded by lock
    std::atomic<size_t> most_bytes{0};
    std::atomic<size_t> most_payloads{0};
    // The most bytes queued while more than one payload was.
    std::atomic<size_t> most_bytes_of_several{0};

private:
    void Note()
    {
        const size_t payloads = GetQueuedPayloads();
        const size_t bytes = GetQueuedBytes();
        most_payloads = std::max(most_payloads.load(), payloads);
        most_bytes = std::max(most_bytes.load(), bytes);
        if (payloads > 1) most_bytes_of_several = std::max(most_bytes_of_several.load(), bytes);
    }
};

// Lines numbered and filled with bytes that depend on their number, of the
// lengths `length` gives.
std::vector<std::string> Lines(size_t count, size_t (*length)(size_t))
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < count; i++) {
        std::string line = std::to_string(i) + ":";
        const size_t fill = length(i);
        for (size_t j = 0; j < fill; j++) line += static_cast<char>('a' + (i * 31 + j * 7) % 26);
        lines.push_back(line + "\n");
    }
    return lines;
}

struct Pipe {
    Pipe() { EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe()
    {
        CloseWriter();
        close(ends[0]);
    }
    void CloseWriter()
    {
        if (ends[1] >= 0) close(ends[1]);
        ends[1] = -1;
    }
    int ends[2] = {-1, -1};
};

bool WriteAll(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

// A writer far faster than the plugin: it is paced (nothing is lost), the
// queue never holds more than the bound allows, and a payload larger than
// the byte bound goes through alone. One case is bound by bytes, one by the
// number of payloads, one by the defaults (1 MiB, 8192 payloads).
TEST(DriverInput, FastWriterIsPacedWithinTheBoundAndLosesNothing)
{
    struct Case {
        const char *what;
        bskRunInputBound bound;
        size_t count;
        size_t (*length)(size_t);
    } cases[] = {
        {"bytes", {8192, 1000}, 3000,
            [](size_t i) -> size_t { return i % 97 == 50 ? 20000 + i : (i * 7919) % 1500; }},
        {"payloads", {size_t{1} << 20, 16}, 20000, [](size_t i) -> size_t { return i % 3; }},
        {"default", {}, 20000, [](size_t i) -> size_t { return (i * 7919) % 700; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MeasuringSink sink;
        sink.Create();
        Pipe pipe;
        const std::vector<std::string> lines = Lines(c.count, c.length);
        std::string input;
        for (const auto &line : lines) input += line;
        std::thread writer([&] {
            EXPECT_TRUE(WriteAll(pipe.ends[1], input));
            pipe.CloseWriter();
        });
        std::atomic<bool> stop{false};
        bskRunInputReader reader(&sink, pipe.ends[0], "test input", size_t{1} << 20, c.bound,
            [] { return bdPayloadChannelNames{"x"}; });
        std::thread reading([&] { reader.Run(stop); });

        // Held until the queue is full, so that the bound is reached.
        const auto full = [&](size_t bytes, size_t payloads) {
            return bytes > c.bound.bytes / 2 || payloads > c.bound.payloads / 2;
        };
        EXPECT_TRUE(WaitFor([&] { return full(sink.GetQueuedBytes(), sink.GetQueuedPayloads()); }));
        sink.go = true;
        writer.join();
        reading.join();
        ASSERT_TRUE(WaitFor([&] { return sink.Received() == lines.size(); }, 120s));
        std::lock_guard<std::mutex> guard(sink.lock);
        EXPECT_TRUE(sink.received == lines);
        EXPECT_LE(sink.most_payloads, c.bound.payloads);
        EXPECT_LE(sink.most_bytes_of_several, c.bound.bytes);
        EXPECT_LE(sink.most_bytes, std::max(c.bound.bytes, sink.largest_alone));
        EXPECT_TRUE(full(sink.most_bytes, sink.most_payloads));
    }
}

// Stopped while the queue is full and nothing takes from it, the reader
// returns at once rather than wait for room.
TEST(DriverInput, StopWhileTheQueueIsFullIsPrompt)
{
    MeasuringSink sink;  // never started: nothing is popped
    Pipe pipe;
    const std::string lines(size_t{64} * 1024, '\n');
    ASSERT_TRUE(WriteAll(pipe.ends[1], lines));
    std::atomic<bool> stop{false};
    bskRunInputReader reader(&sink, pipe.ends[0], "test input", 1024, {4096, 8},
        [] { return bdPayloadChannelNames{}; });
    std::atomic<bool> done{false};
    std::thread reading([&] {
        reader.Run(stop);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return sink.GetQueuedPayloads() == 8; }));
    EXPECT_FALSE(done);
    stop = true;
    EXPECT_TRUE(WaitFor([&] { return done.load(); }));
    reading.join();
    EXPECT_EQ(sink.GetQueuedPayloads(), 8u);
}

// Every payload of one read shares one list of channel names, and the list
// asked for at each read is the one its payloads carry.
TEST(DriverInput, PayloadsShareTheirChannelNames)
{
    MeasuringSink sink;
    Pipe pipe;
    std::atomic<int> asked{0};
    const bdPayloadChannelNames first{"a", "b"};
    const bdPayloadChannelNames second{"c"};
    bskRunInputReader reader(&sink, pipe.ends[0], "test input", 1024, {},
        [&] { return asked++ == 0 ? first : second; });
    std::atomic<bool> stop{false};
    std::thread reading([&] { reader.Run(stop); });
    ASSERT_TRUE(WriteAll(pipe.ends[1], "1\n2\n3\n"));
    ASSERT_TRUE(WaitFor([&] { return sink.GetQueuedPayloads() == 3; }));
    ASSERT_TRUE(WriteAll(pipe.ends[1], "4\n"));
    pipe.CloseWriter();
    reading.join();

    std::vector<std::shared_ptr<bdPluginSinkPayload>> popped;
    std::shared_ptr<bdPluginSinkPayload> payload;
    while (sink.PopPayloadQueue(payload)) popped.push_back(payload);
    ASSERT_EQ(popped.size(), 4u);
    for (size_t i = 0; i < 3; i++) EXPECT_TRUE(popped[i]->channel_names.SharesWith(first)) << i;
    EXPECT_TRUE(popped[3]->channel_names.SharesWith(second));
    EXPECT_EQ(popped[3]->channel_names, (std::set<std::string>{"c"}));
}
