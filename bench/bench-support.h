// Helpers the end-to-end benchmark programs share: clock, scratch
// directory, percentiles, polling waits and loopback connections.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bskbench {

using Clock = std::chrono::steady_clock;

// The monotonic clock in nanoseconds; the stamp payloads carry.
uint64_t NowNs();

// A new directory /tmp/<name>-XXXXXX; the caller removes it. Exits the
// program when it cannot be made: nothing can be measured without it.
std::string MakeTempDir(const std::string &name);

// The sample at `fraction` (0 to 1) of a sorted, non-empty set, rounded
// down to a sample that was actually seen.
template <class T>
T Percentile(const std::vector<T> &sorted, double fraction)
{
    return sorted[static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1))];
}

// Polls `done` every 200 us; false when it is still not true after `seconds`.
bool WaitUntil(const std::function<bool()> &done, double seconds);

// A loopback listening address: a unix socket path, or a tcp port on 127.0.0.1.
struct Endpoint {
    bool local;
    std::string path;  // unix only
    uint16_t port;     // tcp only
};

// Fills `address` for `endpoint` and returns its length.
socklen_t LoopbackAddress(const Endpoint &endpoint, struct sockaddr_storage &address);

// A stream socket connected to `endpoint`, retrying for up to ten seconds
// while the server starts; -1 when it never accepts. The caller owns the
// descriptor.
int Connect(const Endpoint &endpoint);

}  // namespace bskbench
