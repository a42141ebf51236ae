// Fixtures for the NATS tests: a real nats-server child on free loopback
// ports, a subscriber on the C client library, and a TCP forwarder that can
// cut a client off from its server while the server stays up.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "test-support.h"

// libnats's own names for its handles: declared here so that nats.h stays
// out of this header.
struct __natsConnection;    // NOLINT(bugprone-reserved-identifier)
struct __natsSubscription;  // NOLINT(bugprone-reserved-identifier)
struct __natsMsg;           // NOLINT(bugprone-reserved-identifier)

namespace bsktest {

// A TCP port on 127.0.0.1 that nothing listened on a moment ago: bound with
// port 0, read back and released. Another process may take it before it is
// used: a server of ours picks its own ports instead (see NatsServer).
int FreePort();

// One nats-server on 127.0.0.1, started at construction, killed at
// destruction. Its configuration and log live in `dir`.
//
// The server binds every port it is not given as the kernel picks it, and
// the constructor reads them back from its log: a port chosen here and
// bound later could be taken by anything else in between, which on a busy
// machine happens. Nodes of a cluster are started one after another, each
// routed to the route ports of those already up; the routes are
// bidirectional, so every node ends up routed to every other.
class NatsServer {
public:
    struct Options {
        std::string name = "n";
        // Cluster: this node listens for routes, and routes to the route
        // ports (ClusterPort) of other nodes.
        bool cluster = false;
        std::vector<int> routes;
        // An HTTP monitoring port (MonitorPort).
        bool monitor = false;
        // Extra lines for the configuration file (authorization, tls ...).
        std::string config;
        int port = 0;  // 0: one the server picks
    };

    // Returns once the server has bound its ports, or has died, or past
    // DEFAULT_DEADLINE; in the last two cases WaitReady fails.
    NatsServer(const TempDir &dir, const Options &options);
    NatsServer(const TempDir &dir) : NatsServer(dir, Options()) {}
    ~NatsServer();
    NatsServer(const NatsServer &) = delete;
    NatsServer &operator=(const NatsServer &) = delete;

    // True once the server takes client connections; false at once when it
    // has died (its log says why).
    bool WaitReady(std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // Kills the server at once, as a crashed node.
    void Kill();
    // Replaces the extra configuration lines and has the running server
    // reload its file (SIGHUP), as an operator would.
    void Reload(const std::string &config);
    std::string Log() const;

    int Port() const { return port; }
    int ClusterPort() const { return cluster_port; }
    int MonitorPort() const { return monitor_port; }
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port); }

private:
    // The configuration without the extra lines; with the ports bound so far
    // in place of those the server was to pick.
    std::string BaseConfig() const;
    // Reads the ports the server picked from its log; false until all are.
    bool LearnPorts();

    Options options;
    std::string server_name;
    int port;
    int cluster_port = 0;
    int monitor_port = 0;
    std::string config_path;
    std::unique_ptr<Process> process;
};

// A connection to a NATS server with one subscription that records every
// message it receives, in order.
class NatsSubscriber {
public:
    NatsSubscriber(const std::string &url, const std::string &subject);
    ~NatsSubscriber();
    NatsSubscriber(const NatsSubscriber &) = delete;
    NatsSubscriber &operator=(const NatsSubscriber &) = delete;

    std::vector<std::string> Messages() const;
    size_t Count() const;
    // True once `count` messages have come.
    bool WaitForCount(size_t count, std::chrono::milliseconds deadline = DEFAULT_DEADLINE) const;
    // Publishes on this connection and flushes it to the server.
    void Publish(const std::string &subject, const std::string &data);

private:
    static void OnMessage(struct __natsConnection *, struct __natsSubscription *,
        struct __natsMsg *message, void *closure);

    struct __natsConnection *connection = nullptr;      // owned
    struct __natsSubscription *subscription = nullptr;  // owned
    mutable std::mutex lock;
    std::vector<std::string> messages;
};

// Forwards TCP connections from a free loopback port to 127.0.0.1:`target`.
// Cut closes every forwarded connection and refuses new ones until Restore,
// so a client loses its server while the server and its other clients stay.
class TcpForwarder {
public:
    explicit TcpForwarder(int target);
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder &) = delete;
    TcpForwarder &operator=(const TcpForwarder &) = delete;

    int Port() const { return port; }
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port); }
    void Cut();
    void Restore();

private:
    void Run();

    int target;
    int port = 0;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::atomic<bool> cut{false};
    std::atomic<unsigned> generation{0};
    std::thread thread;
};

// A payload that no other one repeats in part: its sequence number, then
// bytes (all 256 values, NUL included) that depend on it and on the offset.
std::string Pattern(size_t sequence, size_t length);

}  // namespace bsktest
