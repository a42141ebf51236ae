/*
 * Passes a channel's payloads to a background publisher and turns that publisher's figures into
 * channel status. Open creates the publisher, Publish feeds it and Close ends it. The pointer
 * nats_publisher is the state they share: null means closed, and Publish and AddStatus both accept
 * that.
 */
#include "bsk-transport-nats.h"

#include <limits>
#include <vector>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-log.h"
#include "bsk-nats-publisher.h"
#include "bsk-redact.h"

bskNatsTransport::bskNatsTransport(bskChannel &channel) : channel(channel), nats_publisher(nullptr)
{}

bskNatsTransport::~bskNatsTransport() { Close(); }

void bskNatsTransport::Open()
{
    const bskNatsSettings &nats = channel.nats;
    bsk_dprintf("%s: creating nats publisher: %s subject %s\n", channel.name.c_str(),
        bskRedactUrl(nats.servers.front()).c_str(), nats.subject.c_str());
    auto publisher =
        std::make_unique<bskNatsPublisher>(channel.name, nats, channel.client_queue_limit);
    // Started while the unique_ptr still owns it: if Start throws, the publisher is freed and
    // nats_publisher stays null.
    publisher->Start();
    nats_publisher = publisher.release();
}

void bskNatsTransport::Close()
{
    // The check and the reset to null let the destructor call Close again after an explicit Close.
    if (nats_publisher != nullptr) {
        nats_publisher->Stop();
        delete nats_publisher;
        nats_publisher = nullptr;
    }
}

void bskNatsTransport::Publish(const std::shared_ptr<bdPluginSinkPayload> &payload)
{
    // Counted before the null check, so these totals include payloads published while closed.
    channel.counters.payloads.Add();
    channel.counters.bytes.Add(payload->length);
    if (nats_publisher != nullptr) nats_publisher->Publish(payload->data, payload->length);
}

size_t bskNatsTransport::GetDeliverySlice() const { return std::numeric_limits<size_t>::max(); }

std::string bskNatsTransport::BoundAddress() const { return channel.ConfiguredAddress(); }

// The first server as written, credentials hidden, as the connection's own
// lines name it.
std::string bskNatsTransport::OpenedPhrase() const
{
    const std::vector<std::string> &servers = channel.nats.servers;
    return "publishing to " + bskRedactUrl(servers.empty() ? BoundAddress() : servers.front());
}

// Payloads the server's max_payload refused are counted apart from queue
// drops: no client_queue_limit would have saved them. "connected" marks the
// channel as one that connects out rather than listens.
void bskNatsTransport::AddStatus(nlohmann::json &status) const
{
    // While closed, default figures stand in, so the status keeps the same keys.
    const bskNatsPublisherFigures figures =
        nats_publisher == nullptr ? bskNatsPublisherFigures() : nats_publisher->GetFigures();
    status["connected"] = figures.connected;
    status["reconnects"] = figures.reconnects;
    status["payloads_unconfirmed"] = figures.unconfirmed;
    status["payloads_over_max_payload"] = figures.over_max_payload;
    // With 3 queue drops and 2 oversized payloads, this gives queue_limit 3 and max_payload 2;
    // payloads_over_max_payload repeats the 2, so adding it in would count them twice.
    status["payloads_dropped_by_reason"] = {
        {"queue_limit", figures.dropped},
        {"max_payload", figures.over_max_payload},
    };
    status["bytes_waiting"] = figures.queued_bytes;
}
