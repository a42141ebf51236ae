// The payloads too large for any client of a channel whose clients each hold
// a queue in memory (socket and WebSocket channels): one that is longer than
// client_queue_limit would take every client over its limit at once, however
// fast it reads, so it is sent to none of them and they stay connected.
//
// The one place that decides it, counts it, and tells the operator: the
// first such payload gets a line of its own; those that follow within
// REPORT_INTERVAL_MS are counted and told in one line when the interval
// ends, so that a flood writes one line per interval, not one per payload.
// A transport asks before it hands a payload to its clients, gives Report a
// turn on every poll and calls Flush when it closes. Plugin thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

class bskChannel;

class bskOversizedPayloads {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int REPORT_INTERVAL_MS = 1000;

    // Counts into `channel`'s counters and names it in its lines; the
    // channel outlives the object.
    explicit bskOversizedPayloads(bskChannel &channel);
    bskOversizedPayloads(const bskOversizedPayloads &) = delete;
    bskOversizedPayloads &operator=(const bskOversizedPayloads &) = delete;

    // True when a payload of `length` bytes is longer than the channel's
    // client_queue_limit (never when the limit is 0): the caller must send
    // it to no client. Counts it and tells of it, as above, as of `now`.
    bool Refuse(size_t length, Clock::time_point now);
    // The same as of this moment; a payload within the limit costs no look
    // at the clock.
    bool Refuse(size_t length)
    {
        return limit != 0 && length > limit && Refuse(length, Clock::now());
    }
    // Tells of the payloads refused since the last line once the interval
    // since that line has passed.
    void Report(Clock::time_point now);
    // Tells of the payloads refused since the last line, whatever the time.
    void Flush();

    // Sets "payloads_over_queue_limit", and the reason "over_queue_limit" of
    // "payloads_dropped_by_reason", in a channel's status.
    void AddStatus(nlohmann::json &status) const;

private:
    bskChannel &channel;
    const size_t &limit;  // the channel's client_queue_limit
    bool told = false;    // whether a line was written yet
    Clock::time_point last_line;
    uint64_t untold = 0;  // refused since the last line
    uint64_t untold_bytes = 0;
};
