// The payloads of one shard that its sessions have yet to send, held once
// for all of them. Each payload that reaches the shard gets the next index of
// the shard's sequence; a session holds no more than the range of indexes it
// has still to send, and an entry stays while some session holds it. So a
// client that falls behind costs one index per payload, not a reference per
// payload per client, and the queue is as long as the slowest session lags.
// Asio-free, so that it can be judged on its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/assert.hpp>

namespace bskws {

using Text = std::shared_ptr<const std::string>;

// One published payload on its way to a shard: valid is the one UTF-8 check,
// seq its number in the history (0 without one).
struct Delivery {
    Text text;
    bool valid;
    uint64_t seq;
};

// The shard's thread only, but for Size, which any thread may read.
class SharedQueue {
public:
    // A Delivery and its holders, laid out in 32 bytes.
    struct Entry {
        Text text;
        uint64_t seq;
        uint32_t holders;  // the sessions that have yet to send it
        bool valid;
    };

    // Appends `delivery` and returns its index, one above the last one's.
    // It stays, held or not, until EndOffer: while it is offered to each
    // session in turn.
    uint64_t Append(const Delivery &delivery)
    {
        entries.push_back(Entry{delivery.text, delivery.seq, 0, delivery.valid});
        held.store(entries.size(), std::memory_order_relaxed);
        offered = first + entries.size() - 1;
        return offered;
    }

    // Every session has been offered the newest entry: it too may go once
    // no session holds it.
    void EndOffer()
    {
        offered = NONE;
        Trim();
    }

    // The entry of `index`, which must be held or be offered.
    const Entry &At(uint64_t index) const { return Find(index); }

    // A session takes `index` into the range it has yet to send.
    void Hold(uint64_t index) { Find(index).holders++; }

    // A session lets go of `index`: sent, or never to be sent. What no
    // session holds any longer leaves from the front.
    void Release(uint64_t index)
    {
        Entry &entry = Find(index);
        BOOST_ASSERT(entry.holders > 0);
        entry.holders--;
        Trim();
    }

    // The entries held, the one offered included even when no session holds it.
    size_t Size() const { return held.load(std::memory_order_relaxed); }

private:
    static constexpr uint64_t NONE = UINT64_MAX;

    // Frees the oldest entries while no session holds them.
    void Trim()
    {
        while (! entries.empty() && entries.front().holders == 0 && first != offered) {
            entries.pop_front();
            first++;
        }
        held.store(entries.size(), std::memory_order_relaxed);
    }

    Entry &Find(uint64_t index)
    {
        BOOST_ASSERT(index >= first && index - first < entries.size());
        return entries[index - first];
    }
    const Entry &Find(uint64_t index) const
    {
        BOOST_ASSERT(index >= first && index - first < entries.size());
        return entries[index - first];
    }

    std::deque<Entry> entries;
    uint64_t first = 0;       // the index of entries.front()
    uint64_t offered = NONE;  // the entry being offered, if any
    std::atomic<size_t> held{0};
};

}  // namespace bskws
