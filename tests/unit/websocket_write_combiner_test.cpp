// The layer beneath a WebSocket session's stream that combines its writes, on
// a real loopback connection: whatever the writes are (alone on an idle
// connection, held into one, over the buffer's bound, behind a peer that does
// not read), the peer gets every byte once and in order, and the layer keeps
// no buffer once drained; an idle connection's lone message takes no buffer
// of the layer's own; a failed write fails every later one; a connection
// dropped with a write in flight lets its owner go.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "bsk-websocket-write-combiner.h"
#include "test-support.h"

// Allocations of a page or more made while `counting`: the buffer a write
// would be copied into is the only one this large. GCC pairs the replaced
// operators below with its built-in ones and takes every delete for a
// mismatch.
#if defined(__GNUC__) && ! defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::atomic<bool> counting{false};
std::atomic<size_t> large_allocations{0};
}  // namespace

void *operator new(size_t size)
{
    if (counting.load(std::memory_order_relaxed) && size >= 4096) large_allocations++;
    if (void *block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void *block) noexcept { std::free(block); }
void operator delete(void *block, size_t) noexcept { std::free(block); }

namespace {

namespace net = boost::asio;
using bskws::error_code;
using bskws::Socket;
using bskws::tcp;
using bskws::WriteCombiner;
using Combiner = WriteCombiner<Socket>;

constexpr size_t BOUND = Combiner::BOUND;

std::string Stretch(size_t start, size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<char>(bsktest::StreamByte(start + i));
    return bytes;
}

// What owns the layer, as a session does: its writes keep it alive.
struct Owner {
    explicit Owner(Socket &&socket) : combiner(std::move(socket)) {}
    Combiner combiner;
};

// One accepted connection behind a combiner, and its peer: a plain
// non-blocking socket that this thread reads between turns of the io_context.
struct Connection {
    explicit Connection(net::io_context &ioc, int buffer_size = 0)
    {
        tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
        peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (buffer_size > 0)
            ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(acceptor.local_endpoint().port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(peer, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)),
            0);
        ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
        Socket socket(ioc.get_executor());
        acceptor.accept(socket);
        if (buffer_size > 0) socket.set_option(net::socket_base::send_buffer_size(buffer_size));
        owner = std::make_shared<Owner>(std::move(socket));
        owner->combiner.SetOwner(owner);
    }
    ~Connection()
    {
        if (peer >= 0) ::close(peer);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    Combiner &Layer() { return owner->combiner; }

    // Takes what the peer has been sent; false once it has seen the end.
    bool ReadPeer()
    {
        char chunk[65536];
        for (;;) {
            ssize_t got = ::read(peer, chunk, sizeof(chunk));
            if (got > 0) {
                received.append(chunk, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) ended = true;
            return got < 0;
        }
    }

    std::shared_ptr<Owner> owner;
    int peer = -1;
    std::string received;
    bool ended = false;
    bool reading = true;  // the peer takes what it is sent between turns
};

// Runs what is ready; a context that ran out of work stops and must be
// restarted first. The number of handlers run.
size_t Turn(net::io_context &ioc)
{
    ioc.restart();
    return ioc.poll();
}

// Runs `ioc` (and the peer's reads) until `done` holds or the deadline passes.
bool Pump(net::io_context &ioc, Connection &connection, const std::function<bool()> &done)
{
    return bsktest::WaitFor([&] {
        Turn(ioc);
        if (connection.reading) connection.ReadPeer();
        Turn(ioc);
        return done();
    });
}

// One write as the layers above make it: the whole buffer, through as many
// partial writes as the layer takes.
struct Written {
    bool done = false;
    error_code ec;
    size_t size = 0;
};

void Write(Combiner &layer, const std::string &bytes, Written &written)
{
    net::async_write(layer, net::buffer(bytes), [&written](error_code ec, size_t size) {
        written = {true, ec, size};
    });
}

TEST(WebSocketWriteCombiner, LoneWritesToAnIdleConnectionTakeNoBufferOfTheirOwn)
{
    net::io_context ioc(1);
    Connection connection(ioc);
    std::string expected;
    for (size_t size : {200u, 4096u, 20000u}) {
        const std::string message = Stretch(expected.size(), size);
        expected += message;
        Written written;
        // The peer's reads wait, their own buffer growing: they fit in the
        // socket's buffers.
        connection.reading = false;
        large_allocations = 0;
        counting = true;
        Write(connection.Layer(), message, written);
        const bool done = Pump(ioc, connection, [&] { return written.done; });
        counting = false;
        connection.reading = true;
        ASSERT_TRUE(done);
        EXPECT_FALSE(written.ec) << written.ec.message();
        EXPECT_EQ(written.size, size);
        // The message leaves from the caller's own buffer: copying it would
        // take a buffer the size of the message or of the layer's bound.
        EXPECT_EQ(large_allocations.load(), 0u) << "for a lone message of " << size << " B";
        ASSERT_TRUE(
            Pump(ioc, connection, [&] { return connection.received.size() >= expected.size(); }));
    }
    EXPECT_EQ(connection.received, expected);
}

// Writes chained as a session chains them, each started from the handler of
// the one before, held or not as the session's queue would have it; with
// the peer reading between turns or only at the end.
TEST(WebSocketWriteCombiner, EveryByteArrivesOnceAndInOrderHoweverTheWritesFall)
{
    struct Case {
        const char *name;
        int buffer_size;  // the connection's socket buffers; 0: the system's
        bool peer_reads;  // between turns; otherwise only once all is written
    };
    const Case cases[] = {
        {"reading peer", 0, true},
        {"small buffers, reading peer", 4096, true},
        {"small buffers, peer reading only at the end", 4096, false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        net::io_context ioc(1);
        Connection connection(ioc, test.buffer_size);
        connection.reading = test.peer_reads;

        // Sizes from one byte to several times the bound, in runs that are
        // held and runs that are not, a lone write between them.
        std::vector<std::pair<std::string, bool>> writes;
        size_t position = 0;
        for (size_t i = 0; i < 400; i++) {
            size_t size = 1 + (i * 7919) % (i % 50 == 49 ? 3 * BOUND : 3000);
            bool held = (i / 13) % 3 != 0 && i % 13 != 12;
            writes.emplace_back(Stretch(position, size), held);
            position += size;
        }

        size_t next = 0;
        error_code failure;
        std::function<void()> write_next = [&] {
            if (next == writes.size()) return connection.Layer().Hold(false);
            auto &[bytes, held] = writes[next++];
            // One buffer written, one filling, whatever waits above.
            EXPECT_LE(connection.Layer().Capacity(), 2 * BOUND);
            connection.Layer().Hold(held);
            net::async_write(connection.Layer(), net::buffer(bytes), [&](error_code ec, size_t) {
                if (ec)
                    failure = ec;
                else
                    write_next();
            });
        };
        write_next();
        // Without a reader the socket's buffers fill and the writes wait.
        if (! test.peer_reads) {
            while (Turn(ioc) > 0) {
            }
            EXPECT_LT(next, writes.size());
            connection.reading = true;
        }
        ASSERT_TRUE(Pump(ioc, connection, [&] { return connection.received.size() >= position; }))
            << "received " << connection.received.size() << " of " << position;
        EXPECT_FALSE(failure) << failure.message();
        EXPECT_EQ(next, writes.size());
        EXPECT_TRUE(connection.received == Stretch(0, position));
        // Drained, it keeps no buffer.
        EXPECT_TRUE(Pump(ioc, connection, [&] { return connection.Layer().Capacity() == 0; }))
            << connection.Layer().Capacity();

        // A seal goes behind everything before it, then the peer sees the end.
        const std::string last = Stretch(position, 4);
        ASSERT_TRUE(connection.Layer().Seal(last.data(), last.size()));
        ASSERT_TRUE(Pump(ioc, connection, [&] { return connection.ended; }));
        EXPECT_TRUE(connection.received == Stretch(0, position + 4));
    }
}

TEST(WebSocketWriteCombiner, AFailedWriteFailsEveryLaterOne)
{
    net::io_context ioc(1);
    Connection connection(ioc);
    // The peer leaves with a reset: writes to it fail soon after.
    struct linger abort_on_close {
        1, 0
    };
    ::setsockopt(connection.peer, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    ::close(connection.peer);
    connection.peer = -1;
    connection.reading = false;

    const std::string message = Stretch(0, 200);
    error_code first;
    for (int i = 0; i < 100 && ! first; i++) {
        Written written;
        Write(connection.Layer(), message, written);
        ASSERT_TRUE(Pump(ioc, connection, [&] { return written.done; }));
        first = written.ec;
    }
    ASSERT_TRUE(first) << "no write failed";

    Written later;
    Write(connection.Layer(), message, later);
    ASSERT_TRUE(Pump(ioc, connection, [&] { return later.done; }));
    EXPECT_EQ(later.ec, first);
    bool flushed = false;
    error_code flush_ec;
    connection.Layer().AsyncFlush([&](error_code ec) {
        flushed = true;
        flush_ec = ec;
    });
    ASSERT_TRUE(Pump(ioc, connection, [&] { return flushed; }));
    EXPECT_EQ(flush_ec, first);
    EXPECT_FALSE(connection.Layer().Seal("x", 1));
}

// An executor shut down with the write in flight drops its handler unrun; a
// handler waiting on that write holds the owner, which must not outlive it.
TEST(WebSocketWriteCombiner, AConnectionDroppedWithAWriteInFlightLetsItsOwnerGo)
{
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held write" : "lone write");
        std::optional<net::io_context> ioc(std::in_place, 1);
        std::weak_ptr<Owner> watched;
        {
            Connection connection(*ioc, 4096);
            connection.reading = false;
            watched = connection.owner;
            // Far more than the socket's buffers take: the write stays in flight.
            const std::string bytes = Stretch(0, 4 * BOUND);
            Written written;
            connection.Layer().Hold(held);
            Write(connection.Layer(), bytes, written);
            connection.Layer().AsyncFlush([keep = connection.owner](error_code) {});
            Turn(*ioc);
            ASSERT_FALSE(written.done);
            connection.owner.reset();
            EXPECT_FALSE(watched.expired());
            ioc.reset();
        }
        EXPECT_TRUE(watched.expired());
    }
}

}  // namespace
