// One named output endpoint: a Unix-domain or TCP listener (plain or TLS)
// served by the plugin's thread, a WebSocket server (plain or TLS) with its
// own threads, or a publisher to a NATS subject.
//
// Construction only validates and stores settings and builds the transport
// of the channel's type, which opens nothing; CreateSockets opens it and
// CloseSockets frees its listener and every client. The channel owns its
// transport; the transport owns its listener, clients and send buffers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "bsk-channel-counters.h"
#include "bsk-channel-transport.h"
#include "bsk-nats-publisher.h"

class bdPluginSinkPayload;
class bskChannelHistory;
class bskWebSocketConnectionState;
class bskWebSocket;
struct bskWebSocketMessage;
struct bskTlsServerFiles;

class bskChannel {
public:
    enum Type : uint32_t {
        TYPE_NONE = 0,
        TYPE_UNIX = 1,
        TYPE_TCP = 2,
        TYPE_WS = 3,
        TYPE_WSS = 4,
        TYPE_NATS = 5,
        TYPE_TLS = 6,
    };

    // Bytes that may wait in memory for one client unless configured.
    static constexpr size_t DEFAULT_CLIENT_QUEUE_LIMIT = size_t{16} * 1024 * 1024;
    // Clients a ws or wss channel serves at once unless configured.
    static constexpr size_t DEFAULT_MAX_CONNECTIONS = 128;

    // Validates and stores the channel's settings, reading the keys of its
    // kind through the key table ("bsk-channel-keys.h"); throws
    // bskChannelConfigError, a bdException, (or bskChannelConfigTypeError,
    // the JSON library's type error) naming the key at fault. Opens nothing.
    bskChannel(const std::string &name, const nlohmann::json &config,
        const std::string &default_port);
    // Copies the settings and counters; the copy has a transport of its own,
    // closed, and a history of its own, empty and of a new epoch, whatever
    // the source holds.
    bskChannel(const bskChannel &other);
    virtual ~bskChannel();

    bskChannel &operator=(const bskChannel &) = delete;

    // Opens the transport of the channel's type. Throws on failure.
    void CreateSockets();
    // Frees clients, buffers and listeners. Safe to call at any time, twice.
    // Never waits for a client: a WebSocket server still closing its clients
    // finishes in the background (see JoinClosingListeners).
    void CloseSockets() { transport->Close(); }
    // Waits until every WebSocket server that CloseSockets let go, in any
    // channel of the process, has closed its clients and joined its threads.
    // Bounded by the handshake timeout and a few seconds.
    static void JoinClosingListeners();
    // The same, but clients still closing after `grace` are cut off.
    static void JoinClosingListeners(std::chrono::milliseconds grace);

    // The dispatch loop's calls, as bskChannelTransport describes them.
    void Publish(const std::shared_ptr<bdPluginSinkPayload> &payload)
    {
        transport->Publish(payload);
    }
    void Poll() { transport->Poll(); }
    bool HasLaggingClients() { return transport->HasLaggingClients(); }
    int GetWaitDescriptor() const { return transport->GetWaitDescriptor(); }
    void CatchUp() { transport->CatchUp(); }
    size_t GetDeliverySlice() const { return transport->GetDeliverySlice(); }

    // The largest delivery slice, in payload bytes.
    static constexpr size_t DELIVERY_SLICE = size_t{256} * 1024;

    // "unix", "tcp", "ws", "wss", "nats" or "tls".
    const char *Scheme() const;
    // The address as configured: "unix://PATH" or "SCHEME://HOST:PORT".
    std::string ConfiguredAddress() const;
    // The files of the channel's TLS context, served or connecting out, from
    // tls_cert, tls_key and tls_ca (which tls_verify_peer false has made
    // "NONE"): the one way these keys reach the TLS layer (bsk-tls-files.h).
    bskTlsServerFiles TlsFiles() const;
    // The address the listener really holds ("tcp://127.0.0.1:40123", the
    // port chosen for port 0 included); the configured one while closed.
    std::string BoundAddress() const { return transport->BoundAddress(); }
    // What a load says of the channel once it has opened (see
    // bskChannelTransport::OpenedPhrase).
    std::string OpenedPhrase() const { return transport->OpenedPhrase(); }
    // The channel's figures and, for socket channels, one entry per client.
    // Plugin thread only.
    nlohmann::json Status() const;

    // What the transport holds (see bskChannelTransport).
    const bskSocketServer *SocketServer() const { return transport->GetSocketServer(); }
    bskWebSocketServer *WebSocketServer() const { return transport->GetWebSocketServer(); }
    const bskNatsPublisher *NatsPublisher() const { return transport->GetNatsPublisher(); }
    const bskSocketClientMap &Clients() const { return transport->GetClients(); }
    const bskSocketBufferMap &Buffers() const { return transport->GetBuffers(); }

    std::string name;
    Type type;
    std::string bind_addr;
    std::string bind_port;
    std::string tls_cert;
    std::string tls_key;
    std::string tls_ca;
    bool tls_verify_peer;
    // Bytes that may wait in memory for one client; 0 means no limit.
    size_t client_queue_limit;
    bskChannelCounters counters;

    // TYPE_NATS: the servers, subject and credentials; bind_addr and bind_port
    // hold the host and port of the first server.
    bskNatsSettings nats;
    // TYPE_WS and TYPE_WSS: the origins whose pages may connect; "*" (the
    // default) for any, "null" for pages opened from disk. A handshake
    // without an Origin header is always admitted.
    std::vector<std::string> allowed_origins;
    // TYPE_WS and TYPE_WSS: the bearer tokens of which a client must present
    // one, expanded; empty (the default) asks for none. Secrets: never shown.
    std::vector<std::string> auth_tokens;
    // TYPE_WS and TYPE_WSS: "/" without an upgrade answers the viewer page.
    bool viewer;
    // Clients a ws or wss channel serves at once, handshakes included.
    size_t max_connections;
    // Of those, the connections one peer address may hold, handshakes
    // included; half of max_connections when not given.
    size_t max_connections_per_address;
    // TYPE_WS and TYPE_WSS: the server's I/O threads, from 1 to
    // bskWebSocketServer::MAX_IO_THREADS; by default from the cores the
    // process may run on (bskWebSocketServer::DefaultIoThreads).
    size_t io_threads;
    // TYPE_UNIX: the socket file's permission bits and group; each unset is
    // left to the umask and the process's group.
    std::optional<mode_t> socket_mode;
    std::optional<gid_t> socket_group;
    // TYPE_UNIX, TYPE_TCP and TYPE_TLS with "connect": true: the channel
    // connects out to its bind address, then to each of connect_servers in
    // turn ("tcp://host:port", "tls://host:port" or "unix:///path", the same
    // scheme), instead of listening.
    bool connect_out;
    std::vector<std::string> connect_servers;
    // The name a tls channel that connects out requires of its collectors'
    // certificates and names in its SNI; empty for each collector's host.
    std::string tls_server_name;

    // Every kind with clients, but a channel that connects out: the newest
    // payloads a client that connects is sent first (0: none), and the most
    // bytes they may take together.
    size_t history_depth;
    size_t history_bytes;

    // The channel's numbering of its payloads and the newest of them, built
    // with the channel from the two settings above; shared with the
    // WebSocket server that serves from it, which may outlive the channel.
    // Never null once constructed.
    std::shared_ptr<bskChannelHistory> history;

private:
    // The factory: the transport of the channel's type, which reads the
    // settings when it opens and opens nothing before.
    std::unique_ptr<bskChannelTransport> CreateTransport();

    std::unique_ptr<bskChannelTransport> transport;  // owned; never null once constructed
};
// True when a live process accepts connections on the Unix-domain socket at
// `path`, so that a unix channel there would not serve (for checks that open
// nothing that outlives the call).
bool bskChannel_UnixPathServed(const std::string &path);
// True when a tcp or tls channel's port text `service` would reach another
// port than the one written (see bskSocketPortOverRange).
bool bskChannel_PortOverRange(const std::string &service);

// The port of a WebSocket channel from its port text: strtoul in base 0, low
// 16 bits; when that gives 0, a service-name lookup; else 0.
uint16_t bskChannel_WebSocketPort(const std::string &bind_port);

// The client-event callback of every WebSocket server: writes debug lines
// about what WebSocket clients do, changes nothing.
void bskChannel_WebSocketClientMessage(std::shared_ptr<bskWebSocketConnectionState> state,
    bskWebSocket &socket, const std::unique_ptr<bskWebSocketMessage> &message);
