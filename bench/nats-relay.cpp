// The NATS hop end to end: bsk-run publishing on a nats channel, one
// nats-server, a bsk-run relay serving 16 unix clients; beside it, in the
// same run, the same 16 clients served directly by one bsk-run. Reports
// payloads/s with a producer paced only by the slowest client, and the
// latency of each path at a steady 1,000 payloads/s.
//
// Usage: bench-nats-relay BUILD_DIR [RUNS] [PAYLOADS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench-support.h"

using namespace bskbench;

namespace {

constexpr size_t CLIENTS = 16;
constexpr size_t SIZE = 128;     // bytes per payload, line end included
// 8192 payloads of 128 bytes are 1 MiB, the same size that Child requests for its input pipe.
constexpr size_t WINDOW = 8192;  // payloads the producer may be ahead of the slowest client
constexpr double LATENCY_RATE = 1000;
constexpr size_t LATENCY_PAYLOADS = 3000;

// Prints errno, so call it straight after the failing call, before anything else can overwrite it.
[[noreturn]] void Die(const char *what)
{
    std::fprintf(stderr, "bench-nats-relay: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed so that nats-server can bind the number itself.
int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), length) != 0) Die("bind");
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A child process; with `feed`, its standard input is a pipe we write to.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &log, bool feed)
    {
        int pipe_fds[2] = {-1, -1};
        // Close-on-exec keeps these ends out of children started later; a stray copy of the write
        // end would keep this child from seeing the end of its input. The copy dup2 makes on
        // standard input does not carry the flag.
        if (feed && pipe2(pipe_fds, O_CLOEXEC) != 0) Die("pipe");
        // The result is not checked: with a smaller pipe the path still works, and Write merely
        // blocks sooner.
        if (feed) fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
        pid = fork();
        if (pid < 0) Die("fork");
        if (pid == 0) {
            if (feed) dup2(pipe_fds[0], STDIN_FILENO);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            std::vector<char *> args;
            args.reserve(argv.size() + 1);
            for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (feed) {
            // With the parent's read end closed, writing to a child that has died fails with EPIPE
            // instead of filling a pipe nobody reads.
            close(pipe_fds[0]);
            input = pipe_fds[1];
        }
    }
    ~Child()
    {
        // End of input comes first, then SIGTERM, and waitpid blocks until the child is gone, so
        // its log and socket are no longer in use afterwards.
        if (input >= 0) close(input);
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }

    void Write(const char *data, size_t length)
    {
        // A pipe write may accept only part of the data, so the loop advances by what was taken. A
        // full pipe blocks here, which also holds back the producer.
        while (length > 0) {
            ssize_t n = write(input, data, length);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) Die("write");
            data += n;
            length -= static_cast<size_t>(n);
        }
    }

    // CPU seconds of every thread of the process.
    double CpuSeconds() const { return bskbench::ProcessCpuSeconds(pid); }

private:
    pid_t pid;
    int input = -1;
};

// 16 unix clients read by one epoll thread; counts whole payloads per client
// and, while `stamping`, the delay from each payload's stamp to its arrival.
class Clients {
public:
    // Connect retries while the server starts, so this may be called right after the process is
    // launched. The reader thread starts last because Run uses the descriptors, counts and partial
    // buffers without a lock.
    explicit Clients(const std::string &path)
    {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < CLIENTS; i++) {
            int fd = Connect(Endpoint{true, path, 0});
            if (fd < 0) Die("connect");
            fds.push_back(fd);
            struct epoll_event event {};
            event.events = EPOLLIN;
            // The event carries the client's index, which Run uses for fds, partial and counts
            // alike.
            event.data.u64 = i;
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
        // Atomics can be neither copied nor moved, so the vector is built at full size and its
        // storage taken over whole; it cannot grow by push_back.
        counts = std::vector<std::atomic<uint64_t>>(CLIENTS);
        partial.assign(CLIENTS, "");
        thread = std::thread([this] { Run(); });
    }
    ~Clients()
    {
        // The reader notices within its 50 ms epoll timeout. It must be joined before the
        // descriptors it reads are closed.
        stop = true;
        thread.join();
        for (int fd : fds) close(fd);
        close(epoll);
    }

    // The minimum over all clients, as a running total since they connected. Callers take a base
    // value first and work with the difference.
    uint64_t Slowest() const
    {
        uint64_t least = UINT64_MAX;
        for (const auto &count : counts) least = std::min<uint64_t>(least, count);
        return least;
    }
    // Takes the samples without a lock and leaves the list empty. Clear `stamping` and give the
    // reader time to finish its current pass first, as MeasureLatency does.
    std::vector<uint64_t> TakeDelays()
    {
        std::vector<uint64_t> taken;
        taken.swap(delays);
        return taken;
    }
    std::atomic<bool> stamping{false};

private:
    void Run()
    {
        std::vector<char> chunk(1 << 16);
        struct epoll_event events[CLIENTS];
        while (! stop) {
            int ready = epoll_wait(epoll, events, CLIENTS, 50);
            for (int e = 0; e < ready; e++) {
                size_t i = events[e].data.u64;
                ssize_t n = read(fds[i], chunk.data(), chunk.size());
                if (n <= 0) continue;
                // One arrival time serves every payload in this read, taken before parsing so that
                // parsing does not add to the delays.
                const uint64_t now = NowNs();
                std::string &rest = partial[i];
                rest.append(chunk.data(), static_cast<size_t>(n));
                // A read can end inside a payload: 300 bytes hold 2 whole ones, and the remaining
                // 44 stay in `partial` for the next read.
                size_t whole = rest.size() / SIZE;
                if (stamping) {
                    for (size_t p = 0; p < whole; p++) {
                        // Parsing stops at the space after the digits, and base 10 keeps the
                        // leading zeros from meaning octal. A zero stamp marks warm-up and
                        // throughput payloads, which give no sample.
                        uint64_t stamp = std::strtoull(rest.c_str() + p * SIZE, nullptr, 10);
                        if (stamp != 0 && now > stamp) delays.push_back(now - stamp);
                    }
                }
                rest.erase(0, whole * SIZE);
                // Counted after the delays are stored, so a payload that Slowest reports already
                // has its sample in the list.
                counts[i] += whole;
            }
        }
    }

    int epoll;
    std::vector<int> fds;
    std::vector<std::atomic<uint64_t>> counts;
    std::vector<std::string> partial;
    std::vector<uint64_t> delays;  // touched by the reader thread only while stamping
    std::atomic<bool> stop{false};
    std::thread thread;
};

// The stamp takes 20 digits, enough for any 64-bit value, plus a space. Padding brings the 21
// characters to 127 and the line end makes 128, the fixed SIZE by which Run splits the stream.
std::string Payload(uint64_t stamp)
{
    char text[SIZE + 1];
    std::snprintf(text, sizeof(text), "%020" PRIu64 " ", stamp);
    std::string payload(text);
    payload.resize(SIZE - 1, 'x');
    return payload + "\n";
}

// One path under test: something to write payloads into and the 16 clients
// that receive them, with the processes whose CPU counts.
struct Path {
    // Declared before `clients`, so it is destroyed after it: the reader stops and its sockets
    // close before the servers are ended.
    std::vector<std::unique_ptr<Child>> processes;  // the first is fed
    std::unique_ptr<Clients> clients;

    double CpuSeconds() const
    {
        double total = 0;
        for (const auto &process : processes) total += process->CpuSeconds();
        return total;
    }
};

// The same binary and client set as the NATS path but without the hop, so the difference between
// the two is the cost of the hop.
std::unique_ptr<Path> DirectPath(const std::string &build, const std::string &dir)
{
    auto path = std::make_unique<Path>();
    std::ofstream(dir + "/direct.json")
        << R"({"channels": {"local": {"bind_address": "unix://)" << dir << "/direct.sock\"}}}\n";
    path->processes.push_back(std::make_unique<Child>(
        std::vector<std::string>{build + "/bsk-run", "-c", dir + "/direct.json", "-i", "-"},
        dir + "/direct.log", true));
    path->clients = std::make_unique<Clients>(dir + "/direct.sock");
    return path;
}

std::unique_ptr<Path> NatsPath(const std::string &build, const std::string &dir)
{
    auto path = std::make_unique<Path>();
    // The publisher, nats-server and the relay all take their port from this one string; the
    // server's argument is the part after the last colon.
    const std::string url = "nats://127.0.0.1:" + std::to_string(FreePort());
    std::ofstream(dir + "/publisher.json")
        << R"({"channels": {"bus": {"bind_address": ")" << url << R"(", "subject": "bench"}}})";
    std::ofstream(dir + "/relay.json")
        << R"({"channels": {"local": {"bind_address": "unix://)" << dir << "/relay.sock\"}}}\n";
    path->processes.push_back(std::make_unique<Child>(
        std::vector<std::string>{build + "/bsk-run", "-c", dir + "/publisher.json", "-i", "-"},
        dir + "/publisher.log", true));
    path->processes.push_back(
        std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/nats-server", "-a", "127.0.0.1",
                                    "-p", url.substr(url.rfind(':') + 1)},
            dir + "/nats-server.log", false));
    // The last part of the input URL must match the "subject" in publisher.json, or the relay
    // would get nothing.
    path->processes.push_back(
        std::make_unique<Child>(std::vector<std::string>{build + "/bsk-run", "-c",
                                    dir + "/relay.json", "-i", url + "/bench"},
            dir + "/relay.log", false));
    // A successful connection shows only that the relay listens, not that payloads cross NATS yet;
    // WarmUp establishes that.
    path->clients = std::make_unique<Clients>(dir + "/relay.sock");
    return path;
}

// Writes until every client has received something, then lets the path
// fall quiet: the clients are accepted and the subscription stands.
void WarmUp(Path &path)
{
    const std::string payload = Payload(0);
    // Each round writes one payload and gives it 20 ms to reach all clients. Payloads sent before
    // the path is ready may be lost, so the write is repeated, for up to 30 s.
    bool served = WaitUntil(
        [&] {
            path.processes[0]->Write(payload.data(), payload.size());
            return WaitUntil([&] { return path.clients->Slowest() > 0; }, 0.02);
        },
        30);
    if (! served) {
        std::fprintf(stderr, "bench-nats-relay: the path never delivered\n");
        std::exit(1);
    }
    // Lets surplus warm-up payloads arrive now, so that they are not counted as deliveries of the
    // first measurement.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

struct Throughput {
    double rate;  // payloads per second, per client
    double cpu;   // CPU seconds of the serving processes per million deliveries
};

// Writes blocks of 256 payloads while the slowest client is within WINDOW, then waits for the last
// delivery. The time therefore covers complete delivery to every client, not just the writing.
Throughput MeasureThroughput(Path &path, size_t payloads)
{
    const uint64_t base = path.clients->Slowest();
    const std::string one = Payload(0);
    std::string block;
    for (size_t i = 0; i < 256; i++) block += one;
    const double cpu_start = path.CpuSeconds();
    const auto start = Clock::now();
    for (size_t written = 0; written < payloads; written += 256) {
        // Sleeps, not spins: the producer must not take CPU from the path.
        while (written - (path.clients->Slowest() - base) > WINDOW)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        path.processes[0]->Write(block.data(), block.size());
    }
    // Whole blocks are written, so the target is rounded up the same way: 200000 becomes 782
    // blocks, or 200192 payloads. Waiting for the bare argument would stop the clock early.
    const size_t total = (payloads + 255) / 256 * 256;
    if (! WaitUntil([&] { return path.clients->Slowest() - base >= total; }, 60)) {
        std::fprintf(stderr, "bench-nats-relay: deliveries stopped at %" PRIu64 " of %zu\n",
            path.clients->Slowest() - base, total);
        std::exit(1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // CPU is divided by deliveries, not payloads: 200192 payloads to 16 clients are about 3.2
    // million deliveries, so 1.6 CPU seconds give 0.50.
    return {static_cast<double>(total) / seconds,
        (path.CpuSeconds() - cpu_start) / (static_cast<double>(total * CLIENTS) / 1e6)};
}

// Sends stamped payloads at a fixed pace and returns the sorted delays of all clients together, up
// to 3000 * 16 = 48000 samples.
std::vector<uint64_t> MeasureLatency(Path &path)
{
    const uint64_t base = path.clients->Slowest();
    path.clients->stamping = true;
    const auto interval = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / LATENCY_RATE));
    auto next = Clock::now();
    for (size_t i = 0; i < LATENCY_PAYLOADS; i++) {
        // Waits for absolute times 1 ms apart, so a late wake-up does not shift the later ticks
        // and the average rate holds.
        std::this_thread::sleep_until(next);
        // Stamped after the sleep, so a late wake-up of the producer does not count as latency.
        const std::string payload = Payload(NowNs());
        path.processes[0]->Write(payload.data(), payload.size());
        next += interval;
    }
    // The result is ignored: after 30 s the delays that did arrive are still reported.
    WaitUntil([&] { return path.clients->Slowest() - base >= LATENCY_PAYLOADS; }, 30);
    path.clients->stamping = false;
    // Longer than the reader's 50 ms epoll timeout, so a pass that still saw `stamping` set can
    // finish before the list is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<uint64_t> delays = path.clients->TakeDelays();
    std::sort(delays.begin(), delays.end());
    return delays;
}

// Sorts its own copy, leaving the caller's order alone. For an even count it returns the upper
// middle value: index 2 of 4.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "Usage: bench-nats-relay BUILD_DIR [RUNS] [PAYLOADS]\n");
        return 2;
    }
    const std::string build = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const size_t payloads = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200000;
    // Without this, writing to a child that has exited would kill the benchmark silently; now
    // write fails and Die reports it.
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = MakeTempDir("bench-nats-relay");

    // Both paths stay up throughout, so each is measured with the other's processes idle beside
    // it.
    auto direct = DirectPath(build, dir);
    auto nats = NatsPath(build, dir);
    WarmUp(*direct);
    WarmUp(*nats);

    std::vector<double> direct_rate, nats_rate, direct_cpu, nats_cpu;
    // The paths alternate within each run, so a slow spell of the machine tends to affect both
    // rather than one.
    for (int run = 0; run < runs; run++) {
        Throughput d = MeasureThroughput(*direct, payloads);
        Throughput n = MeasureThroughput(*nats, payloads);
        std::printf("run %d: direct %.0f payloads/s (%.2f CPU s per M deliveries), via nats %.0f "
                    "payloads/s (%.2f)\n",
            run + 1, d.rate, d.cpu, n.rate, n.cpu);
        direct_rate.push_back(d.rate);
        nats_rate.push_back(n.rate);
        direct_cpu.push_back(d.cpu);
        nats_cpu.push_back(n.cpu);
    }
    // Cuts the rates to whole numbers, so 1200.7 shows as 1200. The list must not be empty,
    // because the iterators are dereferenced.
    auto spread = [](const std::vector<double> &v) {
        return std::to_string(static_cast<long>(*std::min_element(v.begin(), v.end()))) + "-" +
               std::to_string(static_cast<long>(*std::max_element(v.begin(), v.end())));
    };
    std::printf(
        "\n%zu clients, %zu-byte payloads, %zu payloads per run, %d runs, median (min-max)\n",
        CLIENTS, SIZE, payloads, runs);
    std::printf("| path | payloads/s per client | CPU s per M deliveries |\n|---|---|---|\n");
    std::printf("| direct (bsk-run -> 16 clients) | %.0f (%s) | %.2f |\n", Median(direct_rate),
        spread(direct_rate).c_str(), Median(direct_cpu));
    std::printf("| via NATS (bsk-run -> nats-server -> relay -> 16 clients) | %.0f (%s) | %.2f |\n",
        Median(nats_rate), spread(nats_rate).c_str(), Median(nats_cpu));

    std::printf("\nlatency at %.0f payloads/s, %zu payloads x %zu clients, us\n", LATENCY_RATE,
        LATENCY_PAYLOADS, CLIENTS);
    std::printf("| path | p50 | p99 | max |\n|---|---|---|---|\n");
    // Braced initialisers are evaluated left to right, so the direct path finishes before the NATS
    // path starts.
    std::vector<uint64_t> latency[2] = {MeasureLatency(*direct), MeasureLatency(*nats)};
    const char *names[2] = {"direct", "via NATS"};
    for (int p = 0; p < 2; p++) {
        const auto &d = latency[p];
        // Percentile and back() need at least one sample, so a path without any gets no row.
        if (d.empty()) continue;
        std::printf("| %s | %.0f | %.0f | %.0f |\n", names[p],
            static_cast<double>(Percentile(d, 0.5)) / 1e3,
            static_cast<double>(Percentile(d, 0.99)) / 1e3, static_cast<double>(d.back()) / 1e3);
    }
    // Subtracts the percentiles of the two paths: a p50 of 80 us direct and 200 us via NATS gives
    // 120. It is not a percentile of per-payload differences, and the max column stays blank.
    if (! latency[0].empty() && ! latency[1].empty())
        std::printf("| added by the hop | %.0f | %.0f | |\n",
            (static_cast<double>(Percentile(latency[1], 0.5)) -
                static_cast<double>(Percentile(latency[0], 0.5))) /
                1e3,
            (static_cast<double>(Percentile(latency[1], 0.99)) -
                static_cast<double>(Percentile(latency[0], 0.99))) /
                1e3);

    // Stops both paths' processes before the directory holding their sockets, configurations and
    // logs is removed.
    nats.reset();
    direct.reset();
    std::system(("rm -rf " + dir).c_str());
    return 0;
}
