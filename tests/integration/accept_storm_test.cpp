// A storm of TCP connections at once against a tcp channel of bsk-run. The
// plugin's loop accepts about every 10 ms, so the listener's queue must hold
// the whole storm: a connection that overflows it has its SYN dropped and
// waits a second for the retry. The kernel's own counters tell: they are
// read in a network namespace of the test's own, where nothing else can add
// to them.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "test-support.h"

using namespace bsktest;

namespace {

constexpr int STORM = 1000;

// The TcpExt counters of the calling thread's network namespace.
std::map<std::string, long long> TcpExtCounters()
{
    std::ifstream file("/proc/thread-self/net/netstat");
    std::map<std::string, long long> counters;
    for (std::string names, values; std::getline(file, names) && std::getline(file, values);) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream name_words(names), value_words(values);
        std::string name, value;
        name_words >> name;
        value_words >> value;
        while (name_words >> name && value_words >> value) counters[name] = std::stoll(value);
    }
    return counters;
}

// Moves the calling thread, and the processes it starts, into a network
// namespace of its own with loopback up; false when the system does not let
// it (no privilege), which leaves the thread where it was.
bool OwnNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0) close(fd);
    return up;
}

// Room for the storm's descriptors here and in bsk-run, which inherits it.
bool RaiseDescriptorLimit(rlim_t wanted)
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// STORM non-blocking connects to 127.0.0.1:`port`, all started before any
// is waited for; the descriptors of those that completed without an error.
std::vector<int> Storm(int port)
{
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<struct pollfd> pending;
    for (int i = 0; i < STORM; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 &&
            errno != EINPROGRESS) {
            close(fd);
            continue;
        }
        pending.push_back({fd, POLLOUT, 0});
    }
    std::vector<int> connected;
    WaitFor([&] {
        poll(pending.data(), pending.size(), 100);
        for (auto &entry : pending) {
            if (entry.fd < 0 || entry.revents == 0) continue;
            int error = 0;
            socklen_t length = sizeof(error);
            getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0)
                connected.push_back(entry.fd);
            else
                close(entry.fd);
            entry.fd = -1;
        }
        return std::all_of(pending.begin(), pending.end(), [](auto &e) { return e.fd < 0; });
    });
    for (auto &entry : pending)
        if (entry.fd >= 0) close(entry.fd);
    return connected;
}

struct StormResult {
    bool own_namespace = false;
    int connected = 0;
    bool all_accepted = false;
    std::map<std::string, long long> before, after;
    std::string log;
    int exit_status = -1;
};

// Runs bsk-run with one tcp channel and throws the storm at it, in a thread
// of its own so that only that thread changes network namespace.
StormResult RunStorm(const TempDir &dir)
{
    StormResult result;
    std::thread([&] {
        result.own_namespace = OwnNetworkNamespace();
        const std::string config = dir.File("storm.json");
        WriteFile(config, R"({"channels": {"feed": {"bind_address": "tcp://127.0.0.1:0"}}})");
        Process run({BSK_RUN_PATH, "-c", config}, dir);
        if (! run.WaitForError("configuration loaded: ")) return;
        const int port = ReportedPort(run.Error(), "feed");
        if (port == 0) return;

        result.before = TcpExtCounters();
        const std::vector<int> clients = Storm(port);
        result.connected = static_cast<int>(clients.size());
        const std::string accepted = "clients: " + std::to_string(STORM) + " now";
        int polls = 0;
        result.all_accepted = WaitFor([&] {
            if (polls++ % 50 == 0) run.Signal(SIGUSR1);
            return run.Output().find(accepted) != std::string::npos;
        });
        result.after = TcpExtCounters();
        for (int fd : clients) close(fd);
        run.Signal(SIGTERM);
        result.exit_status = run.Wait();
        result.log = run.Error();
    }).join();
    return result;
}

TEST(AcceptStorm, ThousandConnectionsAtOnceOverflowNothing)
{
    if (! RaiseDescriptorLimit(rlim_t{4} * STORM))
        GTEST_SKIP() << "too few descriptors for the storm";
    TempDir dir;
    const StormResult storm = RunStorm(dir);
    EXPECT_EQ(storm.connected, STORM) << storm.log;
    EXPECT_TRUE(storm.all_accepted) << storm.log;
    EXPECT_EQ(storm.exit_status, 0) << storm.log;
    ASSERT_FALSE(storm.before.empty() || storm.after.empty()) << "no counters to compare";

    const char *const counters[] = {"ListenOverflows", "ListenDrops", "TCPSynRetrans"};
    for (const char *name : counters) {
        const long long delta = storm.after.at(name) - storm.before.at(name);
        RecordProperty(name, std::to_string(delta));
        // System-wide counters elsewhere: any other program's connections
        // count there too, so only the namespace of the test's own is judged.
        if (storm.own_namespace) {
            EXPECT_EQ(delta, 0) << name;
        }
    }
    if (! storm.own_namespace)
        GTEST_SKIP() << "no network namespace of the test's own: the counters were not judged";
}

}  // namespace
