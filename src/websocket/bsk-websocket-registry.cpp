#include "bsk-websocket-registry.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "brellind.h"
#include "bsk-websocket-tls.h"

using namespace bskws;

namespace {

// Enough to keep both cores of a small host busy.
constexpr int SHARD_COUNT = 2;
// Stop waits this long past the handshake timeout for closing handshakes,
// then cuts the remaining clients off and waits once more.
constexpr auto CLOSE_GRACE = std::chrono::seconds(1);
constexpr auto CUT_OFF_GRACE = std::chrono::seconds(2);
constexpr int ACCEPTS_PER_WAKEUP = 64;
// Pause after a failed accept (out of descriptors, say) before the next one.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

}  // namespace

bskWebSocketServer::Impl::Impl(int port, const std::string &host, int backlog,
    size_t max_connections, int handshake_timeout_secs, int address_family)
    : port(port), host(host), backlog(backlog), max_connections(max_connections),
      address_family(address_family), shards(SHARD_COUNT), acceptor(shards[0].ioc.get_executor()),
      accept_retry(shards[0].ioc.get_executor())
{
    settings.handshake_timeout = std::chrono::seconds(handshake_timeout_secs);
}

bskWebSocketServer::Impl::~Impl() = default;

void bskWebSocketServer::Impl::ConfigureTls(const bskWebSocketTLSOptions &options)
{
    tls_context.reset();
    if (options.tls) tls_context = MakeTlsContext(options, settings.log_name);
}

// The one place where a connection is accepted or refused.
void bskWebSocketServer::Impl::Admit(int fd, const std::string &address)
{
    Shard &shard = shards[next_shard];
    next_shard = (next_shard + 1) % shards.size();
    error_code ec;
    Socket socket(shard.ioc.get_executor());
    socket.assign(address_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }

    std::shared_ptr<SessionBase> session;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return;  // the socket closes as it goes out of scope
        if (sessions.size() >= max_connections) {
            totals.refused[bskWebSocketServerFigures::REFUSED_MAX_CONNECTIONS]++;
            bd_dprintf("%s: WebSocket connection refused: %zu connections already\n",
                settings.log_name.c_str(), sessions.size());
            return;
        }
        size_t &pending = handshakes[address];
        if (pending >= bskWebSocketServer::MAX_HANDSHAKES_PER_ADDRESS) {
            totals.refused[bskWebSocketServerFigures::REFUSED_HANDSHAKES_PER_ADDRESS]++;
            bd_dprintf("%s: WebSocket connection refused: %zu handshakes pending from %s\n",
                settings.log_name.c_str(), pending, address.c_str());
            return;
        }
        pending++;
        if (tls_context)
            session = MakeTlsSession(*this, shard, std::move(socket), address, *tls_context);
        else
            session = MakePlainSession(*this, shard, std::move(socket), address);
        session->id = next_id++;
        sessions.insert(session);
    }
    session->Run();
}

// Called with `lock` held.
static void ForgetHandshake(std::map<std::string, size_t> &handshakes, const std::string &address)
{
    auto it = handshakes.find(address);
    if (it != handshakes.end() && --it->second == 0) handshakes.erase(it);
}

bool bskWebSocketServer::Impl::MarkOpen(const std::shared_ptr<SessionBase> &session, Shard &shard)
{
    std::lock_guard<std::mutex> guard(lock);
    ForgetHandshake(handshakes, session->address);
    if (stopping) return false;
    totals.accepted++;
    session->listed = true;
    clients.insert(session->handle);
    session->open_index = shard.open.size();
    shard.open.push_back(session);
    return true;
}

// The one place where a session is let go, whatever ended it.
void bskWebSocketServer::Impl::Remove(const std::shared_ptr<SessionBase> &session, Shard &shard,
    bool was_open, size_t reason)
{
    std::lock_guard<std::mutex> guard(lock);
    if (! was_open) {
        ForgetHandshake(handshakes, session->address);
        if (reason < bskWebSocketServerFigures::REFUSAL_COUNT) totals.refused[reason]++;
    }
    else if (reason < bskWebSocketServerFigures::DROP_COUNT) {
        totals.dropped[reason]++;
    }
    session->listed = false;
    totals.bytes_sent += session->bytes_sent.load(std::memory_order_relaxed);
    size_t index = session->open_index;
    if (index < shard.open.size() && shard.open[index] == session) {
        shard.open[index] = std::move(shard.open.back());
        shard.open[index]->open_index = index;
        shard.open.pop_back();
    }
    clients.erase(session->handle);
    sessions.erase(session);
    session_ended.notify_all();
}

// The callback belongs to the channel; nothing it throws may reach the
// server's threads.
void bskWebSocketServer::Impl::Report(const std::shared_ptr<bskWebSocketConnectionState> &state,
    bskWebSocket &client, bskWebSocketMessage message, const std::string &peer)
{
    std::lock_guard<std::mutex> guard(report_lock);
    if (silent || ! settings.callback) return;
    try {
        auto event = std::make_unique<bskWebSocketMessage>(std::move(message));
        settings.callback(state, client, event);
    }
    catch (const std::exception &e) {
        bd_dprintf("%s: WebSocket client %s: callback: %s\n", settings.log_name.c_str(),
            peer.c_str(), e.what());
    }
    catch (...) {
        bd_dprintf("%s: WebSocket client %s: callback failed\n", settings.log_name.c_str(),
            peer.c_str());
    }
}

std::set<std::shared_ptr<bskWebSocket>> bskWebSocketServer::Impl::Clients()
{
    std::lock_guard<std::mutex> guard(lock);
    return clients;
}

bskWebSocketServerFigures bskWebSocketServer::Impl::Figures()
{
    std::lock_guard<std::mutex> guard(lock);
    bskWebSocketServerFigures figures = totals;
    figures.clients.reserve(clients.size());
    for (const auto &session : sessions) {
        if (! session->listed) continue;
        bskWebSocketClientFigures client;
        client.peer = session->peer;
        client.connected_since = session->connected_since;
        client.bytes_sent = session->bytes_sent.load(std::memory_order_relaxed);
        client.bytes_waiting = session->queued_bytes.load(std::memory_order_relaxed);
        figures.bytes_sent += client.bytes_sent;
        figures.clients.push_back(std::move(client));
    }
    return figures;
}

uint64_t bskWebSocketServer::Impl::Backlog(std::vector<bskWebSocketClientBacklog> &backlog)
{
    backlog.clear();
    std::lock_guard<std::mutex> guard(lock);
    uint64_t sent = totals.bytes_sent;
    for (Shard &shard : shards) {
        const uint64_t inbox = shard.inbox_bytes.load(std::memory_order_relaxed);
        for (const auto &session : shard.open) {
            const uint64_t session_sent = session->bytes_sent.load(std::memory_order_relaxed);
            backlog.push_back({session->id,
                inbox + session->queued_bytes.load(std::memory_order_relaxed), session_sent});
            sent += session_sent;
        }
    }
    return sent;
}

std::vector<std::shared_ptr<SessionBase>> bskWebSocketServer::Impl::SessionSnapshot()
{
    std::lock_guard<std::mutex> guard(lock);
    return std::vector<std::shared_ptr<SessionBase>>(sessions.begin(), sessions.end());
}

// One lock and at most one wake-up per shard for a payload, whatever the
// number of clients: a shard that has not yet drained its inbox takes the
// payload with the batch already waiting.
void bskWebSocketServer::Impl::Publish(const Text &text)
{
    if (! started) return;
    const Delivery delivery{text, bskWebSocketValidUtf8(text->data(), text->size())};
    for (Shard &shard : shards) {
        bool post;
        {
            std::lock_guard<std::mutex> guard(shard.inbox_lock);
            shard.inbox_bytes.fetch_add(text->size(), std::memory_order_relaxed);
            shard.inbox.push_back(delivery);
            post = ! std::exchange(shard.drain_posted, true);
        }
        if (post) net::post(shard.ioc, [this, &shard] { DrainInbox(shard); });
    }
}

// A client that goes over its limit during the walk is only marked (closing,
// its socket shut); it leaves `open` later, when its handlers end it.
void bskWebSocketServer::Impl::DrainInbox(Shard &shard)
{
    std::vector<Delivery> batch;
    {
        std::lock_guard<std::mutex> guard(shard.inbox_lock);
        batch.swap(shard.inbox);
        shard.drain_posted = false;
    }
    // A payload leaves the inbox's count only once every session counts it.
    for (const Delivery &delivery : batch) {
        for (const auto &session : shard.open) session->Deliver(delivery);
        shard.inbox_bytes.fetch_sub(delivery.text->size(), std::memory_order_relaxed);
    }
}

std::pair<bool, std::string> bskWebSocketServer::Impl::Listen()
{
    const bool v6 = address_family == AF_INET6;
    error_code ec;
    net::ip::address address = net::ip::make_address(host, ec);
    if (ec || address.is_v6() != v6)
        return {false,
            std::string("not a numeric ") + (v6 ? "IPv6" : "IPv4") + " address: " + host};

    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    const char *operation = "socket";
    // Descriptors of ours must not leak into programs the host starts: a
    // listener held open by a child would keep the port from being bound again.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        ec.assign(errno, boost::system::system_category());
    else
        acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec && fd >= 0 && ! acceptor.is_open()) ::close(fd);
    if (! ec) {
        operation = "setsockopt";
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (! ec) {
        operation = "bind";
        acceptor.bind(endpoint, ec);
    }
    if (! ec) {
        operation = "listen";
        acceptor.listen(backlog, ec);
    }
    if (! ec) acceptor.non_blocking(true, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return {false, std::string(operation) + ": " + ec.message()};
    }
    bound_port = acceptor.local_endpoint(ec).port();
    return {true, std::string()};
}

void bskWebSocketServer::Impl::Start()
{
    if (started || ! acceptor.is_open()) return;
    started = true;
    net::post(acceptor.get_executor(), [this] { Accept(); });

    for (Shard &shard : shards) {
        shard.work.emplace(shard.ioc.get_executor());
        shard.thread = std::thread([this, &shard] {
            // A handler that throws must not end the process; the io_context
            // goes on with the next one.
            for (;;) {
                try {
                    shard.ioc.run();
                    return;
                }
                catch (const std::exception &e) {
                    bd_printf("%s: WebSocket server: %s\n", settings.log_name.c_str(), e.what());
                }
            }
        });
    }
}

void bskWebSocketServer::Impl::Accept()
{
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) { OnReadable(ec); });
}

// Accepts by hand rather than through the acceptor, which cannot ask for
// close-on-exec atomically. Takes what the backlog holds, up to a bound, so
// that a burst of connections does not overflow a small backlog.
void bskWebSocketServer::Impl::OnReadable(error_code ec)
{
    if (! acceptor.is_open()) return;
    for (int taken = 0; ! ec && taken < ACCEPTS_PER_WAKEUP; taken++) {
        struct sockaddr_storage remote {};
        socklen_t length = sizeof(remote);
        int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<struct sockaddr *>(&remote),
            &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            ec.assign(errno, boost::system::system_category());
            break;
        }
        tcp::endpoint endpoint;
        endpoint.resize(length);
        std::memcpy(endpoint.data(), &remote, length);
        Admit(fd, endpoint.address().to_string());
    }
    if (ec && ec != net::error::would_block && ec != net::error::interrupted &&
        ec != net::error::connection_aborted) {
        bd_dprintf("%s: WebSocket accept: %s\n", settings.log_name.c_str(), ec.message().c_str());
        accept_retry.expires_after(ACCEPT_RETRY);
        accept_retry.async_wait([this](error_code wait_ec) {
            if (! wait_ec && acceptor.is_open()) Accept();
        });
        return;
    }
    Accept();
}

void bskWebSocketServer::Impl::CloseAcceptor()
{
    error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
}

bool bskWebSocketServer::Impl::WaitForSessionsToEnd(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    return session_ended.wait_for(guard, deadline, [this] { return sessions.empty(); });
}

bool bskWebSocketServer::Impl::WaitForClosesToEnd(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    session_ended.wait_for(guard, deadline, [this] { return sessions.empty() || hurried; });
    return sessions.empty();
}

void bskWebSocketServer::Impl::HurryStop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        hurried = true;
    }
    session_ended.notify_all();
}

// The listener is closed on its own shard, and waited for: the port must be
// free when this returns. That shard's handlers are short, so the wait is too.
void bskWebSocketServer::Impl::BeginStop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return;
        stopping = true;
    }
    {
        std::lock_guard<std::mutex> guard(report_lock);
        silent = true;
    }
    if (! started) {
        CloseAcceptor();
        return;
    }
    std::promise<void> closed;
    net::post(acceptor.get_executor(), [this, &closed] {
        CloseAcceptor();
        closed.set_value();
    });
    closed.get_future().wait();
    for (const auto &session : SessionSnapshot())
        session->RequestClose(CLOSE_NORMAL, std::string());
}

void bskWebSocketServer::Impl::Stop()
{
    BeginStop();
    if (! started) return;
    if (! WaitForClosesToEnd(settings.handshake_timeout + CLOSE_GRACE)) {
        for (const auto &session : SessionSnapshot()) session->CutOff();
    }

    for (Shard &shard : shards) shard.work.reset();
    const bool ended = WaitForSessionsToEnd(CUT_OFF_GRACE);
    for (Shard &shard : shards) {
        if (! ended) shard.ioc.stop();
        if (shard.thread.joinable()) shard.thread.join();
        shard.open.clear();
    }

    // Whatever the io_contexts still hold is freed with them.
    std::lock_guard<std::mutex> guard(lock);
    clients.clear();
    sessions.clear();
    handshakes.clear();
}
