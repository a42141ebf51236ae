// The WebSocket transport, and what every WebSocket channel shares: the port
// lookup, the client-event callback and the join of retired servers.
#include "bsk-transport-websocket.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "brellind.h"
#include "bsk-channel-history.h"
#include "bsk-channel-status.h"
#include "bsk-channel.h"
#include "bsk-fixed-texts.h"
#include "bsk-log.h"
#include "bsk-websocket-server.h"

namespace {

// Starts from default options and sets only the files and the flag, so any other field keeps its
// default. Open calls this for a TLS transport alone.
bskWebSocketTLSOptions WebSocketTLSOptions(const bskChannel &channel)
{
    bskWebSocketTLSOptions options;
    options.files = channel.TlsFiles();
    options.tls = true;
    return options;
}

// The channel's history as the server reads it: every entry was added by
// Publish below, its `keep` the text that the server sends.
class HistoryView final : public bskWebSocketHistory {
public:
    // Holds a share of the history, not a reference into the channel: the server may still be
    // winding down in the background after Close, and what it reads must outlive that.
    explicit HistoryView(std::shared_ptr<const bskChannelHistory> history)
        : history(std::move(history))
    {}

    // Take fills `span` while it builds the range, so the range must be taken before the returned
    // Span is put together. The range goes to the caller through `taken`, which decides how long
    // it lives.
    Span Snapshot(uint64_t after, size_t most, std::unique_ptr<const Taken> &taken) const override
    {
        bskChannelHistory::Span span{};
        taken = std::make_unique<Texts>(history->Take(after, most, span));
        return Span{span.oldest, span.next};
    }
    size_t Depth() const override { return history->Depth(); }
    uint64_t Next() const override { return history->Next(); }
    const std::string &Epoch() const override { return history->Epoch(); }

private:
    class Texts final : public Taken {
    public:
        explicit Texts(std::shared_ptr<const bskChannelHistory::Range> range)
            : range(std::move(range))
        {}
        size_t Count() const override { return range->Count(); }
        size_t Bytes() const override { return range->Bytes(); }
        Entry At(size_t index) const override
        {
            const bskChannelHistory::Entry &entry = range->At(index);
            // The cast checks nothing at run time. It is valid only while Publish passes a shared
            // pointer to a const std::string as the entry's `keep`; change the type there and this
            // line must change too. The entry returned shares the text and does not copy it.
            return Entry{entry.seq, std::static_pointer_cast<const std::string>(entry.keep)};
        }

    private:
        std::shared_ptr<const bskChannelHistory::Range> range;
    };

    std::shared_ptr<const bskChannelHistory> history;
};

// A WebSocket channel's figures, as its server counts them, over those of
// `status`: the same keys as a socket channel's, its own reasons of refusal
// and drop besides.
void AddWebSocketFigures(const bskWebSocketServerFigures &figures, nlohmann::json &status)
{
    using Figures = bskWebSocketServerFigures;
    uint64_t refused_total = 0;
    nlohmann::json refused = nlohmann::json::object();
    // Each reason gets a key even when its count is zero, so readers of the status find a fixed
    // set. Counts of 2, 0 and 3 give three keys and a total of 5.
    for (size_t reason = 0; reason < Figures::REFUSAL_COUNT; reason++) {
        refused[Figures::RefusalName(reason)] = figures.refused[reason];
        refused_total += figures.refused[reason];
    }
    nlohmann::json dropped = nlohmann::json::object();
    for (size_t reason = 0; reason < Figures::DROP_COUNT; reason++)
        dropped[Figures::DropName(reason)] = figures.dropped[reason];

    uint64_t waiting = 0;
    nlohmann::json list = nlohmann::json::array();
    // The total of waiting bytes is summed from the same snapshot that fills the list, so the two
    // agree within one status.
    for (const bskWebSocketClientFigures &client : figures.clients) {
        waiting += client.bytes_waiting;
        list.push_back({
            {"peer", client.peer},
            {"connected_since_ms", bskChannel_EpochMilliseconds(client.connected_since)},
            {"bytes_sent", client.bytes_sent},
            {"bytes_waiting", client.bytes_waiting},
        });
    }
    status["clients_accepted"] = figures.accepted;
    status["clients_refused"] = refused_total;
    status["clients_refused_by_reason"] = refused;
    status["clients_dropped"] = dropped;
    status["bytes_sent"] = figures.bytes_sent;
    status["clients"] = figures.clients.size();
    status["bytes_waiting"] = waiting;
    status["client_list"] = list;
}

}  // namespace

// Creates no server: until Open, ws_server is null, and the methods that use it test for that.
bskWebSocketTransport::bskWebSocketTransport(bskChannel &channel, bool tls)
    : channel(channel), tls(tls), ws_server(nullptr), oversized(channel)
{}

// Inside a destructor the call resolves to this class's own Close. After an earlier Close it finds
// ws_server null and retires nothing.
bskWebSocketTransport::~bskWebSocketTransport() { Close(); }

// Call it on a closed transport, since ws_server is assigned without a look at its old value. The
// settings go in before Start, so that they are in place when the server begins to serve.
void bskWebSocketTransport::Open()
{
    const std::string &name = channel.name;
    bsk_dprintf("%s: creating %swebsocket: %s:%s\n", name.c_str(), tls ? "secure " : "",
        channel.bind_addr.c_str(), channel.bind_port.c_str());

    uint16_t port = bskChannel_WebSocketPort(channel.bind_port);
    ws_server = new bskWebSocketServer(port, channel.bind_addr, bskWebSocketServer::DEFAULT_BACKLOG,
        channel.max_connections, bskWebSocketServer::DEFAULT_HANDSHAKE_TIMEOUT_SECS,
        bskWebSocketServer::DEFAULT_ADDRESS_FAMILY);
    ws_server->SetLogName(name);
    ws_server->SetClientQueueLimit(channel.client_queue_limit);
    ws_server->SetAllowedOrigins(channel.allowed_origins);
    ws_server->SetAuthTokens(channel.auth_tokens);
    ws_server->SetViewer(channel.viewer);
    ws_server->SetMaxConnectionsPerAddress(channel.max_connections_per_address);
    ws_server->SetIoThreads(channel.io_threads);
    ws_server->SetHistory(std::make_shared<HistoryView>(channel.history));
    // Clients, bytes and drops are counted by the server itself (GetFigures).
    ws_server->SetOnClientMessageCallback(bskChannel_WebSocketClientMessage);

    std::pair<bool, std::string> result = ws_server->Listen();
    // The exception leaves ws_server set to the server that could not listen; Close, or the
    // destructor, retires it.
    if (! result.first)
        throw bdException(BSK_FMT_LISTEN_FAILED, name.c_str(), result.second.c_str());

    ws_server->SetUserAgent(bd_get_version_and_features(false));
    if (tls) ws_server->SetTLSOptions(WebSocketTLSOptions(channel));
    ws_server->Start();
}

void bskWebSocketTransport::Close()
{
    if (ws_server != nullptr) {
        // Ownership passes to Retire here, and the pointer is cleared next so that no later call
        // reaches a server this transport no longer owns.
        bskWebSocketServer::Retire(std::unique_ptr<bskWebSocketServer>(ws_server));
        ws_server = nullptr;
    }
    // The lag records are keyed by the client ids of the server just retired, so they must not be
    // carried over to the next one.
    lagging.Clear();
    oversized.Flush();
}

void bskWebSocketTransport::Publish(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    if (ws_server == nullptr) return;
    // Counted before the size check, so a payload refused as oversized is still among the
    // channel's payloads.
    channel.counters.payloads.Add();
    if (oversized.Refuse(payload->length)) return;
    // The one copy of the bytes made here, shared by the history and the server. The length is
    // given explicitly, so a NUL inside the payload does not end the text.
    auto text = std::make_shared<const std::string>(reinterpret_cast<const char *>(payload->data),
        payload->length);
    // Held before it is published: a client whose snapshot misses it gets it
    // live.
    const uint64_t seq =
        channel.history->Add(text, reinterpret_cast<const uint8_t *>(text->data()), text->size());
    ws_server->Publish(text, seq);
}

void bskWebSocketTransport::Poll() { oversized.Report(std::chrono::steady_clock::now()); }

// A WebSocket client's backlog counts what waits for it on the server's
// threads, so the loop waits for a reader there as it does for a socket's.
bool bskWebSocketTransport::HasLaggingClients()
{
    if (ws_server == nullptr) return false;
    std::vector<bskWebSocketClientBacklog> backlog;
    // One call yields both the clients' backlog and the sent figure they are judged against.
    const uint64_t sent = ws_server->GetBacklog(backlog);
    const auto now = std::chrono::steady_clock::now();
    bool waiting = false;
    for (const bskWebSocketClientBacklog &client : backlog) {
        // The loop must not stop at the first client that holds things up: HoldsUp has to see each
        // one with this same `now`, or ForgetUnjudged below would take the rest for gone.
        if (lagging.HoldsUp(client.id, client.bytes_waiting, client.bytes_sent, sent,
                channel.client_queue_limit, now))
            waiting = true;
    }
    // Clients that have gone are no longer in the backlog.
    lagging.ForgetUnjudged(now);
    return waiting;
}

size_t bskWebSocketTransport::GetDeliverySlice() const
{
    return bskLagTracker::DeliverySlice(channel.client_queue_limit);
}

std::string bskWebSocketTransport::BoundAddress() const
{
    // A server whose Listen failed has no port.
    if (ws_server == nullptr || ws_server->GetPort() == 0) return channel.ConfiguredAddress();
    return std::string(channel.Scheme()) + "://" + channel.bind_addr + ":" +
           std::to_string(ws_server->GetPort());
}

void bskWebSocketTransport::AddStatus(nlohmann::json &status) const
{
    status["listening"] = ws_server != nullptr;
    // While closed, the configured thread count stands in for the server's.
    status["io_threads"] = ws_server != nullptr ? ws_server->GetIoThreads() : channel.io_threads;
    oversized.AddStatus(status);
    if (ws_server != nullptr) AddWebSocketFigures(ws_server->GetFigures(), status);
}

// Waits for the servers that Close handed to Retire. The call names no channel.
void bskChannel::JoinClosingListeners() { bskWebSocketServer::JoinRetired(); }

void bskChannel::JoinClosingListeners(std::chrono::milliseconds grace)
{
    bskWebSocketServer::JoinRetired(grace);
}

uint16_t bskChannel_WebSocketPort(const std::string &bind_port)
{
    // Base 0 accepts prefixes: "0x1F90" is 8080 and "010" is 8. Only the low 16 bits are kept, so
    // "70000" becomes 4464. Text that doesn't start with a number gives 0 and is looked up as a
    // service name below.
    auto port = static_cast<uint16_t>(strtoul(bind_port.c_str(), nullptr, 0) & 0xFFFF);
    if (port != 0) return port;

    struct servent entry {};
    struct servent *found = nullptr;
    char work_area[1024];
    // The reentrant lookup keeps its strings in work_area. It returns 0 for an unknown name too,
    // so `found` must be tested as well. The null protocol matches any.
    if (getservbyname_r(bind_port.c_str(), nullptr, &entry, work_area, sizeof(work_area), &found) ==
            0 &&
        found != nullptr)
        return ntohs(static_cast<uint16_t>(found->s_port));
    // Neither a nonzero number nor a known service.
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
        // The id has to be computed before GetId can supply it to the line below.
        state->ComputeId();
        bsk_dprintf("%s: socket connected: %s %s\n", BSK_SIG_CLIENT_MESSAGE, remote_ip.c_str(),
            state->GetId().c_str());
        break;
    case BSK_WS_CLOSE: bsk_dprintf("%s: socket closed.\n", BSK_SIG_CLIENT_MESSAGE); break;
    case BSK_WS_MESSAGE: bsk_dprintf("%s: client message.\n", BSK_SIG_CLIENT_MESSAGE); break;
    default: break;
    }
}
