// Fan-out of payloads to the clients of a unix or tcp channel, end to end:
// bsk-run serving one channel, fed one payload per line through a pipe, and
// C clients in this process. The same clients are then served by a raw
// baseline, a minimal server here that writes each payload with one send per
// client, and every figure of ours is set against it.
//
// Per cell of the matrix (transport, payload size S, clients C):
//  - throughput: P payloads pushed as fast as the clients take them (at most
//    a window ahead of the slowest), delivered payloads per second over all
//    clients, MB/s, CPU seconds of the serving process per delivered MB;
//  - latency: a fixed offered rate for a second; time from writing the
//    payload (into bsk-run's input pipe, or to the raw server's first client)
//    to its last byte arriving at each client: p50, p99, max;
//  - peak resident memory of bsk-run.
// Throughput runs are repeated (ours and raw in turn) and the median shown.
// Then, per transport, the CPU that bsk-run uses with C=16 clients connected
// and nothing to send.
//
// Every payload starts with the sending time (16 hex digits of the monotonic
// clock, in ns; zero for warm-up payloads) and ends with a line end.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench-support.h"

namespace {

using bskbench::Clock;
using bskbench::Connect;
using bskbench::Endpoint;
using bskbench::LoopbackAddress;
using bskbench::MakeTempDir;
using bskbench::NowNs;
using bskbench::Percentile;
using bskbench::WaitUntil;
constexpr size_t HEADER = 16;

struct Options {
    std::vector<std::string> transports = {"unix", "tcp"};
    std::vector<size_t> sizes = {128, 512, 4096};
    std::vector<size_t> clients = {1, 16, 64};
    size_t deliveries = 400000;  // payloads times clients, per throughput run
    size_t window = 0;           // bytes a client may lag behind; 0: DefaultWindow()
    bool unpaced = false;        // the producer writes as fast as it can, no window
    int repeat = 3;              // throughput runs per side; the median is shown
    double rate = 2000;          // offered payloads per second, latency run
    double latency_seconds = 1;
    double idle_seconds = 3;
    std::string build;
};

// A client that lags by more than one default socket send buffer is behind;
// up to that, a blocking sender would not even notice.
size_t DefaultWindow()
{
    size_t bytes = 0;
    std::ifstream("/proc/sys/net/core/wmem_default") >> bytes;
    return bytes > 0 ? bytes : 212992;
}

// Keeps a throughput run to a second or two on a small machine.
constexpr double MAX_BYTES = 5e8;
constexpr size_t MIN_PAYLOADS = 2000;

[[noreturn]] void Die(const std::string &what)
{
    std::fprintf(stderr, "bench-socket-fanout: %s: %s\n", what.c_str(), strerror(errno));
    std::exit(1);
}

// One payload of `size` bytes stamped with `stamp` at `out`.
void FillPayload(char *out, size_t size, uint64_t stamp)
{
    char header[HEADER + 1];
    std::snprintf(header, sizeof(header), "%016" PRIx64, stamp);
    std::memcpy(out, header, HEADER);
    std::memset(out + HEADER, 'x', size - HEADER - 1);
    out[size - 1] = '\n';
}

// ---------------------------------------------------------------- clients

// Reads every client on one thread and counts whole payloads per client;
// while recording, keeps the latency of each stamped payload.
class Receiver {
public:
    Receiver(const std::vector<int> &fds, size_t size) : size(size), clients(fds.size())
    {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < fds.size(); i++) {
            clients[i].fd = fds[i];
            struct epoll_event event = {};
            event.events = EPOLLIN;
            event.data.u64 = i;
            if (epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event) != 0) Die("epoll_ctl");
        }
        thread = std::thread([this] { Run(); });
    }
    ~Receiver()
    {
        stop = true;
        thread.join();
        close(epoll);
    }

    // Stamped payloads that every client has received.
    uint64_t Delivered() const
    {
        uint64_t least = UINT64_MAX;
        for (const Client &client : clients) least = std::min<uint64_t>(least, client.stamped);
        return least;
    }
    bool AllWarm() const
    {
        for (const Client &client : clients)
            if (client.warm == 0) return false;
        return true;
    }
    bool AnyClosed() const { return closed > 0; }
    void Record(bool on) { recording = on; }
    std::vector<uint64_t> TakeSamples()
    {
        std::lock_guard<std::mutex> guard(lock);
        return std::move(samples);
    }

private:
    struct Client {
        int fd = -1;
        size_t offset = 0;
        char header[HEADER + 1] = {};
        std::atomic<uint64_t> stamped{0};
        std::atomic<uint64_t> warm{0};
    };

    void Run()
    {
        std::vector<char> chunk(1 << 18);
        struct epoll_event events[64];
        while (! stop) {
            int count = epoll_wait(epoll, events, 64, 20);
            for (int k = 0; k < count; k++) {
                Client &client = clients[events[k].data.u64];
                ssize_t n = recv(client.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (n > 0) Consume(client, chunk.data(), static_cast<size_t>(n), NowNs());
                if (n == 0 || (n < 0 && errno != EAGAIN)) {
                    closed++;
                    epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
                }
            }
        }
    }

    void Consume(Client &client, const char *data, size_t length, uint64_t now)
    {
        while (length > 0) {
            size_t take = std::min(size - client.offset, length);
            if (client.offset < HEADER)
                std::memcpy(client.header + client.offset, data,
                    std::min(HEADER - client.offset, take));
            client.offset += take;
            data += take;
            length -= take;
            if (client.offset < size) continue;
            client.offset = 0;
            uint64_t stamp = std::strtoull(client.header, nullptr, 16);
            if (stamp == 0) {
                client.warm++;
                continue;
            }
            if (recording) {
                std::lock_guard<std::mutex> guard(lock);
                samples.push_back(now - stamp);
            }
            client.stamped++;
        }
    }

    const size_t size;
    std::vector<Client> clients;
    int epoll;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> recording{false};
    std::atomic<int> closed{0};
    std::mutex lock;
    std::vector<uint64_t> samples;  // guarded by lock
};

// ---------------------------------------------------------------- servers

// What serves the clients: takes whole payloads, back to back.
class Server {
public:
    virtual ~Server() = default;
    virtual void Publish(const char *payloads, size_t count) = 0;
    // CPU seconds the serving side has used so far.
    virtual double CpuSeconds() = 0;
    // Peak resident memory in KiB; 0 when it cannot be told apart.
    virtual long PeakKiB() { return 0; }
};

// bsk-run serving one channel, fed through a pipe.
class DriverServer : public Server {
public:
    DriverServer(const std::string &build, const std::string &dir, const Endpoint &endpoint,
        size_t size)
        : size(size)
    {
        const std::string config = dir + "/fanout.json";
        std::string address = endpoint.local ? "unix://" + endpoint.path
                                             : "tcp://127.0.0.1:" + std::to_string(endpoint.port);
        std::ofstream(config) << "{\"channels\": {\"feed\": {\"bind_address\": \"" << address
                              << "\"}}}\n";
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) Die("pipe");
        fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
        pid = fork();
        if (pid < 0) Die("fork");
        if (pid == 0) {
            dup2(pipe_fds[0], STDIN_FILENO);
            int log = open((dir + "/bsk-run.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, STDERR_FILENO);
            const std::string run = build + "/bsk-run";
            execl(run.c_str(), "bsk-run", "-c", config.c_str(), "-C", "feed", "-i", "-", nullptr);
            _exit(127);
        }
        close(pipe_fds[0]);
        input = pipe_fds[1];
    }

    ~DriverServer() override
    {
        close(input);
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        if (! WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "bench-socket-fanout: bsk-run ended with status %d\n", status);
    }

    void Publish(const char *payloads, size_t count) override
    {
        size_t length = count * size;
        while (length > 0) {
            ssize_t n = write(input, payloads, length);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Die("write to bsk-run");
            payloads += n;
            length -= static_cast<size_t>(n);
        }
    }

    // All threads, from the scheduler's nanosecond run times.
    double CpuSeconds() override
    {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        double total = 0;
        DIR *dir = opendir(tasks.c_str());
        if (dir == nullptr) return 0;
        while (struct dirent *entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
            double ns = 0;
            stat >> ns;
            total += ns / 1e9;
        }
        closedir(dir);
        return total;
    }

    long PeakKiB() override
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
        return 0;
    }

private:
    const size_t size;
    pid_t pid;
    int input;
};

// The raw baseline: accepts the clients, then one send per payload per client.
class RawServer : public Server {
public:
    RawServer(const Endpoint &endpoint, size_t size) : size(size)
    {
        listener = socket(endpoint.local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (endpoint.local) unlink(endpoint.path.c_str());
        struct sockaddr_storage address;
        socklen_t length = LoopbackAddress(endpoint, address);
        if (bind(listener, reinterpret_cast<struct sockaddr *>(&address), length) != 0 ||
            listen(listener, 128) != 0)
            Die("raw server bind/listen");
        local = endpoint.local;
        path = endpoint.path;
    }
    ~RawServer() override
    {
        for (int fd : clients) close(fd);
        close(listener);
        if (local) unlink(path.c_str());
    }

    // Takes the clients as they connect; the same socket options as ours.
    void AcceptAll(size_t count)
    {
        while (clients.size() < count) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) Die("accept");
            if (! local) {
                int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            }
            clients.push_back(fd);
        }
    }

    void Publish(const char *payloads, size_t count) override
    {
        struct timespec start, end;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        for (size_t i = 0; i < count; i++)
            for (int fd : clients) SendAll(fd, payloads + i * size);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        cpu += static_cast<double>(end.tv_sec - start.tv_sec) +
               static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    }

    double CpuSeconds() override { return cpu; }

private:
    void SendAll(int fd, const char *data) const
    {
        size_t left = size;
        while (left > 0) {
            ssize_t n = send(fd, data, left, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Die("raw send");
            data += n;
            left -= static_cast<size_t>(n);
        }
    }

    const size_t size;
    int listener;
    bool local;
    std::string path;
    std::vector<int> clients;
    double cpu = 0;
};

// ---------------------------------------------------------------- runs

struct Figures {
    double payloads_per_second = 0;  // delivered, all clients together
    double megabytes_per_second = 0;
    double cpu_per_megabyte = 0;  // CPU seconds of the serving side
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    long peak_kib = 0;
    bool complete = false;
};

// Warm-up payloads until every client has had one, so that every client is
// registered before anything is measured.
bool WarmUp(Server &server, Receiver &receiver, size_t size)
{
    std::vector<char> payload(size);
    FillPayload(payload.data(), size, 0);
    auto until = Clock::now() + std::chrono::seconds(20);
    while (! receiver.AllWarm()) {
        if (Clock::now() > until || receiver.AnyClosed()) return false;
        server.Publish(payload.data(), 1);
        WaitUntil([&] { return receiver.AllWarm(); }, 0.02);
    }
    return true;
}

// `count` payloads as fast as the slowest client takes them, at most a
// window ahead of it (well below the per-client queue limit); with no window,
// as fast as the server's input takes them, which is what a producer that
// flushes a table does.
bool Throughput(Server &server, Receiver &receiver, size_t size, size_t count, size_t clients,
    size_t options_window, Figures &figures)
{
    const size_t window =
        options_window == SIZE_MAX ? SIZE_MAX / 2 : std::max<size_t>(64, options_window / size);
    const size_t batch = std::max<size_t>(1, std::min<size_t>(window / 4, (64u << 10) / size));
    std::vector<char> payloads(batch * size);
    const uint64_t base = receiver.Delivered();
    double cpu_before = server.CpuSeconds();
    auto start = Clock::now();
    for (size_t sent = 0; sent < count;) {
        size_t n = std::min(batch, count - sent);
        auto room = [&] { return base + sent + n <= receiver.Delivered() + window; };
        if (! WaitUntil(room, 30)) return false;
        uint64_t stamp = NowNs();
        for (size_t i = 0; i < n; i++) FillPayload(payloads.data() + i * size, size, stamp);
        server.Publish(payloads.data(), n);
        sent += n;
    }
    if (! WaitUntil([&] { return receiver.Delivered() >= base + count; }, 60)) return false;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double megabytes = static_cast<double>(count * clients * size) / 1e6;
    figures.payloads_per_second = static_cast<double>(count * clients) / seconds;
    figures.megabytes_per_second = megabytes / seconds;
    figures.cpu_per_megabyte = (server.CpuSeconds() - cpu_before) / megabytes;
    return true;
}

double PercentileMs(const std::vector<uint64_t> &sorted, double fraction)
{
    return static_cast<double>(Percentile(sorted, fraction)) / 1e6;
}

// One payload at each tick of a fixed rate; latency of every delivery.
bool Latency(Server &server, Receiver &receiver, size_t size, const Options &options,
    Figures &figures)
{
    const size_t count = static_cast<size_t>(options.rate * options.latency_seconds);
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / options.rate));
    const uint64_t base = receiver.Delivered();
    std::vector<char> payload(size);
    receiver.TakeSamples();
    receiver.Record(true);
    auto next = Clock::now();
    for (size_t i = 0; i < count; i++) {
        std::this_thread::sleep_until(next);
        next += interval;
        FillPayload(payload.data(), size, NowNs());
        server.Publish(payload.data(), 1);
    }
    bool done = WaitUntil([&] { return receiver.Delivered() >= base + count; }, 60);
    receiver.Record(false);
    std::vector<uint64_t> samples = receiver.TakeSamples();
    if (! done || samples.empty()) return false;
    std::sort(samples.begin(), samples.end());
    figures.p50_ms = PercentileMs(samples, 0.50);
    figures.p99_ms = PercentileMs(samples, 0.99);
    figures.max_ms = PercentileMs(samples, 1.0);
    return true;
}

std::vector<int> ConnectClients(const Endpoint &endpoint, size_t count)
{
    std::vector<int> fds;
    for (size_t i = 0; i < count; i++) {
        int fd = Connect(endpoint);
        if (fd < 0) Die("connect");
        fds.push_back(fd);
    }
    return fds;
}

void CloseAll(const std::vector<int> &fds)
{
    for (int fd : fds) close(fd);
}

size_t PayloadCount(const Options &options, size_t size, size_t clients)
{
    size_t cap = static_cast<size_t>(MAX_BYTES / static_cast<double>(size * clients));
    return std::max(MIN_PAYLOADS, std::min(options.deliveries / clients, cap));
}

uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_storage address;
    socklen_t length = LoopbackAddress(Endpoint{false, "", 0}, address);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0)
        Die("free port");
    close(fd);
    return ntohs(reinterpret_cast<struct sockaddr_in &>(address).sin_port);
}

Endpoint MakeEndpoint(const std::string &transport, const std::string &dir)
{
    if (transport == "unix") return Endpoint{true, dir + "/feed.sock", 0};
    return Endpoint{false, "", FreePort()};
}

Figures Measure(Server &server, const std::vector<int> &fds, size_t size, const Options &options,
    bool latency)
{
    Figures figures;
    Receiver receiver(fds, size);
    figures.complete = WarmUp(server, receiver, size) &&
                       Throughput(server, receiver, size, PayloadCount(options, size, fds.size()),
                           fds.size(), options.window, figures) &&
                       (! latency || Latency(server, receiver, size, options, figures)) &&
                       ! receiver.AnyClosed();
    figures.peak_kib = server.PeakKiB();
    return figures;
}

Figures RunOurs(const Options &options, const std::string &dir, const std::string &transport,
    size_t size, size_t clients, bool latency)
{
    Endpoint endpoint = MakeEndpoint(transport, dir);
    DriverServer server(options.build, dir, endpoint, size);
    std::vector<int> fds = ConnectClients(endpoint, clients);
    Figures figures = Measure(server, fds, size, options, latency);
    CloseAll(fds);
    return figures;
}

Figures RunRaw(const Options &options, const std::string &dir, const std::string &transport,
    size_t size, size_t clients, bool latency)
{
    Endpoint endpoint = MakeEndpoint(transport, dir);
    RawServer server(endpoint, size);
    std::vector<int> fds = ConnectClients(endpoint, clients);
    server.AcceptAll(clients);
    Figures figures = Measure(server, fds, size, options, latency);
    CloseAll(fds);
    return figures;
}

// The run of median throughput, with the latency of the first run (the only
// one that measures it). A machine shared with other work makes single runs
// jumpy; ours and raw alternate so that both see the same spells of load.
Figures Median(std::vector<Figures> runs)
{
    Figures first = runs.front();
    for (const Figures &run : runs)
        if (! run.complete) return run;
    std::sort(runs.begin(), runs.end(), [](const Figures &a, const Figures &b) {
        return a.payloads_per_second < b.payloads_per_second;
    });
    Figures median = runs[runs.size() / 2];
    median.p50_ms = first.p50_ms;
    median.p99_ms = first.p99_ms;
    median.max_ms = first.max_ms;
    for (const Figures &run : runs) median.peak_kib = std::max(median.peak_kib, run.peak_kib);
    return median;
}

void MeasureCell(const Options &options, const std::string &dir, const std::string &transport,
    size_t size, size_t clients, Figures &ours, Figures &raw)
{
    std::vector<Figures> our_runs, raw_runs;
    for (int i = 0; i < std::max(1, options.repeat); i++) {
        our_runs.push_back(RunOurs(options, dir, transport, size, clients, i == 0));
        raw_runs.push_back(RunRaw(options, dir, transport, size, clients, i == 0));
    }
    ours = Median(our_runs);
    raw = Median(raw_runs);
}

// CPU share of one core that bsk-run uses with `clients` connected, idle.
double IdleShare(const Options &options, const std::string &dir, const std::string &transport,
    size_t clients)
{
    const size_t size = 128;
    Endpoint endpoint = MakeEndpoint(transport, dir);
    DriverServer server(options.build, dir, endpoint, size);
    std::vector<int> fds = ConnectClients(endpoint, clients);
    double share = -1;
    {
        Receiver receiver(fds, size);
        if (WarmUp(server, receiver, size)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            double before = server.CpuSeconds();
            auto start = Clock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(options.idle_seconds));
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            share = (server.CpuSeconds() - before) / seconds;
        }
    }
    CloseAll(fds);
    return share;
}

// ---------------------------------------------------------------- main

std::vector<std::string> Split(const std::string &text)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, ',')) parts.push_back(part);
    return parts;
}

std::vector<size_t> Numbers(const std::string &text)
{
    std::vector<size_t> numbers;
    for (const std::string &part : Split(text)) numbers.push_back(std::stoul(part));
    return numbers;
}

void Usage()
{
    std::printf(
        "Usage: bench-socket-fanout [OPTION]...\n"
        "  -t, --transports LIST  unix, tcp or both (default unix,tcp)\n"
        "  -s, --sizes LIST       payload sizes in bytes, line end included (default "
        "128,512,4096)\n"
        "  -c, --clients LIST     client counts (default 1,16,64)\n"
        "  -d, --deliveries N     payloads times clients per throughput run (default\n"
        "                         400000; at most 500 MB, but at least 2000 payloads)\n"
        "  -n, --repeat N         throughput runs per side and cell (default 3)\n"
        "  -r, --rate R           offered payloads per second for latency (default 2000)\n"
        "  -l, --latency-seconds  length of the latency run (default 1)\n"
        "  -i, --idle-seconds     length of the idle measurement (default 3)\n"
        "  -w, --window BYTES     how far the producer may run ahead of the slowest\n"
        "                         client in the throughput run (default: the system's\n"
        "                         default socket send buffer, net.core.wmem_default)\n"
        "  -u, --unpaced          no window: the producer writes as fast as the server's\n"
        "                         input takes it (a burst; a dropped client fails the run)\n"
        "  -b, --build DIR        where bsk-run is (default: beside this program)\n");
}

Options ParseOptions(int argc, char *argv[])
{
    static const struct option long_options[] = {
        {"transports", required_argument, nullptr, 't'},
        {"sizes", required_argument, nullptr, 's'},
        {"clients", required_argument, nullptr, 'c'},
        {"deliveries", required_argument, nullptr, 'd'},
        {"repeat", required_argument, nullptr, 'n'},
        {"rate", required_argument, nullptr, 'r'},
        {"latency-seconds", required_argument, nullptr, 'l'},
        {"idle-seconds", required_argument, nullptr, 'i'},
        {"window", required_argument, nullptr, 'w'},
        {"unpaced", no_argument, nullptr, 'u'},
        {"build", required_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    int option;
    while (
        (option = getopt_long(argc, argv, "t:s:c:d:n:r:l:i:w:ub:h", long_options, nullptr)) != -1) {
        switch (option) {
        case 't': options.transports = Split(optarg); break;
        case 's': options.sizes = Numbers(optarg); break;
        case 'c': options.clients = Numbers(optarg); break;
        case 'd': options.deliveries = std::stoul(optarg); break;
        case 'n': options.repeat = std::stoi(optarg); break;
        case 'r': options.rate = std::stod(optarg); break;
        case 'l': options.latency_seconds = std::stod(optarg); break;
        case 'i': options.idle_seconds = std::stod(optarg); break;
        case 'w': options.window = std::stoul(optarg); break;
        case 'u': options.unpaced = true; break;
        case 'b': options.build = optarg; break;
        case 'h': Usage(); std::exit(0);
        default: Usage(); std::exit(2);
        }
    }
    for (size_t size : options.sizes)
        if (size < HEADER + 2) {
            std::fprintf(stderr, "bench-socket-fanout: sizes start at %zu\n", HEADER + 2);
            std::exit(2);
        }
    if (options.window == 0) options.window = DefaultWindow();
    if (options.unpaced) options.window = SIZE_MAX;
    if (options.build.empty()) {
        char self[4096];
        ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
        options.build = length > 0 ? std::string(self, static_cast<size_t>(length)) : "./x";
        options.build.erase(options.build.rfind('/'));
    }
    return options;
}

std::string Cell(bool complete, const char *format, double value)
{
    if (! complete) return "failed";
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

void PrintRow(const std::string &transport, size_t size, size_t clients, const Figures &ours,
    const Figures &raw)
{
    bool both = ours.complete && raw.complete;
    std::printf("| %s | %zu | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
        transport.c_str(), size, clients,
        Cell(ours.complete, "%.0f", ours.payloads_per_second).c_str(),
        Cell(ours.complete, "%.1f", ours.megabytes_per_second).c_str(),
        Cell(raw.complete, "%.0f", raw.payloads_per_second).c_str(),
        Cell(both, "%.2f", ours.payloads_per_second / raw.payloads_per_second).c_str(),
        Cell(ours.complete, "%.4f", ours.cpu_per_megabyte).c_str(),
        Cell(raw.complete, "%.4f", raw.cpu_per_megabyte).c_str(),
        Cell(ours.complete, "%.3f", ours.p50_ms).c_str(),
        (Cell(ours.complete, "%.3f", ours.p99_ms) + " / " + Cell(raw.complete, "%.3f", raw.p99_ms))
            .c_str(),
        Cell(ours.complete, "%.2f", ours.max_ms).c_str(),
        Cell(ours.complete, "%.1f", static_cast<double>(ours.peak_kib) / 1024).c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char *argv[])
{
    Options options = ParseOptions(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = MakeTempDir("bsk-fanout");

    std::printf("Throughput: median of %d runs of %zu deliveries (at least %zu payloads), ",
        options.repeat, options.deliveries, MIN_PAYLOADS);
    if (options.unpaced)
        std::printf("producer unpaced (a burst).");
    else
        std::printf("producer at most %zu bytes ahead of the slowest client.", options.window);
    std::printf(" Latency: %.0f payloads/s offered for %.1f s.\n\n", options.rate,
        options.latency_seconds);
    std::printf("| transport | S | C | payloads/s | MB/s | raw payloads/s | ratio to raw "
                "| CPU s/MB | raw CPU s/MB | p50 ms | p99 ms (raw) | max ms | peak RSS MiB |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string &transport : options.transports)
        for (size_t size : options.sizes)
            for (size_t clients : options.clients) {
                Figures ours, raw;
                MeasureCell(options, dir, transport, size, clients, ours, raw);
                PrintRow(transport, size, clients, ours, raw);
            }

    std::printf("\n");
    for (const std::string &transport : options.transports) {
        double share = IdleShare(options, dir, transport, 16);
        std::printf("Idle, %s channel, 16 clients connected: %.2f%% of a core\n", transport.c_str(),
            share * 100);
    }
    unlink((dir + "/fanout.json").c_str());
    unlink((dir + "/bsk-run.log").c_str());
    rmdir(dir.c_str());
    return 0;
}
