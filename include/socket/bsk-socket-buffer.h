// A socket client's send queue.
//
// Two stages: whole payload blocks queued in memory, then a private socket
// pair that stages bytes in the kernel. The pair's read end polls readable
// exactly when bytes wait for the client, and bytes leave it in two steps (a
// peek, then a consume of what the client took), so a short write to the
// client needs no bookkeeping here. Used from one thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

class bskSocketBuffer {
public:
    // The most one GetBuffer returns and one Pop consumes.
    static constexpr size_t BUFFER_SIZE = 8192;

    // Creates the non-blocking, close-on-exec socket pair, or throws
    // bdException.
    bskSocketBuffer();
    // Frees every queued block and closes the pair. Never throws.
    virtual ~bskSocketBuffer();

    bskSocketBuffer(const bskSocketBuffer &) = delete;
    bskSocketBuffer &operator=(const bskSocketBuffer &) = delete;

    // Takes ownership of `data` (`length` bytes from new[]), even when it
    // throws; queues it and moves as much of the queue into the pair as it
    // takes. Throws bdException when the pair fails.
    void Push(size_t length, uint8_t *data);
    // Moves queued bytes into the pair until the queue is empty or the pair
    // is full; returns the count moved. Never blocks. On failure throws
    // bdException, keeping the front block and its offset.
    size_t BufferQueueFlush();
    // Peeks at up to BUFFER_SIZE staged bytes, leaving them in the pair; the
    // result points into the buffer's own scratch area and stays valid until
    // the next GetBuffer or Pop. Returns null with `length` 0 when nothing is
    // staged.
    const uint8_t *GetBuffer(ssize_t &length);
    // Consumes exactly `length` (1 to BUFFER_SIZE) staged bytes, or throws
    // bdException (what a short read took is gone all the same).
    void Pop(size_t length);

    // Bytes queued in memory, not yet moved into the pair.
    size_t GetQueueLength() const { return buffer_queue_length; }

private:
    using Block = std::pair<size_t, std::unique_ptr<uint8_t[]>>;

    std::unique_ptr<uint8_t[]> buffer;  // scratch area of BUFFER_SIZE bytes

public:
    int fd[2];  // the pair: fd[0] read end (polled by the channel), fd[1] write end

private:
    size_t buffer_queue_offset;  // bytes of the front block already in the pair
    size_t buffer_queue_length;
    std::deque<Block> buffer_queue;  // owns each block, oldest first
};
