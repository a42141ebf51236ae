// A socket client's send queue.
//
// Two stages: whole payload blocks queued in memory, then a private socket
// pair that stages bytes in the kernel. The pair's read end polls readable
// exactly when bytes wait for the client, and bytes leave it in two steps (a
// peek, then a consume of what the client took), so a short write to the
// client needs no bookkeeping here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

class bskSocketBuffer {
public:
    // The most one GetBuffer returns and one Pop consumes.
    static constexpr size_t BUFFER_SIZE = 8192;

    // Creates the socket pair, or throws bdException.
    bskSocketBuffer();
    // Frees every queued block and closes the pair. Never throws.
    virtual ~bskSocketBuffer();

    bskSocketBuffer(const bskSocketBuffer &) = delete;
    bskSocketBuffer &operator=(const bskSocketBuffer &) = delete;

    // Takes ownership of `data` (`length` bytes from new[]), queues it and
    // moves as much of the queue into the pair as it takes.
    void Push(size_t length, uint8_t *data);
    // Moves queued bytes into the pair until the queue is empty or the pair
    // is full; returns the count moved. Never blocks.
    size_t BufferQueueFlush();
    // Peeks at up to BUFFER_SIZE staged bytes, leaving them in the pair.
    // Returns null with `length` 0 when nothing is staged.
    const uint8_t *GetBuffer(ssize_t &length);
    // Consumes exactly `length` (1 to BUFFER_SIZE) staged bytes, or throws.
    void Pop(size_t length);

    // Bytes queued in memory, not yet moved into the pair.
    size_t GetQueueLength() const { return buffer_queue_length; }

private:
    uint8_t *buffer;  // owned scratch area of BUFFER_SIZE bytes

public:
    int fd[2];  // the pair: fd[0] read end (polled by the channel), fd[1] write end

private:
    size_t buffer_queue_offset;
    size_t buffer_queue_length;
    std::deque<std::pair<size_t, uint8_t *>> buffer_queue;  // owns each block
};
