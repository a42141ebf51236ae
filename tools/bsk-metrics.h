// The plugin's status as Prometheus text exposition, served on GET /metrics
// by a small HTTP server on a thread of its own.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

// The figures of a GetStatus result in the text exposition format 0.0.4.
std::string bskMetricsText(const nlohmann::json &status);

class bskMetricsServer {
public:
    using StatusSource = std::function<nlohmann::json()>;

    // Listens on `address` ("HOST:PORT", a numeric IPv4 host; port 0 lets the
    // system choose). Throws std::runtime_error with the reason on failure.
    bskMetricsServer(const std::string &address, StatusSource source);
    // Stops serving and joins the thread.
    ~bskMetricsServer();
    bskMetricsServer(const bskMetricsServer &) = delete;
    bskMetricsServer &operator=(const bskMetricsServer &) = delete;

    // "http://HOST:PORT/metrics" as bound.
    const std::string &Url() const { return url; }

private:
    void Run();
    void Serve(int client);

    StatusSource source;
    int listener = -1;
    std::string url;
    std::atomic<bool> stop{false};
    std::thread thread;
};
