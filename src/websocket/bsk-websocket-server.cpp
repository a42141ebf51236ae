// The WebSocket server on Boost.Beast: the listener, one session per peer and
// the registry of sessions, all driven by one io_context and a small pool of
// threads. Each session runs on its own strand and keeps itself alive through
// the handlers it has pending; the registry holds it only so that Stop can
// reach it.
#include "bsk-websocket-server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "brellind.h"
#include "bsk-websocket-origin.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using error_code = boost::system::error_code;
using tcp = net::ip::tcp;
using steady_clock = std::chrono::steady_clock;
// Each connection's socket runs on its own strand, named in the type so that
// no operation pays for a type-erased executor.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;

namespace {

// Enough to keep both cores of a small host busy; the work per message is
// small and every session is serialised on its own strand anyway.
constexpr int THREAD_COUNT = 2;
// Stop waits this long past the handshake timeout for closing handshakes,
// then cuts the remaining clients off and waits once more.
constexpr auto CLOSE_GRACE = std::chrono::seconds(1);
constexpr auto CUT_OFF_GRACE = std::chrono::seconds(2);
// Pause after a failed accept (out of descriptors, say) before the next one.
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);
const char *const INVALID_UTF8_REASON = "Invalid frame payload data";

std::atomic<uint64_t> next_connection_id{1};

// Settings every session reads; fixed once Start has run.
struct ServerSettings {
    bskWebSocketServer::ClientMessageCallback callback;
    std::string user_agent;
    std::string log_name = "websocket";
    std::vector<std::string> allowed_origins = {"*"};
    size_t queue_limit = 0;
    std::chrono::milliseconds handshake_timeout{0};
};

// One queued write: a message, or the close request that ends the queue.
struct Outgoing {
    enum Kind { TEXT, BINARY, CLOSE };
    Kind kind = TEXT;
    std::string data;  // the message, or the close reason
    websocket::close_code code = websocket::close_code::normal;
};

// The part of a session that the registry and the client handles see.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
public:
    virtual ~SessionBase() = default;

    // Starts the handshakes. Called once, after the registry holds the session.
    virtual void Run() = 0;
    virtual bool Send(std::string data, bool binary) = 0;
    // Queues a closing handshake behind what is queued; a session still in
    // its opening handshake is cut off instead.
    virtual void RequestClose(websocket::close_code code, const std::string &reason) = 0;
    // Closes the socket, aborting whatever is pending.
    virtual void CutOff() = 0;

    // The face the plugin and the callback see. Holds the session weakly, so
    // that a handle kept past the server's life is harmless.
    std::shared_ptr<bskWebSocket> handle;
};

class ClientHandle : public bskWebSocket {
public:
    explicit ClientHandle(std::weak_ptr<SessionBase> session) : session(std::move(session)) {}

    bool Send(std::string data, bool binary) override
    {
        std::shared_ptr<SessionBase> live = session.lock();
        return live && live->Send(std::move(data), binary);
    }

private:
    std::weak_ptr<SessionBase> session;
};

// What sessions need of the server they belong to.
class SessionRegistry {
public:
    virtual ~SessionRegistry() = default;
    virtual const ServerSettings &Settings() const = 0;
    // Publishes a session whose opening handshake succeeded; false when the
    // server is stopping and the session should close at once.
    virtual bool MarkOpen(const std::shared_ptr<SessionBase> &session) = 0;
    // Forgets a session that has ended.
    virtual void Remove(const std::shared_ptr<SessionBase> &session) = 0;
};

bool IsOrdinaryEnd(const error_code &ec)
{
    return ec == websocket::error::closed || ec == net::error::operation_aborted ||
           ec == net::error::eof || ec == net::error::connection_reset ||
           ec == beast::error::timeout || ec == net::ssl::error::stream_truncated;
}

template <class NextLayer>
class Session : public SessionBase {
public:
    static constexpr bool IS_TLS = ! std::is_same_v<NextLayer, Socket>;

    template <class... TlsContext>
    Session(SessionRegistry &server, Socket &&socket, TlsContext &...tls_context)
        : server(server), ws(std::move(socket), tls_context...),
          handshake_deadline(ws.get_executor())
    {
        error_code ec;
        tcp::endpoint remote = beast::get_lowest_layer(ws).remote_endpoint(ec);
        std::string address = ec ? std::string("unknown") : remote.address().to_string();
        peer = address + ":" + std::to_string(ec ? 0 : remote.port());
        state = std::make_shared<bskWebSocketConnectionState>(address);
        beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ec);
    }

    void Run() override
    {
        handle = std::make_shared<ClientHandle>(weak_from_this());
        accepted_at = steady_clock::now();
        net::dispatch(ws.get_executor(), [self = Self()] { self->Begin(); });
    }

    bool Send(std::string data, bool binary) override;
    void RequestClose(websocket::close_code code, const std::string &reason) override;
    void CutOff() override
    {
        net::post(ws.get_executor(), [self = Self()] { self->CloseSocket(); });
    }

private:
    enum Phase { HANDSHAKE, OPEN, CLOSING, ENDED };

    std::shared_ptr<Session> Self()
    {
        return std::static_pointer_cast<Session>(shared_from_this());
    }

    void Begin();
    void OnTlsHandshake(error_code ec);
    void ReadRequest();
    void OnRequest(error_code ec, size_t bytes);
    void Refuse(const std::string &origin);
    void AcceptWebSocket();
    void OnAccept(error_code ec);
    void SetHandshakeTimeout(std::chrono::milliseconds limit);
    void Read();
    void OnRead(error_code ec, size_t bytes);
    void WriteNext();
    void OnWrite(error_code ec, size_t bytes);
    void OnClose(error_code ec);
    void StopWriting();
    void DropOverLimit();
    void Cork(bool on);
    void CloseSocket();
    void End(error_code ec, const char *operation);
    void Report(bskWebSocketMessageType type, std::string text = std::string());

    SessionRegistry &server;
    websocket::stream<NextLayer> ws;
    // Bounds the TLS handshake and the upgrade request until the WebSocket
    // stream's own handshake timeout takes over.
    net::steady_timer handshake_deadline;
    beast::flat_buffer read_buffer;
    http::request<http::empty_body> request;
    std::shared_ptr<bskWebSocketConnectionState> state;
    std::string peer;  // address:port, for log lines
    steady_clock::time_point accepted_at;
    std::atomic<Phase> phase{HANDSHAKE};
    bool was_open = false;  // strand only
    bool corked = false;    // strand only
    Outgoing in_flight;     // strand only: what the pending write or close refers to

    // Filled by any thread, emptied by the strand. `writing` is set while a
    // write is in flight or about to start, so that only the call that finds
    // the queue idle starts one.
    std::mutex queue_lock;
    std::deque<Outgoing> queue;
    size_t queued_bytes = 0;  // message bytes queued or in flight
    bool writing = false;
};

template <class NextLayer>
void Session<NextLayer>::Begin()
{
    handshake_deadline.expires_after(server.Settings().handshake_timeout);
    handshake_deadline.async_wait([self = Self()](error_code ec) {
        if (! ec) self->CloseSocket();
    });
    if constexpr (IS_TLS) {
        ws.next_layer().async_handshake(ssl::stream_base::server,
            beast::bind_front_handler(&Session::OnTlsHandshake, Self()));
    } else {
        ReadRequest();
    }
}

template <class NextLayer>
void Session<NextLayer>::OnTlsHandshake(error_code ec)
{
    if (ec) return End(ec, "TLS handshake");
    ReadRequest();
}

// The upgrade request is read here rather than by the WebSocket stream, so
// that its Origin can be judged before the connection is upgraded.
template <class NextLayer>
void Session<NextLayer>::ReadRequest()
{
    http::async_read(ws.next_layer(), read_buffer, request,
        beast::bind_front_handler(&Session::OnRequest, Self()));
}

template <class NextLayer>
void Session<NextLayer>::OnRequest(error_code ec, size_t)
{
    // A client that connects and leaves at once is no error, as in the stream's own accept.
    if (ec == http::error::end_of_stream) ec = websocket::error::closed;
    if (ec) return End(ec, "WebSocket handshake");
    // A client sends nothing more before the server's answer.
    read_buffer.consume(read_buffer.size());

    auto field = request.find(http::field::origin);
    std::string origin;
    if (field != request.end()) origin = std::string(field->value());
    if (! bskWebSocketOriginAllowed(
            server.Settings().allowed_origins, field != request.end() ? &origin : nullptr))
        return Refuse(origin);
    handshake_deadline.cancel();
    AcceptWebSocket();
}

// Answers 403 and closes; the handshake deadline still bounds the write.
template <class NextLayer>
void Session<NextLayer>::Refuse(const std::string &origin)
{
    const ServerSettings &settings = server.Settings();
    bd_dprintf("%s: refusing WebSocket client %s: origin %s is not in allowed_origins\n",
        settings.log_name.c_str(), peer.c_str(), origin.c_str());
    auto response = std::make_shared<http::response<http::string_body>>(
        http::status::forbidden, request.version());
    response->set(http::field::server, settings.user_agent);
    response->set(http::field::content_type, "text/plain");
    response->keep_alive(false);
    response->body() = "Origin not allowed\n";
    response->prepare_payload();
    http::async_write(ws.next_layer(), *response, [self = Self(), response](error_code, size_t) {
        // Already reported above: ends the session without another line.
        self->End(net::error::operation_aborted, "origin check");
    });
}

// Both handshakes together get the handshake timeout from the moment of
// accept; the WebSocket stream then runs with no idle timeout and no pings.
template <class NextLayer>
void Session<NextLayer>::AcceptWebSocket()
{
    const ServerSettings &settings = server.Settings();
    auto left = settings.handshake_timeout -
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    steady_clock::now() - accepted_at);
    if (left <= std::chrono::milliseconds::zero())
        return End(beast::error::timeout, "WebSocket handshake");
    SetHandshakeTimeout(left);

    ws.set_option(websocket::stream_base::decorator(
        [agent = settings.user_agent](websocket::response_type &response) {
            response.set(http::field::server, agent);
        }));
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    ws.set_option(deflate);
    ws.auto_fragment(false);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) Report(BSK_WS_PING);
        if (kind == websocket::frame_type::pong) Report(BSK_WS_PONG);
    });

    ws.async_accept(request, beast::bind_front_handler(&Session::OnAccept, Self()));
}

// Bounds the handshakes only: an open connection has no idle timeout and
// no keep-alive pings.
template <class NextLayer>
void Session<NextLayer>::SetHandshakeTimeout(std::chrono::milliseconds limit)
{
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
}

template <class NextLayer>
void Session<NextLayer>::OnAccept(error_code ec)
{
    if (ec) return End(ec, "WebSocket handshake");

    // The stream bounds its closing handshake with the same setting: give a
    // close the full timeout, not what the opening handshake left over.
    SetHandshakeTimeout(server.Settings().handshake_timeout);

    Phase expected = HANDSHAKE;
    if (! phase.compare_exchange_strong(expected, OPEN))
        return End(net::error::operation_aborted, "WebSocket handshake");
    was_open = true;
    Report(BSK_WS_OPEN);
    if (! server.MarkOpen(shared_from_this()))
        RequestClose(websocket::close_code::normal, std::string());
    Read();
}

template <class NextLayer>
void Session<NextLayer>::Read()
{
    ws.async_read(read_buffer, beast::bind_front_handler(&Session::OnRead, Self()));
}

template <class NextLayer>
void Session<NextLayer>::OnRead(error_code ec, size_t)
{
    if (ec) return End(ec, "read");
    Report(BSK_WS_MESSAGE, beast::buffers_to_string(read_buffer.data()));
    read_buffer.consume(read_buffer.size());
    Read();
}

// Runs on the caller's thread (the plugin's). Validation and the queue limit
// are decided here, so that a refused message never reaches the strand.
template <class NextLayer>
bool Session<NextLayer>::Send(std::string data, bool binary)
{
    if (phase.load() != OPEN) return false;
    if (! binary && ! bskWebSocketValidUtf8(data.data(), data.size())) {
        RequestClose(websocket::close_code::bad_payload, INVALID_UTF8_REASON);
        return false;
    }

    const size_t limit = server.Settings().queue_limit;
    const size_t size = data.size();
    bool over = false, start = false;
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        if (limit != 0 && queued_bytes + size > limit) {
            over = true;
        } else {
            queued_bytes += size;
            queue.push_back({binary ? Outgoing::BINARY : Outgoing::TEXT, std::move(data)});
            start = ! std::exchange(writing, true);
        }
    }
    if (over) {
        DropOverLimit();
        return false;
    }
    if (start) net::post(ws.get_executor(), [self = Self()] { self->WriteNext(); });
    return true;
}

// The close goes behind what is queued, so that a client gets everything it
// was sent before the close.
template <class NextLayer>
void Session<NextLayer>::RequestClose(websocket::close_code code, const std::string &reason)
{
    Phase expected = OPEN;
    if (! phase.compare_exchange_strong(expected, CLOSING)) {
        if (expected == HANDSHAKE) CutOff();
        return;
    }
    bool start;
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        queue.push_back({Outgoing::CLOSE, reason, code});
        start = ! std::exchange(writing, true);
    }
    if (start) net::post(ws.get_executor(), [self = Self()] { self->WriteNext(); });
}

// A client that does not read would hold its queue forever; it is cut off
// rather than closed politely, since a close frame would wait behind it.
template <class NextLayer>
void Session<NextLayer>::DropOverLimit()
{
    Phase expected = OPEN;
    if (phase.compare_exchange_strong(expected, CLOSING)) {
        bd_printf("%s: dropping WebSocket client %s: send queue over client_queue_limit of %zu "
                  "bytes\n",
            server.Settings().log_name.c_str(), peer.c_str(), server.Settings().queue_limit);
    }
    CutOff();
}

template <class NextLayer>
void Session<NextLayer>::WriteNext()
{
    bool more;
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        if (queue.empty()) {
            writing = false;
            return;
        }
        in_flight = std::move(queue.front());
        queue.pop_front();
        more = ! queue.empty();
    }
    Cork(more && in_flight.kind != Outgoing::CLOSE);
    if (in_flight.kind == Outgoing::CLOSE) {
        ws.async_close(websocket::close_reason(in_flight.code, in_flight.data),
            beast::bind_front_handler(&Session::OnClose, Self()));
        return;
    }
    ws.text(in_flight.kind == Outgoing::TEXT);
    ws.async_write(
        net::buffer(in_flight.data), beast::bind_front_handler(&Session::OnWrite, Self()));
}

template <class NextLayer>
void Session<NextLayer>::OnWrite(error_code ec, size_t)
{
    {
        std::lock_guard<std::mutex> guard(queue_lock);
        queued_bytes -= in_flight.data.size();
    }
    in_flight.data = std::string();
    if (ec || phase.load() == ENDED) {
        if (ec && ! IsOrdinaryEnd(ec))
            bd_dprintf("%s: WebSocket client %s: write: %s\n",
                server.Settings().log_name.c_str(), peer.c_str(), ec.message().c_str());
        StopWriting();
        return CloseSocket();  // the read side then ends the session
    }
    WriteNext();
}

// Nothing is written after a close; the read side ends the session once the
// peer's answer (or the close's own timeout) arrives.
template <class NextLayer>
void Session<NextLayer>::OnClose(error_code ec)
{
    StopWriting();
    if (ec) CloseSocket();
}

// While more messages wait, the kernel holds back partial segments, so that a
// burst leaves in a few large packets rather than one per message; the last
// message of a burst uncorks, and everything goes out at once.
template <class NextLayer>
void Session<NextLayer>::Cork(bool on)
{
    if (on == corked) return;
    corked = on;
    int value = on ? 1 : 0;
    ::setsockopt(beast::get_lowest_layer(ws).native_handle(), IPPROTO_TCP, TCP_CORK, &value,
        sizeof(value));
}

// Drops what is queued and leaves `writing` set, so that nothing starts again.
template <class NextLayer>
void Session<NextLayer>::StopWriting()
{
    std::lock_guard<std::mutex> guard(queue_lock);
    queue.clear();
    queued_bytes = 0;
    writing = true;
}

template <class NextLayer>
void Session<NextLayer>::CloseSocket()
{
    error_code ignored;
    handshake_deadline.cancel();
    beast::get_lowest_layer(ws).close(ignored);
}

template <class NextLayer>
void Session<NextLayer>::End(error_code ec, const char *operation)
{
    if (phase.exchange(ENDED) == ENDED) return;
    CloseSocket();
    {
        // A write still in flight refers to `in_flight`, not to the queue.
        std::lock_guard<std::mutex> guard(queue_lock);
        queue.clear();
    }

    if (was_open) {
        Report(BSK_WS_CLOSE, ws.reason().reason.c_str());
    } else {
        Report(BSK_WS_ERROR, std::string(operation) + ": " + ec.message());
        if (! IsOrdinaryEnd(ec))
            bd_dprintf("%s: WebSocket client %s: %s: %s\n", server.Settings().log_name.c_str(),
                peer.c_str(), operation, ec.message().c_str());
    }
    server.Remove(shared_from_this());
}

// The callback belongs to the channel; nothing it throws may reach the
// server's threads.
template <class NextLayer>
void Session<NextLayer>::Report(bskWebSocketMessageType type, std::string text)
{
    const ServerSettings &settings = server.Settings();
    if (! settings.callback) return;
    try {
        auto message =
            std::make_unique<bskWebSocketMessage>(bskWebSocketMessage{type, std::move(text)});
        settings.callback(state, *handle, message);
    } catch (const std::exception &e) {
        bd_dprintf("%s: WebSocket client %s: callback: %s\n", settings.log_name.c_str(),
            peer.c_str(), e.what());
    } catch (...) {
        bd_dprintf("%s: WebSocket client %s: callback failed\n", settings.log_name.c_str(),
            peer.c_str());
    }
}

using PlainSession = Session<Socket>;
using TlsSession = Session<beast::ssl_stream<Socket>>;

}  // namespace

void bskWebSocketConnectionState::ComputeId() { id = std::to_string(next_connection_id++); }

class bskWebSocketServer::Impl : public SessionRegistry {
public:
    Impl(int port, const std::string &host, int backlog, size_t max_connections,
        int handshake_timeout_secs, int address_family)
        : port(port), host(host), backlog(backlog), max_connections(max_connections),
          address_family(address_family), ioc(THREAD_COUNT), acceptor(net::make_strand(ioc)),
          accept_retry(acceptor.get_executor())
    {
        settings.handshake_timeout = std::chrono::seconds(handshake_timeout_secs);
    }

    const ServerSettings &Settings() const override { return settings; }
    bool MarkOpen(const std::shared_ptr<SessionBase> &session) override;
    void Remove(const std::shared_ptr<SessionBase> &session) override;

    void ConfigureTls(const bskWebSocketTLSOptions &options);
    std::pair<bool, std::string> Listen();
    void Start();
    void Stop();
    std::set<std::shared_ptr<bskWebSocket>> Clients();

    int bound_port = 0;
    ServerSettings settings;

private:
    void LoadTlsFiles(const bskWebSocketTLSOptions &options);
    void SetPeerVerification(const std::string &ca_file);
    void ReportTlsFile(const char *what, const std::string &file);
    void Accept();
    void OnReadable(error_code ec);
    void Admit(Socket socket);
    void CloseAcceptor();
    bool WaitForSessionsToEnd(std::chrono::milliseconds deadline);
    std::vector<std::shared_ptr<SessionBase>> SessionSnapshot();

    int port;
    std::string host;
    int backlog;
    size_t max_connections;
    int address_family;

    // Sessions of a TLS server refer to this context; declared before the
    // io_context so that it outlives every session the io_context still holds.
    std::optional<ssl::context> tls_context;
    net::io_context ioc;
    tcp::acceptor acceptor;  // runs on its own strand
    net::steady_timer accept_retry;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<std::thread> threads;

    std::mutex lock;  // guards the members below
    std::condition_variable session_ended;
    std::set<std::shared_ptr<SessionBase>> sessions;   // every live session
    std::set<std::shared_ptr<bskWebSocket>> clients;   // handles of the open ones
    bool stopping = false;
};

bool bskWebSocketServer::Impl::MarkOpen(const std::shared_ptr<SessionBase> &session)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopping) return false;
    clients.insert(session->handle);
    return true;
}

void bskWebSocketServer::Impl::Remove(const std::shared_ptr<SessionBase> &session)
{
    std::lock_guard<std::mutex> guard(lock);
    clients.erase(session->handle);
    sessions.erase(session);
    session_ended.notify_all();
}

std::set<std::shared_ptr<bskWebSocket>> bskWebSocketServer::Impl::Clients()
{
    std::lock_guard<std::mutex> guard(lock);
    return clients;
}

std::vector<std::shared_ptr<SessionBase>> bskWebSocketServer::Impl::SessionSnapshot()
{
    std::lock_guard<std::mutex> guard(lock);
    return std::vector<std::shared_ptr<SessionBase>>(sessions.begin(), sessions.end());
}

// Files that cannot be loaded do not stop the server: each client's TLS
// handshake fails instead, and one line tells the operator which file.
void bskWebSocketServer::Impl::ConfigureTls(const bskWebSocketTLSOptions &options)
{
    if (! options.tls) {
        tls_context.reset();
        return;
    }
    tls_context.emplace(ssl::context::tls_server);
    tls_context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::single_dh_use);
    if (options.ciphers != "DEFAULT" &&
        SSL_CTX_set_cipher_list(tls_context->native_handle(), options.ciphers.c_str()) != 1) {
        bd_printf("%s: cannot use TLS ciphers: %s\n", settings.log_name.c_str(),
            options.ciphers.c_str());
    }
    LoadTlsFiles(options);
    SetPeerVerification(options.ca_file);
}

void bskWebSocketServer::Impl::LoadTlsFiles(const bskWebSocketTLSOptions &options)
{
    SSL_CTX *context = tls_context->native_handle();
    ERR_clear_error();
    bool have_certificate =
        SSL_CTX_use_certificate_chain_file(context, options.cert_file.c_str()) == 1;
    if (! have_certificate) ReportTlsFile("certificate file", options.cert_file);

    if (SSL_CTX_use_PrivateKey_file(context, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
        ReportTlsFile("key file", options.key_file);
    else if (have_certificate && SSL_CTX_check_private_key(context) != 1)
        ReportTlsFile("key file", options.key_file);
}

void bskWebSocketServer::Impl::SetPeerVerification(const std::string &ca_file)
{
    SSL_CTX *context = tls_context->native_handle();
    if (ca_file == "NONE") {
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        return;
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ERR_clear_error();
    if (ca_file == "SYSTEM") {
        if (SSL_CTX_set_default_verify_paths(context) != 1)
            ReportTlsFile("CA store", ca_file);
        return;
    }
    if (SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) {
        ReportTlsFile("CA file", ca_file);
        return;
    }
    // Tells clients which issuers are accepted, so that they pick the right one.
    if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_file.c_str()))
        SSL_CTX_set_client_CA_list(context, names);
}

// One always-shown line per file, with the first reason OpenSSL recorded.
void bskWebSocketServer::Impl::ReportTlsFile(const char *what, const std::string &file)
{
    unsigned long error = ERR_peek_error();
    const char *reason = nullptr;
    if (error != 0)
        reason = ERR_SYSTEM_ERROR(error) ? std::strerror(ERR_GET_REASON(error))
                                         : ERR_reason_error_string(error);
    bd_printf("%s: cannot load TLS %s: %s: %s\n", settings.log_name.c_str(), what, file.c_str(),
        reason != nullptr ? reason : "unusable");
    ERR_clear_error();
}

std::pair<bool, std::string> bskWebSocketServer::Impl::Listen()
{
    const bool v6 = address_family == AF_INET6;
    error_code ec;
    net::ip::address address = net::ip::make_address(host, ec);
    if (ec || address.is_v6() != v6)
        return {false, std::string("not a numeric ") + (v6 ? "IPv6" : "IPv4") + " address: " +
                           host};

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
    if (! threads.empty() || ! acceptor.is_open()) return;
    work.emplace(ioc.get_executor());
    net::post(acceptor.get_executor(), [this] { Accept(); });

    for (int i = 0; i < THREAD_COUNT; i++) {
        threads.emplace_back([this] {
            // A handler that throws must not end the process; the io_context
            // goes on with the next one.
            for (;;) {
                try {
                    ioc.run();
                    return;
                } catch (const std::exception &e) {
                    bd_printf("%s: WebSocket server: %s\n", settings.log_name.c_str(), e.what());
                }
            }
        });
    }
}

void bskWebSocketServer::Impl::Accept()
{
    acceptor.async_wait(
        tcp::acceptor::wait_read, beast::bind_front_handler(&Impl::OnReadable, this));
}

// Accepts by hand rather than through the acceptor, which cannot ask for
// close-on-exec atomically.
void bskWebSocketServer::Impl::OnReadable(error_code ec)
{
    if (! acceptor.is_open()) return;
    int fd = -1;
    if (! ec) {
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) ec.assign(errno, boost::system::system_category());
    }
    if (ec == net::error::would_block || ec == net::error::interrupted ||
        ec == net::error::connection_aborted)
        return Accept();
    if (ec) {
        bd_dprintf("%s: WebSocket accept: %s\n", settings.log_name.c_str(), ec.message().c_str());
        accept_retry.expires_after(ACCEPT_RETRY);
        accept_retry.async_wait([this](error_code wait_ec) {
            if (! wait_ec && acceptor.is_open()) Accept();
        });
        return;
    }

    Socket socket(net::make_strand(ioc));
    socket.assign(address_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec)
        ::close(fd);
    else
        Admit(std::move(socket));
    Accept();
}

void bskWebSocketServer::Impl::Admit(Socket socket)
{
    std::shared_ptr<SessionBase> session;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return;
        if (sessions.size() >= max_connections) {
            bd_dprintf("%s: WebSocket connection refused: %zu connections already\n",
                settings.log_name.c_str(), sessions.size());
            return;  // the socket closes as it goes out of scope
        }
        if (tls_context)
            session = std::make_shared<TlsSession>(*this, std::move(socket), *tls_context);
        else
            session = std::make_shared<PlainSession>(*this, std::move(socket));
        sessions.insert(session);
    }
    session->Run();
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

void bskWebSocketServer::Impl::Stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    if (threads.empty()) {
        CloseAcceptor();
        return;
    }
    net::post(acceptor.get_executor(), [this] { CloseAcceptor(); });

    for (const auto &session : SessionSnapshot())
        session->RequestClose(websocket::close_code::normal, std::string());
    if (! WaitForSessionsToEnd(settings.handshake_timeout + CLOSE_GRACE)) {
        for (const auto &session : SessionSnapshot()) session->CutOff();
    }

    work.reset();
    if (! WaitForSessionsToEnd(CUT_OFF_GRACE)) ioc.stop();
    for (auto &thread : threads) thread.join();
    threads.clear();

    // Whatever the io_context still holds is freed with it.
    std::lock_guard<std::mutex> guard(lock);
    clients.clear();
    sessions.clear();
}

bskWebSocketServer::bskWebSocketServer(int port, const std::string &host, int backlog,
    size_t max_connections, int handshake_timeout_secs, int address_family)
    : impl(new Impl(
          port, host, backlog, max_connections, handshake_timeout_secs, address_family))
{
}

bskWebSocketServer::~bskWebSocketServer() { Stop(); }

void bskWebSocketServer::SetOnClientMessageCallback(ClientMessageCallback callback)
{
    impl->settings.callback = std::move(callback);
}

void bskWebSocketServer::SetUserAgent(const std::string &user_agent)
{
    impl->settings.user_agent = user_agent;
}

void bskWebSocketServer::SetTLSOptions(const bskWebSocketTLSOptions &options)
{
    impl->ConfigureTls(options);
}

void bskWebSocketServer::SetClientQueueLimit(size_t bytes) { impl->settings.queue_limit = bytes; }

void bskWebSocketServer::SetLogName(const std::string &name) { impl->settings.log_name = name; }

void bskWebSocketServer::SetAllowedOrigins(const std::vector<std::string> &origins)
{
    impl->settings.allowed_origins = origins;
}

std::pair<bool, std::string> bskWebSocketServer::Listen() { return impl->Listen(); }

int bskWebSocketServer::GetPort() const { return impl->bound_port; }

void bskWebSocketServer::Start() { impl->Start(); }

void bskWebSocketServer::Stop() { impl->Stop(); }

std::set<std::shared_ptr<bskWebSocket>> bskWebSocketServer::GetClients()
{
    return impl->Clients();
}
