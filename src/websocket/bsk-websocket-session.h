// One WebSocket client on Boost.Beast, plain or over TLS: its handshakes
// (the TLS one, the upgrade request with its Origin check, the WebSocket
// accept), its write queue with one write in flight, its queue limit and its
// closing handshake. What is published to it waits in its shard's queue,
// shared with the shard's other sessions, until it is written. Its writes
// pass through a WriteCombiner just above the socket, so that a burst of
// messages leaves in one system call. A session lives on one shard, so its
// handlers never run at once and need no strand. It keeps itself alive
// through the handlers it has pending: the engine, the registry and its
// shard reach it from the moment it joins until it leaves, and none of them
// owns it. Included only by the two files that build a session.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "brellind.h"
#include "bsk-log.h"
#include "bsk-websocket-auth.h"
#include "bsk-websocket-origin.h"
#include "bsk-websocket-refusal-log.h"
#include "bsk-websocket-replay.h"
#include "bsk-websocket-shard.h"
#include "bsk-websocket-viewer.h"
#include "bsk-websocket-write-combiner.h"

namespace bskws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;

// A peer that vanished without a FIN is found by the kernel's keep-alive
// probes after about a minute and a half; clients are asked for nothing.
inline constexpr int KEEPALIVE_IDLE_SECS = 60;
inline constexpr int KEEPALIVE_INTERVAL_SECS = 10;
inline constexpr int KEEPALIVE_PROBES = 3;
inline const char *const INVALID_UTF8_REASON = "Invalid frame payload data";
// The bytes of a refused Origin that its refusal line shows.
inline constexpr size_t MAX_ORIGIN_SHOWN = 200;
// What a session takes of its history into its own queue each time that
// runs empty: the history itself is held once, by the channel.
inline constexpr size_t HISTORY_BATCH_MESSAGES = 64;
inline constexpr size_t HISTORY_BATCH_BYTES = size_t{256} * 1024;

// One message of a session's own queue (its history and the lines that
// frame it, sent once as it opens), or the write in flight.
struct Outgoing {
    Text data;  // the message; a payload's is shared with every other client
    // The payload's number, sent before it to a client that speaks bsk.v1;
    // 0 for a message of the session's own.
    uint64_t seq = 0;
};

inline bool IsOrdinaryEnd(const error_code &ec)
{
    return ec == websocket::error::closed || ec == net::error::operation_aborted ||
           ec == net::error::eof || ec == net::error::connection_reset ||
           ec == beast::error::timeout || ec == net::ssl::error::stream_truncated ||
           ec == websocket::error::message_too_big;
}

inline void SetKeepAlive(int fd)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_SECS, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_SECS, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof(int));
}

using CombinedSocket = WriteCombiner<Socket>;

// NextLayer: CombinedSocket, or beast::ssl_stream<CombinedSocket> for TLS.
template <class NextLayer>
class Session : public SessionBase {
public:
    static constexpr bool IS_TLS = ! std::is_same_v<NextLayer, CombinedSocket>;

    template <class... TlsContext>
    Session(SessionHost &server, Shard &shard, Socket &&socket, const std::string &address,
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

    bool Run() override
    {
        if (! server.Join(*this)) return false;
        Combiner().SetOwner(weak_from_this());
        accepted_at = steady_clock::now();
        net::post(ws.get_executor(), [self = Self()] { self->Begin(); });
        return true;
    }

    void Deliver(uint64_t index) override;
    void RequestClose(CloseCode code, const std::string &reason) override
    {
        net::post(ws.get_executor(), [self = Self(), code, reason] {
            self->QueueClose(static_cast<websocket::close_code>(code), reason);
        });
    }
    void CutOff() override
    {
        net::post(ws.get_executor(), [self = Self()] { self->CloseSocket(); });
    }

private:
    enum Phase { HANDSHAKE, OPEN, CLOSING, ENDED };
    using Figures = bskWebSocketServerFigures;
    static constexpr size_t NO_DROP = Figures::DROP_COUNT;

    std::shared_ptr<Session> Self()
    {
        return std::static_pointer_cast<Session>(shared_from_this());
    }

    void Begin();
    void OnTlsHandshake(error_code ec);
    void ReadRequest();
    void OnRequest(error_code ec, size_t bytes);
    bool OriginAdmitted(const std::string *origin);
    void ServeViewer();
    void Refuse(const std::string &origin);
    void RefuseOversizedHead(error_code ec);
    bskWebSocketAuthVerdict Authorization() const;
    void RefuseUnauthorized(bskWebSocketAuthVerdict verdict);
    void AnswerText(http::status status, std::string body, const char *operation);
    template <class Response>
    void Answer(std::shared_ptr<Response> response, const char *operation);
    bool ReadReplay();
    void AcceptWebSocket();
    void OnAccept(error_code ec);
    void SendHistory();
    bool SendGap(const bskWebSocketHistory &history, const bskWebSocketHistory::Span &span);
    bool Queue(Text text, uint64_t seq);
    void PullHistory();
    bool QueueSkipped(uint64_t from, uint64_t to);
    void CountQueue();
    void SetTimeouts(std::chrono::milliseconds limit);
    void OnControlFrame(websocket::frame_type kind);
    void RefuseCloseCode();
    void Read();
    void OnRead(error_code ec, size_t bytes);
    bool Reserve(size_t size);
    bool NextOutgoing();
    bool MoreQueued() const;
    void QueueClose(websocket::close_code code, const std::string &reason);
    void WriteNext();
    void OnWrite(error_code ec, size_t bytes);
    void OnClose(error_code ec);
    void DropQueue();
    void DropOverLimit();
    void LogOverLimit();
    CombinedSocket &Combiner();
    void CloseSocket();
    void End(error_code ec, const char *operation);
    void MarkDrop(Figures::Drop reason);
    size_t DropReason(const error_code &ec) const;
    void Report(bskWebSocketMessageType type, std::string text = std::string());

    SessionHost &server;
    Shard &shard;
    websocket::stream<NextLayer> ws;
    // Bounds the TLS handshake and the upgrade request until the WebSocket
    // stream's own handshake timeout takes over.
    net::steady_timer handshake_deadline;
    beast::flat_buffer read_buffer;
    http::request<http::empty_body> request;
    std::shared_ptr<bskWebSocketConnectionState> state;
    steady_clock::time_point accepted_at;

    // The shard's thread only, as is everything below. One write (or the
    // close) is in flight at a time: `writing` is set from its start until
    // its handler has run.
    Phase phase = HANDSHAKE;
    bool was_open = false;
    bool writing = false;
    bool close_started = false;  // nothing is written after the close
    // What it writes, in this order: its own queue, its range of the shard's
    // queue (from shared_next up to shared_end, which it holds there; empty
    // when they are equal), then the close if one is queued. Its own queue
    // fills only as it opens, before it is offered any payload, and then
    // from its history a batch at a time.
    std::deque<Outgoing> queue;
    // The history it has yet to take into its queue, and where it is in it;
    // its bytes count against the queue limit from the moment it opens.
    std::unique_ptr<const bskWebSocketHistory::Taken> history_left;
    size_t history_next = 0;
    size_t history_bytes_left = 0;
    uint64_t shared_next = 0;
    uint64_t shared_end = 0;
    bool close_queued = false;
    Outgoing in_flight;
    // What the queued close sends; set as the close is queued.
    websocket::close_code queued_close_code = websocket::close_code::normal;
    std::string queued_close_reason;
    // Why a session that never opened was refused.
    size_t refused_for = Figures::REFUSED_HANDSHAKE;
    bool served_viewer = false;  // answered with the viewer page: neither refused nor dropped
    // What the client asked of the history, and the first payload number it
    // is sent live: those below came in its history, or before it joined.
    ReplayRequest replay;
    uint64_t live_from = 0;
    // The "p SEQ " of the write in flight to a client that speaks bsk.v1.
    char frame_prefix[32] = {};
    // Why an open session ends, once something decides it; NO_DROP leaves it
    // to how the connection ended.
    size_t drop_reason = NO_DROP;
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

// A failed TLS handshake is told of as a refusal, except for the ends that
// port probes and cut off connections meet.
template <class NextLayer>
void Session<NextLayer>::OnTlsHandshake(error_code ec)
{
    if (ec && ! IsOrdinaryEnd(ec))
        server.TellRefusal(Figures::REFUSED_HANDSHAKE, peer, "TLS handshake: " + ec.message());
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
    if (ec == http::error::header_limit) return RefuseOversizedHead(ec);
    if (ec) return End(ec, "WebSocket handshake");
    // A client sends nothing more before the server's answer.
    read_buffer.consume(read_buffer.size());
    if (server.Settings().viewer && AsksForViewer(request)) return ServeViewer();

    auto field = request.find(http::field::origin);
    std::string origin;
    if (field != request.end()) origin = std::string(field->value());
    if (! OriginAdmitted(field != request.end() ? &origin : nullptr)) return Refuse(origin);
    const bskWebSocketAuthVerdict verdict = Authorization();
    if (verdict != BSK_AUTH_GRANTED) return RefuseUnauthorized(verdict);
    if (! ReadReplay()) return;
    handshake_deadline.cancel();
    AcceptWebSocket();
}

// The listed origins, and the channel's own: that of the viewer page it serves.
template <class NextLayer>
bool Session<NextLayer>::OriginAdmitted(const std::string *origin)
{
    if (bskWebSocketOriginAllowed(server.Settings().allowed_origins, origin)) return true;
    auto host = request.find(http::field::host);
    error_code ec;
    const tcp::endpoint local = beast::get_lowest_layer(ws).local_endpoint(ec);
    return host != request.end() && ! ec &&
           bskWebSocketOwnOrigin(*origin, std::string(host->value()), IS_TLS,
               local.address().to_string(), local.port());
}

template <class NextLayer>
void Session<NextLayer>::ServeViewer()
{
    served_viewer = true;
    Answer(std::make_shared<ViewerResponse>(
               MakeViewerResponse(request, IS_TLS, server.Settings().user_agent)),
        "viewer page");
}

template <class NextLayer>
void Session<NextLayer>::Refuse(const std::string &origin)
{
    const ServerSettings &settings = server.Settings();
    refused_for = Figures::REFUSED_ORIGIN;
    bsk_dprintf("%s: refusing WebSocket client %s: origin %s is not in allowed_origins\n",
        settings.log_name.c_str(), peer.c_str(), origin.c_str());
    server.TellRefusal(Figures::REFUSED_ORIGIN, peer,
        "origin " + PrintableText(origin, MAX_ORIGIN_SHOWN) + " is not in allowed_origins");
    AnswerText(http::status::forbidden, "Origin not allowed\n", "origin check");
}

// A browser sends all its cookies for the host with the upgrade: told why,
// as a web server would tell it, its user learns what to clear.
template <class NextLayer>
void Session<NextLayer>::RefuseOversizedHead(error_code ec)
{
    bsk_dprintf("%s: WebSocket client %s: WebSocket handshake: %s\n",
        server.Settings().log_name.c_str(), peer.c_str(), ec.message().c_str());
    AnswerText(http::status::request_header_fields_too_large, "Request head too large\n",
        "WebSocket handshake");
}

// The header's value is handed on only as far as the comparison: neither it
// nor the target is ever shown.
template <class NextLayer>
bskWebSocketAuthVerdict Session<NextLayer>::Authorization() const
{
    const std::vector<std::string> &tokens = server.Settings().auth_tokens;
    if (tokens.empty()) return BSK_AUTH_GRANTED;
    auto field = request.find(http::field::authorization);
    const std::string authorization =
        field != request.end() ? std::string(field->value()) : std::string();
    return bskWebSocketAuthorize(tokens, field != request.end() ? &authorization : nullptr,
        std::string(request.target()));
}

template <class NextLayer>
void Session<NextLayer>::RefuseUnauthorized(bskWebSocketAuthVerdict verdict)
{
    refused_for = Figures::REFUSED_AUTH;
    server.TellRefusal(Figures::REFUSED_AUTH, peer,
        verdict == BSK_AUTH_NO_TOKEN ? "no token" : "wrong token");
    AnswerText(http::status::unauthorized, "Token required\n", "token check");
}

// What the client asks of the history; a request it cannot be granted is
// answered 400, with the reason, and counted as a failed handshake.
template <class NextLayer>
bool Session<NextLayer>::ReadReplay()
{
    const std::string target(request.target());
    std::string protocols;
    const auto offered = request.equal_range(http::field::sec_websocket_protocol);
    for (auto it = offered.first; it != offered.second; ++it)
        protocols += std::string(it->value()) + ",";
    const std::string why =
        ReadReplayRequest(target, protocols, server.Settings().history.get(), replay);
    if (why.empty()) return true;
    server.TellRefusal(Figures::REFUSED_HANDSHAKE, peer, why);
    AnswerText(http::status::bad_request, why + "\n", "history request");
    return false;
}

// Answers `status` with `body` as plain text instead of upgrading, and
// closes; the refusal is already told of.
template <class NextLayer>
void Session<NextLayer>::AnswerText(http::status status, std::string body, const char *operation)
{
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::server, server.Settings().user_agent);
    response->set(http::field::content_type, "text/plain");
    if (status == http::status::unauthorized)
        response->set(http::field::www_authenticate, "Bearer");
    response->keep_alive(false);
    response->body() = std::move(body);
    response->prepare_payload();
    Answer(std::move(response), operation);
}

// Writes `response` instead of upgrading, then ends the session without a
// line of its own; the handshake deadline still bounds the write.
template <class NextLayer>
template <class Response>
void Session<NextLayer>::Answer(std::shared_ptr<Response> response, const char *operation)
{
    http::async_write(ws.next_layer(), *response,
        [self = Self(), response, operation](error_code, size_t) {
            self->Combiner().AsyncFlush([self, operation](error_code) {
                self->End(net::error::operation_aborted, operation);
            });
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
        [agent = settings.user_agent, framed = replay.framed](websocket::response_type &response) {
            response.set(http::field::server, agent);
            if (framed) response.set(http::field::sec_websocket_protocol, FRAMED_PROTOCOL);
        }));
    websocket::permessage_deflate deflate;
    deflate.server_enable = true;
    ws.set_option(deflate);
    ws.auto_fragment(false);
    ws.text(true);  // every message the server sends is text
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

    if (phase != HANDSHAKE) return End(net::error::operation_aborted, "WebSocket handshake");
    phase = OPEN;
    was_open = true;
    Report(BSK_WS_OPEN);
    if (server.MarkOpen(*this, shard))
        SendHistory();
    else
        QueueClose(websocket::close_code::normal, std::string());
    Read();
}

// In the same handler as the join of the shard's open list, before the
// shard drains its inbox again: every payload the snapshot misses is
// delivered after it, and those it holds are skipped then (live_from).
template <class NextLayer>
void Session<NextLayer>::SendHistory()
{
    const std::shared_ptr<const bskWebSocketHistory> &history = server.Settings().history;
    if (! history) return;
    // Another epoch's numbers say nothing of this one's: all that is held.
    const bool same_epoch = replay.resume && replay.epoch == history->Epoch();
    std::unique_ptr<const bskWebSocketHistory::Taken> taken;
    const bskWebSocketHistory::Span span =
        history->Snapshot(same_epoch ? replay.since : 0, replay.most, taken);
    live_from = span.next;
    if (replay.framed) {
        if (! Queue(
                std::make_shared<const std::string>(ReplayLine('e', history->Epoch(), span.next)),
                0))
            return;
        if (! SendGap(*history, span)) return;
    }
    if (taken->Count() == 0) return;
    if (! Reserve(taken->Bytes())) return DropOverLimit();
    if (close_started || phase == ENDED) {
        queued_bytes -= taken->Bytes();
        return;
    }
    history_bytes_left = taken->Bytes();
    history_next = 0;
    history_left = std::move(taken);
    if (! writing) WriteNext();
}

// Takes the next batch of its history into its queue, once that is empty.
// A payload that is not UTF-8 closed every client it reached live; replayed,
// it would close every newcomer until it aged out, so it is skipped, and a
// bsk.v1 client is told of each run of them where it stood.
template <class NextLayer>
void Session<NextLayer>::PullHistory()
{
    if (! history_left) return;
    size_t messages = 0;
    size_t bytes = 0;
    uint64_t skipped_from = 0;  // the run skipped just before, 0 when none
    uint64_t skipped_to = 0;
    while (history_next < history_left->Count() && messages < HISTORY_BATCH_MESSAGES &&
           bytes < HISTORY_BATCH_BYTES) {
        bskWebSocketHistory::Entry entry = history_left->At(history_next++);
        const size_t size = entry.text->size();
        const bool valid = bskWebSocketValidUtf8(entry.text->data(), size);
        // Its bytes still count as history left: a drop lets them go.
        if (valid && skipped_from != 0 && ! QueueSkipped(skipped_from, skipped_to)) return;
        history_bytes_left -= size;
        if (! valid) {
            queued_bytes -= size;
            if (skipped_from == 0) skipped_from = entry.seq;
            skipped_to = entry.seq;
            continue;
        }
        skipped_from = 0;
        queue.push_back({std::move(entry.text), entry.seq});
        messages++;
        bytes += size;
    }
    // A batch ends on a payload queued, or with the history.
    if (history_next == history_left->Count()) {
        history_left.reset();
        if (skipped_from != 0 && ! QueueSkipped(skipped_from, skipped_to)) return;
    }
    CountQueue();
}

// The gap line of payloads `from` to `to` of its history, skipped, for a
// client that speaks bsk.v1, counted as any message queued for it; false,
// dropping the client, when it would take it over its queue limit.
template <class NextLayer>
bool Session<NextLayer>::QueueSkipped(uint64_t from, uint64_t to)
{
    if (! replay.framed) return true;
    Text line = std::make_shared<const std::string>(ReplayLine('g', std::to_string(from), to));
    if (! Reserve(line->size())) {
        DropOverLimit();
        return false;
    }
    queue.push_back({std::move(line), 0});
    return true;
}

// The figures' view of its queue's length.
template <class NextLayer>
void Session<NextLayer>::CountQueue()
{
    own_queued.store(queue.size(), std::memory_order_relaxed);
}

// The payloads a resuming client missed that the history no longer holds.
template <class NextLayer>
bool Session<NextLayer>::SendGap(const bskWebSocketHistory &history,
    const bskWebSocketHistory::Span &span)
{
    if (! replay.resume) return true;
    std::string line;
    if (replay.epoch != history.Epoch())
        line = ReplayLine('g', "0", 0);
    else if (replay.since + 1 < span.oldest)
        line = ReplayLine('g', std::to_string(replay.since + 1), span.oldest - 1);
    else
        return true;
    return Queue(std::make_shared<const std::string>(std::move(line)), 0);
}

// Queues one message behind the others; false, dropping the client, when it
// would take it over its queue limit.
template <class NextLayer>
bool Session<NextLayer>::Queue(Text text, uint64_t seq)
{
    if (! Reserve(text->size())) {
        DropOverLimit();
        return false;
    }
    if (close_started || phase == ENDED) {
        queued_bytes -= text->size();
        return true;
    }
    queue.push_back({std::move(text), seq});
    CountQueue();
    if (! writing) WriteNext();
    return true;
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
// so the refusal goes to the combiner, beneath the stream, while no message
// of ours is half written; the combiner then shuts the send side, so that the
// echo the stream is about to write never leaves. Over TLS, or behind a
// write in flight, the connection is cut off instead.
template <class NextLayer>
void Session<NextLayer>::RefuseCloseCode()
{
    phase = CLOSING;
    close_started = true;
    MarkDrop(Figures::DROPPED_PROTOCOL_ERROR);
    DropQueue();
    if constexpr (! IS_TLS) {
        // FIN, payload length 2, then 1002 in network byte order.
        const unsigned char frame[] = {0x88, 0x02, 0x03, 0xEA};
        if (! writing && Combiner().Seal(frame, sizeof(frame))) return;
    }
    ::shutdown(beast::get_lowest_layer(ws).native_handle(), SHUT_RDWR);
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

// Every payload from the first one it takes to the last is offered while it
// is open, and it takes each until it closes: its range has no holes.
template <class NextLayer>
void Session<NextLayer>::Deliver(uint64_t index)
{
    const SharedQueue::Entry &entry = shard.queue.At(index);
    // An unnumbered payload was never in a history.
    if (phase != OPEN || (entry.seq != 0 && entry.seq < live_from)) return;
    if (! entry.valid) return QueueClose(websocket::close_code::bad_payload, INVALID_UTF8_REASON);
    if (! Reserve(entry.text->size())) return DropOverLimit();
    if (shared_next == shared_end) shared_next = index;
    BOOST_ASSERT(shared_end <= index && (shared_next == index || shared_end == index));
    shared_end = index + 1;
    shard.queue.Hold(index);
    if (! writing) WriteNext();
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

// The close goes behind what is queued, so that a client gets everything it
// was sent before the close.
template <class NextLayer>
void Session<NextLayer>::QueueClose(websocket::close_code code, const std::string &reason)
{
    if (phase != OPEN) {
        if (phase == HANDSHAKE) CloseSocket();
        return;
    }
    phase = CLOSING;
    if (code == websocket::close_code::bad_payload) MarkDrop(Figures::DROPPED_INVALID_UTF8);
    queued_close_code = code;
    queued_close_reason = reason;
    if (close_started) return;
    close_queued = true;
    if (! writing) WriteNext();
}

// A client that does not read would hold its queue forever; it is cut off
// rather than closed politely, since a close frame would wait behind it.
template <class NextLayer>
void Session<NextLayer>::DropOverLimit()
{
    if (phase == OPEN) {
        phase = CLOSING;
        LogOverLimit();
    }
    DropQueue();
    CloseSocket();
}

template <class NextLayer>
void Session<NextLayer>::LogOverLimit()
{
    MarkDrop(Figures::DROPPED_QUEUE_LIMIT);
    bsk_printf("%s: dropping WebSocket client %s: send queue over client_queue_limit of %zu "
               "bytes\n",
        server.Settings().log_name.c_str(), peer.c_str(), server.Settings().queue_limit);
}

// Takes the next message into in_flight; false when the close, or nothing,
// comes next. The shard's entry is let go at once: in_flight holds the text.
template <class NextLayer>
bool Session<NextLayer>::NextOutgoing()
{
    if (! queue.empty()) {
        in_flight = std::move(queue.front());
        queue.pop_front();
        CountQueue();
        return true;
    }
    if (shared_next == shared_end) return false;
    const SharedQueue::Entry &entry = shard.queue.At(shared_next);
    in_flight = {entry.text, entry.seq};
    shard.queue.Release(shared_next++);
    return true;
}

template <class NextLayer>
bool Session<NextLayer>::MoreQueued() const
{
    return ! queue.empty() || history_left || shared_next != shared_end || close_queued;
}

template <class NextLayer>
void Session<NextLayer>::WriteNext()
{
    // Its history comes before anything of the shard's queue.
    if (! close_started && queue.empty()) PullHistory();
    if (close_started || ! MoreQueued()) {
        writing = false;
        Combiner().Hold(false);
        return;
    }
    writing = true;
    if (! NextOutgoing()) {
        Combiner().Hold(false);
        close_started = true;
        close_queued = false;
        ws.async_close(websocket::close_reason(queued_close_code, queued_close_reason),
            beast::bind_front_handler(&Session::OnClose, Self()));
        return;
    }
    // The last message of a burst lets everything go; an idle client's
    // message therefore leaves at once.
    Combiner().Hold(MoreQueued());
    if (replay.framed && in_flight.seq != 0) {
        // One message of two pieces: the number, then the shared payload.
        const int length = std::snprintf(frame_prefix, sizeof(frame_prefix), "p %llu ",
            static_cast<unsigned long long>(in_flight.seq));
        const std::array<net::const_buffer, 2> message = {
            net::buffer(frame_prefix, static_cast<size_t>(length)), net::buffer(*in_flight.data)};
        ws.async_write(message, beast::bind_front_handler(&Session::OnWrite, Self()));
        return;
    }
    ws.async_write(net::buffer(*in_flight.data),
        beast::bind_front_handler(&Session::OnWrite, Self()));
}

template <class NextLayer>
void Session<NextLayer>::OnWrite(error_code ec, size_t)
{
    const size_t size = in_flight.data->size();
    queued_bytes -= size;
    in_flight.data.reset();
    // The one writer: a plain add would do, but the figures read it.
    if (! ec)
        bytes_sent.store(bytes_sent.load(std::memory_order_relaxed) + size,
            std::memory_order_relaxed);
    if (ec || phase == ENDED) {
        if (ec && ! IsOrdinaryEnd(ec)) {
            MarkDrop(Figures::DROPPED_ERROR);
            bsk_dprintf("%s: WebSocket client %s: write: %s\n", server.Settings().log_name.c_str(),
                peer.c_str(), ec.message().c_str());
        }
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

template <class NextLayer>
CombinedSocket &Session<NextLayer>::Combiner()
{
    if constexpr (IS_TLS)
        return ws.next_layer().next_layer();
    else
        return ws.next_layer();
}

// Frees what is queued, and lets go of its range of the shard's queue; the
// write in flight, if any, keeps its own reference.
template <class NextLayer>
void Session<NextLayer>::DropQueue()
{
    for (const Outgoing &outgoing : queue) queued_bytes -= outgoing.data->size();
    queue.clear();
    CountQueue();
    queued_bytes -= history_bytes_left;
    history_bytes_left = 0;
    history_left.reset();
    for (; shared_next != shared_end; shared_next++) {
        queued_bytes -= shard.queue.At(shared_next).text->size();
        shard.queue.Release(shared_next);
    }
    close_queued = false;
}

// What the combiner still holds is offered to the kernel first, as bytes of a
// completed write would have been.
template <class NextLayer>
void Session<NextLayer>::CloseSocket()
{
    error_code ignored;
    Combiner().Hold(false);
    handshake_deadline.cancel();
    beast::get_lowest_layer(ws).close(ignored);
}

template <class NextLayer>
void Session<NextLayer>::End(error_code ec, const char *operation)
{
    if (phase == ENDED) return;
    phase = ENDED;
    CloseSocket();
    DropQueue();

    if (was_open) {
        Report(BSK_WS_CLOSE, ws.reason().reason.c_str());
    }
    else {
        Report(BSK_WS_ERROR, std::string(operation) + ": " + ec.message());
        if (! IsOrdinaryEnd(ec))
            bsk_dprintf("%s: WebSocket client %s: %s: %s\n", server.Settings().log_name.c_str(),
                peer.c_str(), operation, ec.message().c_str());
    }
    const size_t reason = was_open        ? DropReason(ec)
                          : served_viewer ? Figures::REFUSAL_COUNT  // counted as nothing
                                          : refused_for;
    server.Leave(*this, shard, was_open, reason);
}

// The first reason decided wins: a client over its limit whose socket is then
// cut off was dropped for the limit, not for the cut.
template <class NextLayer>
void Session<NextLayer>::MarkDrop(Figures::Drop reason)
{
    if (drop_reason == NO_DROP) drop_reason = reason;
}

// Why an open session ended, from what was decided or else from the error
// that ended its reads.
template <class NextLayer>
size_t Session<NextLayer>::DropReason(const error_code &ec) const
{
    if (drop_reason != NO_DROP) return drop_reason;
    if (ec == websocket::error::message_too_big || ec == websocket::condition::protocol_violation)
        return Figures::DROPPED_PROTOCOL_ERROR;
    if (! ec || IsOrdinaryEnd(ec)) return Figures::DROPPED_CLOSED;
    return Figures::DROPPED_ERROR;
}

template <class NextLayer>
void Session<NextLayer>::Report(bskWebSocketMessageType type, std::string text)
{
    server.Report(state, *this, bskWebSocketMessage{type, std::move(text)}, peer);
}

}  // namespace bskws
