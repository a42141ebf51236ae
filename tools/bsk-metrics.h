// The plugin's status as Prometheus text exposition, served on GET /metrics
// by a small HTTP server on threads of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

// The figures of a status in the text exposition format 0.0.4: a GetStatus
// result, with what the driver adds to it ("host_version", "input" of a relay,
// its refused reloads folded into "reloads", and "process" from
// bskProcessFigures). Members that are missing leave their families out.
std::string bskMetricsText(const nlohmann::json &status);

// This process's figures from /proc/self and its descriptor limit, as a
// Prometheus client library exports them by default: {"cpu_seconds",
// "start_time_seconds", "resident_memory_bytes", "virtual_memory_bytes",
// "open_fds", "max_fds"}; what cannot be read is left out. Never throws.
nlohmann::json bskProcessFigures();

class bskMetricsEngine;

// Serves every connection at once on one io thread, one request per
// connection, and gathers the status on a second thread: GetStatus waits for
// the plugin's loop, which the io thread must never do. No client can hold
// the server, another scrape or the driver's exit: each connection has a
// deadline for its whole request head and one for its whole answer, the head
// has a size bound, and the connections held at once are bounded (the limits
// and their reasons are in bsk-metrics-server.cpp).
class bskMetricsServer {
public:
    using StatusSource = std::function<nlohmann::json()>;

    // Listens on `address` ("HOST:PORT", a numeric IPv4 host; port 0 lets the
    // system choose). `source` is called on the server's status thread, one
    // call at a time. Throws std::runtime_error with the reason on failure.
    bskMetricsServer(const std::string &address, StatusSource source);
    // Closes the listener and every connection at once, then joins the
    // threads: waits only for a call of `source` already under way.
    ~bskMetricsServer();
    bskMetricsServer(const bskMetricsServer &) = delete;
    bskMetricsServer &operator=(const bskMetricsServer &) = delete;

    // "http://HOST:PORT/metrics" as bound.
    const std::string &Url() const { return url; }

private:
    std::string url;
    // Owned: made by the constructor, freed by the destructor.
    std::unique_ptr<bskMetricsEngine> engine;
};
