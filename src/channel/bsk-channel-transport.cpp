// The one place that turns a channel's type into what differs by type: its
// transport, its scheme and the shape of its configured address.
#include "bsk-channel-transport.h"

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-transport-connect.h"
#include "bsk-transport-nats.h"
#include "bsk-transport-socket.h"
#include "bsk-transport-tls.h"
#include "bsk-transport-websocket.h"

// Both constructors call this, so type and connect_out must be set first. The transport is handed
// the channel while that is still being built. bskConnectTransport copies the channel's name and
// client_queue_limit in its constructor, so those two must be final by then as well.
std::unique_ptr<bskChannelTransport> bskChannel::CreateTransport()
{
    // connect_out outranks the type: one transport serves the outgoing direction, and its flag
    // only tells a local path from a network address.
    if (connect_out) return std::make_unique<bskConnectTransport>(*this, type == TYPE_UNIX);
    switch (type) {
    case TYPE_UNIX: return std::make_unique<bskSocketTransport>(*this, true);
    case TYPE_TCP: return std::make_unique<bskSocketTransport>(*this, false);
    case TYPE_WS: return std::make_unique<bskWebSocketTransport>(*this, false);
    case TYPE_WSS: return std::make_unique<bskWebSocketTransport>(*this, true);
    case TYPE_NATS: return std::make_unique<bskNatsTransport>(*this);
    case TYPE_TLS: return std::make_unique<bskTlsTransport>(*this);
    case TYPE_NONE: break;
    }
    throw bdException("%s: invalid %s value: %s", name.c_str(), "bind_proto", Scheme());
}

const char *bskChannel::Scheme() const
{
    switch (type) {
    case TYPE_UNIX: return "unix";
    case TYPE_TCP: return "tcp";
    case TYPE_WS: return "ws";
    case TYPE_WSS: return "wss";
    case TYPE_NATS: return "nats";
    case TYPE_TLS: return "tls";
    default: return "none";
    }
}

std::string bskChannel::ConfiguredAddress() const
{
    const std::string scheme = std::string(Scheme()) + "://";
    if (type == TYPE_UNIX) return scheme + bind_addr;
    return scheme + bind_addr + ":" + bind_port;
}

void bskChannel::CreateSockets() { transport->Open(); }

std::string bskChannelTransport::OpenedPhrase() const { return "listening on " + BoundAddress(); }

const bskSocketClientMap &bskChannelTransport::GetClients() const
{
    // The caller gets a reference, so the empty map has to outlive the call. One constant map
    // serves the transports that do not override this.
    static const bskSocketClientMap none;
    return none;
}

const bskSocketBufferMap &bskChannelTransport::GetBuffers() const
{
    static const bskSocketBufferMap none;
    return none;
}
