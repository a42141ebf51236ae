#include "bsk-channel-history.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

namespace {

// 16 hex digits. Without GRND_NONBLOCK a plugin loaded early in boot would
// wait for the pool; then the process's own source, mixed with the time,
// still makes two builds of a channel differ.
std::string NewEpoch()
{
    uint64_t value = 0;
    if (getrandom(&value, sizeof(value), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(value))) {
        std::random_device device;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        value = (uint64_t{device()} << 32 ^ device()) ^ static_cast<uint64_t>(now);
    }
    char text[17];
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// Written under the ring's lock, `used` only by the ring: a snapshot reads
// no further than the entries it counted as it was taken.
struct bskChannelHistory::Chunk {
    struct Slot {
        Entry entry;
        uint64_t before;  // the ring's added_bytes as the entry was added
    };
    explicit Chunk(size_t capacity) : slots(new Slot[capacity]), capacity(capacity) {}
    std::unique_ptr<Slot[]> slots;
    const size_t capacity;
    size_t used = 0;
    size_t bytes = 0;
};

bskChannelHistory::bskChannelHistory(size_t depth, size_t max_bytes)
    : depth(depth), max_bytes(max_bytes), epoch(NewEpoch())
{}

// A new chunk when the newest is closed (or there is none), else null.
std::shared_ptr<bskChannelHistory::Chunk> bskChannelHistory::OpenChunk() const
{
    if (! chunks.empty()) {
        const Chunk &last = *chunks.back();
        if (last.used < last.capacity && last.bytes < max_bytes / CHUNK_BYTES_SHARE) return nullptr;
    }
    return std::make_shared<Chunk>(std::min(depth, CHUNK_ENTRIES));
}

void bskChannelHistory::DropOldest()
{
    held_bytes -= chunks.front()->slots[first].entry.length;
    first++;
    count--;
    // The newest chunk stays, even emptied, to take the entry being added.
    if (first == chunks.front()->used && chunks.size() > 1) {
        chunks.pop_front();
        first = 0;
    }
}

void bskChannelHistory::DropAll()
{
    chunks.clear();
    first = 0;
    count = 0;
    held_bytes = 0;
}

uint64_t bskChannelHistory::Add(const std::shared_ptr<const void> &keep, const uint8_t *data,
    size_t length)
{
    // One adding thread: a plain load and store number the payload without
    // the locked add that would stall the delivery path once per payload.
    const uint64_t seq = next_seq.load(std::memory_order_relaxed);
    if (depth == 0) {
        next_seq.store(seq + 1, std::memory_order_release);
        return seq;
    }
    std::lock_guard<std::mutex> guard(lock);
    next_seq.store(seq + 1, std::memory_order_release);
    // Held entries must be the newest without a gap: one too long for the
    // bound leaves none.
    if (length > max_bytes) {
        DropAll();
        return seq;
    }
    std::shared_ptr<Chunk> opened = OpenChunk();  // the one step that may throw
    while (count != 0 && (count >= depth || held_bytes + length > max_bytes)) DropOldest();
    if (opened) {
        if (count == 0) DropAll();
        chunks.push_back(std::move(opened));
    }
    Chunk &chunk = *chunks.back();
    chunk.slots[chunk.used] = Chunk::Slot{Entry{seq, keep, data, length}, added_bytes};
    chunk.used++;
    chunk.bytes += length;
    count++;
    held_bytes += length;
    added_bytes += length;
    return seq;
}

std::shared_ptr<const bskChannelHistory::Range> bskChannelHistory::Take(uint64_t after, size_t most,
    Span &span) const
{
    auto range = std::make_shared<Range>();
    if (depth == 0) {
        const uint64_t next = Next();
        span = Span{next, next};
        return range;
    }
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t next = next_seq.load(std::memory_order_acquire);
    const uint64_t oldest = count == 0 ? next : chunks.front()->slots[first].entry.seq;
    span = Span{oldest, next};
    // Numbers are consecutive from the oldest held.
    size_t skip =
        after >= oldest ? static_cast<size_t>(std::min<uint64_t>(after - oldest + 1, count)) : 0;
    if (count - skip > most) skip = count - most;
    if (count == skip) return range;
    size_t index = first + skip;
    auto chunk = chunks.begin();
    for (; index >= (*chunk)->used; ++chunk) index -= (*chunk)->used;
    range->first = index;
    range->count = count - skip;
    range->bytes = static_cast<size_t>(added_bytes - (*chunk)->slots[index].before);
    size_t end = 0;
    for (; chunk != chunks.end(); ++chunk) {
        end += (*chunk)->used;
        range->chunks.push_back(*chunk);
        range->ends.push_back(end);
    }
    return range;
}

bskChannelHistory::Span bskChannelHistory::Snapshot(uint64_t after, size_t most,
    std::vector<Entry> &taken) const
{
    Span span{};
    const std::shared_ptr<const Range> range = Take(after, most, span);
    taken.clear();
    taken.reserve(range->Count());
    for (size_t index = 0; index < range->Count(); index++) taken.push_back(range->At(index));
    return span;
}

void bskChannelHistory::Clear()
{
    if (depth == 0) return;
    std::deque<std::shared_ptr<Chunk>> gone;
    {
        std::lock_guard<std::mutex> guard(lock);
        gone.swap(chunks);
        DropAll();
    }
}

const bskChannelHistory::Entry &bskChannelHistory::Range::At(size_t index) const
{
    const size_t position = first + index;
    const size_t chunk =
        static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), position) - ends.begin());
    return chunks[chunk]->slots[position - (chunk == 0 ? 0 : ends[chunk - 1])].entry;
}

uint64_t bskChannelHistory::Next() const { return next_seq.load(std::memory_order_acquire); }
