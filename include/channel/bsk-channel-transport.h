// How one channel reaches its clients: a listener served by the plugin's
// thread (unix, tcp, tls), a WebSocket server with threads of its own (ws,
// wss), or a publisher to a NATS subject (nats).
//
// A channel owns exactly one transport, built from its type by the channel's
// factory and freed with the channel; the dispatch loop reaches it only
// through the channel. A transport reads its settings from its channel when
// it needs them and counts into the channel's counters. Every call comes from
// the plugin's thread (or while no such thread runs).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

class bdPluginSinkPayload;
class bskNatsPublisher;
class bskSocket;
class bskSocketBuffer;
class bskSocketServer;
class bskWebSocketServer;

using bskSocketClientMap = std::unordered_map<int, bskSocket *>;
using bskSocketBufferMap = std::unordered_map<int, bskSocketBuffer *>;

class bskChannelTransport {
public:
    bskChannelTransport() = default;
    bskChannelTransport(const bskChannelTransport &) = delete;
    bskChannelTransport &operator=(const bskChannelTransport &) = delete;
    // Frees whatever the transport still holds, as Close does.
    virtual ~bskChannelTransport() = default;

    // Opens the listener or starts the publisher. Throws bdException on
    // failure; what was opened before the failure is held until Close.
    virtual void Open() = 0;
    // Frees clients, buffers and listener. Safe at any time, twice. Never
    // waits for a client: a WebSocket server still closing its clients
    // finishes in the background (bskChannel::JoinClosingListeners).
    virtual void Close() = 0;

    // Hands the payload to every client, counting it as the transport
    // counts payloads. Never waits for a client.
    virtual void Publish(const std::shared_ptr<bdPluginSinkPayload> &payload) = 0;
    // The transport's own turn of I/O on the plugin's thread: drops clients
    // that hung up, writes out what waits, accepts pending connections.
    // Never blocks. Nothing for a transport whose clients are served on
    // threads of its own.
    virtual void Poll() = 0;

    // True when a client that still reads has fallen so far behind that
    // further payloads should wait for it (see bskLagTracker).
    virtual bool HasLaggingClients() = 0;
    // A descriptor that polls readable when CatchUp has something to do, for
    // the dispatch loop to wait on while clients lag; -1 when there is none
    // (clients served elsewhere signal nothing: the wait is a plain timeout).
    virtual int GetWaitDescriptor() const = 0;
    // One step of the lag wait, after the wait: serves the clients that can
    // take more, whether or not their sockets have signalled room. Never
    // blocks.
    virtual void CatchUp() = 0;
    // The most payload bytes the dispatch loop should deliver between two
    // looks at the clients; SIZE_MAX when the transport imposes no bound.
    virtual size_t GetDeliverySlice() const = 0;

    // The address the transport really holds, the port chosen for port 0
    // included ("tcp://127.0.0.1:40123"); the configured one while closed.
    virtual std::string BoundAddress() const = 0;
    // What a load says of the transport once it has opened, after the
    // channel's name: "listening on " and the bound address, or what the
    // transport does instead; never a secret.
    virtual std::string OpenedPhrase() const;
    // Sets the transport's figures in a channel's status, over the channel's
    // own: "listening", "clients", "bytes_waiting", "client_list", and any
    // figure the transport counts itself.
    virtual void AddStatus(nlohmann::json &status) const = 0;

    // Read-only views of what the transport holds, for those who look at a
    // channel from outside: null or empty where this kind holds none.
    virtual const bskSocketServer *GetSocketServer() const { return nullptr; }
    virtual bskWebSocketServer *GetWebSocketServer() const { return nullptr; }
    virtual const bskNatsPublisher *GetNatsPublisher() const { return nullptr; }
    virtual const bskSocketClientMap &GetClients() const;
    virtual const bskSocketBufferMap &GetBuffers() const;
};
