// The transport of ws and wss channels: a bskWebSocketServer, whose own
// threads accept, serve and drop the clients. The plugin's thread only hands
// it payloads and reads its backlog to pace itself.
#pragma once

#include <memory>
#include <string>

#include "bsk-channel-transport.h"
#include "bsk-oversized-payloads.h"
#include "bsk-transport-lag.h"

class bskChannel;

class bskWebSocketTransport : public bskChannelTransport {
public:
    // A server with TLS when `tls`. The channel outlives the transport.
    bskWebSocketTransport(bskChannel &channel, bool tls);
    ~bskWebSocketTransport() override;

    // Creates, configures and starts ws_server.
    void Open() override;
    // Hands ws_server over to be retired in the background.
    void Close() override;
    // One shared text message for every client; nothing while closed. One
    // over client_queue_limit never reaches the server (see
    // bskOversizedPayloads), whose threads would drop every client for it.
    void Publish(const std::shared_ptr<bdPluginSinkPayload> &payload) override;
    // Only the report of oversized payloads: the server serves its clients.
    void Poll() override;
    // From the server's backlog: what waits for each client on its threads.
    bool HasLaggingClients() override;
    int GetWaitDescriptor() const override { return -1; }
    void CatchUp() override {}
    size_t GetDeliverySlice() const override;
    std::string BoundAddress() const override;
    // The server's own figures, with its reasons of refusal and drop.
    void AddStatus(nlohmann::json &status) const override;

    bskWebSocketServer *GetWebSocketServer() const override { return ws_server; }

private:
    bskChannel &channel;
    const bool tls;
    bskWebSocketServer *ws_server;  // owned; handed to Retire by Close
    // Clients behind, by WebSocket client id.
    bskLagTracker lagging;
    bskOversizedPayloads oversized;
};
