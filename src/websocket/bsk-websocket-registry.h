// The server behind bskWebSocketServer: the listener, the registry of
// sessions and the shards' threads. Each of a few shards is one io_context
// run by one thread; a session lives on one shard. A payload reaches a shard
// once, in a batch, and the shard's thread hands it to each of its open
// sessions. The registry holds every session only so that Stop can reach it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "bsk-websocket-server.h"
#include "bsk-websocket-shard.h"

class bskWebSocketServer::Impl : public bskws::SessionRegistry {
public:
    using SessionBase = bskws::SessionBase;
    using ServerSettings = bskws::ServerSettings;
    using Shard = bskws::Shard;
    using Text = bskws::Text;
    using error_code = bskws::error_code;

    Impl(int port, const std::string &host, int backlog, size_t max_connections,
        int handshake_timeout_secs, int address_family);
    ~Impl() override;

    const ServerSettings &Settings() const override { return settings; }
    bool MarkOpen(const std::shared_ptr<SessionBase> &session, Shard &shard) override;
    void Remove(const std::shared_ptr<SessionBase> &session, Shard &shard, bool was_open,
        size_t reason) override;
    void Report(const std::shared_ptr<bskWebSocketConnectionState> &state, bskWebSocket &client,
        bskWebSocketMessage message, const std::string &peer) override;

    void ConfigureTls(const bskWebSocketTLSOptions &options);
    std::pair<bool, std::string> Listen();
    void Start();
    void BeginStop();
    void Stop();
    void HurryStop();
    std::set<std::shared_ptr<bskWebSocket>> Clients();
    bskWebSocketServerFigures Figures();
    uint64_t Backlog(std::vector<bskWebSocketClientBacklog> &backlog);
    void Publish(const Text &text);

    int bound_port = 0;
    ServerSettings settings;

private:
    void Accept();
    void OnReadable(error_code ec);
    void Admit(int fd, const std::string &address);
    void CloseAcceptor();
    void DrainInbox(Shard &shard);
    bool WaitForSessionsToEnd(std::chrono::milliseconds deadline);
    // WaitForSessionsToEnd for the clients' closing handshakes, which
    // HurryStop ends early: false when sessions remain.
    bool WaitForClosesToEnd(std::chrono::milliseconds deadline);
    std::vector<std::shared_ptr<SessionBase>> SessionSnapshot();

    int port;
    std::string host;
    int backlog;
    size_t max_connections;
    int address_family;

    // Sessions of a TLS server refer to this context; declared before the
    // shards so that it outlives every session their io_contexts still hold.
    std::unique_ptr<boost::asio::ssl::context> tls_context;  // owned; wss only
    std::deque<Shard> shards;                                // a deque: a shard never moves
    bskws::tcp::acceptor acceptor;                           // runs on the first shard
    boost::asio::steady_timer accept_retry;
    size_t next_shard = 0;  // the acceptor's shard only
    bool started = false;   // the controlling thread only

    std::mutex lock;  // guards the members below
    std::condition_variable session_ended;
    std::set<std::shared_ptr<SessionBase>> sessions;  // every live session
    std::set<std::shared_ptr<bskWebSocket>> clients;  // handles of the open ones
    std::map<std::string, size_t> handshakes;         // sessions not yet open, by address
    // Counted per connection, never per message; `clients` of it stays
    // empty, and its bytes_sent holds those of the sessions that have ended.
    bskWebSocketServerFigures totals;
    bool stopping = false;
    bool hurried = false;  // HurryStop was called
    uint64_t next_id = 1;

    // Held while the callback runs, so that none runs once BeginStop returns.
    std::mutex report_lock;
    bool silent = false;  // guarded by report_lock
};
