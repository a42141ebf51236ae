// Spare send-queue blocks, shared by the buffers of one thread's clients.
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
