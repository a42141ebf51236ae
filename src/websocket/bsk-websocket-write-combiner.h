// A stream layer beneath the WebSocket stream (and beneath TLS) that gathers
// what is written into one buffer, so that the messages a session writes one
// by one leave in one system call. Everything written through it goes out in
// the order written: data frames, the stream's own pongs and close frames, TLS
// records. Included only by the session's header.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/assert.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "bsk-websocket-shard.h"

namespace bskws {

namespace beast = boost::beast;

// A write that finds this layer idle (nothing held, nothing waiting, nothing
// in flight) goes straight to the next layer from the caller's buffers and
// completes when its bytes have gone, as without this layer: a lone message
// costs no copy, no buffer and no extra completion, and leaves at once.
// Any other write completes as soon as its bytes are copied (the handler is
// posted, never called inline), while fewer than BOUND bytes wait. The bytes
// go out in one write when the owner stops holding them, when BOUND is
// reached, or at once when nothing holds them. One write to the next layer is
// in flight at a time; a write that finds the buffer full waits for it, so a
// client that does not read holds at most BOUND bytes here and the rest stays
// in its queue.
//
// Runs on one single-threaded executor: no member is locked.
template <class NextLayer>
class WriteCombiner {
public:
    using next_layer_type = NextLayer;
    using lowest_layer_type = typename NextLayer::lowest_layer_type;
    using executor_type = typename NextLayer::executor_type;

    // A client that falls behind holds at most two buffers of this size, one
    // being written and one filling; what it is sent beyond them waits in
    // its shard's queue, shared with the other clients. 32 KiB still carries
    // 160 messages of 200 B, or 8 of 4 KiB, per system call.
    static constexpr size_t BOUND = size_t{32} * 1024;
    // A buffer larger than this is freed as soon as it holds nothing: the
    // one written at the end of its write, the one filling once nothing is
    // held. So a client holds a buffer only while it has bytes to combine or
    // to send, and a busy one mostly one, not two. Freed and taken again at
    // every write, the chunk comes back from the allocator's free lists: at
    // 1,000 busy clients the server took a third fewer page faults than
    // when it kept both (bench/results/2027-01-02-ws-memory.md).
    static constexpr size_t KEPT_CAPACITY = size_t{16} * 1024;

    explicit WriteCombiner(NextLayer &&next) : next(std::move(next)) {}
    WriteCombiner(const WriteCombiner &) = delete;
    WriteCombiner &operator=(const WriteCombiner &) = delete;

    executor_type get_executor() noexcept { return next.get_executor(); }
    NextLayer &next_layer() noexcept { return next; }
    const NextLayer &next_layer() const noexcept { return next; }
    lowest_layer_type &lowest_layer() noexcept { return next.lowest_layer(); }
    const lowest_layer_type &lowest_layer() const noexcept { return next.lowest_layer(); }

    // The object that owns this layer: every write to the next layer keeps it
    // alive until its handler has run, since that handler touches this layer.
    void SetOwner(const std::weak_ptr<void> &owner) { this->owner = owner; }

    // While on, written bytes wait for more (up to BOUND); turning it off
    // sends what waits.
    void Hold(bool on)
    {
        held = on;
        if (! on) Flush();
    }

    // Queues `size` last bytes and then shuts the send side of the socket once
    // everything before them has gone; whatever is written afterwards fails
    // with broken_pipe and never leaves.
    // False, queuing nothing, once a write has failed or after another seal.
    // Only between whole writes of the layers above: a write of theirs may
    // leave in parts, and bytes sealed between two parts would split it.
    bool Seal(const void *data, size_t size)
    {
        if (sealed || failed) return false;
        const auto *bytes = static_cast<const char *>(data);
        pending.insert(pending.end(), bytes, bytes + size);
        sealed = true;
        held = false;
        Flush();
        return true;
    }

    template <class MutableBufferSequence, class ReadHandler>
    auto async_read_some(const MutableBufferSequence &buffers, ReadHandler &&handler)
    {
        return next.async_read_some(buffers, std::forward<ReadHandler>(handler));
    }

    template <class ConstBufferSequence, class WriteHandler>
    auto async_write_some(const ConstBufferSequence &buffers, WriteHandler &&handler)
    {
        return net::async_initiate<WriteHandler, void(error_code, size_t)>(
            [this](auto &&ready, const ConstBufferSequence &bytes) {
                Write(bytes, std::forward<decltype(ready)>(ready));
            },
            handler, buffers);
    }

    // The bytes its buffers take now, whether or not they hold any.
    size_t Capacity() const { return pending.capacity() + sending.capacity(); }

    // Calls `handler(error_code)` (posted) once everything written so far has
    // left, or failed to.
    template <class Handler>
    void AsyncFlush(Handler &&handler)
    {
        held = false;
        Flush();
        auto waiter = MakeWaiter([this, handler = std::forward<Handler>(handler)]() mutable {
            Complete(std::move(handler), failed);
        });
        if (! sending_now)
            waiter->Resume();
        else
            flush_waiters.push_back(std::move(waiter));
    }

private:
    // A deferred step that holds a handler. Destroyed without being resumed
    // only when the executor is shut down with this layer's write pending.
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void Resume() = 0;
    };
    template <class Step>
    struct StepWaiter : Waiter {
        explicit StepWaiter(Step step) : step(std::move(step)) {}
        void Resume() override { step(); }
        Step step;
    };
    template <class Step>
    static std::unique_ptr<Waiter> MakeWaiter(Step step)
    {
        return std::make_unique<StepWaiter<Step>>(std::move(step));
    }

    // The handler of the write to the next layer. It keeps the owner alive;
    // if the executor drops it unrun, it lets go of the handlers waiting on
    // it, which would otherwise keep the owner alive for ever.
    struct Sent {
        WriteCombiner *self;
        std::shared_ptr<void> keep;

        Sent(WriteCombiner *self, std::shared_ptr<void> keep) : self(self), keep(std::move(keep)) {}
        Sent(Sent &&other) noexcept
            : self(std::exchange(other.self, nullptr)), keep(std::move(other.keep))
        {}
        Sent(const Sent &) = delete;
        Sent &operator=(const Sent &) = delete;
        Sent &operator=(Sent &&) = delete;
        ~Sent()
        {
            if (self) self->Abandon();
        }
        void operator()(error_code ec, size_t) { std::exchange(self, nullptr)->OnSent(ec); }
    };

    // The handler of a write passed straight through: the layer's own end of
    // the write first, so that the caller's handler finds it idle again.
    template <class Handler>
    struct PassedThrough {
        Sent sent;
        Handler handler;

        void operator()(error_code ec, size_t size)
        {
            std::move(sent)(ec, size);
            std::move(handler)(ec, size);
        }
    };

    // Posts `handler(args...)`: a handler is never called from within the
    // call that started its operation.
    template <class Handler, class... Args>
    void Complete(Handler &&handler, Args... args)
    {
        net::post(next.get_executor(),
            beast::bind_front_handler(std::forward<Handler>(handler), args...));
    }

    template <class ConstBufferSequence, class Handler>
    void Write(const ConstBufferSequence &buffers, Handler &&handler)
    {
        if (failed || sealed) {
            error_code ec = failed ? failed : net::error::broken_pipe;
            return Complete(std::forward<Handler>(handler), ec, size_t(0));
        }
        const size_t size = net::buffer_size(buffers);
        if (size > 0 && ! held && ! sending_now && pending.empty()) {
            // Partial, as a write_some may be: the layer above writes the rest.
            sending_now = true;
            next.async_write_some(buffers,
                PassedThrough<std::decay_t<Handler>>{Sent(this, owner.lock()),
                    std::forward<Handler>(handler)});
            return;
        }
        if (size > 0 && pending.size() >= BOUND) {
            // Full: wait for the write in flight, starting one if need be.
            // The layers above write one thing at a time, so nothing waits yet.
            BOOST_ASSERT(! write_waiter);
            Flush();
            write_waiter =
                MakeWaiter([this, buffers, handler = std::forward<Handler>(handler)]() mutable {
                    Write(buffers, std::move(handler));
                });
            return;
        }
        const size_t taken = std::min(size, BOUND - std::min(BOUND, pending.size()));
        const size_t before = pending.size();
        // Only a burst gets here (a lone write went straight through): one
        // allocation for it rather than a chain of growing copies.
        if (pending.capacity() < BOUND) pending.reserve(BOUND);
        pending.resize(before + taken);
        net::buffer_copy(net::buffer(pending.data() + before, taken), buffers);
        Complete(std::forward<Handler>(handler), error_code(), taken);
        if (! held || pending.size() >= BOUND) Flush();
    }

    // Starts the one write to the next layer, if none is in flight.
    void Flush()
    {
        if (sending_now || pending.empty() || failed) return;
        sending.swap(pending);
        pending.clear();
        sending_now = true;
        net::async_write(next, net::buffer(sending), Sent(this, owner.lock()));
    }

    void OnSent(error_code ec)
    {
        sending_now = false;
        if (sending.capacity() > KEPT_CAPACITY)
            std::vector<char>().swap(sending);
        else
            sending.clear();
        if (ec && ! failed) {
            failed = ec;
            pending.clear();
        }
        if (auto waiter = std::move(write_waiter)) waiter->Resume();
        if (! held || pending.size() >= BOUND) Flush();
        if (sending_now) return;
        if (! held && pending.empty() && pending.capacity() > KEPT_CAPACITY)
            std::vector<char>().swap(pending);
        if (sealed && ! failed) {
            // Every byte before the seal has gone: nothing else may follow it.
            ::shutdown(next.lowest_layer().native_handle(), SHUT_WR);
        }
        for (auto &waiter : std::exchange(flush_waiters, {})) waiter->Resume();
    }

    void Abandon()
    {
        write_waiter.reset();
        flush_waiters.clear();
    }

    NextLayer next;
    std::weak_ptr<void> owner;
    std::vector<char> pending;  // written, not yet handed to the next layer
    std::vector<char> sending;  // the write in flight; untouched until it ends
    bool sending_now = false;
    bool held = false;
    bool sealed = false;
    error_code failed;  // the first failed write; every later one fails the same
    std::unique_ptr<Waiter> write_waiter;
    std::vector<std::unique_ptr<Waiter>> flush_waiters;
};

// The closing handshake's end on a plain connection: what waits here leaves
// (the close frame among it) before the socket's own teardown.
template <class NextLayer, class TeardownHandler>
void async_teardown(beast::role_type role, WriteCombiner<NextLayer> &stream,
    TeardownHandler &&handler)
{
    stream.AsyncFlush(
        [role, &stream, handler = std::forward<TeardownHandler>(handler)](error_code) mutable {
            using beast::websocket::async_teardown;
            async_teardown(role, stream.next_layer(), std::move(handler));
        });
}

template <class NextLayer>
void teardown(beast::role_type role, WriteCombiner<NextLayer> &stream, error_code &ec)
{
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace bskws
