// What the parts of the WebSocket server share: its settings, its shards
// (one io_context and one thread each), and the faces a session shows the
// registry and the registry shows a session. Asio only: Beast stays in the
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
using Text = std::shared_ptr<const std::string>;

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
    size_t queue_limit = 0;
    std::chrono::milliseconds handshake_timeout{0};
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
    // Bytes published to the shard and not yet handed to its sessions: they
    // wait for every open session of the shard.
    std::atomic<size_t> inbox_bytes{0};

    // The shard's thread's; changed only under the registry's lock, which
    // other threads read it under.
    std::vector<std::shared_ptr<SessionBase>> open;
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
    virtual void RequestClose(CloseCode code, const std::string &reason) = 0;
    // Any thread: closes the socket, aborting whatever is pending.
    virtual void CutOff() = 0;

    // The face the plugin and the callback see. Holds the session weakly, so
    // that a handle kept past the server's life is harmless.
    std::shared_ptr<bskWebSocket> handle;
    // The peer's address, which the registry counts handshakes by.
    std::string address;
    std::string peer;  // address:port, for log lines and figures
    uint64_t id = 0;   // set by the registry when it takes the session
    const std::chrono::system_clock::time_point connected_since = std::chrono::system_clock::now();
    size_t open_index = 0;  // the session's place in its shard's `open`
    bool listed = false;    // guarded by the registry's lock: open, in its figures

    // Message bytes written; the shard's thread writes, figures read.
    std::atomic<uint64_t> bytes_sent{0};
    // Message bytes queued, in flight or on their way to the shard: added by
    // whoever queues (any thread for Send), taken off by the shard's thread.
    std::atomic<size_t> queued_bytes{0};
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
    // Forgets a session that has ended, counting it as refused for `reason`
    // (a bskWebSocketServerFigures::Refusal) when it never opened, else as
    // dropped for `reason` (a Drop). Runs on the session's shard.
    virtual void Remove(const std::shared_ptr<SessionBase> &session, Shard &shard, bool was_open,
        size_t reason) = 0;
    // Hands a client event to the callback, unless the server is stopping.
    virtual void Report(const std::shared_ptr<bskWebSocketConnectionState> &state,
        bskWebSocket &client, bskWebSocketMessage message, const std::string &peer) = 0;
};

// A session on a plain connection, and one over TLS with `tls_context`, which
// must outlive it. Each is built in its own file: Beast's stream over TLS is
// one of the heaviest things a compiler can be asked for.
std::shared_ptr<SessionBase> MakePlainSession(SessionRegistry &server, Shard &shard,
    Socket &&socket, const std::string &address);
std::shared_ptr<SessionBase> MakeTlsSession(SessionRegistry &server, Shard &shard, Socket &&socket,
    const std::string &address, net::ssl::context &tls_context);

}  // namespace bskws
