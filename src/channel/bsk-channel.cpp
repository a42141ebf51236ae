// (stub: construction is replaced by the configuration work)
#include "bsk-channel.h"

#include "brellind.h"

bskChannel::bskChannel(const std::string &name, const nlohmann::json &, const std::string &default_port)
    : name(name), type(TYPE_NONE), bind_port(default_port), socket_server(nullptr), ws_server(nullptr),
      tls_verify_peer(true), client_queue_limit(DEFAULT_CLIENT_QUEUE_LIMIT)
{
}

bskChannel::bskChannel(const bskChannel &other)
    : name(other.name), type(other.type), bind_addr(other.bind_addr), bind_port(other.bind_port),
      socket_server(other.socket_server), ws_server(other.ws_server), tls_cert(other.tls_cert),
      tls_key(other.tls_key), tls_ca(other.tls_ca), tls_verify_peer(other.tls_verify_peer),
      clients(other.clients), buffers(other.buffers), client_queue_limit(other.client_queue_limit)
{
}

bskChannel::~bskChannel() { CloseSockets(); }
