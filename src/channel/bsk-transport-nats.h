// The transport of nats channels: a bskNatsPublisher, which connects and
// sends in the background. The channel has no clients of its own, so it
// neither lags nor bounds a delivery slice.
#pragma once

#include <memory>
#include <string>

#include "bsk-channel-transport.h"

class bskChannel;

class bskNatsTransport : public bskChannelTransport {
public:
    // The channel outlives the transport.
    explicit bskNatsTransport(bskChannel &channel);
    ~bskNatsTransport() override;

    // Creates and starts nats_publisher, which connects in the background.
    void Open() override;
    // Stops and frees nats_publisher.
    void Close() override;
    // Hands the payload to the publisher; never waits for the network.
    void Publish(const std::shared_ptr<bdPluginSinkPayload> &payload) override;
    void Poll() override {}
    bool HasLaggingClients() override { return false; }
    int GetWaitDescriptor() const override { return -1; }
    void CatchUp() override {}
    size_t GetDeliverySlice() const override;
    std::string BoundAddress() const override;
    // "publishing to" the first server, credentials hidden: it listens on
    // nothing.
    std::string OpenedPhrase() const override;
    void AddStatus(nlohmann::json &status) const override;

    const bskNatsPublisher *GetNatsPublisher() const override { return nats_publisher; }

private:
    bskChannel &channel;
    bskNatsPublisher *nats_publisher;  // owned
};
