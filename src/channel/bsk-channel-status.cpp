// What a channel reports about itself: the address it holds and its figures.
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-socket-buffer.h"
#include "bsk-socket.h"
#include "bsk-websocket-server.h"

namespace {

const char *Scheme(bskChannel::Type type)
{
    switch (type) {
    case bskChannel::TYPE_UNIX: return "unix";
    case bskChannel::TYPE_TCP: return "tcp";
    case bskChannel::TYPE_WS: return "ws";
    case bskChannel::TYPE_WSS: return "wss";
    case bskChannel::TYPE_NATS: return "nats";
    default: return "none";
    }
}

// "host:port" of a bound descriptor, an IPv6 host in brackets; empty when the
// system cannot say.
std::string SocketAddress(int fd)
{
    struct sockaddr_storage address {};
    socklen_t size = sizeof(address);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &size) != 0) return "";
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&address), size, host, sizeof(host),
            service, sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "";
    if (address.ss_family == AF_INET6) return "[" + std::string(host) + "]:" + service;
    return std::string(host) + ":" + service;
}

// Milliseconds since the epoch, as JSON carries time.
int64_t EpochMilliseconds(std::chrono::system_clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// A WebSocket channel's figures, as its server counts them, over those of
// `status`: the same keys as a socket channel's, its own reasons of refusal
// and drop besides.
void AddWebSocketFigures(const bskWebSocketServerFigures &figures, nlohmann::json &status)
{
    using Figures = bskWebSocketServerFigures;
    uint64_t refused_total = 0;
    nlohmann::json refused = nlohmann::json::object();
    for (size_t reason = 0; reason < Figures::REFUSAL_COUNT; reason++) {
        refused[Figures::RefusalName(reason)] = figures.refused[reason];
        refused_total += figures.refused[reason];
    }
    nlohmann::json dropped = nlohmann::json::object();
    for (size_t reason = 0; reason < Figures::DROP_COUNT; reason++)
        dropped[Figures::DropName(reason)] = figures.dropped[reason];

    uint64_t waiting = 0;
    nlohmann::json list = nlohmann::json::array();
    for (const bskWebSocketClientFigures &client : figures.clients) {
        waiting += client.bytes_waiting;
        list.push_back({
            {"peer", client.peer},
            {"connected_since_ms", EpochMilliseconds(client.connected_since)},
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

const char *bskChannelCounters::DropReasonName(size_t reason)
{
    switch (reason) {
    case DROP_CLOSED: return "closed";
    case DROP_QUEUE_LIMIT: return "queue_limit";
    case DROP_ERROR: return "error";
    default: return "unknown";
    }
}

std::string bskChannel::BoundAddress() const
{
    const std::string scheme = std::string(Scheme(type)) + "://";
    if (type == TYPE_UNIX) return scheme + bind_addr;
    if (type == TYPE_TCP && socket_server != nullptr) {
        const std::string bound = SocketAddress(socket_server->GetSocket()->GetDescriptor());
        if (! bound.empty()) return scheme + bound;
    }
    if ((type == TYPE_WS || type == TYPE_WSS) && ws_server != nullptr)
        return scheme + bind_addr + ":" + std::to_string(ws_server->GetPort());
    return scheme + bind_addr + ":" + bind_port;
}

nlohmann::json bskChannel::Status() const
{
    nlohmann::json status = {
        {"type", Scheme(type)},
        {"configured_address", std::string(Scheme(type)) + "://" +
                                   (type == TYPE_UNIX ? bind_addr : bind_addr + ":" + bind_port)},
        {"bound_address", BoundAddress()},
        {"listening", socket_server != nullptr || ws_server != nullptr},
        {"clients_accepted", counters.accepted.Get()},
        {"clients_refused", counters.refused.Get()},
        {"payloads", counters.payloads.Get()},
        {"bytes_sent", counters.bytes.Get()},
    };
    nlohmann::json dropped = nlohmann::json::object();
    for (size_t reason = 0; reason < bskChannelCounters::DROP_REASON_COUNT; reason++)
        dropped[bskChannelCounters::DropReasonName(reason)] = counters.dropped[reason].Get();
    status["clients_dropped"] = dropped;

    uint64_t waiting = 0;
    nlohmann::json list = nlohmann::json::array();
    for (const auto &entry : clients) {
        auto buffer = buffers.find(entry.first);
        auto since = client_counters.find(entry.first);
        const uint64_t queued =
            buffer == buffers.end() ? 0 : buffer->second->GetQueueLength() + pending_length;
        waiting += queued;
        const bskSocket &client = *entry.second;
        list.push_back({
            {"peer", client.GetService().empty() ? client.GetNode()
                                                 : client.GetNode() + ":" + client.GetService()},
            {"fd", entry.first},
            {"connected_since_ms", since == client_counters.end()
                                       ? 0
                                       : EpochMilliseconds(since->second.connected_since)},
            {"bytes_sent", client.GetBytesOut()},
            {"bytes_waiting", queued},
        });
    }
    status["clients"] = clients.size();
    status["bytes_waiting"] = waiting;
    status["client_list"] = list;
    if (ws_server != nullptr) AddWebSocketFigures(ws_server->GetFigures(), status);
    if (type == TYPE_NATS)
        status["payloads_over_max_payload"] =
            nats_publisher == nullptr ? 0 : nats_publisher->GetOverMaxPayload();
    return status;
}
