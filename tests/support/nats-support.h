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
// port 0, read back and released.
int FreePort();

// One nats-server on 127.0.0.1, started at construction, killed at
// destruction. Its configuration and log live in `dir`.
class NatsServer {
public:
    struct Options {
        std::string name = "n";
        // Cluster: this node's route port (0: no cluster) and the route ports
        // of the other nodes.
        int cluster_port = 0;
        std::vector<int> routes;
        // Extra lines for the configuration file (authorization, tls ...).
        std::string config;
        int port = 0;  // 0: a free port
    };

    NatsServer(const TempDir &dir, const Options &options);
    NatsServer(const TempDir &dir) : NatsServer(dir, Options()) {}
    ~NatsServer();
    NatsServer(const NatsServer &) = delete;
    NatsServer &operator=(const NatsServer &) = delete;

    // True once the server takes client connections.
    bool WaitReady(std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // Kills the server at once, as a crashed node.
    void Kill();
    // Replaces the extra configuration lines and has the running server
    // reload its file (SIGHUP), as an operator would.
    void Reload(const std::string &config);
    std::string Log() const;

    int Port() const { return port; }
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port); }

private:
    int port;
    std::string base_config;  // the configuration without the extra lines
    std::string config_path;
    std::unique_ptr<Process> process;
    std::string log_path;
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
