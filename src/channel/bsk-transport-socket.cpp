// The socket transport: fan-out of payloads to the clients of a unix or tcp
// channel, and the poll that accepts clients, writes out their buffers and
// drops those that hang up.
#include "bsk-transport-socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "brellind.h"
#include "bsk-channel-history.h"
#include "bsk-channel-status.h"
#include "bsk-channel.h"
#include "bsk-fixed-texts.h"
#include "bsk-log.h"
#include "bsk-socket-block-pool.h"
#include "bsk-socket-buffer.h"
#include "bsk-socket.h"

namespace {

// Events taken by one epoll_wait; more stay queued for the next poll.
constexpr size_t POLL_EVENTS = 256;
// Connections taken by one poll: the listen backlog holds far fewer, so
// this only keeps a flood from turning one poll into an endless one.
constexpr int ACCEPTS_PER_POLL = 4096;
constexpr uint32_t HANGUP_EVENTS = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// Hands over a new listener once it is non-blocking; frees it if that fails.
template <class Server>
bskSocketServer *NonBlocking(std::unique_ptr<Server> server)
{
    server->SetBlockingMode(false);
    return server.release();
}

// "host:port" of a bound descriptor, an IPv6 host in brackets; empty when the
// system cannot say.
std::string SocketAddress(int fd)
{
    struct sockaddr_storage address {};
    socklen_t size = sizeof(address);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &size) != 0) return "";
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&address), size, host, sizeof(host),
            service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "";
    if (address.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + service;
    return std::string(host) + ":" + service;
}

// Why a client whose socket signalled a hang-up event is let go: bytes
// waiting to be read mean that it sent something, which a client that only
// listens may not; otherwise it hung up.
bskChannelCounters::DropReason HangupReason(int fd)
{
    char byte = 0;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ? bskChannelCounters::DROP_PROTOCOL_ERROR
                                                           : bskChannelCounters::DROP_CLOSED;
}

}  // namespace

std::string bskSocketTransport::PeerText(const bskSocket &client)
{
    if (client.GetService().empty()) return client.GetNode();
    return client.GetNode() + ":" + client.GetService();
}

bskSocketTransport::bskSocketTransport(bskChannel &channel, bool local)
    : channel(channel), name(channel.name), counters(channel.counters), local(local),
      client_queue_limit(channel.client_queue_limit), socket_server(nullptr), poll_fd(-1),
      queued_since_poll(false), pending_length(0), most_queued(0), bytes_written(0),
      oversized(channel)
{}

bskSocketTransport::~bskSocketTransport() { Close(); }

void bskSocketTransport::Open()
{
    if (local) {
        bsk_dprintf("%s: creating socket: %s\n", name.c_str(), channel.bind_addr.c_str());
        const bskSocketFileAccess access{channel.socket_mode, channel.socket_group};
        socket_server =
            NonBlocking(std::make_unique<bskSocketServerLocal>(channel.bind_addr, access));
    }
    else {
        bsk_dprintf("%s: creating socket: %s:%s\n", name.c_str(), channel.bind_addr.c_str(),
            channel.bind_port.c_str());
        socket_server = NonBlocking(
            std::make_unique<bskSocketServerRemote>(channel.bind_addr, channel.bind_port));
    }
    if (! scratch) scratch.reset(new uint8_t[bskSocketBuffer::BUFFER_SIZE]);
    if (! block_pool) block_pool = std::make_unique<bskSocketBlockPool>(BLOCK_POOL_SPARE);

    poll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd < 0)
        throw bdException("%s: %s: %s", name.c_str(), "epoll_create1", strerror(errno));
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.fd = socket_server->GetSocket()->GetDescriptor();
    if (epoll_ctl(poll_fd, EPOLL_CTL_ADD, event.data.fd, &event) != 0)
        throw bdException("%s: %s: %s", name.c_str(), "epoll_ctl", strerror(errno));
}

void bskSocketTransport::Close()
{
    for (auto &client : clients) delete client.second;
    clients.clear();
    if (socket_server != nullptr) {
        delete socket_server;
        socket_server = nullptr;
    }
    for (auto &buffer : buffers) delete buffer.second;
    buffers.clear();
    // Its blocks go back to the pool, which goes with the transport.
    channel.history->Clear();
    pending.clear();
    pending_length = 0;
    most_queued = 0;
    shared_tail.reset();
    tail_block = nullptr;
    lagging.Clear();
    accept_gate = bskAcceptGate();
    oversized.Flush();
    queued_since_poll = false;
    if (poll_fd >= 0) {
        close(poll_fd);
        poll_fd = -1;
    }
    client_counters.clear();
}

void bskSocketTransport::Publish(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    counters.payloads.AddAlone();
    const size_t length = payload->length;
    // Judged whether or not a client is there: the payload is too large for
    // the channel, not for a client.
    if (oversized.Refuse(length)) return;
    if (length == 0 || (buffers.empty() && channel.history->Depth() == 0)) return;
    if (length >= REFERENCED_PAYLOAD) {
        Queue(payload, payload->data, length);
        return;
    }
    if (tail_block == nullptr || tail_block->Room() < length) {
        auto block = std::make_shared<bskSocketSharedBlock>(length, block_pool.get());
        tail_block = block.get();
        shared_tail = std::move(block);
    }
    Queue(shared_tail, tail_block->Data() + tail_block->Add(payload->data, length), length);
}

// Takes references only where they are kept: a payload that lands in the
// tail block behind the one before it costs no reference count at all.
void bskSocketTransport::Queue(const std::shared_ptr<const void> &owner, const uint8_t *bytes,
    size_t length)
{
    // The history sends from the clients' own copy, or the payload itself.
    channel.history->Add(owner, bytes, length);
    if (buffers.empty()) return;
    AddPending(owner, bytes, length);
    pending_length += length;
    queued_since_poll = true;
    // A client goes over its limit at the payload that takes it there, as if
    // every payload were queued for it at once.
    if (client_queue_limit != 0 && most_queued + pending_length > client_queue_limit)
        HandOverPending();
}

void bskSocketTransport::AddPending(const std::shared_ptr<const void> &owner, const uint8_t *bytes,
    size_t length)
{
    // Consecutive payloads in one block make one stretch, which the next
    // poll writes to each client as one piece.
    if (! pending.empty() && pending.back().owner == owner &&
        pending.back().bytes + pending.back().length == bytes)
        pending.back().length += length;
    else
        pending.push_back(Stretch{owner, bytes, length});
}

void bskSocketTransport::HandOverPending()
{
    if (pending.empty()) return;
    std::vector<int> over_limit;
    most_queued = 0;
    for (auto &entry : buffers) {
        for (const Stretch &stretch : pending)
            entry.second->AppendReferenced(stretch.owner, stretch.bytes, stretch.length);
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

void bskSocketTransport::DropOverLimitClients(const std::vector<int> &fds)
{
    for (int fd : fds) {
        auto it = clients.find(fd);
        if (it == clients.end()) continue;
        bsk_printf("%s: dropping client %s (fd %d): send queue over client_queue_limit of %zu "
                   "bytes\n",
            name.c_str(), PeerText(*it->second).c_str(), fd, client_queue_limit);
        counters.Dropped(bskChannelCounters::DROP_QUEUE_LIMIT);
        ClientHangup(it);
    }
}

void bskSocketTransport::DropClients(const std::vector<int> &fds)
{
    for (int fd : fds) {
        auto it = clients.find(fd);
        if (it != clients.end()) ClientHangup(it);
    }
}

void bskSocketTransport::Poll()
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
        if (event.data.fd != listener && ClientEvent(event.data.fd, event.events))
            poll_dropped.push_back(event.data.fd);
    }
    DropClients(poll_dropped);

    if (queued_since_poll) {
        WriteClients(nullptr);
    }
    else {
        // Only clients whose sockets have just gained room can take more;
        // those just dropped are no longer found.
        for (int i = 0; i < count; i++) {
            const struct epoll_event &event = poll_events[static_cast<size_t>(i)];
            int fd = event.data.fd;
            if (fd != listener && (event.events & EPOLLOUT)) WriteClients(&fd);
        }
    }
    queued_since_poll = false;

    const auto now = std::chrono::steady_clock::now();
    oversized.Report(now);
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

void bskSocketTransport::WriteClients(const int *only)
{
    HandOverPending();
    poll_dropped.clear();
    // Returns what still waits in memory for the client.
    auto write = [this](int fd, bskSocket *client) {
        auto buffer = buffers.find(fd);
        if (buffer == buffers.end())
            throw bdException("%s: %s: %s", name.c_str(), "buffers.find", strerror(ENOENT));
        if (! buffer->second->IsEmpty() && ! DrainBuffer(fd, client, buffer->second))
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

bool bskSocketTransport::ClientEvent(int fd, uint32_t events)
{
    if (! (events & HANGUP_EVENTS)) return false;
    counters.Dropped(HangupReason(fd));
    return true;
}

uint64_t bskSocketTransport::BytesSent(int /*fd*/, const bskSocket &client) const
{
    return client.GetBytesOut();
}

bool bskSocketTransport::DrainBuffer(int /*fd*/, bskSocket *client, bskSocketBuffer *buffer)
{
    // Bounded by the client's socket: a drain ends as soon as it is full, so
    // one fast client takes at most its socket buffer's worth per poll.
    struct iovec vector[WRITE_STRETCHES];
    const size_t most = local ? WRITE_BYTES_LOCAL : WRITE_BYTES_TCP;
    for (;;) {
        size_t count = 0;
        const size_t stretches = buffer->FrontVector(vector, WRITE_STRETCHES, most, count);
        if (stretches == 0 || count == 0) return true;
        try {
            const ssize_t written = client->WriteVector(vector, stretches);
            if (written > 0) {
                buffer->Consume(static_cast<size_t>(written));
                CountSent(static_cast<uint64_t>(written));
            }
            if (static_cast<size_t>(written) != count) return true;
        }
        // The caller drops the client; the reason is counted here.
        catch (const bskSocketHangupException &) {
            counters.Dropped(bskChannelCounters::DROP_CLOSED);
            return false;
        }
        catch (const bdException &e) {
            bsk_dprintf("%s: %s\n", name.c_str(), e.what());
            counters.Dropped(bskChannelCounters::DROP_ERROR);
            return false;
        }
    }
}

void bskSocketTransport::AcceptPending()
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
            counters.Refused(bskChannelCounters::REFUSED_ACCEPT_ERROR);
            bsk_printf("%s: Error accepting socket connection: %s\n", name.c_str(), e.what());
            return;
        }
        catch (const std::runtime_error &e) {
            counters.Refused(bskChannelCounters::REFUSED_ACCEPT_ERROR);
            bsk_printf("%s: Error accepting socket connection: %s\n", name.c_str(), e.what());
            return;
        }
    }
}

bool bskSocketTransport::ClientAccept(bool expected)
{
    std::unique_ptr<bskSocket> client(
        expected ? socket_server->Accept() : socket_server->TryAccept());
    if (client == nullptr) return false;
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
    // The descriptor leaves the epoll set by itself when the socket closes.
    Admit(std::move(client));
    return true;
}

void bskSocketTransport::Admit(std::unique_ptr<bskSocket> client) { Serve(std::move(client)); }

void bskSocketTransport::Serve(std::unique_ptr<bskSocket> client)
{
    // Payloads queued before the client came are not its own.
    HandOverPending();
    auto buffer = std::make_unique<bskSocketBuffer>(scratch.get(), block_pool.get());
    const int fd = client->GetDescriptor();
    // Both entries or neither: the maps always hold the same descriptors.
    auto entry = buffers.emplace(fd, buffer.get()).first;
    try {
        clients.emplace(fd, client.get());
    }
    catch (...) {
        buffers.erase(entry);
        throw;
    }
    bskSocketBuffer *queue = buffer.release();
    client.release();
    client_counters.emplace(fd, bskClientCounters());
    counters.accepted.Add();
    SendHistory(fd, *queue);
}

// Every payload published so far is in the history or was handed over: the
// next Publish is the first the client gets live.
void bskSocketTransport::SendHistory(int fd, bskSocketBuffer &buffer)
{
    channel.history->Snapshot(0, SIZE_MAX, history_scratch);
    // Every entry was added by Publish, its `keep` the shared block its bytes
    // lie in or, for a large payload, the payload itself.
    for (const bskChannelHistory::Entry &entry : history_scratch)
        buffer.AppendReferenced(entry.keep, entry.data, entry.length);
    history_scratch.clear();
    const size_t queued = buffer.GetQueueLength();
    if (client_queue_limit != 0 && queued > client_queue_limit) {
        DropOverLimitClients({fd});
        return;
    }
    most_queued = std::max(most_queued, queued);
    if (queued != 0) queued_since_poll = true;
}

void bskSocketTransport::ClientHangup(bskSocketClientMap::iterator &it)
{
    // Matched byte for byte by log filters and tests.
    bsk_dprintf("%s\n", "void bskChannel::ClientHangup(bskSocketClientMap::iterator &)");
    int fd = it->first;
    Forget(fd);
    delete it->second;
    lagging.Forget(static_cast<uint64_t>(fd));
    auto buffer = buffers.find(fd);
    it = clients.erase(it);
    if (buffer == buffers.end())
        throw bdException("%s: %s: %s", name.c_str(), "buffers.find", strerror(ENOENT));
    delete buffer->second;
    buffers.erase(buffer);
    client_counters.erase(fd);
}

size_t bskSocketTransport::GetDeliverySlice() const
{
    return bskLagTracker::DeliverySlice(client_queue_limit);
}

bool bskSocketTransport::HasLaggingClients()
{
    HandOverPending();
    const auto now = std::chrono::steady_clock::now();
    bool waiting = false;
    for (const auto &entry : clients) {
        auto buffer = buffers.find(entry.first);
        if (buffer == buffers.end()) continue;
        if (lagging.HoldsUp(static_cast<uint64_t>(entry.first), buffer->second->GetQueueLength(),
                BytesSent(entry.first, *entry.second), bytes_written, client_queue_limit, now))
            waiting = true;
    }
    return waiting;
}

void bskSocketTransport::CatchUp()
{
    Poll();
    WriteClients(nullptr);
}

std::string bskSocketTransport::BoundAddress() const
{
    if (! local && socket_server != nullptr) {
        const std::string bound = SocketAddress(socket_server->GetSocket()->GetDescriptor());
        if (! bound.empty()) return std::string(channel.Scheme()) + "://" + bound;
    }
    return channel.ConfiguredAddress();
}

void bskSocketTransport::AddStatus(nlohmann::json &status) const
{
    uint64_t waiting = 0;
    nlohmann::json list = nlohmann::json::array();
    for (const auto &entry : clients) {
        auto buffer = buffers.find(entry.first);
        auto since = client_counters.find(entry.first);
        const uint64_t queued =
            buffer == buffers.end() ? 0 : buffer->second->GetQueueLength() + pending_length;
        waiting += queued;
        const bskSocket &client = *entry.second;
        list.push_back({
            {"peer", PeerText(client)},
            {"fd", entry.first},
            {"connected_since_ms",
                since == client_counters.end()
                    ? 0
                    : bskChannel_EpochMilliseconds(since->second.connected_since)},
            {"bytes_sent", BytesSent(entry.first, client)},
            {"bytes_waiting", queued},
        });
    }
    status["listening"] = socket_server != nullptr;
    oversized.AddStatus(status);
    status["clients"] = clients.size();
    status["bytes_waiting"] = waiting;
    status["client_list"] = list;
}

bool bskChannel_UnixPathServed(const std::string &path) { return bskSocketLocalAnswers(path); }

bool bskChannel_PortOverRange(const std::string &service)
{
    return bskSocketPortOverRange(service);
}
