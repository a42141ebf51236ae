// A small WebSocket server (plain or over TLS) for the ws and wss channels.
//
// The server runs its own threads: Start launches them, Stop closes every
// client with code 1000 and joins them all, so no callback runs after Stop
// returns. Nothing of the underlying network library shows in this header.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bsk-tls-files.h"

// The kind of a client event handed to the client-message callback.
enum bskWebSocketMessageType {
    BSK_WS_MESSAGE = 0,
    BSK_WS_OPEN = 1,
    BSK_WS_CLOSE = 2,
    BSK_WS_ERROR = 3,
    BSK_WS_PING = 4,
    BSK_WS_PONG = 5,
    BSK_WS_FRAGMENT = 6,
};

struct bskWebSocketMessage {
    bskWebSocketMessageType type;
    std::string str;  // the message text (BSK_WS_MESSAGE), the close reason or error text
};
using bskWebSocketMessagePtr = std::unique_ptr<bskWebSocketMessage>;

// What the server knows of one connection when it reports an event.
class bskWebSocketConnectionState {
public:
    explicit bskWebSocketConnectionState(const std::string &remote_ip) : remote_ip(remote_ip) {}

    const std::string &GetRemoteIp() const { return remote_ip; }
    // Gives the connection a process-wide unique id.
    void ComputeId();
    const std::string &GetId() const { return id; }

private:
    std::string remote_ip;
    std::string id;
};

// One connected client, as the client-message callback is handed it, valid
// for that call only. It offers nothing to call: every client is sent what is
// published to all (bskWebSocketServer::Publish).
class bskWebSocket {
public:
    virtual ~bskWebSocket() = default;
};

// True when `length` bytes at `data` are well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF), as a text message must be.
bool bskWebSocketValidUtf8(const char *data, size_t length);

// A file that cannot be loaded does not stop the server: one line names it,
// and every client's TLS handshake then fails. Protocols, suites and the
// rules of verification are those of every TLS server of the product
// (bsk-tls-context.h).
struct bskWebSocketTLSOptions {
    bskTlsServerFiles files;
    bool tls = false;
};

// What one open client has been sent and what waits for it.
struct bskWebSocketClientFigures {
    std::string peer;                                       // "address:port"
    std::chrono::system_clock::time_point connected_since;  // its TCP connection's accept
    uint64_t bytes_sent = 0;     // message bytes written to its connection
    uint64_t bytes_waiting = 0;  // message bytes queued for it, the write in flight included
};

// How far one open client is behind, for a producer that paces itself by
// its slowest reader.
struct bskWebSocketClientBacklog {
    uint64_t id;             // the client's, unique within the process
    uint64_t bytes_waiting;  // message bytes published to it and not yet written,
                             // those still on their way to its thread included
    uint64_t bytes_sent;     // message bytes written to its connection
};

// A server's figures since Start. A connection is refused before its
// WebSocket handshake completes, and dropped (for whatever reason it ends)
// after.
struct bskWebSocketServerFigures {
    enum Refusal : size_t {
        REFUSED_MAX_CONNECTIONS = 0,  // max_connections were connected or in their handshakes
        REFUSED_HANDSHAKES_PER_ADDRESS = 1,  // MAX_HANDSHAKES_PER_ADDRESS from its address
        REFUSED_ORIGIN = 2,                  // answered 403: an origin not allowed
        REFUSED_HANDSHAKE = 3,  // a TLS or WebSocket handshake failed, timed out or was left,
                                // or was cut off to make room for a newer connection
        // max_connections_per_address were connected or in their handshakes
        // from its address
        REFUSED_MAX_CONNECTIONS_PER_ADDRESS = 4,
        REFUSED_AUTH = 5,  // answered 401: no token, or a token not among the server's
        REFUSAL_COUNT = 6,
    };
    enum Drop : size_t {
        DROPPED_CLOSED = 0,          // a closing handshake, a hang-up, or the server stopping
        DROPPED_QUEUE_LIMIT = 1,     // over the client queue limit
        DROPPED_ERROR = 2,           // a read or write failed
        DROPPED_INVALID_UTF8 = 3,    // closed with 1007: a text that is not UTF-8
        DROPPED_PROTOCOL_ERROR = 4,  // a frame against the protocol, or an inbound message too big
        DROP_COUNT = 5,
    };
    // The key of each reason in status figures ("max_connections", "queue_limit", ...).
    static const char *RefusalName(size_t refusal);
    static const char *DropName(size_t drop);

    uint64_t accepted = 0;  // WebSocket handshakes completed
    uint64_t refused[REFUSAL_COUNT] = {};
    uint64_t dropped[DROP_COUNT] = {};
    uint64_t bytes_sent = 0;  // message bytes written to every client, gone ones included
    // Published payloads held for the open clients that have yet to send
    // them, once however many clients wait for one: about as many as the
    // slowest client lags behind (one I/O thread's; the sum over them).
    uint64_t payloads_queued = 0;
    // Messages in the open clients' own queues, summed over them: the lines
    // that open a history and the batch of it each has taken, not the
    // history itself, which the channel holds once.
    uint64_t own_messages_queued = 0;
    std::vector<bskWebSocketClientFigures> clients;  // the open clients
};

// The newest payloads of the channel a server serves, and their numbers,
// kept by the channel: a client that connects is sent them first, then what
// is published from the moment the snapshot was taken. Every operation may
// be called from any thread, at once with the publisher's.
class bskWebSocketHistory {
public:
    struct Entry {
        uint64_t seq;
        std::shared_ptr<const std::string> text;
    };
    struct Span {
        uint64_t oldest;  // the oldest number held; `next` when none is
        uint64_t next;    // the number of the next payload published
    };

    // What a snapshot saw, read by one thread at a time without the
    // history's lock: a few pointers, however many payloads it spans.
    class Taken {
    public:
        virtual ~Taken() = default;
        virtual size_t Count() const = 0;
        // The sizes of its texts added up.
        virtual size_t Bytes() const = 0;
        // Its payload `index` (below Count()), the oldest first.
        virtual Entry At(size_t index) const = 0;
    };

    virtual ~bskWebSocketHistory() = default;
    // Sets `taken` to the held payloads numbered above `after`, only the
    // `most` newest of them, oldest first. Every payload numbered from
    // `next` on is published after the snapshot.
    virtual Span Snapshot(uint64_t after, size_t most,
        std::unique_ptr<const Taken> &taken) const = 0;
    // The most payloads it holds.
    virtual size_t Depth() const = 0;
    // The number of the next payload published.
    virtual uint64_t Next() const = 0;
    // Letters and digits, at most 32, naming the life of the numbering: two
    // numbers mean the same payload only under the same epoch.
    virtual const std::string &Epoch() const = 0;
};

class bskWebSocketServer {
public:
    // As a tcp channel's: a crowd of clients that reconnect at once (after a
    // restart, or a network fault) fills a backlog of a few within a
    // millisecond, and every connection the kernel then drops waits a second
    // for its SYN to be sent again. The kernel caps it at somaxconn.
    static constexpr int DEFAULT_BACKLOG = 4096;
    static constexpr size_t DEFAULT_MAX_CONNECTIONS = 128;
    static constexpr int DEFAULT_HANDSHAKE_TIMEOUT_SECS = 3;
    static constexpr int DEFAULT_ADDRESS_FAMILY = AF_INET;
    // Clients only listen: a longer message from one is refused with 1009.
    static constexpr size_t MAX_INBOUND_MESSAGE = size_t{64} * 1024;
    // Connections still in their handshakes that one peer address may hold,
    // so that one peer cannot take every slot; more are refused at accept.
    static constexpr size_t MAX_HANDSHAKES_PER_ADDRESS = 16;
    // Refusals are logged, always shown, one line each for the first
    // REFUSAL_LINES_PER_INTERVAL of each interval, then one line at its end
    // with the count of the others by reason: a flood costs the log a few
    // lines a minute, whatever its rate.
    static constexpr size_t REFUSAL_LINES_PER_INTERVAL = 5;
    static constexpr std::chrono::milliseconds DEFAULT_REFUSAL_LOG_INTERVAL{60000};

    // The connections, handshakes included, that one peer address may hold
    // unless told otherwise: half of `max_connections`, at least 1, so that
    // one peer never holds every slot.
    static constexpr size_t DefaultMaxConnectionsPerAddress(size_t max_connections)
    {
        return max_connections / 2 > 0 ? max_connections / 2 : 1;
    }

    // I/O threads: each runs one event loop and serves the clients it was
    // given at accept, and each payload costs the publishing thread one lock
    // and at most one wake-up per thread. More than this only adds those.
    static constexpr size_t MAX_IO_THREADS = 32;

    // The I/O threads a server has unless told otherwise, for a process that
    // may run on `cores` cores: one per core, at most 4. The threads sleep
    // while no client needs writing, so they take the host's cores only while
    // the channel has work; on 4 cores, 4 threads served 1,000 clients 1.6
    // times as fast as 2 at the same cost per byte, 3 only 1.35 times. Past 4,
    // every thread adds a lock and a wake-up to each payload, and one channel
    // should not spread over every core of the host whose process this is:
    // an operator who wants more says so.
    static constexpr size_t DefaultIoThreads(size_t cores)
    {
        return cores < 1 ? 1 : (cores > 4 ? 4 : cores);
    }
    // DefaultIoThreads of the cores the process may run on now (its CPU
    // affinity; the machine's cores where that cannot be read).
    static size_t DefaultIoThreads();

    using ClientMessageCallback = std::function<void(std::shared_ptr<bskWebSocketConnectionState>,
        bskWebSocket &, const bskWebSocketMessagePtr &)>;

    // `host` is a numeric address text; no name is ever resolved. Port 0
    // lets the system choose. Once `max_connections` are connected or in
    // their handshakes, a new connection cuts off the one longest in its
    // handshake and takes its slot; when every one is open, it is refused.
    bskWebSocketServer(int port, const std::string &host, int backlog, size_t max_connections,
        int handshake_timeout_secs, int address_family);
    // Stops the server if it still runs.
    ~bskWebSocketServer();

    bskWebSocketServer(const bskWebSocketServer &) = delete;
    bskWebSocketServer &operator=(const bskWebSocketServer &) = delete;

    // Settings; call before Start.
    void SetOnClientMessageCallback(ClientMessageCallback callback);
    // Sent as the Server header of the handshake response.
    void SetUserAgent(const std::string &user_agent);
    void SetTLSOptions(const bskWebSocketTLSOptions &options);
    // Bytes of text that may wait for one client; 0 means no limit. A client
    // that would go over it is dropped with one logged line.
    void SetClientQueueLimit(size_t bytes);
    // Names the owner (the channel) in the lines the server logs itself.
    void SetLogName(const std::string &name);
    // The origins whose pages may connect (bskWebSocketOriginAllowed); by
    // default "*", any. The server's own origin, that of the viewer page it
    // serves (bskWebSocketOwnOrigin), is admitted whatever they say. A
    // handshake from another origin is answered with 403 Forbidden and one
    // debug line.
    void SetAllowedOrigins(const std::vector<std::string> &origins);
    // The bearer tokens of which a handshake must present one
    // (bskWebSocketAuthorize), checked once its Origin is allowed; by default
    // none, and no token is asked for. A handshake without one of them is
    // answered with 401 Unauthorized and told of as a refusal.
    void SetAuthTokens(const std::vector<std::string> &tokens);
    // Whether a GET or HEAD of "/" that asks for no upgrade is answered with
    // the viewer page (by default); else it gets the answer of any request
    // that is no WebSocket handshake.
    void SetViewer(bool serve);
    // Connections, handshakes included, that one peer address may hold; one
    // more from it is refused at once. Positive; by default
    // DefaultMaxConnectionsPerAddress of max_connections.
    void SetMaxConnectionsPerAddress(size_t connections);
    // Where a client that connects finds the payloads published before it,
    // and what a client may ask of it; none by default, and then a client
    // gets only what is published once it is open.
    void SetHistory(std::shared_ptr<const bskWebSocketHistory> history);
    // The interval of the refusal lines' bound (DEFAULT_REFUSAL_LOG_INTERVAL).
    void SetRefusalLogInterval(std::chrono::milliseconds interval);
    // The I/O threads that serve the clients, from 1 to MAX_IO_THREADS (a
    // value out of that range is ignored); DefaultIoThreads() unless set.
    // Call before Start.
    void SetIoThreads(size_t threads);
    // The I/O threads the server has, or will have once started.
    size_t GetIoThreads() const;

    // Binds and listens. Returns success, or false and the system's error text.
    std::pair<bool, std::string> Listen();
    // The bound port once Listen has succeeded (the chosen one for port 0).
    int GetPort() const;
    // Starts the server's threads, which accept and serve clients from then on.
    void Start();
    // Stops accepting, closes every client with 1000 and joins every thread
    // of the server. Bounded: a client that has not finished its closing
    // handshake a little after the handshake timeout is cut off. Safe to call
    // more than once. Never call it from the client-message callback.
    void Stop();

    // Stops accepting and asks every client to close with 1000, without
    // waiting: when it returns, the port can be bound again. Stop (or the
    // destructor) then waits for the clients still closing.
    void BeginStop();
    // Makes a Stop in progress, or the next one, cut off the clients still
    // closing at once instead of waiting for their closing handshakes.
    // Any thread.
    void HurryStop();

    // The server's figures now. Costs one lock and a walk of the clients;
    // the counting behind it takes no lock and no wake-up per message.
    bskWebSocketServerFigures GetFigures();
    // One entry per open client into `backlog` (cleared first), and the
    // message bytes written to every client since Start, gone ones included.
    // One lock and a walk of the clients, with no allocation once `backlog`
    // has grown: cheap enough to ask between two slices of a burst.
    uint64_t GetBacklog(std::vector<bskWebSocketClientBacklog> &backlog);

    // Sends `text` as one text message to every open client. It is checked as
    // UTF-8 once and shared by every client's queue, where it counts in full
    // against that client's queue limit; text that is not valid UTF-8 closes
    // every open client with 1007 "Invalid frame payload data" instead. Thread
    // safe, never waits: the clients' threads take it over in batches.
    // `seq` is its number in the history, which must already hold it (0
    // without a history); a client whose history snapshot covered it skips
    // it.
    void Publish(const std::shared_ptr<const std::string> &text, uint64_t seq = 0);

    // Takes `server` over and stops it in the background: BeginStop at once,
    // Stop on a thread of the retirement list, which owns retiring servers
    // until their Stop has returned. Never waits for a client.
    static void Retire(std::unique_ptr<bskWebSocketServer> server);
    // Waits until every retired server of the process has stopped and its
    // threads are joined. Bounded as Stop is.
    static void JoinRetired();
    // The same, but clients still closing after `grace` are cut off, so that
    // a client that never answers a close holds the caller up for no longer.
    static void JoinRetired(std::chrono::milliseconds grace);

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};
