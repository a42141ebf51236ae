// WebSocket fan-out end to end: payloads queued into the plugin the way the
// host queues them, through the dispatch loop and the ws or wss channel, to
// Beast clients in this process.
//  - throughput: messages delivered per second (one payload to N clients
//    counts N), the producer held back only by a window on the slowest client;
//  - latency: payloads at a fixed rate, time from queueing to each client's
//    receipt.
//
// Usage: bench-ws-fanout [OPTIONS] [SECONDS_PER_RUN [ONLY]]
//   SECONDS_PER_RUN  default 2; each throughput row is the median of 3 runs
//   ONLY             run only the throughput rows whose label ("ws/64/200/no")
//                    contains this text, and no latency rows
//   --io-threads N   the channel's io_threads (default: the channel's default,
//                    from the cores the server's threads may run on)
//   --server-cpus L  pin the plugin, its server and the producer to the CPUs
//                    of list L ("0-3"), as taskset would pin a host
//   --client-cpus L  pin the clients' threads to list L
//   --client-threads N  threads that read the clients (default 1); the
//                    1,000-client rows need several to keep up
//   --history N      the channel keeps a history of N payloads (default none)
//   --history-bytes B  and at most B bytes of them (default: the channel's)
// With ONLY, the process's peak RSS (plugin and clients) follows the table.
// Each throughput row also shows the busiest threads of the process over the
// timed window, from /proc/self/task: "io" for the plugin's threads (server
// and dispatch), "cl" for the clients', "main" for the producer.
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench-support.h"
#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-plugin.h"

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using bskbench::Clock;

namespace {

struct Setup {
    bool tls;
    size_t clients;
    size_t size;
    bool deflate;
};

// CPU time of this whole process (plugin, server and clients) so far.
double CpuSeconds()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const struct timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Result {
    double deliveries_per_second = 0;
    double cpu_us_per_delivery = 0;
    std::vector<int64_t> latencies;
    std::string busiest;  // the busiest threads and their CPU %
};

struct Options {
    size_t io_threads = 0;  // 0: the channel's default
    cpu_set_t server_cpus{};
    cpu_set_t client_cpus{};
    bool pin_server = false;
    bool pin_clients = false;
    size_t client_threads = 1;
    size_t history = 0;        // 0: none kept
    size_t history_bytes = 0;  // 0: the channel's default
};

// A CPU list as taskset takes it ("0-3,6"); false when it is not one.
bool ParseCpuList(const std::string &text, cpu_set_t &set)
{
    CPU_ZERO(&set);
    size_t at = 0;
    while (at < text.size()) {
        char *end = nullptr;
        const long first = std::strtol(text.c_str() + at, &end, 10);
        long last = first;
        if (end == text.c_str() + at || first < 0 || first >= CPU_SETSIZE) return false;
        if (*end == '-') {
            const char *from = end + 1;
            last = std::strtol(from, &end, 10);
            if (end == from || last < first || last >= CPU_SETSIZE) return false;
        }
        for (long cpu = first; cpu <= last; cpu++) CPU_SET(static_cast<int>(cpu), &set);
        at = static_cast<size_t>(end - text.c_str());
        if (at < text.size() && text[at++] != ',') return false;
    }
    return CPU_COUNT(&set) > 0;
}

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The `count` busiest threads between two readings, as "io 96/3, cl 40/0":
// the CPU % of each over `elapsed` seconds, by kind, and the % it was ready
// but waited for a CPU (what other work on the machine took from it).
std::string Busiest(const std::vector<bskbench::ThreadCpu> &before,
    const std::vector<bskbench::ThreadCpu> &after, const std::vector<pid_t> &clients,
    double elapsed, size_t count)
{
    std::vector<std::tuple<double, double, std::string>> busy;
    for (const bskbench::ThreadCpu &thread : after) {
        double start = 0, waited = 0;
        for (const bskbench::ThreadCpu &earlier : before) {
            if (earlier.tid != thread.tid) continue;
            start = earlier.seconds;
            waited = earlier.waiting;
        }
        const bool client = std::find(clients.begin(), clients.end(), thread.tid) != clients.end();
        const char *kind = thread.tid == getpid() ? "main" : (client ? "cl" : "io");
        busy.emplace_back(100 * (thread.seconds - start) / elapsed,
            100 * (thread.waiting - waited) / elapsed, kind);
    }
    std::sort(busy.rbegin(), busy.rend());
    std::string text;
    char entry[32];
    for (size_t i = 0; i < busy.size() && i < count; i++) {
        std::snprintf(entry, sizeof(entry), "%s%s %.0f/%.0f", i > 0 ? ", " : "",
            std::get<2>(busy[i]).c_str(), std::get<0>(busy[i]), std::get<1>(busy[i]));
        text += entry;
    }
    return text;
}

// A flow-record-like JSON text of exactly `size` bytes that starts with its
// sequence number and queueing time.
std::string Payload(uint64_t seq, size_t size)
{
    static const char *const fields[] = {"\"src\":\"10.1.2.3\"", "\"dst\":\"192.0.2.44\"",
        "\"proto\":\"tcp\"", "\"sport\":51514", "\"dport\":443", "\"bytes\":18244",
        "\"packets\":31", "\"app\":\"tls\"", "\"ifname\":\"em0\""};
    std::string text =
        "{\"seq\":" + std::to_string(seq) + ",\"t\":" + std::to_string(bskbench::NowNs());
    for (size_t i = 0; text.size() + 40 < size; i++) {
        text += ",";
        text += fields[(i + seq) % (sizeof(fields) / sizeof(fields[0]))];
    }
    text += ",\"pad\":\"";
    while (text.size() + 2 < size) text += static_cast<char>('a' + (text.size() * 7 + seq) % 26);
    text += "\"}";
    return text;
}

int64_t QueuedAt(const char *data, size_t size)
{
    std::string head(data, std::min<size_t>(size, 64));
    size_t at = head.find("\"t\":");
    return at == std::string::npos ? 0 : std::strtoll(head.c_str() + at + 4, nullptr, 10);
}

// One WebSocket client over plain tcp or TLS.
class ClientBase {
public:
    virtual ~ClientBase() = default;
    // Opens the connection and the WebSocket handshake, blocking.
    virtual void Connect(const tcp::endpoint &endpoint, bool deflate) = 0;
    // Reads messages on the io_context until the connection ends.
    virtual void Read() = 0;

    std::atomic<uint64_t> received{0};
    std::vector<int64_t> latencies;  // client thread only, read after it ends
    bool record_latency = false;
};

template <class Stream>
class Client final : public ClientBase {
public:
    template <class... Context>
    Client(net::io_context &ioc, Context &...context) : ws(ioc, context...)
    {}

    void Connect(const tcp::endpoint &endpoint, bool deflate) override
    {
        beast::get_lowest_layer(ws).connect(endpoint);
        beast::get_lowest_layer(ws).set_option(tcp::no_delay(true));
        if constexpr (! std::is_same_v<Stream, tcp::socket>)
            ws.next_layer().handshake(ssl::stream_base::client);
        websocket::permessage_deflate option;
        option.client_enable = deflate;
        ws.set_option(option);
        ws.handshake("127.0.0.1", "/");
    }

    void Read() override
    {
        ws.async_read(buffer, [this](beast::error_code ec, size_t) {
            if (ec) return;
            if (record_latency) {
                auto data = static_cast<const char *>(buffer.cdata().data());
                latencies.push_back(
                    static_cast<int64_t>(bskbench::NowNs()) - QueuedAt(data, buffer.size()));
            }
            buffer.consume(buffer.size());
            received.fetch_add(1, std::memory_order_relaxed);
            Read();
        });
    }

private:
    websocket::stream<Stream> ws;
    beast::flat_buffer buffer;
};

int ListeningPort()
{
    int port = 0;
    DIR *dir = opendir("/proc/self/fd");
    while (struct dirent *entry = readdir(dir)) {
        int fd = std::atoi(entry->d_name), listening = 0;
        socklen_t size = sizeof(listening);
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || ! listening)
            continue;
        struct sockaddr_in bound {};
        socklen_t length = sizeof(bound);
        if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&bound), &length) == 0 &&
            bound.sin_family == AF_INET)
            port = ntohs(bound.sin_port);
    }
    closedir(dir);
    return port;
}

class Bench {
public:
    Bench(double seconds, const Options &options) : seconds(seconds), options(options)
    {
        dir = bskbench::MakeTempDir("bsk-bench");
        std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=bench "
                           "-keyout " +
                           dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null";
        if (std::system(make.c_str()) != 0) std::exit(1);
        client_tls.set_verify_mode(ssl::verify_none);
    }

    ~Bench() { std::system(("rm -rf " + dir).c_str()); }

    // The median of three runs: the machine is shared, and one run can lose
    // its time slices to something else.
    Result Throughput(const Setup &setup)
    {
        std::vector<Result> runs;
        runs.reserve(3);
        for (int i = 0; i < 3; i++) runs.push_back(Run(setup, 0));
        std::sort(runs.begin(), runs.end(), [](const Result &a, const Result &b) {
            return a.deliveries_per_second < b.deliveries_per_second;
        });
        return runs[1];
    }

    // Latency percentiles (50, 99, max) in microseconds at `rate` payloads/s.
    std::vector<double> Latency(const Setup &setup, double rate)
    {
        std::vector<int64_t> samples = Run(setup, rate).latencies;
        std::sort(samples.begin(), samples.end());
        if (samples.empty()) return {0, 0, 0};
        auto us = [&](double q) {
            return static_cast<double>(bskbench::Percentile(samples, q)) / 1e3;
        };
        return {us(0.5), us(0.99), static_cast<double>(samples.back()) / 1e3};
    }

private:
    // The plugin serving one ws or wss channel, and the port it listens on.
    std::pair<std::unique_ptr<bskPlugin>, int> StartPlugin(const Setup &setup)
    {
        nlohmann::json channel = {{"bind_address", "ws://127.0.0.1:0"},
            {"max_connections", setup.clients + 16},
            {"max_connections_per_address", setup.clients + 16}};
        if (setup.tls) {
            channel["bind_address"] = "wss://127.0.0.1:0";
            channel["tls_cert"] = dir + "/cert.pem";
            channel["tls_key"] = dir + "/key.pem";
            channel["tls_verify_peer"] = false;
        }
        if (options.io_threads > 0) channel["io_threads"] = options.io_threads;
        if (options.history > 0) channel["history"] = options.history;
        if (options.history_bytes > 0) channel["history_bytes"] = options.history_bytes;
        std::ofstream(dir + "/bench.json")
            << nlohmann::json{{"channels", {{"bench", channel}}}}.dump();
        auto plugin = std::make_unique<bskPlugin>("bench",
            bdPlugin::Params{{"plugin_type", "1"}, {"config_path", dir + "/bench.json"}});
        plugin->Create();
        int port;
        while ((port = ListeningPort()) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {std::move(plugin), port};
    }

    std::vector<std::unique_ptr<ClientBase>> Connect(const Setup &setup, net::io_context &ioc,
        int port, bool latency)
    {
        std::vector<std::unique_ptr<ClientBase>> clients;
        tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
        for (size_t i = 0; i < setup.clients; i++) {
            std::unique_ptr<ClientBase> client;
            if (setup.tls)
                client = std::make_unique<Client<beast::ssl_stream<tcp::socket>>>(ioc, client_tls);
            else
                client = std::make_unique<Client<tcp::socket>>(ioc);
            client->Connect(endpoint, setup.deflate);
            client->record_latency = latency;
            clients.push_back(std::move(client));
        }
        return clients;
    }

    static uint64_t Slowest(const std::vector<std::unique_ptr<ClientBase>> &clients)
    {
        uint64_t least = UINT64_MAX;
        for (const auto &client : clients)
            least = std::min(least, client->received.load(std::memory_order_relaxed));
        return least;
    }

    // Queues payloads for `seconds` (at `rate` per second, or as fast as the
    // window allows when 0).
    Result Run(const Setup &setup, double rate)
    {
        auto [plugin, port] = StartPlugin(setup);
        // Client i is read by context i % readers.
        const size_t readers = std::max<size_t>(1, std::min(options.client_threads, setup.clients));
        std::vector<std::unique_ptr<net::io_context>> contexts;
        for (size_t i = 0; i < readers; i++)
            contexts.push_back(std::make_unique<net::io_context>(1));
        std::vector<std::unique_ptr<ClientBase>> clients;
        for (size_t i = 0; i < setup.clients; i++) {
            auto one = Connect({setup.tls, 1, setup.size, setup.deflate}, *contexts[i % readers],
                port, rate > 0);
            clients.push_back(std::move(one.front()));
        }
        for (auto &client : clients) client->Read();
        std::vector<pid_t> reader_ids(readers, 0);
        std::atomic<size_t> started{0};
        std::vector<std::thread> reader_threads;
        for (size_t i = 0; i < readers; i++) {
            reader_threads.emplace_back([&, i] {
                if (options.pin_clients)
                    sched_setaffinity(0, sizeof(options.client_cpus), &options.client_cpus);
                reader_ids[i] = ThreadId();
                started++;
                contexts[i]->run();
            });
        }
        bskbench::WaitUntil([&] { return started == readers; }, 10);
        const auto threads_at_start = bskbench::ThreadCpuTimes(getpid());

        // Held well under the channel's queue limit for one client.
        const uint64_t window =
            std::max<uint64_t>(16, bskChannel::DEFAULT_CLIENT_QUEUE_LIMIT / 8 / setup.size);
        const double cpu_at_start = CpuSeconds();
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        uint64_t sent = 0;
        while (Clock::now() < end) {
            if (rate > 0) {
                auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / rate);
                std::this_thread::sleep_until(due);
            }
            else if (sent - Slowest(clients) >= window) {
                // Sleep rather than spin: on two cores a spinning producer
                // would take its time from the server and the clients.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            std::string text = Payload(sent, setup.size);
            plugin->QueuePayload(std::make_shared<bdPluginSinkPayload>(text.size(),
                reinterpret_cast<const uint8_t *>(text.data()), std::set<std::string>{"bench"}));
            sent++;
        }
        bskbench::WaitUntil([&] { return Slowest(clients) >= sent; }, 10);
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = CpuSeconds() - cpu_at_start;
        const auto threads_at_end = bskbench::ThreadCpuTimes(getpid());

        uint64_t delivered = 0;
        for (const auto &client : clients) delivered += client->received.load();
        plugin->Terminate();
        plugin.reset();  // closes every client
        for (std::thread &reader : reader_threads) reader.join();

        Result result;
        result.busiest = Busiest(threads_at_start, threads_at_end, reader_ids, elapsed, 8);
        result.deliveries_per_second = static_cast<double>(delivered) / elapsed;
        result.cpu_us_per_delivery =
            cpu * 1e6 / static_cast<double>(std::max<uint64_t>(delivered, 1));
        for (const auto &client : clients) {
            result.latencies.insert(result.latencies.end(), client->latencies.begin(),
                client->latencies.end());
        }
        return result;
    }

    double seconds;
    Options options;
    std::string dir;
    ssl::context client_tls{ssl::context::tls_client};
};

const char *const USAGE =
    "Usage: bench-ws-fanout [--io-threads N] [--server-cpus LIST] [--client-cpus LIST]\n"
    "                       [--client-threads N] [--history N] [--history-bytes B]\n"
    "                       [SECONDS_PER_RUN [ONLY]]\n"
    "  SECONDS_PER_RUN: a number of seconds above 0 (default 2)\n";

// The options, then up to two positional arguments into `positional`; false
// on anything else.
bool ParseArguments(int argc, char **argv, Options &options, std::vector<std::string> &positional)
{
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            positional.push_back(arg);
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        char *end = nullptr;
        const unsigned long number = std::strtoul(value.c_str(), &end, 10);
        const bool is_number = ! value.empty() && *end == '\0' && number > 0;
        if (arg == "--io-threads" && is_number)
            options.io_threads = number;
        else if (arg == "--client-threads" && is_number)
            options.client_threads = number;
        else if (arg == "--history" && is_number)
            options.history = number;
        else if (arg == "--history-bytes" && is_number)
            options.history_bytes = number;
        else if (arg == "--server-cpus" && ParseCpuList(value, options.server_cpus))
            options.pin_server = true;
        else if (arg == "--client-cpus" && ParseCpuList(value, options.client_cpus))
            options.pin_clients = true;
        else
            return false;
    }
    return positional.size() <= 2;
}

void ThroughputTable(Bench &bench, const std::string &only)
{
    std::printf("| transport | clients | payload | deflate | deliveries/s | MB/s | CPU us/delivery "
                "| busiest threads (CPU %%/waiting %%) |\n");
    std::printf("|---|---:|---:|---|---:|---:|---:|---|\n");
    for (bool tls : {false, true})
        for (size_t clients : {8, 64, 1000})
            for (size_t size : {200, 4096})
                for (bool deflate : {false, true}) {
                    std::string label = std::string(tls ? "wss" : "ws") + "/" +
                                        std::to_string(clients) + "/" + std::to_string(size) + "/" +
                                        (deflate ? "yes" : "no");
                    if (label.find(only) == std::string::npos) continue;
                    Result r = bench.Throughput({tls, clients, size, deflate});
                    std::printf("| %s | %zu | %zu B | %s | %.0f | %.1f | %.1f | %s |\n",
                        tls ? "wss" : "ws", clients, size, deflate ? "yes" : "no",
                        r.deliveries_per_second,
                        r.deliveries_per_second * static_cast<double>(size) / 1e6,
                        r.cpu_us_per_delivery, r.busiest.c_str());
                    std::fflush(stdout);
                }
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    std::vector<std::string> positional;
    double seconds = 2.0;
    bool good = ParseArguments(argc, argv, options, positional);
    if (good && ! positional.empty()) {
        char *end = nullptr;
        seconds = std::strtod(positional[0].c_str(), &end);
        good = end != positional[0].c_str() && *end == '\0' && seconds > 0;
    }
    if (! good) {
        std::fprintf(stderr, "%s", USAGE);
        return 2;
    }
    const std::string only = positional.size() > 1 ? positional[1] : "";
    // Pinned before the plugin exists: its threads inherit the set, and the
    // channel's default io_threads is read from it.
    if (options.pin_server &&
        sched_setaffinity(0, sizeof(options.server_cpus), &options.server_cpus) != 0) {
        std::perror("bench-ws-fanout: sched_setaffinity");
        return 1;
    }
    Bench bench(seconds, options);
    ThroughputTable(bench, only);

    if (! only.empty()) {
        std::printf("\nPeak RSS of this process (plugin and clients): %.1f MiB\n",
            static_cast<double>(bskbench::PeakRssKiB(getpid())) / 1024);
        return 0;
    }
    const double rate = 500;
    std::printf("\nLatency, queueing to receipt, %.0f payloads/s of 200 B to 64 clients:\n\n",
        rate);
    std::printf("| transport | deflate | p50 | p99 | max |\n|---|---|---:|---:|---:|\n");
    for (bool tls : {false, true})
        for (bool deflate : {false, true}) {
            std::vector<double> p = bench.Latency({tls, 64, 200, deflate}, rate);
            std::printf("| %s | %s | %.0f us | %.0f us | %.0f us |\n", tls ? "wss" : "ws",
                deflate ? "yes" : "no", p[0], p[1], p[2]);
            std::fflush(stdout);
        }
    return 0;
}
