// What the parts of the WebSocket server share: its settings, its shards
// (one io_context and one thread each), the face a session shows the engine
// and the one the engine shows a session. Asio only: Beast stays in the
// session's files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bsk-websocket-server.h"
#include "bsk-websocket-shared-queue.h"

namespace boost::asio::ssl {
class context;
}

namespace bskws {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using tcp = net::ip::tcp;
using steady_clock = std::chrono::steady_clock;
// A socket runs on its shard's single-threaded io_context, named in the type
// so that no operation pays for a type-erased executor.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;

// The close codes the server itself sends.
enum CloseCode : uint16_t {
    CLOSE_NORMAL = 1000,
    CLOSE_BAD_PAYLOAD = 1007,
};

// Settings every session reads; fixed once Start has run.
struct ServerSettings {
    bskWebSocketServer::ClientMessageCallback callback;
    std::string user_agent;
    std::string log_name = "websocket";
    std::vector<std::string> allowed_origins = {"*"};
    std::vector<std::string> auth_tokens;  // empty: no token is asked for
    bool viewer = true;                    // "/" without an upgrade answers the viewer page
    size_t queue_limit = 0;
    std::chrono::milliseconds handshake_timeout{0};
    size_t max_connections_per_address = 1;
    std::chrono::milliseconds refusal_log_interval =
        bskWebSocketServer::DEFAULT_REFUSAL_LOG_INTERVAL;
    std::shared_ptr<const bskWebSocketHistory> history;  // shared with the channel; may be null
};

class SessionBase;

// One io_context and the thread that runs it. `open` and every session's
// state belong to that thread; only the inbox is shared.
struct Shard {
    Shard() : ioc(1) {}

    // What its sessions have yet to send; the shard's thread's. Declared
    // before the io_context, so that it outlives every session that the
    // io_context's handlers still hold.
    SharedQueue queue;
    net::io_context ioc;
    std::optional<net::executor_work_guard<Executor>> work;
    std::thread thread;

    std::mutex inbox_lock;  // guards the three members below
    std::vector<Delivery> inbox;
    bool drain_posted = false;
    // The sessions in `open`, counted under inbox_lock so that a publisher
    // that finds none, and skips the shard, published before any of them
    // joined (and took its history's snapshot): an idle shard is not woken.
    size_t open_count = 0;
    // Bytes published to the shard and not yet handed to its sessions: they
    // wait for every open session of the shard.
    std::atomic<size_t> inbox_bytes{0};

    // The open sessions, not owned: each keeps itself alive and leaves the
    // list in its last step (SessionHost::Leave). The shard's thread's;
    // changed only under the engine's lock, which other threads read it under.
    std::vector<SessionBase *> open;
};

// The part of a session that the engine, the registry and the shards see;
// the client-message callback sees it as the bskWebSocket it is.
class SessionBase : public bskWebSocket, public std::enable_shared_from_this<SessionBase> {
public:
    // Joins the server and starts the handshakes; false, starting nothing,
    // when the server is stopping. Called once, on the listener's thread.
    virtual bool Run() = 0;
    // The shard's thread: queues the payload of `index` in the shard's
    // queue, its newest, behind those the session has yet to send.
    virtual void Deliver(uint64_t index) = 0;
    // Any thread: queues a closing handshake behind what is queued; a session
    // still in its opening handshake is cut off instead.
    virtual void RequestClose(CloseCode code, const std::string &reason) = 0;
    // Any thread: closes the socket, aborting whatever is pending.
    virtual void CutOff() = 0;

    // The peer's address, which the listener counts handshakes by.
    std::string address;
    std::string peer;  // address:port, for log lines and figures
    uint64_t id = 0;   // set by the engine as the session joins it
    const std::chrono::system_clock::time_point connected_since = std::chrono::system_clock::now();
    size_t open_index = 0;  // the session's place in its shard's `open`
    bool listed = false;    // guarded by the engine's lock: open, in its figures
    // Guarded by the engine's lock: cut off in its handshake to make room for
    // a newer connection, and counted as refused whatever ends it.
    bool cut_for_room = false;

    // Message bytes written; the shard's thread writes, figures read.
    std::atomic<uint64_t> bytes_sent{0};
    // Message bytes queued or in flight: the shard's thread writes, figures
    // and backlogs read.
    std::atomic<size_t> queued_bytes{0};
    // Messages in its own queue: the shard's thread writes, figures read.
    std::atomic<size_t> own_queued{0};
};

// What sessions need of the server they belong to. A session joins before
// its first handler is posted and leaves in its last step, from one of its own
// handlers: the server reaches it in between, and never owns it.
class SessionHost {
public:
    virtual ~SessionHost() = default;
    virtual const ServerSettings &Settings() const = 0;
    // Registers a new session and gives it its id; false when the server is
    // stopping, and the session must not start. The listener's thread.
    virtual bool Join(SessionBase &session) = 0;
    // Publishes a session whose opening handshake succeeded; false when the
    // server is stopping and the session should close at once. Runs on the
    // session's shard, whose open list it joins.
    virtual bool MarkOpen(SessionBase &session, Shard &shard) = 0;
    // Forgets a session that has ended, counting it as refused for `reason`
    // (a bskWebSocketServerFigures::Refusal) when it never opened, else as
    // dropped for `reason` (a Drop); REFUSAL_COUNT for one that never opened
    // counts nothing (it was answered, as with the viewer page, not refused).
    // Runs on the session's shard; the server no longer reaches the session
    // once it returns.
    virtual void Leave(SessionBase &session, Shard &shard, bool was_open, size_t reason) = 0;
    // Tells, in the server's bounded refusal lines, that `peer` is refused
    // for `refusal` (a Refusal) because of `why`; counts nothing (Leave
    // does). Any thread.
    virtual void TellRefusal(size_t refusal, const std::string &peer, const std::string &why) = 0;
    // Hands a client event to the callback, unless the server is stopping.
    virtual void Report(const std::shared_ptr<bskWebSocketConnectionState> &state,
        bskWebSocket &client, bskWebSocketMessage message, const std::string &peer) = 0;
};

// A session on a plain connection, and one over TLS with `tls_context`, which
// must outlive it. Each is built in its own file: Beast's stream over TLS is
// one of the heaviest things a compiler can be asked for.
std::shared_ptr<SessionBase> MakePlainSession(SessionHost &server, Shard &shard, Socket &&socket,
    const std::string &address);
std::shared_ptr<SessionBase> MakeTlsSession(SessionHost &server, Shard &shard, Socket &&socket,
    const std::string &address, net::ssl::context &tls_context);

}  // namespace bskws
