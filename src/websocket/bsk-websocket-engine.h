// The engine behind bskWebSocketServer: its shards, the fan-out of published
// payloads, the figures, and Stop. Each of a few shards is one io_context run
// by one thread; a session lives on one shard. A payload reaches a shard once,
// in a batch, and the shard's thread hands it to each of its open sessions.
// The listener admits connections and hands them here; the registry lists the
// sessions, which the engine reaches but never owns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bsk-websocket-listener.h"
#include "bsk-websocket-refusal-log.h"
#include "bsk-websocket-registry.h"
#include "bsk-websocket-server.h"
#include "bsk-websocket-shard.h"

namespace bskws {

class Engine : public SessionHost, public Listener::Host {
public:
    Engine(int port, const std::string &host, int backlog, size_t max_connections,
        int handshake_timeout_secs, int address_family);
    ~Engine() override;

    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    const ServerSettings &Settings() const override { return settings; }
    bool Join(SessionBase &session) override;
    bool MarkOpen(SessionBase &session, Shard &shard) override;
    void Leave(SessionBase &session, Shard &shard, bool was_open, size_t reason) override;
    void Report(const std::shared_ptr<bskWebSocketConnectionState> &state, bskWebSocket &client,
        bskWebSocketMessage message, const std::string &peer) override;
    void TellRefusal(size_t refusal, const std::string &peer, const std::string &why) override;

    size_t Connections() override;
    void Refuse(size_t refusal, const std::string &peer, const std::string &why) override;
    bool CutOldestHandshake() override;
    bool Serve(int fd, const std::string &address) override;

    // The operations of bskWebSocketServer of the same names.
    void ConfigureTls(const bskWebSocketTLSOptions &options);
    // Before Start only: the shards built at construction grow or shrink to
    // `threads` (out of range: ignored); the first, which the listener runs
    // on, stays.
    void SetIoThreads(size_t threads);
    size_t IoThreads() const { return shards.size(); }
    std::pair<bool, std::string> Listen() { return listener.Listen(); }
    int Port() const { return listener.Port(); }
    void Start();
    void BeginStop();
    void Stop();
    void HurryStop();
    bskWebSocketServerFigures Figures();
    uint64_t Backlog(std::vector<bskWebSocketClientBacklog> &backlog);
    void Publish(const Text &text, uint64_t seq);

    // Set before Start, read by every session from then on.
    ServerSettings settings;

private:
    void DrainInbox(Shard &shard);
    bool WaitForSessionsToEnd(std::chrono::milliseconds deadline);
    // WaitForSessionsToEnd for the clients' closing handshakes, which
    // HurryStop ends early: false when sessions remain.
    bool WaitForClosesToEnd(std::chrono::milliseconds deadline);
    void RequestCloseOfEverySession();
    void CutOffEverySession();

    int address_family;
    // Sessions of a TLS server refer to this context; declared before the
    // shards so that it outlives every session their io_contexts still hold.
    std::unique_ptr<boost::asio::ssl::context> tls_context;  // owned; wss only
    std::deque<Shard> shards;                                // a deque: a shard never moves
    Listener listener;                                       // runs on the first shard
    RefusalLog refusal_log;                                  // its timer on the first shard
    size_t next_shard = 0;                                   // the listener's thread only
    bool started = false;                                    // the controlling thread only

    std::mutex lock;  // guards the members below and the shards' open lists
    std::condition_variable session_ended;
    Registry registry;  // every session that has joined and not yet left
    // The sessions of the registry still in their handshakes, by id, which
    // grows with each: the first is the one longest in them.
    std::map<uint64_t, SessionBase *> handshaking;
    size_t cut_off = 0;  // sessions cut off to make room that have not left yet
    // Counted per connection, never per message; `clients` of it stays
    // empty, and its bytes_sent holds those of the sessions that have ended.
    bskWebSocketServerFigures totals;
    bool stopping = false;
    bool hurried = false;  // HurryStop was called

    // Held while the callback runs, so that none runs once BeginStop returns.
    std::mutex report_lock;
    bool silent = false;  // guarded by report_lock
};

}  // namespace bskws
