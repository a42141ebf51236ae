/*
 * Builds a channel from its configuration or from another channel, and gives each its own history
 * and transport. Settings come first, since the history is sized by them and the transport is
 * chosen by them. The transport keeps a reference to its channel, which is why a copy makes a new
 * one instead of sharing.
 */
#include "bsk-channel.h"

#include "brellind.h"
#include "bsk-channel-history.h"
#include "bsk-channel-keys.h"
#include "bsk-tls-files.h"
#include "bsk-websocket-server.h"

// The initialisers are the defaults that hold for whatever bskChannel_ReadSettings leaves alone.
bskChannel::bskChannel(const std::string &name, const nlohmann::json &config,
    const std::string &default_port)
    : name(name), type(TYPE_NONE), bind_port(default_port), tls_verify_peer(true),
      client_queue_limit(DEFAULT_CLIENT_QUEUE_LIMIT), allowed_origins{"*"}, viewer(true),
      max_connections(DEFAULT_MAX_CONNECTIONS),
      max_connections_per_address(
          bskWebSocketServer::DefaultMaxConnectionsPerAddress(DEFAULT_MAX_CONNECTIONS)),
      io_threads(bskWebSocketServer::DefaultIoThreads()), connect_out(false), history_depth(0),
      history_bytes(bskChannelHistory::DEFAULT_MAX_BYTES)
{
    bskChannel_ReadSettings(*this, config);
    history = std::make_shared<bskChannelHistory>(history_depth, history_bytes);
    // The transport reads the settings only when it opens.
    transport = CreateTransport();
}

// A copy takes over settings and counter values, but starts with an empty history and an unopened
// transport of its own. Members are initialised in the order the class declares them, so
// history_depth and history_bytes must be declared before history, and the settings
// CreateTransport reads before transport.
bskChannel::bskChannel(const bskChannel &other)
    : name(other.name), type(other.type), bind_addr(other.bind_addr), bind_port(other.bind_port),
      tls_cert(other.tls_cert), tls_key(other.tls_key), tls_ca(other.tls_ca),
      tls_verify_peer(other.tls_verify_peer), client_queue_limit(other.client_queue_limit),
      counters(other.counters), nats(other.nats), allowed_origins(other.allowed_origins),
      auth_tokens(other.auth_tokens), viewer(other.viewer), max_connections(other.max_connections),
      max_connections_per_address(other.max_connections_per_address), io_threads(other.io_threads),
      socket_mode(other.socket_mode), socket_group(other.socket_group),
      connect_out(other.connect_out), connect_servers(other.connect_servers),
      tls_server_name(other.tls_server_name), history_depth(other.history_depth),
      history_bytes(other.history_bytes),
      history(std::make_shared<bskChannelHistory>(history_depth, history_bytes)),
      transport(CreateTransport())
{}

bskChannel::~bskChannel() = default;

bskTlsServerFiles bskChannel::TlsFiles() const
{
    bskTlsServerFiles files;
    files.cert_file = tls_cert;
    files.key_file = tls_key;
    files.ca_file = tls_ca;
    return files;
}
