#include "bsk-socket-block-pool.h"

#include <algorithm>
#include <cstddef>
#include <utility>

bskSocketBlockPool::bskSocketBlockPool(size_t max_spare) : max_spare(max_spare), low_water(0)
{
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
    spare.erase(spare.begin(), spare.begin() + unused);
    low_water = spare.size();
}
