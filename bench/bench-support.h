// Helpers the end-to-end benchmark programs share: clock, scratch
// directory, percentiles, polling waits, loopback connections and the CPU
// and memory of a serving process.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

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

// CPU seconds that every thread of process `pid` has run so far, from the
// scheduler's nanosecond run times (/proc/PID/task/*/schedstat). The one
// definition of a server's CPU in every benchmark: a thread that ends between
// two readings takes its time with it, so measure processes whose threads
// outlive the measurement. 0 when the process is gone.
double ProcessCpuSeconds(pid_t pid);

// One thread of a process and the CPU seconds it has run so far.
struct ThreadCpu {
    pid_t tid;
    std::string name;  // its comm
    double seconds;
    double waiting;  // seconds it was ready to run but waited for a CPU
};

// Every thread of process `pid` now, with its CPU time from the same source
// as ProcessCpuSeconds; empty when the process is gone.
std::vector<ThreadCpu> ThreadCpuTimes(pid_t pid);

// Peak resident memory of process `pid` in KiB (VmHWM); 0 when it is gone.
long PeakRssKiB(pid_t pid);

}  // namespace bskbench
