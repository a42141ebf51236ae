// The client send buffer on its real socket pair, drained into a real
// Unix-domain client the way the poll step drains it, and the spare-block
// pool it takes its blocks from.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "brellind.h"
#include "bsk-socket-block-pool.h"
#include "bsk-socket-buffer.h"
#include "bsk-socket.h"
#include "test-support.h"

namespace {

using bsktest::BdError;
using bsktest::CountOpenDescriptors;
using bsktest::IsClosed;
using bsktest::StreamByte;
using bsktest::TempDir;

const std::string SIG_POP = "void bskSocketBuffer::Pop(size_t)";
const std::string SIG_FLUSH = "size_t bskSocketBuffer::BufferQueueFlush()";

// Well above what a default socket pair stages at once (checked below).
constexpr size_t BIG = 1 << 20;
constexpr size_t AREA = bskSocketBuffer::BUFFER_SIZE;

// A block as the dispatch loop hands it over: array-new, owned by the buffer
// from then on.
uint8_t *NewBlock(size_t length, size_t start)
{
    auto *block = new uint8_t[length];
    for (size_t i = 0; i < length; i++) block[i] = StreamByte(start + i);
    return block;
}

std::vector<uint8_t> Expected(size_t start, size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++) bytes[i] = StreamByte(start + i);
    return bytes;
}

bool Readable(int fd)
{
    struct pollfd entry {
        fd, POLLIN, 0
    };
    return poll(&entry, 1, 0) == 1;
}

// How many bytes a fresh pair of the buffer's kind takes before it would
// block, sent the way the buffer sends: large blocks at once.
size_t PairCapacity()
{
    int pair[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0) return 0;
    std::vector<uint8_t> chunk(BIG);
    size_t total = 0;
    ssize_t sent;
    while ((sent = send(pair[1], chunk.data(), chunk.size(), 0)) > 0) total += sent;
    close(pair[0]);
    close(pair[1]);
    return total;
}

// Takes everything staged out of the pair, one scratch area at most per step.
std::vector<uint8_t> DrainPair(bskSocketBuffer &buffer)
{
    std::vector<uint8_t> bytes;
    ssize_t length = 0;
    while (const uint8_t *data = buffer.GetBuffer(length)) {
        bytes.insert(bytes.end(), data, data + length);
        buffer.Pop(static_cast<size_t>(length));
    }
    return bytes;
}

// Takes everything through Front and Consume, `step` bytes at most at once,
// as a writer whose client takes only part of what it is offered.
std::vector<uint8_t> DrainFront(bskSocketBuffer &buffer, size_t step)
{
    std::vector<uint8_t> bytes;
    size_t length = 0;
    while (const uint8_t *data = buffer.Front(length)) {
        size_t taken = std::min(step, length);
        bytes.insert(bytes.end(), data, data + taken);
        buffer.Consume(taken);
    }
    EXPECT_EQ(length, 0u);
    return bytes;
}

TEST(SocketBuffer, PairStagesLessThanBig)
{
    size_t capacity = PairCapacity();
    EXPECT_GT(capacity, bskSocketBuffer::BUFFER_SIZE);
    EXPECT_LT(capacity, BIG) << "the cases above the pair's capacity need a larger BIG";
}

// Each operation that stages through the pair opens it at its first call,
// whatever it finds to do, and never a second one.
TEST(SocketBuffer, PairOpensAtTheFirstStagingCallAndOnlyThen)
{
    const struct {
        const char *name;
        std::function<void(bskSocketBuffer &)> call;
    } cases[] = {
        {"Push", [](bskSocketBuffer &buffer) { buffer.Push(10, NewBlock(10, 0)); }},
        {"BufferQueueFlush", [](bskSocketBuffer &buffer) { buffer.BufferQueueFlush(); }},
        {"GetBuffer",
            [](bskSocketBuffer &buffer) {
                ssize_t length = -1;
                EXPECT_EQ(buffer.GetBuffer(length), nullptr);
            }},
        {"Pop",
            [](bskSocketBuffer &buffer) { EXPECT_FALSE(BdError([&] { buffer.Pop(1); }).empty()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptors = CountOpenDescriptors();
        bskSocketBuffer buffer;
        EXPECT_EQ(buffer.fd[0], -1);
        EXPECT_EQ(buffer.fd[1], -1);
        EXPECT_EQ(CountOpenDescriptors(), descriptors);

        c.call(buffer);
        const int ends[2] = {buffer.fd[0], buffer.fd[1]};
        EXPECT_EQ(CountOpenDescriptors(), descriptors + 2);
        for (int fd : ends) {
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(bsktest::IsNonBlocking(fd));
            EXPECT_TRUE(bsktest::IsCloseOnExec(fd));
        }
        c.call(buffer);
        EXPECT_EQ(buffer.fd[0], ends[0]);
        EXPECT_EQ(buffer.fd[1], ends[1]);
        EXPECT_EQ(CountOpenDescriptors(), descriptors + 2);
    }
}

// The channel's path: copied and shared payloads written out through Front
// and Consume, by many buffers at once, and the buffers freed. Not one
// descriptor is opened on the way.
TEST(SocketBuffer, DeliveryPathOpensNoDescriptor)
{
    const int descriptors = CountOpenDescriptors();
    {
        bskSocketBlockPool pool(8);
        std::vector<std::unique_ptr<bskSocketBuffer>> buffers;
        buffers.reserve(50);
        for (int i = 0; i < 50; i++)
            buffers.push_back(std::make_unique<bskSocketBuffer>(nullptr, &pool));
        auto block = std::make_shared<bskSocketSharedBlock>(3000, &pool);
        std::vector<uint8_t> bytes = Expected(0, 3000);
        const size_t offset = block->Add(bytes.data(), bytes.size());
        std::vector<uint8_t> copied = Expected(3000, bskSocketBuffer::BLOCK_SIZE + 9);
        for (auto &buffer : buffers) {
            buffer->AppendShared(block, offset, 3000);
            buffer->Append(copied.data(), copied.size());
        }
        EXPECT_EQ(CountOpenDescriptors(), descriptors);
        for (auto &buffer : buffers) {
            EXPECT_EQ(DrainFront(*buffer, 777), Expected(0, 3000 + copied.size()));
            EXPECT_TRUE(buffer->IsEmpty());
            EXPECT_EQ(buffer->fd[0], -1);
            EXPECT_EQ(buffer->GetStagedLength(), 0u);
        }
        EXPECT_EQ(CountOpenDescriptors(), descriptors);
    }
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

// A pair that cannot be opened fails the call that needed it and nothing
// else: the pushed block is kept, and the next try, with descriptors back,
// stages it.
TEST(SocketBuffer, PairThatCannotBeOpenedKeepsThePushedBlock)
{
    if (bsktest::SANITIZED) GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    bskSocketBuffer buffer;
    std::vector<uint8_t> appended = Expected(0, 500);
    buffer.Append(appended.data(), appended.size());
    {
        bsktest::DescriptorLimit none(bsktest::LimitLeavingFree(0));
        ASSERT_TRUE(none.Applied());
        EXPECT_EQ(BdError([&] { buffer.Push(1000, NewBlock(1000, 500)); }),
            SIG_FLUSH + ": socketpair: " + strerror(EMFILE));
    }
    EXPECT_EQ(buffer.fd[0], -1);
    EXPECT_EQ(buffer.GetQueueLength(), 1500u);
    EXPECT_EQ(buffer.GetStagedLength(), 0u);

    EXPECT_EQ(buffer.BufferQueueFlush(), 1500u);
    EXPECT_EQ(DrainPair(buffer), Expected(0, 1500));
    EXPECT_TRUE(buffer.IsEmpty());
}

TEST(SocketBuffer, PushThatFitsGoesStraightIntoThePair)
{
    bskSocketBuffer buffer;
    EXPECT_FALSE(Readable(buffer.fd[0]));
    buffer.Push(1000, NewBlock(1000, 0));
    EXPECT_EQ(buffer.GetQueueLength(), 0u);
    EXPECT_TRUE(Readable(buffer.fd[0]));
    EXPECT_EQ(DrainPair(buffer), Expected(0, 1000));
    EXPECT_FALSE(Readable(buffer.fd[0]));
}

TEST(SocketBuffer, ZeroLengthBlockIsDroppedWithoutSending)
{
    bskSocketBuffer buffer;
    buffer.Push(0, new uint8_t[0]);
    EXPECT_EQ(buffer.GetQueueLength(), 0u);
    EXPECT_FALSE(Readable(buffer.fd[0]));
    ssize_t length = -1;
    EXPECT_EQ(buffer.GetBuffer(length), nullptr);
    EXPECT_EQ(length, 0);
}

// The queue length follows every partial move exactly, a full pair leaves a
// new block whole in the queue, and a partly moved block resumes at its
// offset.
TEST(SocketBuffer, PartialMovesKeepOrderAndAccounting)
{
    bskSocketBuffer buffer;
    buffer.Push(BIG, NewBlock(BIG, 0));
    size_t queued = buffer.GetQueueLength();
    ASSERT_GT(queued, 0u);
    ASSERT_LT(queued, BIG);
    size_t moved = BIG - queued;

    buffer.Push(100, NewBlock(100, BIG));
    EXPECT_EQ(buffer.GetQueueLength(), queued + 100) << "the pair is full";
    EXPECT_EQ(buffer.BufferQueueFlush(), 0u);

    std::vector<uint8_t> received = DrainPair(buffer);
    EXPECT_EQ(received.size(), moved);
    while (buffer.GetQueueLength() > 0) {
        size_t before = buffer.GetQueueLength();
        size_t flushed = buffer.BufferQueueFlush();
        ASSERT_GT(flushed, 0u) << "an empty pair takes more";
        EXPECT_EQ(buffer.GetQueueLength(), before - flushed);
        moved += flushed;
        std::vector<uint8_t> more = DrainPair(buffer);
        EXPECT_EQ(more.size(), flushed);
        received.insert(received.end(), more.begin(), more.end());
    }
    EXPECT_EQ(moved, BIG + 100);
    EXPECT_EQ(buffer.BufferQueueFlush(), 0u);
    EXPECT_TRUE(received == Expected(0, BIG + 100));
}

TEST(SocketBuffer, GetBufferPeeksAtMostOneScratchAreaAndKeepsIt)
{
    const size_t area = bskSocketBuffer::BUFFER_SIZE;
    const size_t total = area + 11808;
    bskSocketBuffer buffer;
    ssize_t length = -1;
    EXPECT_EQ(buffer.GetBuffer(length), nullptr);
    EXPECT_EQ(length, 0);

    buffer.Push(total, NewBlock(total, 0));
    ASSERT_EQ(buffer.GetStagedLength(), total);
    const uint8_t *first = buffer.GetBuffer(length);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(length, static_cast<ssize_t>(area));
    std::vector<uint8_t> peeked(first, first + length);
    EXPECT_EQ(peeked, Expected(0, area));

    const uint8_t *second = buffer.GetBuffer(length);
    ASSERT_EQ(length, static_cast<ssize_t>(area));
    EXPECT_EQ(std::vector<uint8_t>(second, second + length), peeked) << "nothing was consumed";

    // A client that took 3000 of the area: the rest comes next, in order.
    buffer.Pop(3000);
    EXPECT_EQ(buffer.GetStagedLength(), total - 3000);
    const uint8_t *rest = buffer.GetBuffer(length);
    ASSERT_EQ(length, static_cast<ssize_t>(area));
    EXPECT_EQ(std::vector<uint8_t>(rest, rest + length), Expected(3000, area));
    EXPECT_EQ(DrainPair(buffer), Expected(3000, total - 3000));
    EXPECT_TRUE(buffer.IsEmpty());
}

TEST(SocketBuffer, BuffersShareTheScratchAreaTheyAreGiven)
{
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[bskSocketBuffer::BUFFER_SIZE]);
    bskSocketBuffer first(scratch.get()), second(scratch.get());
    first.Push(100, NewBlock(100, 0));
    second.Push(50, NewBlock(50, 1000));
    ssize_t length = 0;
    EXPECT_EQ(first.GetBuffer(length), scratch.get());
    EXPECT_EQ(second.GetBuffer(length), scratch.get());
    EXPECT_EQ(std::vector<uint8_t>(scratch.get(), scratch.get() + length), Expected(1000, 50));
    EXPECT_EQ(DrainPair(first), Expected(0, 100));
}

TEST(SocketBuffer, AppendCoalescesPayloadsIntoBlocksAndStagesNothing)
{
    const size_t block = bskSocketBuffer::BLOCK_SIZE;
    bskSocketBuffer buffer;
    buffer.Append(nullptr, 0);
    EXPECT_TRUE(buffer.IsEmpty());

    // 512-byte payloads: the first block fills to the last whole payload.
    const size_t per_block = block / 512;
    for (size_t i = 0; i < per_block + 3; i++) {
        std::vector<uint8_t> payload = Expected(i * 512, 512);
        buffer.Append(payload.data(), payload.size());
    }
    EXPECT_EQ(buffer.GetQueueLength(), (per_block + 3) * 512);
    EXPECT_EQ(buffer.GetStagedLength(), 0u);
    EXPECT_FALSE(Readable(buffer.fd[0])) << "Append writes nothing into the pair";

    size_t length = 0;
    const uint8_t *front = buffer.Front(length);
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(length, per_block * 512) << "one stretch for many payloads";

    // A payload longer than a block gets one of its own, after the rest.
    std::vector<uint8_t> big = Expected((per_block + 3) * 512, 3 * block + 7);
    buffer.Append(big.data(), big.size());
    const size_t total = (per_block + 3) * 512 + big.size();
    EXPECT_EQ(buffer.GetQueueLength(), total);
    EXPECT_EQ(DrainFront(buffer, 1000), Expected(0, total));
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(buffer.GetQueueLength(), 0u);
}

// The spare-block pool alone, and the buffer taking its blocks from one and
// giving them back.
TEST(SocketBlockPool, ReusesWhatComesBackUpToItsBound)
{
    bskSocketBlockPool pool(2);
    std::unique_ptr<uint8_t[]> a = pool.Take(), b = pool.Take(), c = pool.Take();
    ASSERT_TRUE(a && b && c);
    uint8_t *const last = c.get();
    pool.Give(std::move(a));
    pool.Give(std::move(b));
    pool.Give(std::move(c));  // over the bound: freed
    pool.Give(nullptr);
    EXPECT_EQ(pool.GetSpareCount(), 2u);

    std::unique_ptr<uint8_t[]> again = pool.Take();
    EXPECT_NE(again.get(), last) << "the block over the bound was freed, not kept";
    EXPECT_EQ(pool.GetSpareCount(), 1u);
}

// Trim frees only what stayed unused for a whole period: the fewest spares
// held since the last Trim.
TEST(SocketBlockPool, TrimFreesWhatAPeriodDidNotUse)
{
    bskSocketBlockPool pool(16);
    std::vector<std::unique_ptr<uint8_t[]>> taken;
    taken.reserve(4);
    for (int i = 0; i < 4; i++) taken.push_back(pool.Take());
    for (auto &block : taken) pool.Give(std::move(block));
    taken.clear();
    pool.Trim();  // nothing was spare at the start of this period
    EXPECT_EQ(pool.GetSpareCount(), 4u);

    // Down to 1 spare and back up to 4: 1 was never needed.
    for (int i = 0; i < 3; i++) taken.push_back(pool.Take());
    for (auto &block : taken) pool.Give(std::move(block));
    taken.clear();
    pool.Trim();
    EXPECT_EQ(pool.GetSpareCount(), 3u);

    pool.Trim();  // an idle period: all of them go
    EXPECT_EQ(pool.GetSpareCount(), 0u);
}

TEST(SocketBlockPool, BufferCyclesThroughThePoolsBlocks)
{
    bskSocketBlockPool pool(64);
    bskSocketBuffer buffer(nullptr, &pool);

    // Three blocks of 512-byte payloads, then one payload longer than a
    // block, which gets an array of its own and never enters the pool.
    const size_t small = 3 * (bskSocketBuffer::BLOCK_SIZE / 512);
    size_t position = 0;
    for (size_t i = 0; i < small; i++, position += 512) {
        std::vector<uint8_t> payload = Expected(position, 512);
        buffer.Append(payload.data(), payload.size());
    }
    std::vector<uint8_t> big = Expected(position, bskSocketBuffer::BLOCK_SIZE + 1);
    buffer.Append(big.data(), big.size());
    position += big.size();

    EXPECT_EQ(DrainFront(buffer, SIZE_MAX), Expected(0, position));
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(pool.GetSpareCount(), 3u) << "every sent block of BLOCK_SIZE came back";

    // The next payloads go into those same blocks.
    std::set<const uint8_t *> spares;
    {
        std::vector<std::unique_ptr<uint8_t[]>> taken;
        taken.reserve(3);
        for (int i = 0; i < 3; i++) taken.push_back(pool.Take());
        for (auto &block : taken) spares.insert(block.get());
        for (auto &block : taken) pool.Give(std::move(block));
    }
    std::vector<uint8_t> payload = Expected(0, 100);
    buffer.Append(payload.data(), payload.size());
    EXPECT_EQ(pool.GetSpareCount(), 2u);
    size_t length = 0;
    EXPECT_EQ(spares.count(buffer.Front(length)), 1u);
    EXPECT_EQ(length, 100u);
}

TEST(SocketBlockPool, BufferGivesItsBlocksBackWhenFreed)
{
    bskSocketBlockPool pool(64);
    {
        bskSocketBuffer buffer(nullptr, &pool);
        std::vector<uint8_t> bytes = Expected(0, 2 * bskSocketBuffer::BLOCK_SIZE + 10);
        for (size_t offset = 0; offset < bytes.size(); offset += 1000) {
            size_t length = std::min<size_t>(1000, bytes.size() - offset);
            buffer.Append(bytes.data() + offset, length);
        }
        size_t length = 0;
        ASSERT_NE(buffer.Front(length), nullptr);
        buffer.Consume(length / 2);  // a block half sent is given back all the same
    }
    EXPECT_EQ(pool.GetSpareCount(), 3u);
}

// A channel copies each payload once into a shared block and every client's
// buffer references it: buffers at different points of the stream each get
// every byte once, in order, however the block grew meanwhile, and the block
// goes back to the pool only when the last of them has sent it.
TEST(SocketBlockPool, SharedBlockServesEveryBufferOnceAndComesBackLast)
{
    bskSocketBlockPool pool(8);
    bskSocketBuffer early(nullptr, &pool), late(nullptr, &pool);
    auto block = std::make_shared<bskSocketSharedBlock>(100, &pool);
    EXPECT_EQ(block->Room(), bskSocketBuffer::BLOCK_SIZE) << "small blocks come from the pool";

    size_t position = 0;
    auto add = [&](size_t length) {
        std::vector<uint8_t> bytes = Expected(position, length);
        position += length;
        return block->Add(bytes.data(), length);
    };
    // Consecutive stretches of one block make one, so one write sends them.
    for (int i = 0; i < 3; i++) early.AppendShared(block, add(512), 512);
    size_t length = 0;
    ASSERT_EQ(early.Front(length), block->Data());
    EXPECT_EQ(length, 3u * 512);
    early.Consume(100);

    // A copied payload in between keeps its place, and the next shared
    // stretch starts a new entry behind it.
    std::vector<uint8_t> copied = Expected(position, 300);
    const size_t copied_at = position;
    position += copied.size();
    early.Append(copied.data(), copied.size());
    late.Append(copied.data(), copied.size());
    const size_t shared_at = position;
    const size_t offset = add(2000);
    early.AppendShared(block, offset, 2000);
    late.AppendShared(block, offset, 2000);
    EXPECT_EQ(early.GetQueueLength(), 3 * 512 - 100 + 300 + 2000);
    EXPECT_EQ(late.GetQueueLength(), 300u + 2000);

    std::vector<uint8_t> tail = Expected(copied_at, 300 + 2000);
    EXPECT_EQ(DrainFront(late, 700), tail);
    block.reset();
    EXPECT_EQ(pool.GetSpareCount(), 1u) << "only the copied block is back: `early` still owes";
    std::vector<uint8_t> rest = Expected(100, shared_at - 100);
    std::vector<uint8_t> all = Expected(shared_at, 2000);
    rest.insert(rest.end(), all.begin(), all.end());
    EXPECT_EQ(DrainFront(early, 999), rest);
    EXPECT_EQ(pool.GetSpareCount(), 3u) << "both copied blocks and the shared one came back";
}

// Takes everything through FrontVector and Consume, as a vectored writer
// whose client takes `step` bytes per call (cutting stretches anywhere), and
// checks every call against its bounds.
std::vector<uint8_t> DrainVector(bskSocketBuffer &buffer, size_t count, size_t most, size_t step)
{
    std::vector<uint8_t> bytes;
    std::vector<struct iovec> vector(count);
    size_t length = 0;
    while (size_t filled = buffer.FrontVector(vector.data(), count, most, length)) {
        EXPECT_LE(filled, count);
        size_t sum = 0;
        for (size_t i = 0; i < filled; i++) {
            EXPECT_GT(vector[i].iov_len, 0u) << "no empty stretch is handed out";
            sum += vector[i].iov_len;
        }
        EXPECT_EQ(sum, length);
        if (filled > 1) {
            EXPECT_LT(length - vector[filled - 1].iov_len, most);
        }
        size_t taken = std::min(step, length);
        for (size_t i = 0, left = taken; i < filled && left > 0; i++) {
            const size_t part = std::min(left, vector[i].iov_len);
            const auto *from = static_cast<const uint8_t *>(vector[i].iov_base);
            bytes.insert(bytes.end(), from, from + part);
            left -= part;
        }
        buffer.Consume(taken);
    }
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(buffer.IsEmpty());
    return bytes;
}

// A queue of copied, shared and referenced stretches of every size around
// the block size leaves whole and in order through vectored writes however
// each call is cut, and a referenced payload is let go once its last byte
// has left, not before.
TEST(SocketBuffer, VectoredDrainKeepsOrderAndLetsReferencesGoWhenSent)
{
    const size_t block = bskSocketBuffer::BLOCK_SIZE;
    const struct {
        size_t count, most, step;
    } drains[] = {{1, SIZE_MAX, SIZE_MAX}, {64, size_t{1} << 20, SIZE_MAX}, {3, 1000, 777},
        {64, SIZE_MAX, block + 1}, {16, 1, 1 << 14}};
    for (const auto &drain : drains) {
        SCOPED_TRACE(
            std::to_string(drain.count) + " stretches, step " + std::to_string(drain.step));
        bskSocketBlockPool pool(8);
        bskSocketBuffer buffer(nullptr, &pool);
        auto shared = std::make_shared<bskSocketSharedBlock>(100, &pool);
        std::vector<std::weak_ptr<const std::vector<uint8_t>>> referenced;
        size_t position = 0;
        const size_t sizes[] = {1, 63, block - 1, 8192, block, 16384, 200, block + 1, 1 << 20, 5};
        for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
            std::vector<uint8_t> bytes = Expected(position, sizes[i]);
            position += sizes[i];
            if (i % 3 == 0) {
                buffer.Append(bytes.data(), bytes.size());
            }
            else if (i % 3 == 1 && bytes.size() <= shared->Room()) {
                buffer.AppendShared(shared, shared->Add(bytes.data(), bytes.size()), bytes.size());
            }
            else {
                auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
                referenced.push_back(owner);
                buffer.AppendReferenced(owner, owner->data(), owner->size());
            }
        }
        shared.reset();
        EXPECT_EQ(buffer.GetQueueLength(), position);
        for (const auto &owner : referenced) EXPECT_FALSE(owner.expired()) << "held until sent";
        EXPECT_EQ(DrainVector(buffer, drain.count, drain.most, drain.step), Expected(0, position));
        for (const auto &owner : referenced) EXPECT_TRUE(owner.expired()) << "let go once sent";
    }
}

// Bytes already in the pair are older than anything in memory: Front hands
// them out first, whichever way each payload came in.
TEST(SocketBuffer, FrontKeepsOrderAcrossPairAndMemory)
{
    bskSocketBuffer buffer;
    size_t position = 0;
    auto push = [&](size_t size) {
        buffer.Push(size, NewBlock(size, position));
        position += size;
    };
    auto append = [&](size_t size) {
        std::vector<uint8_t> bytes = Expected(position, size);
        buffer.Append(bytes.data(), size);
        position += size;
    };
    push(BIG);  // more than the pair takes: part staged, part in memory
    ASSERT_GT(buffer.GetStagedLength(), 0u);
    ASSERT_GT(buffer.GetQueueLength(), 0u);
    append(700);
    push(0);
    append(bskSocketBuffer::BLOCK_SIZE + 1);
    push(33);
    append(1);

    std::vector<uint8_t> received = DrainFront(buffer, 4096 + 17);
    EXPECT_TRUE(received == Expected(0, position)) << received.size() << " of " << position;
    EXPECT_TRUE(buffer.IsEmpty());
}

TEST(SocketBuffer, PopOutsideItsBoundsConsumesNothing)
{
    bskSocketBuffer buffer;
    buffer.Push(20000, NewBlock(20000, 0));
    const std::string invalid = SIG_POP + ": invalid size: " + strerror(EINVAL);
    for (size_t size : {size_t(0), bskSocketBuffer::BUFFER_SIZE + 1, size_t(1) << 40}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(BdError([&] { buffer.Pop(size); }), invalid);
    }
    EXPECT_EQ(DrainPair(buffer), Expected(0, 20000));
}

TEST(SocketBuffer, PopOfMoreThanStagedIsShortAndTakesWhatWasThere)
{
    bskSocketBuffer buffer;
    buffer.Push(100, NewBlock(100, 0));
    EXPECT_EQ(BdError([&] { buffer.Pop(200); }), SIG_POP + ": short recv");
    ssize_t length = -1;
    EXPECT_EQ(buffer.GetBuffer(length), nullptr);

    EXPECT_EQ(BdError([&] { buffer.Pop(1); }), SIG_POP + ": recv: " + strerror(EAGAIN))
        << "nothing staged: the would-block error";
}

// SIGPIPE stays at its default: a send into a pair whose reading side is
// shut must fail, not kill the process.
TEST(SocketBuffer, SendFailureKeepsTheQueue)
{
    bsktest::DefaultSigpipe sigpipe;
    ASSERT_TRUE(sigpipe.Installed());

    bskSocketBuffer buffer;
    buffer.Push(BIG, NewBlock(BIG, 0));
    size_t queued = buffer.GetQueueLength();
    ASSERT_GT(queued, 0u);
    std::vector<uint8_t> received = DrainPair(buffer);

    ASSERT_EQ(shutdown(buffer.fd[1], SHUT_WR), 0);
    EXPECT_EQ(BdError([&] { buffer.BufferQueueFlush(); }),
        SIG_FLUSH + ": send: " + strerror(EPIPE));
    EXPECT_EQ(buffer.GetQueueLength(), queued);
    EXPECT_EQ(received, Expected(0, BIG - queued));

    ssize_t length = 0;
    try {
        buffer.GetBuffer(length);
        ADD_FAILURE() << "no hang-up";
    }
    catch (const bskSocketHangupException &e) {
        EXPECT_STREQ(e.what(), "recv");
    }
}

TEST(SocketBuffer, DestroyingWithBlocksQueuedFreesAndClosesEverything)
{
    int descriptors = CountOpenDescriptors();
    auto *buffer = new bskSocketBuffer();
    for (size_t i = 0; i < 4; i++) buffer->Push(BIG, NewBlock(BIG, 0));
    int ends[2] = {buffer->fd[0], buffer->fd[1]};
    EXPECT_EQ(CountOpenDescriptors(), descriptors + 2);
    buffer->Push(0, new uint8_t[0]);
    buffer->Push(7, NewBlock(7, 0));
    ASSERT_GT(buffer->GetQueueLength(), 3 * BIG);

    delete buffer;  // the leak checker of the asan build sees every block
    EXPECT_TRUE(IsClosed(ends[0]));
    EXPECT_TRUE(IsClosed(ends[1]));
    EXPECT_EQ(CountOpenDescriptors(), descriptors);
}

// End to end as the poll step runs it: blocks pushed, flushed into the pair,
// peeked, written to a real client that reads slowly, and consumed exactly
// as far as the client took them.
struct DeliveryCase {
    const char *name;
    std::vector<size_t> blocks;
    bool push_while_draining;  // one block per turn instead of all at once
};

void PrintTo(const DeliveryCase &c, std::ostream *os) { *os << c.name; }

class SocketBufferDelivery : public ::testing::TestWithParam<DeliveryCase> {
protected:
    void SetUp() override
    {
        std::string path = dir.File("client.sock");
        listener = std::make_unique<bskSocketServerLocal>(path);
        client = std::make_unique<bskSocketClientLocal>(path);
        struct pollfd entry {
            listener->GetDescriptor(), POLLIN, 0
        };
        ASSERT_EQ(poll(&entry, 1, 20000), 1);
        out.reset(listener->Accept());
    }

    TempDir dir;
    std::unique_ptr<bskSocketServerLocal> listener;
    std::unique_ptr<bskSocket> client;  // the reading end
    std::unique_ptr<bskSocket> out;     // the accepted socket the buffer drains into
};

TEST_P(SocketBufferDelivery, BytesArriveInPushOrder)
{
    const DeliveryCase &c = GetParam();
    size_t total = 0;
    for (size_t size : c.blocks) total += size;

    bskSocketBuffer buffer;
    size_t pushed = 0, next_block = 0, short_writes = 0, most_queued = 0;
    auto push_next = [&] {
        size_t size = c.blocks[next_block++];
        buffer.Push(size, NewBlock(size, pushed));
        pushed += size;
        most_queued = std::max(most_queued, buffer.GetQueueLength());
    };
    if (! c.push_while_draining)
        while (next_block < c.blocks.size()) push_next();

    // Reads less per turn than one write offers, so the client's socket
    // fills up and writes come back short.
    std::vector<uint8_t> received;
    uint8_t chunk[3000];
    auto deadline = std::chrono::steady_clock::now() + bsktest::DEFAULT_DEADLINE * 3;
    while (next_block < c.blocks.size() || received.size() < total) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << received.size() << " of " << total;
        if (next_block < c.blocks.size()) push_next();

        buffer.BufferQueueFlush();
        ssize_t length = 0;
        if (const uint8_t *data = buffer.GetBuffer(length)) {
            ssize_t taken = out->Write(data, length);
            if (taken > 0) buffer.Pop(static_cast<size_t>(taken));
            if (taken < length) short_writes++;
        }
        received.resize(received.size() + sizeof(chunk));
        ssize_t n = client->Read(received.data() + received.size() - sizeof(chunk), sizeof(chunk));
        received.resize(received.size() - sizeof(chunk) + static_cast<size_t>(n));
    }

    ASSERT_EQ(received.size(), total);
    EXPECT_TRUE(received == Expected(0, total));
    EXPECT_EQ(buffer.GetQueueLength(), 0u);
    ssize_t length = -1;
    EXPECT_EQ(buffer.GetBuffer(length), nullptr);
    if (total >= BIG) {
        EXPECT_GT(most_queued, 0u) << "some block waited for room in the pair";
        EXPECT_GT(short_writes, 0u) << "the client's socket filled up";
    }
}

// The same blocks appended and written straight from memory, as the
// channel writes them: Front, a write to the client, Consume of what it took.
TEST_P(SocketBufferDelivery, AppendedBytesArriveInOrderStraightFromMemory)
{
    const DeliveryCase &c = GetParam();
    size_t total = 0;
    for (size_t size : c.blocks) total += size;

    bskSocketBuffer buffer;
    size_t appended = 0, next_block = 0, short_writes = 0;
    auto append_next = [&] {
        size_t size = c.blocks[next_block++];
        std::vector<uint8_t> bytes = Expected(appended, size);
        buffer.Append(bytes.data(), size);
        appended += size;
    };
    if (! c.push_while_draining)
        while (next_block < c.blocks.size()) append_next();

    std::vector<uint8_t> received;
    uint8_t chunk[3000];
    auto deadline = std::chrono::steady_clock::now() + bsktest::DEFAULT_DEADLINE * 3;
    while (next_block < c.blocks.size() || received.size() < total) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << received.size() << " of " << total;
        if (next_block < c.blocks.size()) append_next();

        size_t length = 0;
        if (const uint8_t *data = buffer.Front(length)) {
            ssize_t taken = out->Write(data, static_cast<ssize_t>(length));
            if (taken > 0) buffer.Consume(static_cast<size_t>(taken));
            if (static_cast<size_t>(taken) < length) short_writes++;
        }
        received.resize(received.size() + sizeof(chunk));
        ssize_t n = client->Read(received.data() + received.size() - sizeof(chunk), sizeof(chunk));
        received.resize(received.size() - sizeof(chunk) + static_cast<size_t>(n));
    }

    ASSERT_EQ(received.size(), total);
    EXPECT_TRUE(received == Expected(0, total));
    EXPECT_TRUE(buffer.IsEmpty());
    EXPECT_EQ(buffer.fd[0], -1) << "the pair was never opened";
    if (total >= BIG) {
        EXPECT_GT(short_writes, 0u) << "the client's socket filled up";
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, SocketBufferDelivery,
    ::testing::Values(DeliveryCase{"Empty", {0}, false}, DeliveryCase{"OneByte", {1}, false},
        DeliveryCase{"EmptyBetweenSmall", {0, 1, 0, 2, 0}, false},
        DeliveryCase{"AroundTheScratchArea", {AREA - 1, AREA, AREA + 1}, false},
        DeliveryCase{"SeveralScratchAreas", {3 * AREA + 5, 0, 17}, false},
        DeliveryCase{"AboveThePair", {BIG}, false},
        DeliveryCase{"MixedAboveThePair", {BIG, 0, 1, BIG + 3, 8193, 0}, false},
        DeliveryCase{"MixedPushedWhileDraining", {5, BIG, 0, 8193, BIG + 3, 1, 0, 40000}, true}),
    [](const ::testing::TestParamInfo<DeliveryCase> &info) { return info.param.name; });

}  // namespace
