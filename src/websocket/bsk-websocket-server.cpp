// The WebSocket server on Boost.Beast: the listener, one session per peer and
// the registry of sessions. Each of a few shards is one io_context run by one
// thread; a session lives on one shard, so its handlers never run at once and
// need no strand. A payload reaches a shard once, in a batch, and the shard's
// thread hands it to each of its open sessions. A session keeps itself alive
// through the handlers it has pending; the registry holds it only so that
// Stop can reach it.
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
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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
// A socket runs on its shard's single-threaded io_context, named in the type
// so that no operation pays for a type-erased executor.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Text = std::shared_ptr<const std::string>;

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
// A peer that vanished without a FIN is found by the kernel's keep-alive
// probes after about a minute and a half; clients are asked for nothing.
constexpr int KEEPALIVE_IDLE_SECS = 60;
constexpr int KEEPALIVE_INTERVAL_SECS = 10;
constexpr int KEEPALIVE_PROBES = 3;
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
    Text data;           // the message; shared with every other client's queue
    std::string reason;  // CLOSE only
    websocket::close_code code = websocket::close_code::normal;
};

// One published payload on its way to a shard: valid is the one UTF-8 check.
struct Delivery {
    Text text;
    bool valid;
};

class SessionBase;

// One io_context and the thread that runs it. `open` and every session's
// state belong to that thread; only the inbox is shared.
struct Shard {
    Shard() : ioc(1) {}

    net::io_context ioc;
    std::optional<net::executor_work_guard<Executor>> work;
    std::thread thread;

    std::mutex inbox_lock;  // guards the two members below
    std::vector<Delivery> inbox;
    bool drain_posted = false;

    std::vector<std::shared_ptr<SessionBase>> open;  // the shard's thread only
};

// The part of a session that the registry, the shards and the client handles
// see.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
public:
    virtual ~SessionBase() = default;

    // Starts the handshakes. Called once, after the registry holds the session.
    virtual void Run() = 0;
    // Any thread.
    virtual bool Send(std::string data, bool binary) = 0;
    // The shard's thread: queues one published payload.
    virtual void Deliver(const Delivery &delivery) = 0;
    // Any thread: queues a closing handshake behind what is queued; a session
    // still in its opening handshake is cut off instead.
    virtual void RequestClose(websocket::close_code code, const std::string &reason) = 0;
    // Any thread: closes the socket, aborting whatever is pending.
    virtual void CutOff() = 0;

    // The face the plugin and the callback see. Holds the session weakly, so
    // that a handle kept past the server's life is harmless.
    std::shared_ptr<bskWebSocket> handle;
    // The peer's address, which the registry counts handshakes by.
    std::string address;
    size_t open_index = 0;  // the session's place in its shard's `open`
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
    // server is stopping and the session should close at once. Runs on the
    // session's shard, which it joins.
    virtual bool MarkOpen(const std::shared_ptr<SessionBase> &session, Shard &shard) = 0;
    // Forgets a session that has ended. Runs on the session's shard.
    virtual void Remove(const std::shared_ptr<SessionBase> &session, Shard &shard,
        bool was_open) = 0;
    // Hands a client event to the callback, unless the server is stopping.
    virtual void Report(const std::shared_ptr<bskWebSocketConnectionState> &state,
        bskWebSocket &client, bskWebSocketMessage message, const std::string &peer) = 0;
};

bool IsOrdinaryEnd(const error_code &ec)
{
    return ec == websocket::error::closed || ec == net::error::operation_aborted ||
           ec == net::error::eof || ec == net::error::connection_reset ||
           ec == beast::error::timeout || ec == net::ssl::error::stream_truncated ||
           ec == websocket::error::message_too_big;
}

void SetKeepAlive(int fd)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_SECS, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_SECS, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof(int));
}

template <class NextLayer>
class Session : public SessionBase {
public:
    static constexpr bool IS_TLS = ! std::is_same_v<NextLayer, Socket>;

    template <class... TlsContext>
    Session(SessionRegistry &server, Shard &shard, Socket &&socket, const std::string &address,
        TlsContext &...tls_context)
        : server(server), shard(shard), ws(std::move(socket), tls_context...),
          handshake_deadline(ws.get_executor())
    {
        this->address = address;
        error_code ec;
        tcp::endpoint remote = beast::get_lowest_layer(ws).remote_endpoint(ec);
        peer = address + ":" + std::to_string(ec ? 0 : remote.port());
        state = std::make_shared<bskWebSocketConnectionState>(address);
        beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ec);
        SetKeepAlive(beast::get_lowest_layer(ws).native_handle());
    }

    void Run() override
    {
        handle = std::make_shared<ClientHandle>(weak_from_this());
        accepted_at = steady_clock::now();
        net::post(ws.get_executor(), [self = Self()] { self->Begin(); });
    }

    bool Send(std::string data, bool binary) override;
    void Deliver(const Delivery &delivery) override;
    void RequestClose(websocket::close_code code, const std::string &reason) override
    {
        net::post(ws.get_executor(),
            [self = Self(), code, reason] { self->QueueClose(code, reason); });
    }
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
    void SetTimeouts(std::chrono::milliseconds limit);
    void OnControlFrame(websocket::frame_type kind);
    void RefuseCloseCode();
    void Read();
    void OnRead(error_code ec, size_t bytes);
    bool Reserve(size_t size);
    void Push(Outgoing outgoing);
    void QueueClose(websocket::close_code code, const std::string &reason);
    void PushClose(websocket::close_code code, const std::string &reason);
    void WriteNext();
    void OnWrite(error_code ec, size_t bytes);
    void OnClose(error_code ec);
    void DropQueue();
    void DropOverLimit();
    void LogOverLimit();
    void Cork(bool on);
    void CloseSocket();
    void End(error_code ec, const char *operation);
    void Report(bskWebSocketMessageType type, std::string text = std::string());

    SessionRegistry &server;
    Shard &shard;
    websocket::stream<NextLayer> ws;
    // Bounds the TLS handshake and the upgrade request until the WebSocket
    // stream's own handshake timeout takes over.
    net::steady_timer handshake_deadline;
    beast::flat_buffer read_buffer;
    http::request<http::empty_body> request;
    std::shared_ptr<bskWebSocketConnectionState> state;
    std::string peer;  // address:port, for log lines
    steady_clock::time_point accepted_at;
    // Written on the shard's thread, read by Send on any thread.
    std::atomic<Phase> phase{HANDSHAKE};

    // The shard's thread only. One write (or the close) is in flight at a
    // time: `writing` is set from its start until its handler has run.
    bool was_open = false;
    bool corked = false;
    bool writing = false;
    bool close_started = false;  // nothing is written after the close
    std::deque<Outgoing> queue;
    Outgoing in_flight;
    // Message bytes queued, in flight or on their way to the shard: added by
    // whoever queues (any thread for Send), taken off by the shard's thread.
    std::atomic<size_t> queued_bytes{0};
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
    }
    else {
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
    if (! bskWebSocketOriginAllowed(server.Settings().allowed_origins,
            field != request.end() ? &origin : nullptr))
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
    auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden,
        request.version());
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
    auto left = settings.handshake_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 steady_clock::now() - accepted_at);
    if (left <= std::chrono::milliseconds::zero())
        return End(beast::error::timeout, "WebSocket handshake");
    SetTimeouts(left);

    ws.set_option(websocket::stream_base::decorator(
        [agent = settings.user_agent](
            websocket::response_type &response) { response.set(http::field::server, agent); }));
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    ws.set_option(deflate);
    ws.auto_fragment(false);
    ws.read_message_max(bskWebSocketServer::MAX_INBOUND_MESSAGE);
    ws.control_callback(
        [this](websocket::frame_type kind, beast::string_view) { OnControlFrame(kind); });

    ws.async_accept(request, beast::bind_front_handler(&Session::OnAccept, Self()));
}

// Bounds the handshakes only: an open connection has no idle timeout and
// no keep-alive pings.
template <class NextLayer>
void Session<NextLayer>::SetTimeouts(std::chrono::milliseconds limit)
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
    SetTimeouts(server.Settings().handshake_timeout);

    Phase expected = HANDSHAKE;
    if (! phase.compare_exchange_strong(expected, OPEN))
        return End(net::error::operation_aborted, "WebSocket handshake");
    was_open = true;
    Report(BSK_WS_OPEN);
    if (! server.MarkOpen(shared_from_this(), shard))
        QueueClose(websocket::close_code::normal, std::string());
    Read();
}

template <class NextLayer>
void Session<NextLayer>::OnControlFrame(websocket::frame_type kind)
{
    if (kind == websocket::frame_type::ping) Report(BSK_WS_PING);
    if (kind == websocket::frame_type::pong) Report(BSK_WS_PONG);
    // The protocol defines no close code from 5000 up, but Beast echoes them.
    if (kind == websocket::frame_type::close && ws.reason().code >= 5000) RefuseCloseCode();
}

// A close frame may not be sent through the stream from its control callback,
// so the refusal goes straight to the socket, beneath the stream, while no
// write of ours is in flight; the send side is then shut, so that the echo
// the stream is about to write never leaves. Over TLS, or behind a write in
// flight, the connection is cut off instead.
template <class NextLayer>
void Session<NextLayer>::RefuseCloseCode()
{
    phase = CLOSING;
    close_started = true;
    DropQueue();
    const int fd = beast::get_lowest_layer(ws).native_handle();
    if constexpr (! IS_TLS) {
        if (! writing) {
            // FIN, payload length 2, then 1002 in network byte order.
            const unsigned char frame[] = {0x88, 0x02, 0x03, 0xEA};
            Cork(false);
            if (::send(fd, frame, sizeof(frame), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                static_cast<ssize_t>(sizeof(frame))) {
                ::shutdown(fd, SHUT_WR);
                return;
            }
        }
    }
    ::shutdown(fd, SHUT_RDWR);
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

// Runs on the caller's thread. The text and the queue limit are checked here,
// so that a refused message never reaches the shard and the caller learns of it.
template <class NextLayer>
bool Session<NextLayer>::Send(std::string data, bool binary)
{
    if (phase.load() != OPEN) return false;
    if (! binary && ! bskWebSocketValidUtf8(data.data(), data.size())) {
        Phase expected = OPEN;
        if (phase.compare_exchange_strong(expected, CLOSING)) {
            net::post(ws.get_executor(), [self = Self()] {
                self->PushClose(websocket::close_code::bad_payload, INVALID_UTF8_REASON);
            });
        }
        return false;
    }
    if (! Reserve(data.size())) {
        Phase expected = OPEN;
        if (phase.compare_exchange_strong(expected, CLOSING)) LogOverLimit();
        CutOff();
        return false;
    }
    Outgoing outgoing{binary ? Outgoing::BINARY : Outgoing::TEXT,
        std::make_shared<const std::string>(std::move(data)), std::string(),
        websocket::close_code::normal};
    net::post(ws.get_executor(), [self = Self(), outgoing = std::move(outgoing)]() mutable {
        self->Push(std::move(outgoing));
    });
    return true;
}

template <class NextLayer>
void Session<NextLayer>::Deliver(const Delivery &delivery)
{
    if (phase.load() != OPEN) return;
    if (! delivery.valid)
        return QueueClose(websocket::close_code::bad_payload, INVALID_UTF8_REASON);
    if (! Reserve(delivery.text->size())) return DropOverLimit();
    Push({Outgoing::TEXT, delivery.text, std::string(), websocket::close_code::normal});
}

// Counts `size` more bytes against the queue limit; false, counting nothing,
// when they would go over it.
template <class NextLayer>
bool Session<NextLayer>::Reserve(size_t size)
{
    const size_t limit = server.Settings().queue_limit;
    const size_t before = queued_bytes.fetch_add(size);
    if (limit == 0 || before + size <= limit) return true;
    queued_bytes -= size;
    return false;
}

// Its bytes are already counted; a message that comes after the close, or
// after the end, is let go.
template <class NextLayer>
void Session<NextLayer>::Push(Outgoing outgoing)
{
    if (close_started || phase.load() == ENDED) {
        if (outgoing.data) queued_bytes -= outgoing.data->size();
        return;
    }
    queue.push_back(std::move(outgoing));
    if (! writing) WriteNext();
}

// The close goes behind what is queued, so that a client gets everything it
// was sent before the close.
template <class NextLayer>
void Session<NextLayer>::QueueClose(websocket::close_code code, const std::string &reason)
{
    Phase expected = OPEN;
    if (! phase.compare_exchange_strong(expected, CLOSING)) {
        if (expected == HANDSHAKE) CloseSocket();
        return;
    }
    PushClose(code, reason);
}

template <class NextLayer>
void Session<NextLayer>::PushClose(websocket::close_code code, const std::string &reason)
{
    Push({Outgoing::CLOSE, nullptr, reason, code});
}

// A client that does not read would hold its queue forever; it is cut off
// rather than closed politely, since a close frame would wait behind it.
template <class NextLayer>
void Session<NextLayer>::DropOverLimit()
{
    Phase expected = OPEN;
    if (phase.compare_exchange_strong(expected, CLOSING)) LogOverLimit();
    DropQueue();
    CloseSocket();
}

template <class NextLayer>
void Session<NextLayer>::LogOverLimit()
{
    bd_printf("%s: dropping WebSocket client %s: send queue over client_queue_limit of %zu "
              "bytes\n",
        server.Settings().log_name.c_str(), peer.c_str(), server.Settings().queue_limit);
}

template <class NextLayer>
void Session<NextLayer>::WriteNext()
{
    if (queue.empty() || close_started) {
        writing = false;
        Cork(false);
        return;
    }
    writing = true;
    in_flight = std::move(queue.front());
    queue.pop_front();
    if (in_flight.kind == Outgoing::CLOSE) {
        Cork(false);
        close_started = true;
        ws.async_close(websocket::close_reason(in_flight.code, in_flight.reason),
            beast::bind_front_handler(&Session::OnClose, Self()));
        return;
    }
    Cork(! queue.empty());
    ws.text(in_flight.kind == Outgoing::TEXT);
    ws.async_write(net::buffer(*in_flight.data),
        beast::bind_front_handler(&Session::OnWrite, Self()));
}

template <class NextLayer>
void Session<NextLayer>::OnWrite(error_code ec, size_t)
{
    queued_bytes -= in_flight.data->size();
    in_flight.data.reset();
    if (ec || phase.load() == ENDED) {
        if (ec && ! IsOrdinaryEnd(ec))
            bd_dprintf("%s: WebSocket client %s: write: %s\n", server.Settings().log_name.c_str(),
                peer.c_str(), ec.message().c_str());
        writing = false;
        DropQueue();
        return CloseSocket();  // the read side then ends the session
    }
    WriteNext();
}

// Nothing is written after a close; the read side ends the session once the
// peer's answer (or the close's own timeout) arrives.
template <class NextLayer>
void Session<NextLayer>::OnClose(error_code ec)
{
    writing = false;
    DropQueue();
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

// Frees what is queued; the write in flight, if any, keeps its own reference.
template <class NextLayer>
void Session<NextLayer>::DropQueue()
{
    for (const Outgoing &outgoing : queue)
        if (outgoing.data) queued_bytes -= outgoing.data->size();
    queue.clear();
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
    DropQueue();

    if (was_open) {
        Report(BSK_WS_CLOSE, ws.reason().reason.c_str());
    }
    else {
        Report(BSK_WS_ERROR, std::string(operation) + ": " + ec.message());
        if (! IsOrdinaryEnd(ec))
            bd_dprintf("%s: WebSocket client %s: %s: %s\n", server.Settings().log_name.c_str(),
                peer.c_str(), operation, ec.message().c_str());
    }
    server.Remove(shared_from_this(), shard, was_open);
}

template <class NextLayer>
void Session<NextLayer>::Report(bskWebSocketMessageType type, std::string text)
{
    server.Report(state, *handle, bskWebSocketMessage{type, std::move(text)}, peer);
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
          address_family(address_family), shards(SHARD_COUNT),
          acceptor(shards[0].ioc.get_executor()), accept_retry(shards[0].ioc.get_executor())
    {
        settings.handshake_timeout = std::chrono::seconds(handshake_timeout_secs);
    }

    const ServerSettings &Settings() const override { return settings; }
    bool MarkOpen(const std::shared_ptr<SessionBase> &session, Shard &shard) override;
    void Remove(const std::shared_ptr<SessionBase> &session, Shard &shard, bool was_open) override;
    void Report(const std::shared_ptr<bskWebSocketConnectionState> &state, bskWebSocket &client,
        bskWebSocketMessage message, const std::string &peer) override;

    void ConfigureTls(const bskWebSocketTLSOptions &options);
    std::pair<bool, std::string> Listen();
    void Start();
    void BeginStop();
    void Stop();
    std::set<std::shared_ptr<bskWebSocket>> Clients();
    void Publish(const Text &text);

    int bound_port = 0;
    ServerSettings settings;

private:
    void LoadTlsFiles(const bskWebSocketTLSOptions &options);
    void SetPeerVerification(const std::string &ca_file);
    void ReportTlsFile(const char *what, const std::string &file);
    void Accept();
    void OnReadable(error_code ec);
    void Admit(int fd, const std::string &address);
    void CloseAcceptor();
    void DrainInbox(Shard &shard);
    bool WaitForSessionsToEnd(std::chrono::milliseconds deadline);
    std::vector<std::shared_ptr<SessionBase>> SessionSnapshot();

    int port;
    std::string host;
    int backlog;
    size_t max_connections;
    int address_family;

    // Sessions of a TLS server refer to this context; declared before the
    // shards so that it outlives every session their io_contexts still hold.
    std::optional<ssl::context> tls_context;
    std::deque<Shard> shards;  // a deque: a shard never moves
    tcp::acceptor acceptor;    // runs on the first shard
    net::steady_timer accept_retry;
    size_t next_shard = 0;  // the acceptor's shard only
    bool started = false;   // the controlling thread only

    std::mutex lock;  // guards the members below
    std::condition_variable session_ended;
    std::set<std::shared_ptr<SessionBase>> sessions;  // every live session
    std::set<std::shared_ptr<bskWebSocket>> clients;  // handles of the open ones
    std::map<std::string, size_t> handshakes;         // sessions not yet open, by address
    bool stopping = false;

    // Held while the callback runs, so that none runs once BeginStop returns.
    std::mutex report_lock;
    bool silent = false;  // guarded by report_lock
};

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
            bd_dprintf("%s: WebSocket connection refused: %zu connections already\n",
                settings.log_name.c_str(), sessions.size());
            return;
        }
        size_t &pending = handshakes[address];
        if (pending >= bskWebSocketServer::MAX_HANDSHAKES_PER_ADDRESS) {
            bd_dprintf("%s: WebSocket connection refused: %zu handshakes pending from %s\n",
                settings.log_name.c_str(), pending, address.c_str());
            return;
        }
        pending++;
        if (tls_context)
            session = std::make_shared<TlsSession>(*this, shard, std::move(socket), address,
                *tls_context);
        else
            session = std::make_shared<PlainSession>(*this, shard, std::move(socket), address);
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
    clients.insert(session->handle);
    session->open_index = shard.open.size();
    shard.open.push_back(session);
    return true;
}

// The one place where a session is let go, whatever ended it.
void bskWebSocketServer::Impl::Remove(const std::shared_ptr<SessionBase> &session, Shard &shard,
    bool was_open)
{
    std::lock_guard<std::mutex> guard(lock);
    if (! was_open) ForgetHandshake(handshakes, session->address);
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
    for (const Delivery &delivery : batch)
        for (const auto &session : shard.open) session->Deliver(delivery);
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
        if (SSL_CTX_set_default_verify_paths(context) != 1) ReportTlsFile("CA store", ca_file);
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
    acceptor.async_wait(tcp::acceptor::wait_read,
        beast::bind_front_handler(&Impl::OnReadable, this));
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
        session->RequestClose(websocket::close_code::normal, std::string());
}

void bskWebSocketServer::Impl::Stop()
{
    BeginStop();
    if (! started) return;
    if (! WaitForSessionsToEnd(settings.handshake_timeout + CLOSE_GRACE)) {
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

namespace {

// The retiring servers of the process: each is owned here from Retire until
// its Stop, run on the list's own thread, has returned, and freed here.
class Retirement {
public:
    static Retirement &Instance()
    {
        static Retirement instance;
        return instance;
    }

    ~Retirement() { JoinAll(); }

    void Adopt(std::unique_ptr<bskWebSocketServer> server)
    {
        std::lock_guard<std::mutex> guard(lock);
        servers.push_back(std::move(server));
        if (running) return;
        if (worker.joinable()) worker.join();  // ended, or about to
        running = true;
        worker = std::thread([this] { Run(); });
    }

    void JoinAll()
    {
        std::unique_lock<std::mutex> guard(lock);
        idle.wait(guard, [this] { return ! running; });
        if (worker.joinable()) worker.join();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> guard(lock);
        while (! servers.empty()) {
            std::unique_ptr<bskWebSocketServer> server = std::move(servers.front());
            servers.pop_front();
            guard.unlock();
            server.reset();  // its destructor runs Stop
            guard.lock();
        }
        running = false;
        idle.notify_all();
    }

    std::mutex lock;  // guards everything below
    std::condition_variable idle;
    std::list<std::unique_ptr<bskWebSocketServer>> servers;
    std::thread worker;  // runs while `running`; joined by the next Adopt or JoinAll
    bool running = false;
};

}  // namespace

bskWebSocketServer::bskWebSocketServer(int port, const std::string &host, int backlog,
    size_t max_connections, int handshake_timeout_secs, int address_family)
    : impl(new Impl(port, host, backlog, max_connections, handshake_timeout_secs, address_family))
{}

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

void bskWebSocketServer::BeginStop() { impl->BeginStop(); }

void bskWebSocketServer::Stop() { impl->Stop(); }

std::set<std::shared_ptr<bskWebSocket>> bskWebSocketServer::GetClients() { return impl->Clients(); }

void bskWebSocketServer::Publish(const std::shared_ptr<const std::string> &text)
{
    impl->Publish(text);
}

void bskWebSocketServer::Retire(std::unique_ptr<bskWebSocketServer> server)
{
    if (! server) return;
    server->BeginStop();
    Retirement::Instance().Adopt(std::move(server));
}

void bskWebSocketServer::JoinRetired() { Retirement::Instance().JoinAll(); }
