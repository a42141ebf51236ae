#include "bsk-channel.h"

#include "brellind.h"
#include "bsk-channel-keys.h"
#include "bsk-socket-block-pool.h"

namespace {

// Keeps the source's bucket count and maximum load factor, so that a copy
// lays out its entries as the source does.
template <typename Map>
Map CopyMap(const Map &source)
{
    Map copy(source);
    copy.max_load_factor(source.max_load_factor());
    if (copy.bucket_count() != source.bucket_count()) copy.rehash(source.bucket_count());
    return copy;
}

}  // namespace

bskChannel::bskChannel(const std::string &name, const nlohmann::json &config,
    const std::string &default_port)
    : name(name), type(TYPE_NONE), bind_port(default_port), socket_server(nullptr),
      ws_server(nullptr), tls_verify_peer(true), client_queue_limit(DEFAULT_CLIENT_QUEUE_LIMIT),
      nats_publisher(nullptr), allowed_origins{"*"}, max_connections(DEFAULT_MAX_CONNECTIONS),
      poll_fd(-1), queued_since_poll(false), pending_length(0), most_queued(0), bytes_written(0)
{
    bskChannel_ReadSettings(*this, config);
}

bskChannel::bskChannel(const bskChannel &other)
    : name(other.name), type(other.type), bind_addr(other.bind_addr), bind_port(other.bind_port),
      socket_server(other.socket_server), ws_server(other.ws_server), tls_cert(other.tls_cert),
      tls_key(other.tls_key), tls_ca(other.tls_ca), tls_verify_peer(other.tls_verify_peer),
      clients(CopyMap(other.clients)), buffers(CopyMap(other.buffers)),
      client_queue_limit(other.client_queue_limit), counters(other.counters),
      client_counters(other.client_counters), nats(other.nats),
      nats_publisher(other.nats_publisher), allowed_origins(other.allowed_origins),
      max_connections(other.max_connections), poll_fd(-1), queued_since_poll(false),
      pending_length(0), most_queued(0), bytes_written(0)
{}

bskChannel::~bskChannel() { CloseSockets(); }
