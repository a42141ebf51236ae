// A socket client's send queue.
//
// Two stages: blocks queued in memory, then a private socket pair that stages
// bytes in the kernel. Push hands over one block per payload and moves what
// the pair takes into it at once; the pair's read end then polls readable
// while bytes wait there, and bytes leave it in two steps (a peek, then a
// consume of what the client took), so a short write needs no bookkeeping.
//
// Append copies bytes into the tail of the memory queue instead, coalescing
// consecutive payloads into blocks of BLOCK_SIZE, and moves nothing: a caller
// that writes the queue out through Front and Consume sends each block
// straight from memory, one system call for many payloads, without passing
// through the pair. AppendShared and AppendReferenced queue a reference to
// bytes that many buffers send from, copying nothing. Front always yields the
// oldest bytes, those in the pair first; FrontVector yields several queued
// blocks at once, for one vectored write. Used from one thread only.
//
// The pair costs two descriptors, and a channel's clients only ever take the
// memory path: so the pair is opened by the first Push, BufferQueueFlush,
// GetBuffer or Pop, never before, and a buffer used only through Append,
// AppendShared, Front and Consume holds no descriptor at all.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "bsk-socket-block-pool.h"

class bskSocketBuffer {
public:
    // The most one GetBuffer returns and one Pop consumes: the size of the
    // scratch area.
    static constexpr size_t BUFFER_SIZE = size_t{64} * 1024;
    // The size of the blocks Append fills; a longer payload gets a block of
    // its own length.
    static constexpr size_t BLOCK_SIZE = bskSocketBlockPool::BLOCK_SIZE;

    // Opens nothing and throws nothing. `scratch`, when given, is a BUFFER_SIZE area that the
    // caller owns and keeps alive for the buffer's life, shared by every
    // buffer used from the same thread; otherwise the buffer allocates its
    // own at the first GetBuffer or Pop. `pool`, when given, likewise
    // outlives the buffer: Append takes its blocks from it, and every block
    // of BLOCK_SIZE goes back to it once sent or when the buffer is freed.
    explicit bskSocketBuffer(uint8_t *scratch = nullptr, bskSocketBlockPool *pool = nullptr);
    // Frees every queued block and closes the pair. Never throws.
    virtual ~bskSocketBuffer();

    bskSocketBuffer(const bskSocketBuffer &) = delete;
    bskSocketBuffer &operator=(const bskSocketBuffer &) = delete;

    // Takes ownership of `data` (`length` bytes from new[]), even when it
    // throws; queues it and moves as much of the queue into the pair as it
    // takes. Throws bdException when the pair fails, or cannot be opened
    // (the block then stays queued).
    void Push(size_t length, uint8_t *data);
    // Copies `length` bytes behind everything queued, into the tail block
    // when it has room. Moves nothing into the pair; may throw bad_alloc,
    // leaving the queue as it was.
    void Append(const uint8_t *data, size_t length);
    // Queues `length` bytes of `block` from `offset` behind everything
    // queued, without copying them; the buffer keeps the block alive until
    // they are sent. Extends the tail when it ends where they start. Moves
    // nothing into the pair; may throw bad_alloc, leaving the queue as it
    // was.
    void AppendShared(const std::shared_ptr<const bskSocketSharedBlock> &block, size_t offset,
        size_t length);
    // Queues `length` bytes at `bytes` behind everything queued, without
    // copying them: `owner` keeps them alive and unchanged until they are
    // sent, and the buffer holds it until then. Extends the tail when it has
    // the same owner and ends where they start. Moves nothing into the pair;
    // may throw bad_alloc, leaving the queue as it was.
    void AppendReferenced(std::shared_ptr<const void> owner, const uint8_t *bytes, size_t length);
    // Moves queued bytes into the pair until the queue is empty or the pair
    // is full; returns the count moved. Never blocks. On failure (the pair's
    // opening included) throws bdException, keeping the front block and its
    // offset.
    size_t BufferQueueFlush();
    // Peeks at up to BUFFER_SIZE staged bytes, leaving them in the pair; the
    // result points into the scratch area and stays valid until the next
    // GetBuffer or Pop of any buffer sharing it. Returns null with `length` 0
    // when nothing is staged. Throws bdException when the pair cannot be
    // opened or read.
    const uint8_t *GetBuffer(ssize_t &length);
    // Consumes exactly `length` (1 to BUFFER_SIZE) staged bytes, or throws
    // bdException (what a short read took is gone all the same), as it does
    // when the pair cannot be opened.
    void Pop(size_t length);

    // The oldest bytes still to send, as one contiguous stretch: a peek into
    // the pair while bytes are staged there, otherwise the rest of the front
    // block in memory (valid until the next Consume, Append or Push). Null
    // with `length` 0 when the buffer is empty. Touches the pair only while
    // bytes are staged there, throwing then what GetBuffer throws.
    const uint8_t *Front(size_t &length);
    // Up to `count` (at least 1) of the oldest stretches still to send, in
    // order, at most about `most` bytes in all (the first is never cut):
    // one peek into the pair while bytes are staged there, otherwise the
    // queued blocks in memory, valid until the next Consume, Append or Push.
    // Returns how many it filled, 0 when the buffer is empty, and their
    // bytes in `length`. Throws what Front throws.
    size_t FrontVector(struct iovec *vector, size_t count, size_t most, size_t &length);
    // Removes the first `length` bytes of the last Front or FrontVector,
    // which must not exceed what it reported. Touches the pair only while
    // bytes are staged there, throwing then what Pop throws.
    void Consume(size_t length);

    // Bytes queued in memory, not yet moved into the pair.
    size_t GetQueueLength() const { return buffer_queue_length; }
    // Bytes staged in the pair, not yet consumed.
    size_t GetStagedLength() const { return staged_length; }
    // True when nothing waits in memory or in the pair.
    bool IsEmpty() const { return buffer_queue_length == 0 && staged_length == 0; }

private:
    // One queued stretch of `length` bytes from `bytes`: an owned block with
    // `capacity` bytes of room (Push's are full from the start), or bytes
    // that `shared` keeps alive, which take no appended copies.
    struct Block {
        std::unique_ptr<uint8_t[]> data;     // null when shared
        std::shared_ptr<const void> shared;  // null when owned
        const uint8_t *bytes;
        size_t length;
        size_t capacity;
    };

    uint8_t *Scratch();
    // Opens the pair unless it is open; throws bdException naming `who`.
    void OpenPair(const char *who);
    // Frees the front block once everything in it has left.
    void DropFrontIfDone();
    // Frees the front block, back into the pool when it came from one.
    void PopFront() noexcept;

    std::unique_ptr<uint8_t[]> own_scratch;  // the scratch area when none is shared
    uint8_t *buffer;                         // the scratch area in use, or null
    bskSocketBlockPool *pool;                // where sent blocks go, or null

public:
    // The pair: fd[0] read end, fd[1] write end; both -1 until the pair is
    // opened, so a poll on fd[0] reports nothing until then.
    int fd[2];

private:
    size_t buffer_queue_offset;  // bytes of the front block already sent on
    size_t buffer_queue_length;
    size_t staged_length;            // bytes in the pair
    std::deque<Block> buffer_queue;  // owns each block, oldest first
};
