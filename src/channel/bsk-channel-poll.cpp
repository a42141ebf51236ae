// Fan-out of payloads to the clients of a socket channel, and the poll that
// accepts clients, writes out their buffers and drops those that hang up.
//
// Readiness comes from one epoll instance per channel, so that a poll costs
// nothing per idle client. Every client is registered once, edge-triggered,
// for input (any byte or hang-up drops it) and for room to write; a client
// whose socket was full is written to again when its edge comes, and every
// client with bytes waiting is tried after each delivery.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-fixed-texts.h"
#include "bsk-socket-block-pool.h"
#include "bsk-socket-buffer.h"
#include "bsk-socket.h"

namespace {

// Events taken by one epoll_wait; more stay queued for the next poll.
constexpr size_t POLL_EVENTS = 256;
// Connections taken by one poll: the listen backlog holds far fewer, so
// this only keeps a flood from turning one poll into an endless one.
constexpr int ACCEPTS_PER_POLL = 4096;
// The lag bound when no client_queue_limit is set.
constexpr size_t LAG_BOUND = size_t{1024} * 1024;
// How many lag bounds a reading client may fall behind before payloads wait
// for it: room for the others to go on taking while a client that has
// stopped is judged. The price is memory: a reader slower than the payloads
// holds up to this many lag bounds (4 MiB at the default limit) instead of
// one, never more than half its limit.
constexpr size_t WAIT_BOUND_LAGS = 4;

constexpr uint32_t HANGUP_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

std::string PeerText(const bskSocket &client)
{
    if (client.GetService().empty()) return client.GetNode();
    return client.GetNode() + ":" + client.GetService();
}

}  // namespace

void bskChannel::QueuePayload(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    counters.payloads.Add();
    const size_t length = payload->length;
    if (buffers.empty() || length == 0) return;
    if (! shared_tail || shared_tail->Room() < length)
        shared_tail = std::make_shared<bskSocketSharedBlock>(length, block_pool.get());
    const size_t offset = shared_tail->Add(payload->data, length);
    // Consecutive payloads make one stretch, which the next poll writes to
    // each client with one call.
    if (! pending.empty() && pending.back().block == shared_tail &&
        pending.back().offset + pending.back().length == offset)
        pending.back().length += length;
    else
        pending.push_back(Stretch{shared_tail, offset, length});
    pending_length += length;
    queued_since_poll = true;
    // A client goes over its limit at the payload that takes it there, as if
    // every payload were queued for it at once.
    if (client_queue_limit != 0 && most_queued + pending_length > client_queue_limit)
        HandOverPending();
}

void bskChannel::HandOverPending()
{
    if (pending.empty()) return;
    std::vector<int> over_limit;
    most_queued = 0;
    for (auto &entry : buffers) {
        for (const Stretch &stretch : pending)
            entry.second->AppendShared(stretch.block, stretch.offset, stretch.length);
        const size_t queued = entry.second->GetQueueLength();
        if (client_queue_limit != 0 && queued > client_queue_limit)
            over_limit.push_back(entry.first);
        else
            most_queued = std::max(most_queued, queued);
    }
    pending.clear();
    pending_length = 0;
    // Dropped after the walk, which erasing would upset.
    if (! over_limit.empty()) DropOverLimitClients(over_limit);
}

void bskChannel::DropOverLimitClients(const std::vector<int> &fds)
{
    for (int fd : fds) {
        auto it = clients.find(fd);
        if (it == clients.end()) continue;
        bd_printf("%s: dropping client %s (fd %d): send queue over client_queue_limit of %zu "
                  "bytes\n",
            name.c_str(), PeerText(*it->second).c_str(), fd, client_queue_limit);
        counters.Dropped(bskChannelCounters::DROP_QUEUE_LIMIT);
        ClientHangup(it);
    }
}

void bskChannel::DropClients(const std::vector<int> &fds)
{
    for (int fd : fds) {
        auto it = clients.find(fd);
        if (it != clients.end()) ClientHangup(it);
    }
}

void bskChannel::PollSockets()
{
    if (socket_server == nullptr || poll_fd < 0) return;
    poll_events.resize(POLL_EVENTS);
    int count = epoll_wait(poll_fd, poll_events.data(), static_cast<int>(poll_events.size()), 0);
    if (count < 0) {
        if (errno != EINTR)
            throw bdException("%s: %s: %s", name.c_str(), BSK_OP_READ_SELECT, strerror(errno));
        count = 0;
    }

    const int listener = socket_server->GetSocket()->GetDescriptor();
    poll_dropped.clear();
    for (int i = 0; i < count; i++) {
        const struct epoll_event &event = poll_events[static_cast<size_t>(i)];
        if (event.data.fd != listener && (event.events & HANGUP_EVENTS)) {
            counters.Dropped(bskChannelCounters::DROP_CLOSED);
            poll_dropped.push_back(event.data.fd);
        }
    }
    DropClients(poll_dropped);

    if (queued_since_poll) {
        WriteClients(nullptr);
    }
    else {
        // Only clients whose sockets have just gained room can take more.
        for (int i = 0; i < count; i++) {
            const struct epoll_event &event = poll_events[static_cast<size_t>(i)];
            int fd = event.data.fd;
            if (fd != listener && ! (event.events & HANGUP_EVENTS) && (event.events & EPOLLOUT))
                WriteClients(&fd);
        }
    }
    queued_since_poll = false;

    const auto now = std::chrono::steady_clock::now();
    if (block_pool && now - block_pool_trimmed >= std::chrono::milliseconds(BLOCK_POOL_TRIM_MS)) {
        block_pool->Trim();
        block_pool_trimmed = now;
    }

    // Asked of the listener itself: epoll learns of a change only from a
    // wake-up, and a listener that is shut down, for one, sends none.
    if (! accept_gate.MayAccept(clients.size(), now)) return;
    struct pollfd entry = {listener, POLLIN, 0};
    if (poll(&entry, 1, 0) > 0)
        AcceptPending();
    else
        accept_gate.Drained(name, clients.size(), poll_fd, listener);
}

void bskChannel::WriteClients(const int *only)
{
    HandOverPending();
    poll_dropped.clear();
    // Returns what still waits in memory for the client.
    auto write = [this](int fd, bskSocket *client) {
        auto buffer = buffers.find(fd);
        if (buffer == buffers.end())
            throw bdException("%s: %s: %s", name.c_str(), "buffers.find", strerror(ENOENT));
        if (! buffer->second->IsEmpty() && ! DrainBuffer(client, buffer->second))
            poll_dropped.push_back(fd);
        return buffer->second->GetQueueLength();
    };
    if (only != nullptr) {
        auto it = clients.find(*only);
        if (it != clients.end()) write(it->first, it->second);
    }
    else {
        most_queued = 0;
        for (const auto &entry : clients)
            most_queued = std::max(most_queued, write(entry.first, entry.second));
    }
    DropClients(poll_dropped);
}

bool bskChannel::DrainBuffer(bskSocket *client, bskSocketBuffer *buffer)
{
    // Bounded by the client's socket: a drain ends as soon as it is full, so
    // one fast client takes at most its socket buffer's worth per poll.
    for (;;) {
        size_t count = 0;
        const uint8_t *data = buffer->Front(count);
        if (data == nullptr || count == 0) return true;
        try {
            ssize_t written = client->Write(data, static_cast<ssize_t>(count));
            if (written > 0) {
                buffer->Consume(static_cast<size_t>(written));
                bytes_written += static_cast<uint64_t>(written);
                counters.bytes.Add(static_cast<uint64_t>(written));
            }
            if (static_cast<size_t>(written) != count) return true;
        }
        // The caller drops the client; the reason is counted here.
        catch (const bskSocketHangupException &) {
            counters.Dropped(bskChannelCounters::DROP_CLOSED);
            return false;
        }
        catch (const bdException &e) {
            bd_dprintf("%s: %s\n", name.c_str(), e.what());
            counters.Dropped(bskChannelCounters::DROP_ERROR);
            return false;
        }
    }
}

void bskChannel::AcceptPending()
{
    const int listener = socket_server->GetSocket()->GetDescriptor();
    for (int i = 0; i < ACCEPTS_PER_POLL; i++) {
        try {
            // The first must succeed, as the listener said a connection
            // waits; a listener that polls ready but yields none is reported.
            if (! ClientAccept(i == 0)) {
                accept_gate.Drained(name, clients.size(), poll_fd, listener);
                return;
            }
        }
        // After a failure the next connection is left for the next poll, or,
        // when descriptors have run out, for the gate to let through: the
        // connection still waits in the backlog, neither taken nor closed.
        catch (const bdException &e) {
            if (accept_gate.Exhausted(name, clients.size(), poll_fd, listener)) return;
            counters.refused.Add();
            bd_printf("%s: Error accepting socket connection: %s\n", name.c_str(), e.what());
            return;
        }
        catch (const std::runtime_error &e) {
            counters.refused.Add();
            bd_printf("%s: Error accepting socket connection: %s\n", name.c_str(), e.what());
            return;
        }
    }
}

bool bskChannel::ClientAccept(bool expected)
{
    // Payloads queued before the client came are not its own.
    HandOverPending();
    std::unique_ptr<bskSocket> client(
        expected ? socket_server->Accept() : socket_server->TryAccept());
    if (client == nullptr) return false;
    auto buffer = std::make_unique<bskSocketBuffer>(scratch.get(), block_pool.get());
    int fd = client->GetDescriptor();
    if (client->GetFamily() == AF_INET || client->GetFamily() == AF_INET6) {
        // Writes are already batched into whole blocks; Nagle's wait for an
        // acknowledgement would only hold a payload's tail back, for as long
        // as the client delays its acknowledgements (40 ms on Linux).
        // Without the option the client is merely served later, so a failure
        // is not a reason to refuse it.
        int on = 1;
        (void) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT | EPOLLET;
    event.data.fd = fd;
    if (epoll_ctl(poll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
        throw bdException("%s: %s: %s", name.c_str(), "epoll_ctl", strerror(errno));
    // Both entries or neither: the maps always hold the same descriptors. The
    // descriptor leaves the epoll set by itself when the socket closes.
    auto entry = buffers.emplace(fd, buffer.get()).first;
    try {
        clients.emplace(fd, client.get());
    }
    catch (...) {
        buffers.erase(entry);
        throw;
    }
    buffer.release();
    client.release();
    client_counters.emplace(fd, bskClientCounters());
    counters.accepted.Add();
    return true;
}

void bskChannel::ClientHangup(bskSocketClientMap::iterator &it)
{
    bd_dprintf("%s\n", "void bskChannel::ClientHangup(bskSocketClientMap::iterator &)");
    int fd = it->first;
    delete it->second;
    lagging.erase(static_cast<uint64_t>(fd));
    auto buffer = buffers.find(fd);
    it = clients.erase(it);
    if (buffer == buffers.end())
        throw bdException("%s: %s: %s", name.c_str(), "buffers.find", strerror(ENOENT));
    delete buffer->second;
    buffers.erase(buffer);
    client_counters.erase(fd);
}

size_t bskChannel::LagBound() const
{
    if (client_queue_limit == 0) return LAG_BOUND;
    return std::min(LAG_BOUND, client_queue_limit / 2);
}

size_t bskChannel::WaitBound() const
{
    const size_t wait = LagBound() * WAIT_BOUND_LAGS;
    if (client_queue_limit == 0) return wait;
    // A client held at the wait bound must still take a slice below its limit.
    return std::min(wait, client_queue_limit / 2);
}

size_t bskChannel::GetDeliverySlice() const
{
    if (client_queue_limit == 0) return DELIVERY_SLICE;
    // A client just under the lag bound gains at most one slice (and the
    // payload that ends it) before it is written to again.
    return std::max<size_t>(1, std::min(DELIVERY_SLICE, client_queue_limit / 4));
}

bool bskChannel::HasLaggingClients()
{
    if (ws_server != nullptr) return HasLaggingWebSocketClients();
    HandOverPending();
    const size_t bound = LagBound(), wait_bound = WaitBound();
    const auto now = std::chrono::steady_clock::now();
    bool waiting = false;
    for (const auto &entry : clients) {
        auto buffer = buffers.find(entry.first);
        if (buffer == buffers.end()) continue;
        const auto key = static_cast<uint64_t>(entry.first);
        const size_t queued = buffer->second->GetQueueLength();
        if (queued <= bound) {
            if (! lagging.empty()) lagging.erase(key);
            continue;
        }
        if (StillWaitedFor(key, entry.second->GetBytesOut(), bytes_written, now) &&
            queued > wait_bound)
            waiting = true;
    }
    return waiting;
}

bool bskChannel::StillWaitedFor(uint64_t key, uint64_t taken, uint64_t channel_taken,
    std::chrono::steady_clock::time_point now)
{
    auto found = lagging.find(key);
    if (found == lagging.end()) {
        lagging.emplace(key, Lag{now, taken, channel_taken, 0, false, now});
        return true;
    }
    // Judged once per period. A client that took anything is reading and
    // is waited for in the next period. One that took nothing while others
    // of the channel did has stopped; so has one that took nothing for
    // STALL_PERIODS in a row while nobody did, which can also be a machine
    // too busy to run the readers. A stopped client is left to its
    // client_queue_limit for the next period.
    Lag &lag = found->second;
    lag.checked = now;
    if (now - lag.since >= std::chrono::milliseconds(STALL_TIME_MS)) {
        if (taken != lag.bytes_out) {
            lag.idle_periods = 0;
            lag.stalled = false;
        }
        else {
            lag.idle_periods++;
            lag.stalled = channel_taken != lag.channel_bytes || lag.idle_periods >= STALL_PERIODS;
        }
        lag.since = now;
        lag.bytes_out = taken;
        lag.channel_bytes = channel_taken;
    }
    return ! lag.stalled;
}
