// The connect transport: one connection out to a collector, its queue, its
// reconnects and what it tells about them.
#include "bsk-transport-connect.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-log.h"
#include "bsk-socket-block-pool.h"
#include "bsk-socket-buffer.h"
#include "bsk-socket.h"
#include "bsk-tls-client.h"
#include "bsk-url.h"

namespace {

// epoll reports EPOLLERR and EPOLLHUP unasked, but EPOLLRDHUP, the peer closing its sending side,
// only when it is in the watched mask.
constexpr uint32_t BROKEN_EVENTS = EPOLLERR | EPOLLHUP | EPOLLRDHUP;

// A client socket whose non-blocking connect may still be in progress: the
// socket layer's own clients take only a connect that completes at once.
class bskConnectingSocket : public bskSocket {
public:
    bskConnectingSocket(const struct sockaddr *address, socklen_t size, const std::string &node,
        const std::string &service)
        : bskSocket(node, service)
    {
        type = BSK_SOCKET_TYPE_CLIENT;
        family = address->sa_family;
        sd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sd < 0) throw bdException("%s: %s: %s", node.c_str(), "socket", strerror(errno));
        // EINPROGRESS is the normal answer of a non-blocking TCP connect. Its outcome is read
        // later, through SO_ERROR in bskPlainLink::Establish.
        if (connect(sd, address, size) < 0 && errno != EINPROGRESS && errno != EAGAIN)
            throw bdException("%s: %s: %s", node.c_str(), "connect", strerror(errno));
    }
};

class bskPlainLink : public bskCollectorLink {
public:
    explicit bskPlainLink(std::unique_ptr<bskSocket> socket) : socket(std::move(socket)) {}
    int GetDescriptor() const override { return socket->GetDescriptor(); }

    // Runs once epoll reports the socket, when SO_ERROR holds the result of the connect: 0 for
    // success, else the errno it failed with. The exception carries the bare reason, without the
    // "who: operation:" prefix that Reason strips.
    bool Establish() override
    {
        int error = 0;
        socklen_t size = sizeof(error);
        if (getsockopt(GetDescriptor(), SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
        if (error != 0) throw bdException("%s", strerror(error));
        if (socket->GetFamily() != AF_LOCAL) {
            // Writes come in whole blocks already; Nagle would only hold a
            // payload's tail back for the collector's delayed ack.
            int on = 1;
            (void) setsockopt(GetDescriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        }
        return true;
    }

    size_t Write(const uint8_t *data, size_t length) override
    {
        return static_cast<size_t>(socket->Write(data, static_cast<ssize_t>(length)));
    }

    // Reads what the collector sends and throws it away, so that it does not pile up in the
    // receive buffer. The bound is checked between reads and can be passed by part of a block: a
    // bound of 10000 takes at most three reads, 12288 bytes.
    void Discard(size_t bound) override
    {
        uint8_t scratch[4096];
        for (size_t taken = 0; taken < bound;) {
            const ssize_t count = socket->Read(scratch, sizeof(scratch));
            if (count <= 0) return;
            taken += static_cast<size_t>(count);
        }
    }

    // On a TCP socket SIOCOUTQ counts the bytes the peer has not acknowledged, whether sent or
    // not. A failed query counts as 0, as this only feeds an estimate.
    size_t Unsent() const override
    {
        int count = 0;
        if (ioctl(GetDescriptor(), SIOCOUTQ, &count) < 0 || count < 0) return 0;
        return static_cast<size_t>(count);
    }

private:
    std::unique_ptr<bskSocket> socket;
};

// A TLS session over a plain link: its handshake is the rest of Establish,
// and its records are what the plain link's socket carries.
class bskTlsLink : public bskCollectorLink {
public:
    // The parameter is moved from by the time client is built, hence this->plain. The member plain
    // must stay declared before client: it is then set first and destroyed last, so the descriptor
    // outlives the TLS session that uses it.
    bskTlsLink(std::unique_ptr<bskCollectorLink> plain, SSL_CTX *context,
        const std::string &server_name)
        : plain(std::move(plain)), client(context, this->plain->GetDescriptor(), server_name)
    {}
    int GetDescriptor() const override { return plain->GetDescriptor(); }
    uint32_t Awaits() const override { return awaits; }
    size_t Unsent() const override { return plain->Unsent(); }

    // Called again after each event until it returns true. The TCP part is done once and
    // remembered in connected; each further call takes the handshake on until it needs to read or
    // write, and leaves in awaits what the caller must watch for.
    bool Establish() override
    {
        if (! connected) connected = plain->Establish();
        switch (client.Handshake()) {
        case bskTlsClient::RESULT_DONE: return true;
        case bskTlsClient::RESULT_WANT_READ: awaits = EPOLLIN; return false;
        case bskTlsClient::RESULT_WANT_WRITE: awaits = EPOLLOUT; return false;
        // A type of its own, because PollConnecting logs its text whole, while other errors go
        // through Reason, which would cut a text at its last colon.
        default: throw bskCollectorRefusal(client.Failure());
        }
    }

    size_t Write(const uint8_t *data, size_t length) override
    {
        size_t written = 0;
        // Check is called for its exceptions only. The count tells WriteQueue whether to go on.
        Check(client.Write(data, length, written), "SSL_write");
        return written;
    }

    void Discard(size_t bound) override
    {
        uint8_t scratch[4096];
        for (size_t taken = 0; taken < bound;) {
            size_t count = 0;
            if (! Check(client.Read(scratch, sizeof(scratch), count), "SSL_read")) return;
            taken += count;
        }
    }

private:
    // False when the call would wait; throws when the session is over.
    bool Check(bskTlsClient::Result result, const char *operation) const
    {
        if (result == bskTlsClient::RESULT_CLOSED) throw bskSocketHangupException(operation);
        if (result == bskTlsClient::RESULT_FAILED)
            throw bdException("%s", client.Failure().c_str());
        return result == bskTlsClient::RESULT_DONE;
    }

    std::unique_ptr<bskCollectorLink> plain;
    bskTlsClient client;
    bool connected = false;
    // The first thing to wait for is the end of the TCP connect, which shows as writability.
    uint32_t awaits = EPOLLOUT;
};

}  // namespace

uint32_t bskCollectorLink::Awaits() const { return EPOLLOUT; }

// One asynchronous lookup: glibc's thread reads the names and hints and
// writes the request until gai_error stops saying EAI_INPROGRESS, so all of
// it lives at one place until then.
struct bskNameLookup {
    std::string node;
    std::string service;
    struct addrinfo hints {};
    struct gaicb request {};

    // The lookup owns the result list. Resolved only borrows it, so its callers hold the lookup
    // until Resolved returns.
    ~bskNameLookup()
    {
        if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
    }
};

namespace {

// Lookups that Close could not cancel, kept until glibc is done with them.
// One still running when the plugin is unloaded is let go, not freed:
// glibc's worker may yet write its result into it.
struct AbandonedLookups : std::vector<std::unique_ptr<bskNameLookup>> {
    ~AbandonedLookups()
    {
        for (auto &lookup : *this)
            if (gai_error(&lookup->request) == EAI_INPROGRESS) (void) lookup.release();
    }
};
// The list is shared by the connect transports of the whole process, whichever thread they are
// used from, so each access takes this lock.
std::mutex abandoned_lock;
AbandonedLookups abandoned;

// Any transport's Poll or Close clears finished lookups, including those another transport left
// behind.
void ReapAbandoned()
{
    std::lock_guard<std::mutex> hold(abandoned_lock);
    abandoned.erase(std::remove_if(abandoned.begin(), abandoned.end(),
                        [](const std::unique_ptr<bskNameLookup> &lookup) {
                            return gai_error(&lookup->request) != EAI_INPROGRESS;
                        }),
        abandoned.end());
}

// The reason in an error's "who: operation: reason" text.
std::string Reason(const char *text)
{
    // "collector: connect: Connection refused" gives "Connection refused". A text whose last colon
    // is not followed by a space, or that has none, comes back whole.
    const char *colon = std::strrchr(text, ':');
    return colon != nullptr && colon[1] == ' ' ? colon + 2 : text;
}

bskCollectorAddress ParseAddress(const std::string &text, const std::string &default_port)
{
    const ParseURL url = ParseURL::parseURL(text);
    bskCollectorAddress address{text, url.scheme == "unix", "", ""};
    if (address.local) {
        address.node = url.path;
        return address;
    }
    address.node = url.host;
    // getaddrinfo takes an IPv6 literal without its brackets. The text used in logs and status
    // keeps them, as it is built from url.host.
    if (address.node.size() > 2 && address.node.front() == '[')
        address.node = address.node.substr(1, address.node.size() - 2);
    address.service = url.port.empty() ? default_port : url.port;
    address.text = url.scheme + "://" + url.host + ":" + address.service;
    return address;
}

}  // namespace

bskConnectTransport::bskConnectTransport(bskChannel &channel, bool local)
    : channel(channel), local(local), name(channel.name),
      client_queue_limit(channel.client_queue_limit), next_address(0), current(nullptr),
      state(STATE_CLOSED), poll_fd(-1), backoff_ms(BACKOFF_FIRST_MS), outage_told(false),
      front_written(0), connects(0), payloads_dropped(0), bytes_dropped(0), payloads_cut(0),
      bytes_possibly_lost(0), episode_dropped(0), episode_dropped_bytes(0), oversized(channel)
{}

// Close can run twice: by then the link, queue, lookup and counts it would report are gone, and it
// does nothing more.
bskConnectTransport::~bskConnectTransport() { Close(); }

void bskConnectTransport::Open()
{
    // current points into this vector, so it may change only here, while Close has left current
    // null, and not while the transport is open.
    addresses.clear();
    addresses.push_back(ParseAddress(channel.ConfiguredAddress(), channel.bind_port));
    for (const std::string &server : channel.connect_servers)
        addresses.push_back(ParseAddress(server, channel.bind_port));
    // The pool survives a Close and is reused by the next Open. The queue takes its blocks from
    // the pool and is made anew each time.
    if (! block_pool) block_pool = std::make_unique<bskSocketBlockPool>(16);
    if (! queue) queue = std::make_unique<bskSocketBuffer>(nullptr, block_pool.get());
    if (channel.type == bskChannel::TYPE_TLS) OpenTls();
    poll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (poll_fd < 0)
        throw bdException("%s: %s: %s", name.c_str(), "epoll_create1", strerror(errno));
    bsk_dprintf("%s: connecting to %s\n", name.c_str(), addresses.front().text.c_str());
    next_address = 0;
    backoff_ms = BACKOFF_FIRST_MS;
    outage_told = false;
    // A collector that cannot be reached does not make Open fail: Failed schedules the next
    // attempt, and Poll carries it out.
    Attempt(Clock::now());
}

void bskConnectTransport::OpenTls()
{
    const bskTlsServerFiles files = channel.TlsFiles();
    tls_context = bskTlsMakeClientContext(files, name);
    if (files.ca_file == "NONE")
        bsk_printf("%s: tls_ca is NONE: the collector's certificate is not verified\n",
            name.c_str());
}

void bskConnectTransport::Close()
{
    // Read before the state is reset, since it decides how the remaining drops are worded.
    const bool was_connected = state == STATE_CONNECTED;
    CloseLink();
    // EAI_NOTCANCELED means glibc is already working on the request, so its memory must stay in
    // place and moves to the abandoned list. In the other cases the reset below frees it.
    if (lookup && gai_cancel(&lookup->request) == EAI_NOTCANCELED) {
        // The lock ends with this block. ReapAbandoned takes the same mutex, which is not
        // recursive, and would deadlock if it were still held.
        std::lock_guard<std::mutex> hold(abandoned_lock);
        abandoned.push_back(std::move(lookup));
    }
    lookup.reset();
    ReapAbandoned();
    // Must come before queue.reset(). A payload partly written counts as one here, but only its
    // unwritten bytes are in the queue length.
    if (! records.empty()) {
        bsk_printf("%s: dropped %zu payloads (%zu bytes) still queued at close\n", name.c_str(),
            records.size(), queue->GetQueueLength());
    }
    ReportDrops(was_connected ? "while the collector was slow" : "while disconnected");
    records.clear();
    front_written = 0;
    queue.reset();
    oversized.Flush();
    resolved.clear();
    resolved_sizes.clear();
    current = nullptr;
    state = STATE_CLOSED;
    if (poll_fd >= 0) {
        close(poll_fd);
        poll_fd = -1;
    }
    tls_context.reset();
}

// Only queues; the writing is left to Poll. When the queue is full the new payload is dropped and
// the older ones stay. With a limit of 1000 and 900 bytes waiting, 100 more fit and 101 do not.
void bskConnectTransport::Publish(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    channel.counters.payloads.Add();
    const size_t length = payload->length;
    // Refuse stands first so that an oversized payload is counted even when there is no queue,
    // before Open or after Close.
    if (oversized.Refuse(length) || length == 0 || ! queue) return;
    if (client_queue_limit != 0 && queue->GetQueueLength() + length > client_queue_limit) {
        payloads_dropped++;
        bytes_dropped += length;
        episode_dropped++;
        episode_dropped_bytes += length;
        return;
    }
    queue->Append(payload->data, length);
    // records holds the length of each queued payload, oldest first. The queue's length is the sum
    // of records less front_written, and whatever appends or consumes must keep it so.
    records.push_back(length);
}

// Drives the whole transport without blocking: each call takes the current state one step on.
// Nothing here wakes by itself, so retries, timeouts and queued payloads move only as often as
// this is called.
void bskConnectTransport::Poll()
{
    if (state == STATE_CLOSED) return;
    const Clock::time_point now = Clock::now();
    struct epoll_event event = {};
    // A timeout of 0 returns at once, and one event is enough as the set holds one link's
    // descriptor at most. An interrupted call returns -1 and counts as no event.
    const int count = epoll_wait(poll_fd, &event, 1, 0);
    const uint32_t events = count > 0 ? event.events : 0;
    switch (state) {
    case STATE_WAITING:
        if (now >= retry_at) Attempt(now);
        break;
    case STATE_RESOLVING: PollResolve(now); break;
    case STATE_CONNECTING: PollConnecting(events, now); break;
    // Runs without an event too, as payloads published since the last call need writing and
    // writability is not watched once connected.
    case STATE_CONNECTED: PollConnected(events, now); break;
    case STATE_CLOSED: break;
    }
    oversized.Report(now);
    if (state == STATE_CONNECTED && episode_dropped != 0 &&
        now - drops_told >= std::chrono::milliseconds(DROP_REPORT_MS)) {
        ReportDrops("while the collector was slow");
        drops_told = now;
    }
    ReapAbandoned();
}

// Takes the next address to try: first those left from the last lookup, then the next configured
// one. StartConnect, Failed and this method call each other, but each round takes an entry off
// resolved, and Failed waits once it is empty.
void bskConnectTransport::Attempt(Clock::time_point now)
{
    if (! resolved.empty()) {
        // Copied and removed before connecting, because a failure inside StartConnect leads back
        // here and shifts the vector.
        const struct sockaddr_storage address = resolved.front();
        const socklen_t size = resolved_sizes.front();
        resolved.erase(resolved.begin());
        resolved_sizes.erase(resolved_sizes.begin());
        StartConnect(reinterpret_cast<const struct sockaddr *>(&address), size, now);
        return;
    }
    current = &addresses[next_address];
    // The configured addresses are tried in turn: with three of them 0, 1, 2, then 0 again.
    next_address = (next_address + 1) % addresses.size();
    if (current->local) {
        struct sockaddr_un address {};
        // A path that fills sun_path exactly is accepted. It has no terminating null then, which
        // Linux allows as the full size of the structure is passed.
        if (current->node.size() > sizeof(address.sun_path)) {
            Failed("path too long", now);
            return;
        }
        address.sun_family = AF_LOCAL;
        std::memcpy(address.sun_path, current->node.data(), current->node.size());
        StartConnect(reinterpret_cast<const struct sockaddr *>(&address), sizeof(address), now);
        return;
    }
    StartResolve(now);
}

void bskConnectTransport::StartResolve(Clock::time_point now)
{
    if (bskSocketPortOverRange(current->service))
        return Failed("port " + current->service + " is over 65535", now);
    // The request holds pointers into the lookup itself, so it is filled in only after the lookup
    // is on the heap. Moving the unique_ptr later leaves those pointers valid.
    lookup = std::make_unique<bskNameLookup>();
    lookup->node = current->node;
    lookup->service = current->service;
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_protocol = IPPROTO_TCP;
    lookup->request.ar_name = lookup->node.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer cannot follow glibc's lookup thread: glibc starts it
    // with its own internal pthread_create, past tsan's interceptor, and the
    // thread's first malloc crashes on state tsan never set up. A tsan build
    // resolves here instead, holding up the plugin thread for the lookup.
    const std::unique_ptr<bskNameLookup> done = std::move(lookup);
    const int rc = getaddrinfo(done->node.c_str(), done->service.c_str(), &done->hints,
        &done->request.ar_result);
    Resolved(rc, done->request.ar_result, now);
#else
    struct gaicb *list[] = {&lookup->request};
    // GAI_NOWAIT returns at once and the null last argument asks for no notification, so
    // PollResolve has to ask with gai_error.
    const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
        lookup.reset();
        Failed(gai_strerror(rc), now);
        return;
    }
    // Set before the first poll: an answer that is already there moves the state on, and setting
    // it afterwards would undo that.
    state = STATE_RESOLVING;
    PollResolve(now);
#endif
}

void bskConnectTransport::PollResolve(Clock::time_point now)
{
    const int rc = gai_error(&lookup->request);
    if (rc == EAI_INPROGRESS) return;
    // Taken out of the member so that Close finds no finished lookup to cancel, and kept here
    // until Resolved has copied the addresses.
    const std::unique_ptr<bskNameLookup> done = std::move(lookup);
    Resolved(rc, done->request.ar_result, now);
}

void bskConnectTransport::Resolved(int rc, const struct addrinfo *result, Clock::time_point now)
{
    if (rc != 0) {
        Failed(gai_strerror(rc), now);
        return;
    }
    // resolved and resolved_sizes are filled and emptied in step: entry n of one belongs to entry
    // n of the other. The order is the one getaddrinfo prefers.
    for (const struct addrinfo *entry = result; entry != nullptr; entry = entry->ai_next) {
        struct sockaddr_storage address {};
        std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
        resolved.push_back(address);
        resolved_sizes.push_back(entry->ai_addrlen);
    }
    if (resolved.empty())
        Failed("no addresses found", now);
    else
        Attempt(now);
}

void bskConnectTransport::StartConnect(const struct sockaddr *address, socklen_t size,
    Clock::time_point now)
{
    try {
        link = std::make_unique<bskPlainLink>(
            std::make_unique<bskConnectingSocket>(address, size, current->node, current->service));
        if (tls_context) {
            // The name for the TLS session is the configured one if given, for collectors reached
            // by another name than their certificate's, else the host being connected to.
            const std::string &server_name =
                channel.tls_server_name.empty() ? current->node : channel.tls_server_name;
            link = std::make_unique<bskTlsLink>(std::move(link), tls_context.get(), server_name);
        }
    }
    catch (const bdException &e) {
        Failed(Reason(e.what()), now);
        return;
    }
    state = STATE_CONNECTING;
    // The time limit covers the connect and the TLS handshake together, and starts anew for each
    // address. The lookup before it is not included.
    attempt_started = now;
    Watch(link->Awaits());
}

void bskConnectTransport::Watch(uint32_t events)
{
    struct epoll_event event = {};
    event.events = events | BROKEN_EVENTS;
    event.data.fd = link->GetDescriptor();
    // Modifying fails for a new link's descriptor, as a closed one has left the set, and adding
    // follows. During a handshake the first call succeeds and just changes the mask.
    if (epoll_ctl(poll_fd, EPOLL_CTL_MOD, event.data.fd, &event) != 0 &&
        epoll_ctl(poll_fd, EPOLL_CTL_ADD, event.data.fd, &event) != 0)
        throw bdException("%s: %s: %s", name.c_str(), "epoll_ctl", strerror(errno));
}

void bskConnectTransport::PollConnecting(uint32_t events, Clock::time_point now)
{
    // A collector that keeps a handshake going with a trickle of bytes is
    // cut as one that never answers.
    if (now - attempt_started >= std::chrono::milliseconds(CONNECT_TIMEOUT_MS)) {
        Failed("connect timed out", now);
        return;
    }
    if (events == 0) return;
    try {
        if (link->Establish())
            Connected(now);
        else
            Watch(link->Awaits());
    }
    catch (const bskCollectorRefusal &e) {
        Failed(e.what(), now);
    }
    catch (const bdException &e) {
        Failed(Reason(e.what()), now);
    }
}

// Ends an attempt. Other addresses of the name follow without delay; when none are left, the next
// configured address waits for the backoff. Only the first failure of an outage goes to the normal
// log, the rest to the debug log.
void bskConnectTransport::Failed(const std::string &reason, Clock::time_point now)
{
    CloseLink();
    // The other addresses of the same name are tried at once.
    if (! resolved.empty()) {
        bsk_dprintf("%s: cannot connect to %s: %s\n", name.c_str(), current->text.c_str(),
            reason.c_str());
        Attempt(now);
        return;
    }
    if (! outage_told) {
        bsk_printf("%s: cannot connect to %s: %s; retrying\n", name.c_str(), current->text.c_str(),
            reason.c_str());
        outage_told = true;
    }
    else
        bsk_dprintf("%s: cannot connect to %s: %s\n", name.c_str(), current->text.c_str(),
            reason.c_str());
    state = STATE_WAITING;
    retry_at = now + std::chrono::milliseconds(backoff_ms);
    // The wait doubles up to its ceiling: from 400 with a ceiling of 1000 it would go 400, 800,
    // 1000, 1000. Connected does not reset it; Lost does, after a connection that lasted.
    backoff_ms = std::min(backoff_ms * 2, BACKOFF_LAST_MS);
}

void bskConnectTransport::Connected(Clock::time_point now)
{
    state = STATE_CONNECTED;
    connected_at = now;
    connects++;
    channel.counters.accepted.Add();
    // The untried addresses are dropped, so that a reconnect looks the name up again.
    resolved.clear();
    resolved_sizes.clear();
    outage_told = false;
    bsk_printf("%s: connected to %s\n", name.c_str(), current->text.c_str());
    // Reported before sending starts, so that drops from the outage are not later blamed on a slow
    // collector.
    ReportDrops("while disconnected");
    drops_told = now;
    // From here on only input and breakage are watched. An idle connection is nearly always
    // writable, and its events would say nothing.
    Watch(EPOLLIN);
    PollConnected(0, now);
}

void bskConnectTransport::PollConnected(uint32_t events, Clock::time_point now)
{
    try {
        if (events & (EPOLLIN | BROKEN_EVENTS)) link->Discard(DISCARD_PER_POLL);
        // On a plain link this call serves to fetch the pending socket error, which it throws as
        // the reason for the loss.
        if (events & (EPOLLERR | EPOLLHUP)) link->Establish();
        WriteQueue();
    }
    catch (const bskSocketHangupException &) {
        Lost("closed by the collector", now);
    }
    catch (const bdException &e) {
        Lost(Reason(e.what()), now);
    }
}

// Writes block by block until the queue is empty or the link takes less than offered; the rest
// waits for the next Poll. Each write is booked at once, so an exception from a later one leaves
// queue and records exact.
void bskConnectTransport::WriteQueue()
{
    for (;;) {
        size_t count = 0;
        const uint8_t *data = queue->Front(count);
        if (data == nullptr || count == 0) return;
        const size_t written = link->Write(data, count);
        Consumed(written);
        if (written != count) return;
    }
}

void bskConnectTransport::Consumed(size_t count)
{
    if (count == 0) return;
    queue->Consume(count);
    channel.counters.bytes.Add(count);
    front_written += count;
    // One write can end several payloads. With records 100 and 50 and 120 bytes written, the first
    // goes and front_written becomes 20, a part of the second.
    while (! records.empty() && front_written >= records.front()) {
        front_written -= records.front();
        records.pop_front();
    }
}

// Removes the rest of a payload that was partly written, so that the next connection starts at a
// payload's first byte. With 20 of 50 bytes written it takes 30 from the queue and returns 50,
// since the collector cannot use the part it has.
size_t bskConnectTransport::DropCutRecord()
{
    if (front_written == 0 || records.empty()) return 0;
    const size_t length = records.front();
    for (size_t rest = length - front_written; rest > 0;) {
        size_t count = 0;
        queue->Front(count);
        // The front block may end before the payload does, hence the loop, or hold the start of
        // the next payload, which must stay.
        const size_t taken = std::min(count, rest);
        queue->Consume(taken);
        rest -= taken;
    }
    records.pop_front();
    front_written = 0;
    payloads_cut++;
    return length;
}

void bskConnectTransport::Lost(const std::string &reason, Clock::time_point now)
{
    // Unsent asks the socket, so this has to come before CloseLink.
    const size_t lost = link->Unsent() + DropCutRecord();
    bytes_possibly_lost += lost;
    channel.counters.Dropped(bskChannelCounters::DROP_CLOSED);
    bsk_printf("%s: lost %s: %s; %zu bytes possibly lost; reconnecting\n", name.c_str(),
        current->text.c_str(), reason.c_str(), lost);
    CloseLink();
    // A collector that takes connections only to close them is not hammered.
    if (now - connected_at >= std::chrono::milliseconds(BACKOFF_LAST_MS))
        backoff_ms = BACKOFF_FIRST_MS;
    // The line above has already told of the outage, so failed reconnects go to the debug log
    // until Connected clears this.
    outage_told = true;
    state = STATE_WAITING;
    retry_at = now + std::chrono::milliseconds(backoff_ms);
    backoff_ms = std::min(backoff_ms * 2, BACKOFF_LAST_MS);
    // The lost collector is tried first again.
    next_address = static_cast<size_t>(current - addresses.data());
}

void bskConnectTransport::CloseLink()
{
    // The descriptor leaves the epoll set as it closes.
    link.reset();
}

void bskConnectTransport::ReportDrops(const char *when)
{
    if (episode_dropped == 0) return;
    bsk_printf("%s: dropped %llu payloads (%llu bytes) %s: over client_queue_limit of %zu "
               "bytes\n",
        name.c_str(), static_cast<unsigned long long>(episode_dropped),
        static_cast<unsigned long long>(episode_dropped_bytes), when, client_queue_limit);
    // Only the episode's counts start over. payloads_dropped and bytes_dropped go on as totals for
    // the status.
    episode_dropped = 0;
    episode_dropped_bytes = 0;
}

size_t bskConnectTransport::GetDeliverySlice() const { return std::numeric_limits<size_t>::max(); }

// Between attempts this is the address tried last, not one that is connected. current is null
// before Open and after Close.
std::string bskConnectTransport::BoundAddress() const
{
    return current != nullptr ? current->text : channel.ConfiguredAddress();
}

std::string bskConnectTransport::OpenedPhrase() const
{
    return "connecting to " + channel.ConfiguredAddress();
}

void bskConnectTransport::AddStatus(nlohmann::json &status) const
{
    status["connected"] = state == STATE_CONNECTED;
    status["connected_to"] = state == STATE_CONNECTED ? current->text : "";
    status["connects"] = connects;
    // The first connection is not a reconnect: 3 connects give 2. The test keeps 0 from going
    // below zero.
    status["reconnects"] = connects == 0 ? 0 : connects - 1;
    status["payloads_dropped"] = payloads_dropped;
    status["bytes_dropped"] = bytes_dropped;
    status["payloads_cut"] = payloads_cut;
    status["bytes_possibly_lost"] = bytes_possibly_lost;
    // Replaces the 0 that bskChannel::Status put there. There is no queue before Open and after
    // Close.
    status["bytes_waiting"] = queue ? queue->GetQueueLength() : 0;
    oversized.AddStatus(status);
}
