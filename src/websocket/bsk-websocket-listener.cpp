#include "bsk-websocket-listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <boost/asio/post.hpp>

#include "brellind.h"
#include "bsk-log.h"

namespace bskws {

namespace {

constexpr int ACCEPTS_PER_WAKEUP = 64;
// Pause after a failed accept (out of descriptors, say) before the next one.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

}  // namespace

Listener::Listener(Host &host, const ServerSettings &settings, net::io_context &ioc,
    ListenerOptions options)
    : host(host), settings(settings), options(std::move(options)), acceptor(ioc.get_executor()),
      accept_retry(ioc.get_executor())
{}

std::pair<bool, std::string> Listener::Listen()
{
    const bool v6 = options.address_family == AF_INET6;
    error_code ec;
    net::ip::address address = net::ip::make_address(options.host, ec);
    if (ec || address.is_v6() != v6)
        return {false,
            std::string("not a numeric ") + (v6 ? "IPv6" : "IPv4") + " address: " + options.host};

    tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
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
        acceptor.listen(options.backlog, ec);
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

void Listener::Start()
{
    started = true;
    net::post(acceptor.get_executor(), [this] { Accept(); });
}

void Listener::Accept()
{
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) { OnReadable(ec); });
}

// Accepts by hand rather than through the acceptor, which cannot ask for
// close-on-exec atomically. Takes what the backlog holds, up to a bound, so
// that a burst of connections does not overflow a small backlog.
void Listener::OnReadable(error_code ec)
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
        const std::string address = endpoint.address().to_string();
        Admit(fd, address, address + ":" + std::to_string(endpoint.port()));
    }
    if (ec && ec != net::error::would_block && ec != net::error::interrupted &&
        ec != net::error::connection_aborted) {
        bsk_dprintf("%s: WebSocket accept: %s\n", settings.log_name.c_str(), ec.message().c_str());
        accept_retry.expires_after(ACCEPT_RETRY);
        accept_retry.async_wait([this](error_code wait_ec) {
            if (! wait_ec && acceptor.is_open()) Accept();
        });
        return;
    }
    Accept();
}

// The one place where a connection is admitted or refused.
void Listener::Admit(int fd, const std::string &address, const std::string &peer)
{
    Verdict verdict = TakeSlot(address);
    if (verdict.refusal != bskWebSocketServerFigures::REFUSAL_COUNT) {
        // Counted before the peer can see the close.
        host.Refuse(verdict.refusal, peer, verdict.why);
        ::close(fd);
        return;
    }
    if (! host.Serve(fd, address)) ConnectionEnded(address, true);
}

// Only this thread adds connections, so what is read here can only fall
// before the slot is taken. The host is called outside the lock, which the
// host's own lock may hold.
Listener::Verdict Listener::TakeSlot(const std::string &address)
{
    Verdict verdict = JudgeAddress(address);
    if (verdict.refusal != bskWebSocketServerFigures::REFUSAL_COUNT) return verdict;
    const size_t connections = host.Connections();
    if (connections >= options.max_connections && ! host.CutOldestHandshake()) {
        bsk_dprintf("%s: WebSocket connection refused: %zu connections already\n",
            settings.log_name.c_str(), connections);
        return {bskWebSocketServerFigures::REFUSED_MAX_CONNECTIONS,
            "max_connections of " + std::to_string(options.max_connections) +
                " reached, every client open"};
    }
    std::lock_guard<std::mutex> guard(lock);
    Slots &slots = addresses[address];
    slots.connections++;
    slots.handshakes++;
    return verdict;
}

// The address's own limits, which no cut off of another peer may lift.
Listener::Verdict Listener::JudgeAddress(const std::string &address)
{
    Slots slots;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = addresses.find(address);
        if (it != addresses.end()) slots = it->second;
    }
    if (slots.handshakes >= bskWebSocketServer::MAX_HANDSHAKES_PER_ADDRESS) {
        bsk_dprintf("%s: WebSocket connection refused: %zu handshakes pending from %s\n",
            settings.log_name.c_str(), slots.handshakes, address.c_str());
        return {bskWebSocketServerFigures::REFUSED_HANDSHAKES_PER_ADDRESS,
            std::to_string(slots.handshakes) + " handshakes pending from " + address +
                ", the most one address may hold"};
    }
    if (slots.connections >= settings.max_connections_per_address) {
        return {bskWebSocketServerFigures::REFUSED_MAX_CONNECTIONS_PER_ADDRESS,
            "max_connections_per_address of " +
                std::to_string(settings.max_connections_per_address) + " reached from " + address};
    }
    return {bskWebSocketServerFigures::REFUSAL_COUNT, std::string()};
}

void Listener::HandshakeEnded(const std::string &address)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = addresses.find(address);
    if (it != addresses.end() && it->second.handshakes > 0) it->second.handshakes--;
}

void Listener::ConnectionEnded(const std::string &address, bool in_handshake)
{
    std::lock_guard<std::mutex> guard(lock);
    auto it = addresses.find(address);
    if (it == addresses.end()) return;
    Slots &slots = it->second;
    if (in_handshake && slots.handshakes > 0) slots.handshakes--;
    if (slots.connections > 0) slots.connections--;
    if (slots.connections == 0) addresses.erase(it);
}

// The listener's handlers are short, so the wait for its thread is too.
void Listener::Close()
{
    if (! started) return CloseNow();
    std::promise<void> closed;
    net::post(acceptor.get_executor(), [this, &closed] {
        CloseNow();
        closed.set_value();
    });
    closed.get_future().wait();
}

void Listener::CloseNow()
{
    error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
}

}  // namespace bskws
