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

bskChannelHistory::bskChannelHistory(size_t depth, size_t max_bytes)
    : depth(depth), max_bytes(max_bytes), epoch(NewEpoch())
{}

uint64_t bskChannelHistory::Add(std::shared_ptr<const void> keep, const uint8_t *data,
    size_t length)
{
    if (depth == 0) return next_seq.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t seq = next_seq.fetch_add(1, std::memory_order_acq_rel);
    // Held entries must be the newest without a gap: one too long for the
    // bound leaves none.
    if (length > max_bytes) {
        entries.clear();
        held_bytes = 0;
        return seq;
    }
    while (! entries.empty() && (entries.size() >= depth || held_bytes + length > max_bytes)) {
        held_bytes -= entries.front().length;
        entries.pop_front();
    }
    entries.push_back(Entry{seq, std::move(keep), data, length});
    held_bytes += length;
    return seq;
}

bskChannelHistory::Span bskChannelHistory::Snapshot(uint64_t after, size_t most,
    std::vector<Entry> &taken) const
{
    taken.clear();
    if (depth == 0) {
        const uint64_t next = Next();
        return Span{next, next};
    }
    std::lock_guard<std::mutex> guard(lock);
    const uint64_t next = next_seq.load(std::memory_order_acquire);
    const uint64_t oldest = entries.empty() ? next : entries.front().seq;
    // Numbers are consecutive from the oldest held.
    size_t first = after >= oldest
                       ? static_cast<size_t>(std::min<uint64_t>(after - oldest + 1, entries.size()))
                       : 0;
    if (entries.size() - first > most) first = entries.size() - most;
    taken.assign(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end());
    return Span{oldest, next};
}

void bskChannelHistory::Clear()
{
    if (depth == 0) return;
    std::deque<Entry> gone;
    {
        std::lock_guard<std::mutex> guard(lock);
        gone.swap(entries);
        held_bytes = 0;
    }
}

uint64_t bskChannelHistory::Next() const { return next_seq.load(std::memory_order_acquire); }
