// Logging and the small process-wide helpers of the host library.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "brellind.h"

namespace {

std::mutex log_lock;
// Atomic because bd_set_debug and bd_get_debug touch it without taking log_lock.
std::atomic<bool> debug_enabled{false};
bdLogHandler log_handler;  // guarded by log_lock

std::string FormatV(const char *format, va_list args)
{
    va_list copy;
    // The first vsnprintf only measures, and it uses up its argument list, so it gets a copy and
    // `args` stays fresh for the second.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    // One extra byte for the terminating NUL, cut off again below: "abc" needs 4 bytes and ends
    // with 3.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

void Emit(bool debug, const std::string &line)
{
    // One lock keeps lines from different threads whole and in order.
    std::lock_guard<std::mutex> guard(log_lock);
    if (! debug || debug_enabled) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // The handler gets debug lines even while debug output is off. It runs with log_lock held, and
    // the mutex is not recursive, so it must not log or set a handler itself.
    if (log_handler) log_handler(debug, line);
}

}  // namespace

void bd_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = FormatV(format, args);
    va_end(args);
    Emit(false, line);
}

void bd_dprintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = FormatV(format, args);
    va_end(args);
    Emit(true, line);
}

void bd_set_debug(bool enabled) { debug_enabled = enabled; }

bool bd_get_debug() { return debug_enabled; }

void bd_set_log_handler(bdLogHandler handler)
{
    std::lock_guard<std::mutex> guard(log_lock);
    log_handler = std::move(handler);
}

bdException::bdException(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    message = FormatV(format, args);
    va_end(args);
}
