// The spare-block pool alone, and the send buffer taking its blocks from one
// and giving them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "bsk-socket-block-pool.h"
#include "bsk-socket-buffer.h"

namespace {

constexpr size_t BLOCK = bskSocketBlockPool::BLOCK_SIZE;

std::vector<uint8_t> Bytes(size_t start, size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++) bytes[i] = static_cast<uint8_t>((start + i) * 7 / 3);
    return bytes;
}

// Everything the buffer holds, taken out the way a client's writes take it.
std::vector<uint8_t> Drain(bskSocketBuffer &buffer)
{
    std::vector<uint8_t> out;
    size_t length = 0;
    while (const uint8_t *data = buffer.Front(length)) {
        out.insert(out.end(), data, data + length);
        buffer.Consume(length);
    }
    return out;
}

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
    const size_t small = 3 * (BLOCK / 512);
    size_t position = 0;
    for (size_t i = 0; i < small; i++, position += 512) {
        std::vector<uint8_t> payload = Bytes(position, 512);
        buffer.Append(payload.data(), payload.size());
    }
    std::vector<uint8_t> big = Bytes(position, BLOCK + 1);
    buffer.Append(big.data(), big.size());
    position += big.size();

    EXPECT_EQ(Drain(buffer), Bytes(0, position));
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
    std::vector<uint8_t> payload = Bytes(0, 100);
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
        std::vector<uint8_t> bytes = Bytes(0, 2 * BLOCK + 10);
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

}  // namespace
