// One named output endpoint: a Unix-domain or TCP listener served by the
// plugin's thread, a WebSocket server (plain or TLS) with its own threads, or
// a publisher to a NATS subject.
//
// Construction only validates and stores settings; CreateSockets opens the
// listener and CloseSockets frees it with every client. The channel owns its
// listener, client sockets and send buffers through plain pointers and frees
// them only in CloseSockets.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bsk-accept-gate.h"
#include "bsk-channel-counters.h"
#include "bsk-nats-publisher.h"

class bdPluginSinkPayload;
class bskSocket;
class bskSocketServer;
class bskSocketBlockPool;
class bskSocketBuffer;
class bskSocketSharedBlock;
class bskWebSocketServer;
class bskWebSocketConnectionState;
class bskWebSocket;
struct bskWebSocketMessage;

using bskSocketClientMap = std::unordered_map<int, bskSocket *>;

class bskChannel {
public:
    enum Type : uint32_t {
        TYPE_NONE = 0,
        TYPE_UNIX = 1,
        TYPE_TCP = 2,
        TYPE_WS = 3,
        TYPE_WSS = 4,
        TYPE_NATS = 5,
    };

    // Bytes that may wait in memory for one client unless configured.
    static constexpr size_t DEFAULT_CLIENT_QUEUE_LIMIT = size_t{16} * 1024 * 1024;
    // Clients a ws or wss channel serves at once unless configured.
    static constexpr size_t DEFAULT_MAX_CONNECTIONS = 128;

    // Validates and stores the channel's settings; throws bdException (or the
    // JSON library's type error) on a configuration error. Opens nothing.
    bskChannel(const std::string &name, const nlohmann::json &config,
        const std::string &default_port);
    // Copies settings and pointer values; only for a channel that owns nothing.
    bskChannel(const bskChannel &other);
    virtual ~bskChannel();

    bskChannel &operator=(const bskChannel &) = delete;

    // Opens the listener of the channel's type. Throws on failure.
    void CreateSockets();
    // Frees clients, buffers and listeners. Safe to call at any time, twice.
    // Never waits for a client: a WebSocket server still closing its clients
    // finishes in the background (see JoinClosingListeners).
    void CloseSockets();
    // Waits until every WebSocket server that CloseSockets let go, in any
    // channel of the process, has closed its clients and joined its threads.
    // Bounded by the handshake timeout and a few seconds.
    static void JoinClosingListeners();
    // The same, but clients still closing after `grace` are cut off.
    static void JoinClosingListeners(std::chrono::milliseconds grace);

    // Hands the payload to every client of the channel, whatever its type:
    // QueuePayload for socket channels, one shared text message for
    // WebSocket channels, one message to the subject for NATS channels.
    // Never waits for a client.
    void Publish(const std::shared_ptr<bdPluginSinkPayload> &payload);

    // Socket channels: queues the payload for every client, to be written
    // out by the next PollSockets. It is copied once for all of them.
    void QueuePayload(const std::shared_ptr<bdPluginSinkPayload> &payload);
    // Socket channels: drops clients that hung up or sent anything, writes
    // out what waits for the clients that can take it, and accepts every
    // pending connection. Never blocks.
    void PollSockets();
    // Accepts one pending connection and registers it. With `expected`, a
    // connection must be pending (nothing pending is thrown as Accept throws
    // it); otherwise returns false when none is. Throws what accepting or
    // registering throws.
    bool ClientAccept(bool expected = true);
    // Drops the client at `it` and leaves `it` on the entry that followed it.
    void ClientHangup(bskSocketClientMap::iterator &it);
    // TYPE_NATS: hands the payload to the publisher; never waits for the network.
    void PublishNats(const std::shared_ptr<bdPluginSinkPayload> &payload);

    // Socket channels: tries to write to every client that has bytes waiting,
    // whether or not its socket has signalled room. Never blocks.
    void WriteOut() { WriteClients(nullptr); }
    // Socket channels: a descriptor that polls readable when PollSockets has
    // something to do (a client can take bytes, has hung up, or a connection
    // waits); -1 before CreateSockets.
    int GetPollDescriptor() const { return poll_fd; }
    // Socket and WebSocket channels: true when a client has fallen so far
    // behind that more payloads should wait for it (more than the wait bound
    // waits for it in memory) and it is still worth waiting for: it took
    // something in the last STALL_TIME_MS it was behind. Every client over
    // the lower lag bound is judged, so that while payloads still flow to the
    // others, one that has stopped shows itself within one period.
    bool HasLaggingClients();
    // The most payload bytes the dispatch loop should deliver between two
    // looks at the clients (a poll, or a WebSocket server's backlog), so that
    // one slice can never take a client that keeps up over client_queue_limit.
    size_t GetDeliverySlice() const;

    // The period over which a client that has fallen behind must take some
    // bytes to be waited for in the next one. One that stops reading is
    // waited for at most one period after it fell behind the lag bound and
    // then left to its client_queue_limit: it costs the others that period,
    // less the time payloads still flowed below the wait bound. A reader
    // that pauses for less than a period is therefore never dropped. When no
    // client of the channel took anything (a machine too busy to run the
    // readers looks the same), a client is given STALL_PERIODS periods (2 s).
    static constexpr int STALL_TIME_MS = 400;
    static constexpr int STALL_PERIODS = 5;
    // The largest delivery slice, in payload bytes.
    static constexpr size_t DELIVERY_SLICE = size_t{256} * 1024;
    // Spare send-queue blocks a socket channel keeps (32 MiB of 64 KiB
    // blocks: a slice and a lag bound's worth for dozens of clients), and
    // how often those a whole period did not use are freed.
    static constexpr size_t BLOCK_POOL_SPARE = 512;
    static constexpr int BLOCK_POOL_TRIM_MS = 1000;

    std::string name;
    Type type;
    std::string bind_addr;
    std::string bind_port;
    bskSocketServer *socket_server;  // owned; TYPE_UNIX and TYPE_TCP
    bskWebSocketServer *ws_server;   // owned; TYPE_WS and TYPE_WSS
    std::string tls_cert;
    std::string tls_key;
    std::string tls_ca;
    bool tls_verify_peer;
    bskSocketClientMap clients;                          // owns each socket
    std::unordered_map<int, bskSocketBuffer *> buffers;  // owns each buffer
    // Bytes that may wait in memory for one client; 0 means no limit.
    size_t client_queue_limit;
    bskChannelCounters counters;
    std::unordered_map<int, bskClientCounters> client_counters;  // same keys as `clients`

    // The address the listener really holds ("tcp://127.0.0.1:40123", the
    // port chosen for port 0 included); the configured one while closed.
    std::string BoundAddress() const;
    // The channel's figures and, for socket channels, one entry per client.
    // Plugin thread only.
    nlohmann::json Status() const;

    // TYPE_NATS: the servers, subject and credentials; bind_addr and bind_port
    // hold the host and port of the first server.
    bskNatsSettings nats;
    bskNatsPublisher *nats_publisher;  // owned; TYPE_NATS
    // TYPE_WS and TYPE_WSS: the origins whose pages may connect; "*" (the
    // default) for any, "null" for pages opened from disk. A handshake
    // without an Origin header is always admitted.
    std::vector<std::string> allowed_origins;
    // Clients a ws or wss channel serves at once, handshakes included.
    size_t max_connections;

private:
    // Creates, configures and starts ws_server (TYPE_WS and TYPE_WSS).
    void CreateWebSocketServer();
    // Opens socket_server and poll_fd (TYPE_UNIX and TYPE_TCP).
    void CreateSocketServer();
    // Reads the nats keys of `config` into `nats` (TYPE_NATS); throws
    // bdException on a configuration error.
    void ConfigureNats(const nlohmann::json &config);
    // Creates and starts nats_publisher (TYPE_NATS), which connects in the
    // background.
    void CreateNatsPublisher();

    // Writes out every client with bytes waiting; with `only`, just that one.
    void WriteClients(const int *only);
    // Queues the pending payload bytes in every client's buffer and drops,
    // with their lines, the clients it takes over client_queue_limit.
    void HandOverPending();
    // Writes the buffer into the client until either runs dry. False when
    // the client failed and must be dropped.
    bool DrainBuffer(bskSocket *client, bskSocketBuffer *buffer);
    // Takes every pending connection (up to a bound per poll).
    void AcceptPending();
    // Drops the clients of `fds` that are still registered.
    void DropClients(const std::vector<int> &fds);
    // Drops, with an always-shown line each, the clients of `fds`, whose
    // queues went over client_queue_limit.
    void DropOverLimitClients(const std::vector<int> &fds);
    // Bytes in memory above which a client counts as behind and is judged.
    size_t LagBound() const;
    // Bytes in memory above which a client that is judged still reading
    // holds up further payloads; at least the lag bound.
    size_t WaitBound() const;
    // HasLaggingClients of a WebSocket channel, from its server's backlog.
    bool HasLaggingWebSocketClients();
    // Whether the client `key`, behind the lag bound, is still waited for,
    // given the bytes it and the whole channel have taken so far.
    bool StillWaitedFor(uint64_t key, uint64_t taken, uint64_t channel_taken,
        std::chrono::steady_clock::time_point now);

    // A client found behind, as of the start of the current period: how
    // much it and the whole channel had taken by then.
    struct Lag {
        std::chrono::steady_clock::time_point since;
        uint64_t bytes_out;
        uint64_t channel_bytes;
        int idle_periods;  // periods in a row in which it took nothing
        bool stalled;      // judged stopped for the current period; not waited for
        std::chrono::steady_clock::time_point checked;  // when last found behind
    };

    int poll_fd;  // owned epoll instance of the listener and every client; -1 when closed
    // Holds new connections in the backlog while descriptors have run out.
    bskAcceptGate accept_gate;
    // Whether payloads were queued since the last write-out.
    bool queued_since_poll;
    // Reused by every poll: the ready events, and the clients to drop.
    std::vector<struct epoll_event> poll_events;
    std::vector<int> poll_dropped;
    // The scratch area every client's buffer peeks and consumes into.
    std::unique_ptr<uint8_t[]> scratch;
    // The spare blocks of every client's buffer, and when their unused ones
    // were last freed.
    std::unique_ptr<bskSocketBlockPool> block_pool;
    std::chrono::steady_clock::time_point block_pool_trimmed;
    // Payload bytes queued since the last hand-over, for every client: one
    // copy in shared blocks, which the clients' buffers then reference. The
    // tail block takes the next payloads while it has room.
    struct Stretch {
        std::shared_ptr<const bskSocketSharedBlock> block;
        size_t offset;
        size_t length;
    };
    std::shared_ptr<bskSocketSharedBlock> shared_tail;
    std::vector<Stretch> pending;
    size_t pending_length;
    // The longest client queue in memory as of the last hand-over or
    // write-out: clients only shrink it in between, so pending bytes that
    // would take a client over its limit are handed over at once.
    size_t most_queued;
    // Clients behind, by descriptor (socket channels) or WebSocket client id.
    std::unordered_map<uint64_t, Lag> lagging;
    uint64_t bytes_written;  // to all clients, ever
};
// True when a live process accepts connections on the Unix-domain socket at
// `path`, so that a unix channel there would not serve (for checks that open
// nothing that outlives the call).
bool bskChannel_UnixPathServed(const std::string &path);

// The port of a WebSocket channel from its port text: strtoul in base 0, low
// 16 bits; when that gives 0, a service-name lookup; else 0.
uint16_t bskChannel_WebSocketPort(const std::string &bind_port);

// The client-event callback of every WebSocket server: writes debug lines
// about what WebSocket clients do, changes nothing.
void bskChannel_WebSocketClientMessage(std::shared_ptr<bskWebSocketConnectionState> state,
    bskWebSocket &socket, const std::unique_ptr<bskWebSocketMessage> &message);
