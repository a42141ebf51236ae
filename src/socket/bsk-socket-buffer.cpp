#include "bsk-socket-buffer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brellind.h"
#include "bsk-socket.h"

namespace {

const char *const SIG_CONSTRUCTOR = "bskSocketBuffer::bskSocketBuffer()";
const char *const SIG_FLUSH = "size_t bskSocketBuffer::BufferQueueFlush()";
const char *const SIG_GET_BUFFER = "const uint8_t *bskSocketBuffer::GetBuffer(ssize_t &)";
const char *const SIG_POP = "void bskSocketBuffer::Pop(size_t)";

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

bskSocketBuffer::bskSocketBuffer()
    : buffer(new uint8_t[BUFFER_SIZE]), fd{-1, -1}, buffer_queue_offset(0), buffer_queue_length(0)
{
    if (socketpair(AF_LOCAL, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) < 0)
        throw bdException("%s: %s: %s", SIG_CONSTRUCTOR, "socketpair", strerror(errno));
}

// The queued blocks and the scratch area free themselves.
bskSocketBuffer::~bskSocketBuffer()
{
    if (fd[0] != -1) close(fd[0]);
    if (fd[1] != -1) close(fd[1]);
}

void bskSocketBuffer::Push(size_t length, uint8_t *data)
{
    std::unique_ptr<uint8_t[]> block(data);
    buffer_queue.emplace_back(length, std::move(block));
    buffer_queue_length += length;
    BufferQueueFlush();
}

size_t bskSocketBuffer::BufferQueueFlush()
{
    size_t total = 0;
    while (! buffer_queue.empty()) {
        Block &front = buffer_queue.front();
        size_t remaining = front.first - buffer_queue_offset;
        // MSG_NOSIGNAL: the pair is ours, but a signal is never the way to
        // report a failed send inside the host's process.
        ssize_t sent =
            send(fd[1], front.second.get() + buffer_queue_offset, remaining, MSG_NOSIGNAL);
        if (sent < 0) {
            if (WouldBlock(errno)) break;
            throw bdException("%s: %s: %s", SIG_FLUSH, "send", strerror(errno));
        }

        // Counted as it goes, so a later failing send leaves the length exact.
        size_t moved = static_cast<size_t>(sent);
        total += moved;
        buffer_queue_length -= moved;
        if (moved == remaining) {
            buffer_queue_offset = 0;
            buffer_queue.pop_front();
        }
        else
            buffer_queue_offset += moved;
    }
    return total;
}

const uint8_t *bskSocketBuffer::GetBuffer(ssize_t &length)
{
    length = recv(fd[0], buffer.get(), BUFFER_SIZE, MSG_PEEK);
    if (length > 0) return buffer.get();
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

    ssize_t received = recv(fd[0], buffer.get(), length, 0);
    if (received < 0) throw bdException("%s: %s: %s", SIG_POP, "recv", strerror(errno));
    if (received == 0) throw bskSocketHangupException("recv");
    if (static_cast<size_t>(received) < length) throw bdException("%s: short %s", SIG_POP, "recv");
}
