// The always-shown lines that tell of a WebSocket server's refusals. A
// client refused for its Origin, for a limit or in its TLS handshake is
// otherwise invisible to the operator, whose viewer only says that it
// reconnects. Each refusal gets one line naming the channel, the peer and the
// reason, for the first few of each interval; the rest of the interval is
// counted by reason and said in one line at its end, so that a flood of
// refusals costs the log a few lines per interval whatever its rate.
//
// Refusals come from every thread of the server; a line is written outside
// the log's lock, which nothing else ever waits for, and nothing thrown while
// writing one leaves Note.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "bsk-websocket-shard.h"

namespace bskws {

class RefusalLog {
public:
    // The timer that ends an interval runs on `ioc`; `settings` (the log
    // name, the interval) must outlive the log.
    RefusalLog(const ServerSettings &settings, net::io_context &ioc);

    // `peer` ("address:port") was refused for `refusal`, a
    // bskWebSocketServerFigures::Refusal, because of `why`. Any thread.
    void Note(size_t refusal, const std::string &peer, const std::string &why) noexcept;
    // The thread of `ioc` runs from now on. The controlling thread, once.
    void Start() { started = true; }
    // Stops the interval's timer, on the thread of `ioc` once started,
    // waiting for it, so that the thread can end. Refusals noted afterwards
    // are still shown or counted. The controlling thread.
    void Close();
    // Writes the count of what was not shown, if any. Once the thread of
    // `ioc` has ended.
    void Flush() noexcept;

private:
    using Clock = std::chrono::steady_clock;

    // The count line of the interval now open, and the interval closed;
    // empty when nothing was left unshown. Under `lock`.
    std::string TakeCounts(Clock::time_point now);
    void Arm(uint64_t interval, Clock::time_point end);
    void Expire(uint64_t interval) noexcept;

    const ServerSettings &settings;
    net::io_context &ioc;
    net::steady_timer timer;  // the thread of `ioc` only
    bool started = false;     // the controlling thread only

    std::mutex lock;    // guards everything below
    bool open = false;  // an interval runs, from `start` to `end`
    uint64_t interval_id = 0;
    Clock::time_point start;
    Clock::time_point end;
    size_t shown = 0;  // lines written in this interval
    uint64_t unshown[bskWebSocketServerFigures::REFUSAL_COUNT] = {};
    bool closed = false;
};

// `text` as a log line may show text that a peer chose: bytes that are not
// printable ASCII become '?', and it is cut after `most` bytes.
std::string PrintableText(const std::string &text, size_t most);

}  // namespace bskws
