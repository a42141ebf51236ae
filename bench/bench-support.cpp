/*
 * Reads the clock, polls, builds loopback sockets and parses /proc for the benchmark programs.
 * Connect repeats ConnectOnce, which gets its address from LoopbackAddress, until one attempt
 * succeeds or time runs out. ProcessCpuSeconds adds up what ThreadCpuTimes collects, so both rest
 * on the same reading. No state is kept between calls.
 */
#include "bench-support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace bskbench {

uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

std::string MakeTempDir(const std::string &name)
{
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer, and `pattern` then holds the real path.
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), strerror(errno));
        std::exit(1);
    }
    return pattern;
}

bool WaitUntil(const std::function<bool()> &done, double seconds)
{
    auto until = Clock::now() + std::chrono::duration<double>(seconds);
    // The condition is tested before the deadline, so one that already holds succeeds even with
    // `seconds` at 0.
    while (! done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

socklen_t LoopbackAddress(const Endpoint &endpoint, struct sockaddr_storage &address)
{
    // Zeroing first keeps sun_path terminated, as the strncpy below stops one byte short of its
    // end.
    address = {};
    if (endpoint.local) {
        auto &unix_address = reinterpret_cast<struct sockaddr_un &>(address);
        unix_address.sun_family = AF_UNIX;
        std::strncpy(unix_address.sun_path, endpoint.path.c_str(),
            sizeof(unix_address.sun_path) - 1);
        return sizeof(struct sockaddr_un);
    }
    auto &inet_address = reinterpret_cast<struct sockaddr_in &>(address);
    inet_address.sin_family = AF_INET;
    // Port 0 makes a later bind pick a free port.
    inet_address.sin_port = htons(endpoint.port);
    inet_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(struct sockaddr_in);
}

namespace {

int ConnectOnce(const Endpoint &endpoint)
{
    // Each attempt takes a new socket, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = socket(endpoint.local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_storage address;
    socklen_t length = LoopbackAddress(endpoint, address);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), length) == 0) return fd;
    close(fd);
    return -1;
}

}  // namespace

int Connect(const Endpoint &endpoint)
{
    auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        int fd = ConnectOnce(endpoint);
        // Checked after the attempt, so at least one is made; past the deadline this returns the
        // -1.
        if (fd >= 0 || Clock::now() > until) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<ThreadCpu> ThreadCpuTimes(pid_t pid)
{
    std::vector<ThreadCpu> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr) return threads;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = tasks + "/" + entry->d_name;
        std::ifstream stat(task + "/schedstat");
        double ns = 0, waiting_ns = 0;
        // A thread may end between readdir and this read; it is then left out. The fields are
        // nanoseconds run and nanoseconds waited: 1500000000 becomes 1.5 s.
        if (! (stat >> ns >> waiting_ns)) continue;
        std::string name;
        std::ifstream comm(task + "/comm");
        std::getline(comm, name);
        threads.push_back(
            {static_cast<pid_t>(std::atoi(entry->d_name)), name, ns / 1e9, waiting_ns / 1e9});
    }
    closedir(dir);
    return threads;
}

double ProcessCpuSeconds(pid_t pid)
{
    double total = 0;
    for (const ThreadCpu &thread : ThreadCpuTimes(pid)) total += thread.seconds;
    return total;
}

long PeakRssKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // Skips the 6 characters of the label; strtol passes over the blanks and stops at the unit, so
    // "VmHWM:  5120 kB" gives 5120.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

}  // namespace bskbench
