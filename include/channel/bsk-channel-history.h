// The newest payloads of one channel, kept for the clients that connect
// later, and the numbering of every payload the channel hands its clients.
//
// One ring per channel, whatever its transport, and no copy of a payload:
// an entry holds a reference to bytes the transport already keeps for its
// clients (a shared send block, a WebSocket text), so a payload costs the
// history one entry and the time its bytes stay alive. The ring holds at
// most `depth` entries whose lengths add up to at most `max_bytes`, and
// always the newest ones, with no gap: a payload that alone exceeds
// max_bytes empties it.
//
// Sequence numbers count the payloads added from 1 and never repeat within
// the ring's life; the epoch names that life, so that a number is only ever
// compared with numbers of the same epoch. A channel built anew gets a ring
// of its own, and so a new epoch.
//
// Every operation takes the ring's lock: the WebSocket server's threads take
// snapshots while the plugin's thread adds. A ring of depth 0 holds nothing,
// takes no lock and costs one atomic add per payload.
//
// Entries lie in chunks shared with the snapshots that span them: an entry
// is written once under the lock and never moved, so that a snapshot costs
// a pointer per chunk however many clients take one, and is read without
// the lock. A chunk is closed once full or once its payloads reach a
// sixteenth of max_bytes, so that the entries trimmed from the oldest chunk,
// alive until it goes, keep at most that many bytes besides the held ones.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class bskChannelHistory {
public:
    // The bound of the held bytes unless configured (4 MiB).
    static constexpr size_t DEFAULT_MAX_BYTES = size_t{4} * 1024 * 1024;
    // The most entries a channel may be configured to hold: each costs a
    // few dozen bytes whatever its payload's length.
    static constexpr size_t MAX_DEPTH = 1000000;
    // The longest epoch text a client may send.
    static constexpr size_t MAX_EPOCH_LENGTH = 32;

    // One held payload: `length` bytes at `data`, alive while `keep` is.
    struct Entry {
        uint64_t seq;
        std::shared_ptr<const void> keep;
        const uint8_t *data;
        size_t length;
    };
    // What a snapshot saw: the oldest number held (`next` when none is) and
    // the number the next payload will get.
    struct Span {
        uint64_t oldest;
        uint64_t next;
    };

    // A new epoch (16 hex digits from the system's random source) and
    // nothing held. Never blocks, even before the system's random pool is
    // ready.
    bskChannelHistory(size_t depth, size_t max_bytes);

    bskChannelHistory(const bskChannelHistory &) = delete;
    bskChannelHistory &operator=(const bskChannelHistory &) = delete;

    // Numbers the payload and, unless the depth is 0, keeps it (the
    // reference in `keep`), letting the oldest go to fit. Returns its number.
    // May throw bad_alloc, leaving the ring as it was but for the number.
    // Only one thread at a time adds. At depth 0 `keep` is not copied, so
    // that numbering a payload touches no reference count.
    uint64_t Add(const std::shared_ptr<const void> &keep, const uint8_t *data, size_t length);
    class Range;
    // The held entries numbered above `after`, only the `most` newest of
    // them, oldest first; `span` tells what the ring held then.
    std::shared_ptr<const Range> Take(uint64_t after, size_t most, Span &span) const;
    // As Take, copied into `entries` (cleared first).
    Span Snapshot(uint64_t after, size_t most, std::vector<Entry> &entries) const;
    // Lets every held entry go; the numbering and the epoch stay.
    void Clear();

    // The number the next payload will get.
    uint64_t Next() const;
    size_t Depth() const { return depth; }
    size_t MaxBytes() const { return max_bytes; }
    const std::string &Epoch() const { return epoch; }

private:
    struct Chunk;
    static constexpr size_t CHUNK_ENTRIES = 256;
    static constexpr size_t CHUNK_BYTES_SHARE = 16;  // of max_bytes, that closes a chunk

    std::shared_ptr<Chunk> OpenChunk() const;
    void DropOldest();
    void DropAll();

    const size_t depth;
    const size_t max_bytes;
    const std::string epoch;

    mutable std::mutex lock;  // guards the members below while depth is not 0
    // Oldest first; the held entries are those of `count` from index `first`
    // of the front chunk on.
    std::deque<std::shared_ptr<Chunk>> chunks;
    size_t first = 0;
    size_t count = 0;
    size_t held_bytes = 0;
    uint64_t added_bytes = 0;  // every entry's length, the gone ones' too
    // The number Add gives next; written by the adding thread alone, read
    // without the lock at depth 0.
    std::atomic<uint64_t> next_seq{1};
};

// What a Take saw, read by any thread without the ring's lock: entries are
// never moved or changed once added.
class bskChannelHistory::Range {
public:
    size_t Count() const { return count; }
    // The lengths of its entries added up.
    size_t Bytes() const { return bytes; }
    // Its entry `index` (below Count()), the oldest first.
    const Entry &At(size_t index) const;

private:
    friend class bskChannelHistory;
    std::vector<std::shared_ptr<const Chunk>> chunks;
    // How many entries each chunk holds with those before it, counted from
    // the first of the first chunk.
    std::vector<size_t> ends;
    size_t first = 0;  // in the first chunk
    size_t count = 0;
    size_t bytes = 0;
};
