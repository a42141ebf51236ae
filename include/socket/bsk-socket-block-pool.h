// Spare send-queue blocks, shared by the buffers of one thread's clients,
// and the shared blocks a channel fills once for all of its clients.
//
// A block whose bytes have all been sent comes back here, and the next
// Append takes it again. Under a steady stream the queues then cycle
// through the same memory; freeing every block instead lets the allocator
// give the top of its heap back to the system and fault the same pages in
// again moments later, which cost more than the copies themselves. Spares
// that a whole period did not need are freed by Trim, so memory returns once
// a burst is over. Used from one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class bskSocketBlockPool {
public:
    // The size of every block the pool hands out.
    static constexpr size_t BLOCK_SIZE = size_t{64} * 1024;

    // Keeps at most `max_spare` blocks; more are freed as they come back.
    explicit bskSocketBlockPool(size_t max_spare);

    bskSocketBlockPool(const bskSocketBlockPool &) = delete;
    bskSocketBlockPool &operator=(const bskSocketBlockPool &) = delete;

    // A spare block, or a new one; may throw bad_alloc.
    std::unique_ptr<uint8_t[]> Take();
    // Keeps `block` (BLOCK_SIZE bytes) as a spare, or frees it when the pool
    // is full. Never throws.
    void Give(std::unique_ptr<uint8_t[]> block) noexcept;
    // Frees the spares that stayed unused since the last Trim: as many as
    // the fewest the pool held at any moment in between.
    void Trim();

    size_t GetSpareCount() const { return spare.size(); }

private:
    std::vector<std::unique_ptr<uint8_t[]>> spare;  // reserved for max_spare: Give never allocates
    size_t max_spare;
    size_t low_water;  // the fewest spares held since the last Trim
};

// Payload bytes a channel copies once and every client's buffer sends from:
// each buffer references the stretch it still owes. Bytes already added
// never change, so more can be added behind them while buffers reference
// them. The memory goes back to the pool with the last reference. Used from
// one thread only.
class bskSocketSharedBlock {
public:
    // A block of `capacity` bytes, or of BLOCK_SIZE taken from `pool` (which
    // must outlive the block) when that is at least as large. May throw
    // bad_alloc.
    bskSocketSharedBlock(size_t capacity, bskSocketBlockPool *pool);
    ~bskSocketSharedBlock();

    bskSocketSharedBlock(const bskSocketSharedBlock &) = delete;
    bskSocketSharedBlock &operator=(const bskSocketSharedBlock &) = delete;

    // Copies `length` bytes (at most Room()) behind those already added and
    // returns their offset.
    size_t Add(const uint8_t *bytes, size_t length);
    size_t Room() const { return capacity - length; }
    const uint8_t *Data() const { return data.get(); }

private:
    std::unique_ptr<uint8_t[]> data;
    size_t length;
    size_t capacity;
    bskSocketBlockPool *pool;  // where a pool-sized block goes back, or null
};
