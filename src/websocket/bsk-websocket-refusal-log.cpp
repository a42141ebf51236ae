/*
 * Turns a stream of refusals into a bounded number of log lines. The first refusal opens an
 * interval, and Note writes lines until the limit, then only counts. The first refusal left
 * unshown posts Arm to the io_context, whose timer calls Expire at the interval's end. Note,
 * Expire and Flush can each end an interval, always through TakeCounts under the lock, so that no
 * count is written twice. At shutdown Close comes first, then the end of the thread, then Flush.
 */
#include "bsk-websocket-refusal-log.h"

#include <future>

#include <boost/asio/post.hpp>

#include "brellind.h"
#include "bsk-log.h"

namespace bskws {

namespace {

using Figures = bskWebSocketServerFigures;

// Whole seconds, at least 1: the line says "in the last 60 s".
long long Seconds(std::chrono::steady_clock::duration span)
{
    // Rounded up: 400 ms gives 1, 1500 ms gives 2 and 60000 ms gives 60.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
    return milliseconds <= 1000 ? 1 : (milliseconds + 999) / 1000;
}

}  // namespace

RefusalLog::RefusalLog(const ServerSettings &settings, net::io_context &ioc)
    : settings(settings), ioc(ioc), timer(ioc.get_executor())
{}

void RefusalLog::Note(size_t refusal, const std::string &peer, const std::string &why) noexcept
{
    // Keeps the index into `unshown` in range.
    if (refusal >= Figures::REFUSAL_COUNT) return;
    try {
        std::string counts;
        bool show = false;
        bool arm = false;
        uint64_t id;
        Clock::time_point until;
        {
            std::lock_guard<std::mutex> guard(lock);
            const Clock::time_point now = Clock::now();
            // The timer may be late, or stopped: an interval that is over
            // ends here.
            if (open && now >= end) counts = TakeCounts(now);
            // Also reached when TakeCounts has just closed the old interval. The new id makes an
            // Arm or Expire still on its way for the old one do nothing.
            if (! open) {
                open = true;
                interval_id++;
                start = now;
                end = now + settings.refusal_log_interval;
            }
            if (shown < bskWebSocketServer::REFUSAL_LINES_PER_INTERVAL) {
                shown++;
                show = true;
            }
            else {
                // True for one refusal per interval: with a limit of 5 it would be the sixth, as
                // `shown` has moved on by the seventh. A quiet interval thus never touches the
                // timer.
                arm = shown++ == bskWebSocketServer::REFUSAL_LINES_PER_INTERVAL && ! closed;
                unshown[refusal]++;
            }
            // Copied under the lock, because another thread may open a new interval before Arm is
            // posted.
            id = interval_id;
            until = end;
        }
        if (! counts.empty()) bsk_printf("%s", counts.c_str());
        if (show)
            bsk_printf("%s: refused WebSocket client %s: %s\n", settings.log_name.c_str(),
                peer.c_str(), why.c_str());
        if (arm) net::post(ioc, [this, id, until] { Arm(id, until); });
    }
    catch (...) {
        // A line that cannot be written is lost; the figures still count it.
    }
}

std::string RefusalLog::TakeCounts(Clock::time_point now)
{
    uint64_t total = 0;
    std::string reasons;
    for (size_t refusal = 0; refusal < Figures::REFUSAL_COUNT; refusal++) {
        if (unshown[refusal] == 0) continue;
        total += unshown[refusal];
        if (! reasons.empty()) reasons += ", ";
        reasons +=
            std::string(Figures::RefusalName(refusal)) + " " + std::to_string(unshown[refusal]);
        unshown[refusal] = 0;
    }
    // Capped at the interval's length, since a late refusal may be what ends it: after ten quiet
    // minutes, an interval of 60 s is still reported as 60 s.
    const auto span = std::min(now - start, end - start);
    open = false;
    shown = 0;
    if (total == 0) return std::string();
    return settings.log_name + ": refused " + std::to_string(total) +
           " more connections in the last " + std::to_string(Seconds(span)) + " s (" + reasons +
           ")\n";
}

void RefusalLog::Arm(uint64_t interval, Clock::time_point until)
{
    {
        // If `closed` is set just after this check, the timer is still stopped: Close posts its
        // cancel afterwards, and it runs on this same thread once Arm is done.
        std::lock_guard<std::mutex> guard(lock);
        if (closed || interval != interval_id) return;
    }
    timer.expires_at(until);
    timer.async_wait([this, interval](error_code ec) {
        if (! ec) Expire(interval);
    });
}

void RefusalLog::Expire(uint64_t interval) noexcept
{
    try {
        std::string counts;
        {
            std::lock_guard<std::mutex> guard(lock);
            // A late Note may have ended this interval and written its counts already.
            if (! open || interval != interval_id) return;
            counts = TakeCounts(Clock::now());
        }
        if (! counts.empty()) bsk_printf("%s", counts.c_str());
    }
    catch (...) {
        // As in Note.
    }
}

void RefusalLog::Close()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
    }
    // Without a running thread the posted handler would never run, and the wait below would not
    // end.
    if (! started) return;
    std::promise<void> stopped;
    net::post(ioc, [this, &stopped] {
        timer.cancel();
        stopped.set_value();
    });
    // Waiting keeps `stopped`, captured by reference, alive until it is set. Called on the thread
    // of `ioc`, this would block forever.
    stopped.get_future().wait();
}

void RefusalLog::Flush() noexcept
{
    try {
        std::string counts;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (open) counts = TakeCounts(Clock::now());
        }
        if (! counts.empty()) bsk_printf("%s", counts.c_str());
    }
    catch (...) {
        // As in Note.
    }
}

std::string PrintableText(const std::string &text, size_t most)
{
    std::string printable = text.substr(0, most);
    // Line breaks become '?' as well, so a peer's text cannot start a log line of its own. Bytes
    // above 0x7e are caught whether char is signed or not.
    for (char &c : printable)
        if (c < 0x20 || c > 0x7e) c = '?';
    if (text.size() > most) printable += "...";
    return printable;
}

}  // namespace bskws
