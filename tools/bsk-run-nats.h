// The relay input of bsk-run: subscribes to a subject on a NATS cluster and
// hands every message, unchanged, to the plugin as one payload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brellind.h"

class bskRunNatsInput {
public:
    // A new payload holding `length` bytes from `data`, for the channels the
    // driver publishes to.
    using MakePayload = std::function<std::shared_ptr<bdPluginSinkPayload>(const char *, size_t)>;

    // Messages may wait inside the plugin's queue up to this many bytes; past
    // it the relay stops taking messages, and the NATS library holds them up
    // to the subscription's pending limits below, then drops them as a slow
    // consumer.
    static constexpr size_t HOST_QUEUE_LIMIT = size_t{32} * 1024 * 1024;
    static constexpr int PENDING_MESSAGES_LIMIT = 65536;
    static constexpr int PENDING_BYTES_LIMIT = 64 * 1024 * 1024;
    // Delay before the next connect attempt after a failed one; it doubles up
    // to MAX_CONNECT_BACKOFF_MS, and attempts go on until Stop.
    static constexpr int64_t FIRST_CONNECT_BACKOFF_MS = 100;
    static constexpr int64_t MAX_CONNECT_BACKOFF_MS = 5000;
    // How often the library's count of slow-consumer drops is read: an
    // episode is told once the count has not grown for that long.
    static constexpr int64_t DROP_REPORT_INTERVAL_MS = 1000;

    // True when `input` names a NATS subject rather than a file.
    static bool IsNatsInput(const std::string &input);
    // Splits nats://host:port[,host:port]...[/SUBJECT] inputs, which must
    // all name the same subject, into server URLs and the subject. Returns
    // the text of what is wrong, or empty.
    static std::string Parse(const std::vector<std::string> &inputs,
        std::vector<std::string> &servers, std::string &subject);

    bskRunNatsInput(bdPluginSink *plugin, const std::vector<std::string> &inputs,
        MakePayload make_payload);
    // Stops, as Stop.
    ~bskRunNatsInput();
    bskRunNatsInput(const bskRunNatsInput &) = delete;
    bskRunNatsInput &operator=(const bskRunNatsInput &) = delete;

    // Connects and subscribes; when that fails (no server answers, the
    // server refuses), says why once and goes on trying in the background,
    // for ever. False, with a message, only when the library refuses the
    // options.
    bool Start();
    // Unsubscribes and closes; returns once no message callback runs.
    void Stop();

    // What the input has done since Start, for the metrics: {"type": "nats",
    // "subject", "connected", "messages" (taken and handed to the plugin),
    // "slow_consumer_episodes" (each time the library began to drop),
    // "messages_dropped" (what it dropped, as of its last look, at most
    // DROP_REPORT_INTERVAL_MS old)}. Any thread.
    nlohmann::json Status() const;

    struct State;

private:
    std::shared_ptr<State> state;  // shared with payloads still in the plugin's queue
};
