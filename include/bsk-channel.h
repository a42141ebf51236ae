// One named output endpoint: a Unix-domain or TCP listener served by the
// plugin's thread, or a WebSocket server (plain or TLS) with its own threads.
//
// Construction only validates and stores settings; CreateSockets opens the
// listener and CloseSockets frees it with every client. The channel owns its
// listener, client sockets and send buffers through plain pointers and frees
// them only in CloseSockets.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bsk-channel-counters.h"

class bdPluginSinkPayload;
class bskSocket;
class bskSocketServer;
class bskSocketBuffer;
class bskWebSocketServer;
class bskWebSocketConnectionState;
class bskWebSocket;
struct bskWebSocketMessage;

typedef std::unordered_map<int, bskSocket *> bskSocketClientMap;

class bskChannel {
public:
    enum Type : uint32_t {
        TYPE_NONE = 0,
        TYPE_UNIX = 1,
        TYPE_TCP = 2,
        TYPE_WS = 3,
        TYPE_WSS = 4,
    };

    // Bytes that may wait in memory for one client unless configured.
    static constexpr size_t DEFAULT_CLIENT_QUEUE_LIMIT = 16 * 1024 * 1024;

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
    void CloseSockets();

    // Socket channels: queues a private copy of the payload for every client.
    void QueuePayload(const std::shared_ptr<bdPluginSinkPayload> &payload);
    // Socket channels: accepts, writes out and drops clients. Never blocks.
    void PollSockets();
    void ClientAccept();
    // Drops the client at `it` and leaves `it` on the entry that followed it.
    void ClientHangup(bskSocketClientMap::iterator &it);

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

private:
    // Creates, configures and starts ws_server (TYPE_WS and TYPE_WSS).
    void CreateWebSocketServer();
    // Opens socket_server (TYPE_UNIX and TYPE_TCP).
    void CreateSocketServer();

    // Polls every client's connection and buffer and the listener for
    // reading, then, if anything was readable, the clients for writing.
    // False when a poll was interrupted.
    bool PollReadiness(int &read_ready, int &write_ready);
    // Walks the clients once, dropping those that are readable and draining
    // those whose bytes wait and whose socket takes them.
    void PollClients(int read_ready, int write_ready);
    // Writes the buffer into the client at `it` until either runs dry. A
    // client that fails is dropped and `it` moved on; returns true then.
    bool DrainBuffer(bskSocketClientMap::iterator &it, bskSocketBuffer *buffer);
    // Drops, with an always-shown line each, the clients of `fds`, whose
    // queues went over client_queue_limit.
    void DropOverLimitClients(const std::vector<int> &fds);

    // Reused by every poll, so that a poll allocates only when the channel
    // has gained clients. Entry i of `clients` (in map order) is polled at
    // poll_read[2i] (its connection) and poll_read[2i+1] (its buffer's read
    // end) for reading and at poll_write[i] for writing, and its buffer is
    // poll_buffers[i]; the listener comes last in poll_read.
    std::vector<struct pollfd> poll_read;
    std::vector<struct pollfd> poll_write;
    std::vector<bskSocketBuffer *> poll_buffers;
};

// The port of a WebSocket channel from its port text: strtoul in base 0, low
// 16 bits; when that gives 0, a service-name lookup; else 0.
uint16_t bskChannel_WebSocketPort(const std::string &bind_port);

// The client-event callback of every WebSocket server: writes debug lines
// about what WebSocket clients do, changes nothing.
void bskChannel_WebSocketClientMessage(std::shared_ptr<bskWebSocketConnectionState> state,
    bskWebSocket &socket, const std::unique_ptr<bskWebSocketMessage> &message);
