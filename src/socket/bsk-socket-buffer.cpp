#include "bsk-socket-buffer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "brellind.h"
#include "bsk-socket.h"

namespace {

const char *const SIG_FLUSH = "size_t bskSocketBuffer::BufferQueueFlush()";
const char *const SIG_GET_BUFFER = "const uint8_t *bskSocketBuffer::GetBuffer(ssize_t &)";
const char *const SIG_POP = "void bskSocketBuffer::Pop(size_t)";

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

bskSocketBuffer::bskSocketBuffer(uint8_t *scratch, bskSocketBlockPool *pool)
    : buffer(scratch), pool(pool), fd{-1, -1}, buffer_queue_offset(0), buffer_queue_length(0),
      staged_length(0)
{}

// An own scratch area frees itself.
bskSocketBuffer::~bskSocketBuffer()
{
    while (! buffer_queue.empty()) PopFront();
    if (fd[0] != -1) close(fd[0]);
    if (fd[1] != -1) close(fd[1]);
}

// Allocated on first use when the constructor got no scratch area. One supplied by the caller must
// hold BUFFER_SIZE bytes, as GetBuffer may fill it completely.
uint8_t *bskSocketBuffer::Scratch()
{
    if (buffer == nullptr) {
        own_scratch.reset(new uint8_t[BUFFER_SIZE]);
        buffer = own_scratch.get();
    }
    return buffer;
}

void bskSocketBuffer::OpenPair(const char *who)
{
    if (fd[0] != -1) return;
    int pair[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) < 0)
        throw bdException("%s: %s: %s", who, "socketpair", strerror(errno));
    fd[0] = pair[0];
    fd[1] = pair[1];
}

// Takes ownership of data, which must come from new[]; it is wrapped first so that a failing
// push_back still frees it. Capacity equals length, so Append never writes behind it.
void bskSocketBuffer::Push(size_t length, uint8_t *data)
{
    std::unique_ptr<uint8_t[]> block(data);
    buffer_queue.push_back(Block{std::move(block), nullptr, data, length, length});
    buffer_queue_length += length;
    BufferQueueFlush();
}

void bskSocketBuffer::Append(const uint8_t *data, size_t length)
{
    if (length == 0) return;
    // The front block may be half sent, but its unused tail still lies
    // behind everything queued, so it takes appended bytes like any other.
    if (buffer_queue.empty() ||
        buffer_queue.back().capacity - buffer_queue.back().length < length) {
        std::unique_ptr<uint8_t[]> block;
        if (length <= BLOCK_SIZE && pool != nullptr)
            block = pool->Take();
        else
            block.reset(new uint8_t[std::max(BLOCK_SIZE, length)]);
        const uint8_t *bytes = block.get();
        buffer_queue.push_back(
            Block{std::move(block), nullptr, bytes, 0, std::max(BLOCK_SIZE, length)});
    }
    Block &tail = buffer_queue.back();
    std::memcpy(tail.data.get() + tail.length, data, length);
    tail.length += length;
    buffer_queue_length += length;
}

void bskSocketBuffer::AppendShared(const std::shared_ptr<const bskSocketSharedBlock> &block,
    size_t offset, size_t length)
{
    AppendReferenced(block, block->Data() + offset, length);
}

void bskSocketBuffer::AppendReferenced(std::shared_ptr<const void> owner, const uint8_t *bytes,
    size_t length)
{
    if (length == 0) return;
    if (! buffer_queue.empty()) {
        Block &tail = buffer_queue.back();
        if (tail.shared == owner && tail.bytes + tail.length == bytes) {
            tail.length += length;
            tail.capacity += length;
            buffer_queue_length += length;
            return;
        }
    }
    buffer_queue.push_back(Block{nullptr, std::move(owner), bytes, length, length});
    buffer_queue_length += length;
}

void bskSocketBuffer::DropFrontIfDone()
{
    if (buffer_queue_offset < buffer_queue.front().length) return;
    // The offset belongs to the front block alone, so the next block has to start from zero.
    buffer_queue_offset = 0;
    PopFront();
}

void bskSocketBuffer::PopFront() noexcept
{
    Block &front = buffer_queue.front();
    // Shared entries have no data of their own and just drop their reference. Blocks of any other
    // size are freed, because the pool hands out each block as BLOCK_SIZE bytes.
    if (pool != nullptr && front.data && front.capacity == BLOCK_SIZE)
        pool->Give(std::move(front.data));
    buffer_queue.pop_front();
}

size_t bskSocketBuffer::BufferQueueFlush()
{
    OpenPair(SIG_FLUSH);
    size_t total = 0;
    while (! buffer_queue.empty()) {
        Block &front = buffer_queue.front();
        size_t remaining = front.length - buffer_queue_offset;
        // MSG_NOSIGNAL: the pair is ours, but a signal is never the way to
        // report a failed send inside the host's process.
        ssize_t sent = send(fd[1], front.bytes + buffer_queue_offset, remaining, MSG_NOSIGNAL);
        if (sent < 0) {
            if (WouldBlock(errno)) break;
            throw bdException("%s: %s: %s", SIG_FLUSH, "send", strerror(errno));
        }

        // Counted as it goes, so a later failing send leaves the length exact.
        size_t moved = static_cast<size_t>(sent);
        total += moved;
        buffer_queue_length -= moved;
        staged_length += moved;
        buffer_queue_offset += moved;
        if (moved < remaining) break;
        DropFrontIfDone();
    }
    return total;
}

const uint8_t *bskSocketBuffer::GetBuffer(ssize_t &length)
{
    length = 0;
    OpenPair(SIG_GET_BUFFER);
    length = recv(fd[0], Scratch(), BUFFER_SIZE, MSG_PEEK);
    if (length > 0) return buffer;
    if (length == 0) throw bskSocketHangupException("recv");
    if (WouldBlock(errno)) {
        length = 0;
        return nullptr;
    }
    throw bdException("%s: %s: %s", SIG_GET_BUFFER, "recv", strerror(errno));
}

void bskSocketBuffer::Pop(size_t length)
{
    if (length == 0 || length > BUFFER_SIZE)
        throw bdException("%s: %s: %s", SIG_POP, "invalid size", strerror(EINVAL));
    OpenPair(SIG_POP);

    ssize_t received = recv(fd[0], Scratch(), length, 0);
    if (received < 0) throw bdException("%s: %s: %s", SIG_POP, "recv", strerror(errno));
    if (received == 0) throw bskSocketHangupException("recv");
    staged_length -= std::min(staged_length, static_cast<size_t>(received));
    if (static_cast<size_t>(received) < length) throw bdException("%s: short %s", SIG_POP, "recv");
}

const uint8_t *bskSocketBuffer::Front(size_t &length)
{
    length = 0;
    // Staged bytes were queued before anything still in the queue, so they must be read first.
    if (staged_length > 0) {
        ssize_t peeked = 0;
        const uint8_t *data = GetBuffer(peeked);
        if (data != nullptr) length = static_cast<size_t>(peeked);
        return data;
    }
    // Empty blocks (zero-length payloads that Push queued) carry nothing.
    while (! buffer_queue.empty()) {
        Block &front = buffer_queue.front();
        if (buffer_queue_offset < front.length) {
            length = front.length - buffer_queue_offset;
            return front.bytes + buffer_queue_offset;
        }
        DropFrontIfDone();
    }
    return nullptr;
}

size_t bskSocketBuffer::FrontVector(struct iovec *vector, size_t count, size_t most, size_t &length)
{
    length = 0;
    if (staged_length > 0 || count == 0) {
        const uint8_t *data = Front(length);
        if (data == nullptr) return 0;
        vector[0] = {const_cast<uint8_t *>(data), length};
        return 1;
    }
    size_t filled = 0;
    size_t offset = buffer_queue_offset;
    for (auto it = buffer_queue.begin(); it != buffer_queue.end() && filled < count; ++it) {
        if (filled > 0 && length >= most) break;
        // Empty blocks (zero-length payloads that Push queued) carry nothing.
        if (offset < it->length) {
            vector[filled++] = {const_cast<uint8_t *>(it->bytes + offset), it->length - offset};
            length += it->length - offset;
        }
        offset = 0;
    }
    return filled;
}

void bskSocketBuffer::Consume(size_t length)
{
    if (staged_length > 0) {
        Pop(length);
        return;
    }
    buffer_queue_length -= length;
    while (length > 0 && ! buffer_queue.empty()) {
        const size_t step = std::min(length, buffer_queue.front().length - buffer_queue_offset);
        buffer_queue_offset += step;
        length -= step;
        DropFrontIfDone();
    }
    while (! buffer_queue.empty() && buffer_queue.front().length == buffer_queue_offset)
        DropFrontIfDone();
}
