/*
 * Recycles fixed-size byte blocks: Take reuses the newest spare, Give keeps a returned block while
 * there is room, and a shared block that fits borrows its storage from the pool, which must
 * therefore outlive it.
 */
#include "bsk-socket-block-pool.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

bskSocketBlockPool::bskSocketBlockPool(size_t max_spare) : max_spare(max_spare), low_water(0)
{
    // With the room reserved here, the push_back in Give never reallocates, which lets Give be
    // noexcept.
    spare.reserve(max_spare);
}

std::unique_ptr<uint8_t[]> bskSocketBlockPool::Take()
{
    if (spare.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[BLOCK_SIZE]);
    std::unique_ptr<uint8_t[]> block = std::move(spare.back());
    spare.pop_back();
    low_water = std::min(low_water, spare.size());
    return block;
}

void bskSocketBlockPool::Give(std::unique_ptr<uint8_t[]> block) noexcept
{
    if (block && spare.size() < max_spare) spare.push_back(std::move(block));
}

void bskSocketBlockPool::Trim()
{
    // The oldest go: the newest were written last and may still be cached.
    auto unused = static_cast<std::ptrdiff_t>(std::min(low_water, spare.size()));
    // With 5 spares after one Trim, a dip to 2 and a return to 5, low_water is 2, so two go and 3
    // stay.
    spare.erase(spare.begin(), spare.begin() + unused);
    low_water = spare.size();
}

bskSocketSharedBlock::bskSocketSharedBlock(size_t capacity, bskSocketBlockPool *pool)
    : length(0), capacity(capacity), pool(pool)
{
    if (pool != nullptr && capacity <= bskSocketBlockPool::BLOCK_SIZE) {
        data = pool->Take();
        this->capacity = bskSocketBlockPool::BLOCK_SIZE;
    }
    else {
        data.reset(new uint8_t[capacity]);
        // Without a pool the destructor frees the storage itself.
        this->pool = nullptr;
    }
}

bskSocketSharedBlock::~bskSocketSharedBlock()
{
    if (pool != nullptr) pool->Give(std::move(data));
}

size_t bskSocketSharedBlock::Add(const uint8_t *bytes, size_t count)
{
    const size_t offset = length;
    std::memcpy(data.get() + offset, bytes, count);
    length += count;
    return offset;
}
