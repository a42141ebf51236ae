/*
 * Builds and starts a channel's WebSocket server, passes payloads to whichever transport the
 * channel uses, and tells the loop when slow WebSocket readers should hold it back.
 * CreateWebSocketServer sets ws_server, which Publish tests for and the lag check needs. The
 * clients are served on the server's threads, so the lag check works from a backlog the server
 * fills in and keeps its own marks in `lagging` between calls.
 */
#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-fixed-texts.h"
#include "bsk-websocket-server.h"

namespace {

bskWebSocketTLSOptions WebSocketTLSOptions(const bskChannel &channel)
{
    bskWebSocketTLSOptions options;
    options.cert_file = channel.tls_cert;
    options.key_file = channel.tls_key;
    options.ca_file = channel.tls_ca;
    options.tls = true;
    // The option has the opposite sense of the setting: tls_verify_peer true gives false here.
    options.disable_hostname_validation = ! channel.tls_verify_peer;
    return options;
}

}  // namespace

// Settings go in first, then Listen, then Start, so a failure to listen is thrown before the
// server is started. ws_server is already set at that point, so the channel still holds the server
// when this throws.
void bskChannel::CreateWebSocketServer()
{
    bd_dprintf("%s: creating %swebsocket: %s:%s\n", name.c_str(), type == TYPE_WSS ? "secure " : "",
        bind_addr.c_str(), bind_port.c_str());

    uint16_t port = bskChannel_WebSocketPort(bind_port);
    ws_server = new bskWebSocketServer(port, bind_addr, bskWebSocketServer::DEFAULT_BACKLOG,
        max_connections, bskWebSocketServer::DEFAULT_HANDSHAKE_TIMEOUT_SECS,
        bskWebSocketServer::DEFAULT_ADDRESS_FAMILY);
    ws_server->SetLogName(name);
    ws_server->SetClientQueueLimit(client_queue_limit);
    ws_server->SetAllowedOrigins(allowed_origins);
    // Clients, bytes and drops are counted by the server itself (GetFigures).
    ws_server->SetOnClientMessageCallback(bskChannel_WebSocketClientMessage);

    std::pair<bool, std::string> result = ws_server->Listen();
    if (! result.first)
        throw bdException(BSK_FMT_LISTEN_FAILED, name.c_str(), result.second.c_str());

    ws_server->SetUserAgent(bd_get_version_and_features(false));
    if (type == TYPE_WSS) ws_server->SetTLSOptions(WebSocketTLSOptions(*this));
    ws_server->Start();
}

void bskChannel::Publish(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    switch (type) {
    case TYPE_UNIX:
    case TYPE_TCP: QueuePayload(payload); break;
    case TYPE_WS:
    case TYPE_WSS:
        // Without a server the payload is passed over and not counted.
        if (ws_server != nullptr) {
            counters.payloads.Add();
            // Built from pointer and length, so NUL bytes inside the payload survive. The bytes
            // are copied once into a string that is shared and cannot be changed.
            ws_server->Publish(std::make_shared<const std::string>(
                reinterpret_cast<const char *>(payload->data), payload->length));
        }
        break;
    case TYPE_NATS:
        // Counted before the call, so these figures stand for payloads handed over, not for
        // delivery.
        counters.payloads.Add();
        counters.bytes.Add(payload->length);
        PublishNats(payload);
        break;
    default: break;
    }
}

// A WebSocket client's backlog counts what waits for it on the server's
// threads, so the loop waits for a reader there as it does for a socket's.
bool bskChannel::HasLaggingWebSocketClients()
{
    std::vector<bskWebSocketClientBacklog> backlog;
    const uint64_t sent = ws_server->GetBacklog(backlog);
    const size_t bound = LagBound(), wait_bound = WaitBound();
    // Read once per pass, because the sweep at the end compares each mark's `checked` with this
    // very value.
    const auto now = std::chrono::steady_clock::now();
    bool waiting = false;
    for (const bskWebSocketClientBacklog &client : backlog) {
        // At or under the bound a client has caught up and its mark is dropped, so a later lag
        // starts afresh. With a bound of 1000, 1000 bytes pass and 1001 do not.
        if (client.bytes_waiting <= bound) {
            if (! lagging.empty()) lagging.erase(client.id);
            continue;
        }
        // StillWaitedFor must come first and run for every client over the bound. Swapping the
        // tests, or returning at the first hit, would skip calls, and the sweep could then take a
        // present client for one that has gone.
        if (StillWaitedFor(client.id, client.bytes_sent, sent, now) &&
            client.bytes_waiting > wait_bound)
            waiting = true;
    }
    // Clients that have gone are no longer in the backlog.
    for (auto it = lagging.begin(); it != lagging.end();)
        it = it->second.checked == now ? std::next(it) : lagging.erase(it);
    return waiting;
}

void bskChannel::JoinClosingListeners() { bskWebSocketServer::JoinRetired(); }

void bskChannel::JoinClosingListeners(std::chrono::milliseconds grace)
{
    bskWebSocketServer::JoinRetired(grace);
}

uint16_t bskChannel_WebSocketPort(const std::string &bind_port)
{
    // Base 0 accepts decimal, hex and octal: "0x1F90" gives 8080. A name such as "http" gives 0
    // and goes on to the lookup below.
    auto port = static_cast<uint16_t>(strtoul(bind_port.c_str(), nullptr, 0) & 0xFFFF);
    if (port != 0) return port;

    struct servent entry {};
    struct servent *found = nullptr;
    char work_area[1024];
    // The reentrant form keeps its strings in work_area, so calls on different threads do not
    // disturb each other. An unknown service can also return 0, with `found` null, hence both
    // tests. The port arrives in network byte order.
    if (getservbyname_r(bind_port.c_str(), nullptr, &entry, work_area, sizeof(work_area), &found) ==
            0 &&
        found != nullptr)
        return ntohs(static_cast<uint16_t>(found->s_port));
    return 0;
}

// The state comes by value as the server's callback type declares it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void bskChannel_WebSocketClientMessage(std::shared_ptr<bskWebSocketConnectionState> state,
    bskWebSocket &, const std::unique_ptr<bskWebSocketMessage> &message)
{
    std::string remote_ip = state->GetRemoteIp();

    switch (message->type) {
    case BSK_WS_OPEN:
        // Has to precede GetId, so that the line logged below carries the computed id.
        state->ComputeId();
        bd_dprintf("%s: socket connected: %s %s\n", BSK_SIG_CLIENT_MESSAGE, remote_ip.c_str(),
            state->GetId().c_str());
        break;
    case BSK_WS_CLOSE: bd_dprintf("%s: socket closed.\n", BSK_SIG_CLIENT_MESSAGE); break;
    case BSK_WS_MESSAGE: bd_dprintf("%s: client message.\n", BSK_SIG_CLIENT_MESSAGE); break;
    default: break;
    }
}
