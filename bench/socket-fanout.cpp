// Fan-out of payloads to the clients of a unix or tcp channel, end to end,
// beside the references it is judged by, all measured in the same run:
//  - ours: bsk-run serving one channel, fed one payload per line through a
//    pipe;
//  - raw: a minimal server (this program, started again as its own process)
//    fed through a pipe the same way, one write per payload per client;
//  - raw-batched: the same server writing up to --batch whole payloads per
//    write per client;
//  - redis: redis-server pub/sub (no persistence), the payloads PUBLISHed
//    pipelined by this program, the clients SUBSCRIBEd to one channel.
// The tls transport (-t tls) serves the same clients over TLS: ours on a
// tls:// channel, Redis on its --tls-port (its publisher stays on plain tcp,
// as ours reads a plain pipe), a throwaway self-signed certificate made with
// the openssl program in the scratch directory; the raw rows have no tls form.
// C clients in this process, read by one epoll thread, count whole payloads
// (Redis's RESP framing stripped). Server CPU is every thread of the serving
// process (bskbench::ProcessCpuSeconds) for every row.
//
// Modes (--mode):
//  - matrix: per cell (transport, payload size S, clients C) and row, a
//    throughput run (P payloads, unpaced, so that peak memory shows what a
//    burst costs, or with --paced the producer at most a window ahead of the
//    slowest client), delivered payloads per second over all clients, server
//    CPU per delivered MB, how busy the reader was, peak RSS, bytes received
//    against bytes sent; on the first repetition a latency run at a fixed
//    offered rate (p50, p99, max). Repetitions interleave the rows so that
//    every row sees the same spells of load; medians with min-max. Then one
//    cell of --many-clients clients per transport, and the idle CPU of
//    bsk-run with 16 clients connected.
//  - stalled: C readers with and without one more client of ours that never
//    reads; the readers' throughput, and whether bsk-run dropped the stalled
//    one at its client_queue_limit (its log line).
//  - idle-clients: --idle-clients connected clients of ours, nothing sent:
//    bsk-run's CPU as a share of a core, then the time until every one of
//    them has the next payload.
//  - counting: ours with and without a reader polling its --metrics every
//    100 ms, and the cost of the per-payload counting measured in place.
//
// Every payload starts with the sending time (16 hex digits of the monotonic
// clock, in ns; zero for warm-up payloads) and ends with a line end.
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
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
#include <map>
#include <memory>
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
const char *const REDIS_CHANNEL = "feed";

// A throwaway self-signed certificate and its key in the scratch directory;
// the certificate is its own CA where a server asks for one (Redis).
struct TlsFiles {
    std::string cert;
    std::string key;
};

struct Options {
    std::string mode = "matrix";
    std::vector<std::string> transports = {"unix", "tcp"};
    std::vector<size_t> sizes = {64, 512, 16384};
    std::vector<size_t> clients = {1, 16, 64};
    std::vector<std::string> rows = {"ours", "raw", "raw-batched", "redis"};
    size_t deliveries = 400000;  // payloads times clients, per throughput run
    size_t payloads = 0;         // payloads per throughput run; 0: from deliveries
    size_t window = 0;           // bytes a client may lag behind; 0: DefaultWindow()
    bool unpaced = true;         // the producer writes as fast as it can, no window
    size_t batch = 16;           // payloads per write, raw-batched
    int repeat = 3;              // throughput runs per row; the median is shown
    double rate = 2000;          // offered payloads per second, latency run
    double latency_seconds = 1;
    double idle_seconds = 3;
    size_t idle_clients = 5000;
    size_t many_clients = 6500;  // clients of the matrix's last cell; 0: no such cell
    size_t many_size = 512;      // its payload size
    std::string csv;             // machine-readable results, appended per row
    size_t history_bytes = 0;    // history_bytes of the rows ours-hN; 0: the channel's default
    std::string build;
    std::string self;  // this program, started again as the raw server
    TlsFiles tls;      // made in the scratch directory when a transport is tls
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
// Payloads per run of the many-clients cell, unless -p says otherwise.
constexpr size_t MANY_CLIENTS_PAYLOADS = 400;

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

void WriteAll(int fd, const char *data, size_t length, const char *what)
{
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) Die(what);
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Redis's framing of one message on the subscribed channel: what precedes
// the payload and what follows it.
std::string RedisMessagePrefix(size_t size)
{
    return "*3\r\n$7\r\nmessage\r\n$" + std::to_string(std::strlen(REDIS_CHANNEL)) + "\r\n" +
           REDIS_CHANNEL + "\r\n$" + std::to_string(size) + "\r\n";
}
constexpr size_t REDIS_MESSAGE_SUFFIX = 2;  // "\r\n"

// ---------------------------------------------------------------- tls

// The one suite every tls row is held to, so that ours and Redis encrypt
// alike: OpenSSL's first choice on TLS 1.3.
const char *const TLS_SUITE = "TLS_AES_256_GCM_SHA384";

TlsFiles MakeCertificate(const std::string &dir)
{
    TlsFiles files{dir + "/tls-cert.pem", dir + "/tls-key.pem"};
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -keyout " +
        files.key + " -out " + files.cert + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench-socket-fanout: openssl req could not make a certificate\n");
        std::exit(1);
    }
    return files;
}

// The client side of every session: TLS 1.3 and TLS_SUITE only, the server's
// certificate unchecked (it is a throwaway one), and reading ahead so that a
// record takes one read rather than two (header, then body).
SSL_CTX *ClientContext()
{
    static const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context = [] {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> made(SSL_CTX_new(TLS_client_method()),
            &SSL_CTX_free);
        if (! made || SSL_CTX_set_min_proto_version(made.get(), TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_ciphersuites(made.get(), TLS_SUITE) != 1) {
            std::fprintf(stderr, "bench-socket-fanout: no TLS client context\n");
            std::exit(1);
        }
        SSL_CTX_set_verify(made.get(), SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_read_ahead(made.get(), 1);
        SSL_CTX_set_default_read_buffer_len(made.get(), 1 << 17);
        return made;
    }();
    return context.get();
}

// The TLS sessions of a set of clients, freed together once the clients are
// done with (their descriptors are the caller's).
class TlsSessions {
public:
    TlsSessions() = default;
    TlsSessions(const TlsSessions &) = delete;
    TlsSessions &operator=(const TlsSessions &) = delete;
    ~TlsSessions()
    {
        for (SSL *session : sessions) SSL_free(session);
    }

    // A session on connected, blocking `fd`, its handshake done; kept here.
    // Exits the program when the handshake fails or settles on another suite.
    SSL *Open(int fd)
    {
        SSL *session = SSL_new(ClientContext());
        if (session == nullptr) Die("SSL_new");
        sessions.push_back(session);
        SSL_set_fd(session, fd);
        if (SSL_connect(session) != 1 ||
            std::strcmp(SSL_get_cipher_name(session), TLS_SUITE) != 0) {
            std::fprintf(stderr, "bench-socket-fanout: TLS handshake failed: %s\n",
                ERR_error_string(ERR_get_error(), nullptr));
            std::exit(1);
        }
        return session;
    }
    const std::vector<SSL *> &All() const { return sessions; }

private:
    std::vector<SSL *> sessions;  // owned
};

// Writes all of `data` to `fd`, through `tls` when not null.
void SendAll(int fd, SSL *tls, const std::string &data)
{
    if (tls == nullptr) return WriteAll(fd, data.data(), data.size(), "send");
    if (SSL_write(tls, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
        Die("SSL_write");
}

// Reads exactly `length` bytes from `fd`, through `tls` when not null.
std::string ReceiveExactly(int fd, SSL *tls, size_t length)
{
    std::string got(length, '\0');
    for (size_t done = 0; done < length;) {
        ssize_t n = tls != nullptr ? SSL_read(tls, &got[done], static_cast<int>(length - done))
                                   : read(fd, &got[done], length - done);
        if (n <= 0) Die("receive");
        done += static_cast<size_t>(n);
    }
    return got;
}

// ---------------------------------------------------------------- clients

// Reads every client on one thread and counts whole payloads per client;
// while recording, keeps the latency of each stamped payload. A frame is
// `skip` bytes of framing, the payload, then `trail` bytes of framing.
class Receiver {
public:
    // `tls`, when not empty, holds each client's TLS session (by index of
    // `fds`), owned by the caller and outliving the receiver.
    Receiver(const std::vector<int> &fds, size_t size, size_t skip = 0, size_t trail = 0,
        const std::vector<SSL *> &tls = {})
        : size(size), skip(skip), frame(skip + size + trail), clients(fds.size())
    {
        epoll = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < fds.size(); i++) {
            clients[i].fd = fds[i];
            if (! tls.empty()) clients[i].tls = tls[i];
            struct epoll_event event = {};
            event.events = EPOLLIN;
            event.data.u64 = i;
            if (epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &event) != 0) Die("epoll_ctl");
        }
        thread = std::thread([this] { Run(); });
        if (pthread_getcpuclockid(thread.native_handle(), &cpu_clock) != 0) Die("cpu clock");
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
    // Stamped payloads that the client that has most has received.
    uint64_t MostDelivered() const
    {
        uint64_t most = 0;
        for (const Client &client : clients) most = std::max<uint64_t>(most, client.stamped);
        return most;
    }
    bool AllWarm() const
    {
        for (const Client &client : clients)
            if (client.warm == 0) return false;
        return true;
    }
    // CPU seconds the reading thread has used so far.
    double CpuSeconds() const
    {
        struct timespec used = {};
        clock_gettime(cpu_clock, &used);
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    }
    int Closed() const { return closed; }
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
        SSL *tls = nullptr;  // not owned
        size_t offset = 0;
        char header[HEADER + 1] = {};
        std::atomic<uint64_t> stamped{0};
        std::atomic<uint64_t> warm{0};
    };

    void Run()
    {
        std::vector<char> chunk(1 << 18);
        std::vector<struct epoll_event> events(256);
        while (! stop) {
            int count = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
            for (int k = 0; k < count; k++) {
                Client &client = clients[events[k].data.u64];
                bool open = client.tls != nullptr ? DrainTls(client, chunk) : Read(client, chunk);
                if (! open) {
                    closed++;
                    epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
                }
            }
        }
    }

    // One read; false when the connection has ended.
    bool Read(Client &client, std::vector<char> &chunk)
    {
        ssize_t n = recv(client.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n > 0) Consume(client, chunk.data(), static_cast<size_t>(n), NowNs());
        return n > 0 || (n < 0 && errno == EAGAIN);
    }

    // Reads until the session would block: a record already taken off the
    // socket raises no further event. False when the connection has ended.
    bool DrainTls(Client &client, std::vector<char> &chunk)
    {
        for (;;) {
            int n = SSL_read(client.tls, chunk.data(), static_cast<int>(chunk.size()));
            if (n > 0) {
                Consume(client, chunk.data(), static_cast<size_t>(n), NowNs());
                continue;
            }
            int error = SSL_get_error(client.tls, n);
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
    }

    void Consume(Client &client, const char *data, size_t length, uint64_t now)
    {
        while (length > 0) {
            size_t take = std::min(frame - client.offset, length);
            if (client.offset < skip + HEADER && client.offset + take > skip) {
                size_t from = std::max(client.offset, skip);
                size_t to = std::min(client.offset + take, skip + HEADER);
                std::memcpy(client.header + (from - skip), data + (from - client.offset),
                    to - from);
            }
            client.offset += take;
            data += take;
            length -= take;
            if (client.offset < frame) continue;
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
    const size_t skip;
    const size_t frame;
    std::vector<Client> clients;
    int epoll;
    std::thread thread;
    clockid_t cpu_clock = CLOCK_THREAD_CPUTIME_ID;  // the reading thread's
    std::atomic<bool> stop{false};
    std::atomic<bool> recording{false};
    std::atomic<int> closed{0};
    std::mutex lock;
    std::vector<uint64_t> samples;  // guarded by lock
};

// ---------------------------------------------------------------- servers

// What serves the clients: takes whole payloads, back to back. Every server
// is a process of its own, so that its CPU and memory are measured alike.
class Server {
public:
    virtual ~Server() = default;
    virtual void Publish(const char *payloads, size_t count) = 0;
    // Framing around each payload as the clients receive it.
    virtual size_t Skip() const { return 0; }
    virtual size_t Trail() const { return 0; }
    // CPU seconds the serving process has used so far, all threads.
    double CpuSeconds() const { return bskbench::ProcessCpuSeconds(pid); }
    // Peak resident memory of the serving process in KiB.
    long PeakKiB() const { return bskbench::PeakRssKiB(pid); }

protected:
    pid_t pid = -1;
};

// Starts `argv` with a pipe on its standard input and standard error to
// `log`; returns the pid and the pipe's write end in `input`. `keep`, when
// not -1, is passed on as descriptor 3.
pid_t Spawn(const std::vector<std::string> &argv, const std::string &log, int &input, int keep = -1)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) Die("pipe");
    fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
        dup2(pipe_fds[0], STDIN_FILENO);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        if (keep == 3)
            fcntl(3, F_SETFD, 0);
        else if (keep >= 0)
            dup2(keep, 3);  // dup2 clears close-on-exec
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[0]);
    input = pipe_fds[1];
    return pid;
}

void Stop(pid_t pid, const char *name)
{
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    bool clean = (WIFEXITED(status) && WEXITSTATUS(status) == 0) ||
                 (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    if (! clean)
        std::fprintf(stderr, "bench-socket-fanout: %s ended with status %d\n", name, status);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// bsk-run serving one channel, fed through a pipe; with `metrics`, also
// serving its metrics on a port of its choosing.
class DriverServer : public Server {
public:
    // With `tls`, a tls channel on `endpoint`'s port, no client certificate
    // asked for. A history of `history` payloads (none at 0) in at most
    // `history_bytes` (the channel's default at 0).
    DriverServer(const std::string &build, const std::string &dir, const Endpoint &endpoint,
        size_t size, bool metrics = false, const TlsFiles *tls = nullptr, size_t history = 0,
        size_t history_bytes = 0)
        : size(size), log(dir + "/bsk-run.log")
    {
        const std::string config = dir + "/fanout.json";
        std::string address = endpoint.local ? "unix://" + endpoint.path
                                             : "tcp://127.0.0.1:" + std::to_string(endpoint.port);
        std::string keys;
        if (tls != nullptr) {
            address = "tls://127.0.0.1:" + std::to_string(endpoint.port);
            keys = ", \"tls_cert\": \"" + tls->cert + "\", \"tls_key\": \"" + tls->key +
                   "\", \"tls_ca\": \"NONE\"";
        }
        if (history > 0) keys += ", \"history\": " + std::to_string(history);
        if (history > 0 && history_bytes > 0)
            keys += ", \"history_bytes\": " + std::to_string(history_bytes);
        std::ofstream(config) << "{\"channels\": {\"feed\": {\"bind_address\": \"" << address
                              << "\"" << keys << "}}}\n";
        std::vector<std::string> argv = {build + "/bsk-run", "-c", config, "-C", "feed", "-i", "-"};
        unlink(log.c_str());  // so that no earlier run's lines are read as this one's
        if (metrics) {
            argv.insert(argv.end(), {"--metrics", "127.0.0.1:0"});
        }
        pid = Spawn(argv, log, input);
    }

    ~DriverServer() override
    {
        close(input);
        Stop(pid, "bsk-run");
    }

    void Publish(const char *payloads, size_t count) override
    {
        WriteAll(input, payloads, count * size, "write to bsk-run");
    }

    // What bsk-run has logged so far.
    std::string Log() const { return ReadFile(log); }

    // The port of GET /metrics, once bsk-run has said it; 0 if it never does.
    uint16_t MetricsPort() const
    {
        const std::string mark = "metrics on http://127.0.0.1:";
        uint16_t port = 0;
        WaitUntil(
            [&] {
                std::string text = Log();
                size_t at = text.find(mark);
                if (at == std::string::npos) return false;
                port = static_cast<uint16_t>(std::atoi(text.c_str() + at + mark.size()));
                return true;
            },
            10);
        return port;
    }

private:
    const size_t size;
    const std::string log;
    int input;
};

// The raw reference: this program started again with --raw-server, handed
// the bound listener, fed through a pipe like bsk-run. It takes `clients`
// connections, then writes every whole payload it reads to every client,
// `batch` payloads per write at most.
class RawServer : public Server {
public:
    RawServer(const Options &options, const std::string &dir, const Endpoint &endpoint, size_t size,
        size_t clients, size_t batch)
        : size(size), local(endpoint.local), path(endpoint.path)
    {
        int listener = socket(endpoint.local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (endpoint.local) unlink(endpoint.path.c_str());
        struct sockaddr_storage address;
        socklen_t length = LoopbackAddress(endpoint, address);
        if (bind(listener, reinterpret_cast<struct sockaddr *>(&address), length) != 0 ||
            listen(listener, 4096) != 0)
            Die("raw server bind/listen");
        pid = Spawn({options.self, "--raw-server",
                        std::to_string(size) + "," + std::to_string(clients) + "," +
                            std::to_string(batch) + "," + (endpoint.local ? "unix" : "tcp")},
            dir + "/raw.log", input, listener);
        close(listener);
    }
    ~RawServer() override
    {
        close(input);
        Stop(pid, "raw server");
        if (local) unlink(path.c_str());
    }

    void Publish(const char *payloads, size_t count) override
    {
        WriteAll(input, payloads, count * size, "write to raw server");
    }

private:
    const size_t size;
    bool local;
    std::string path;
    int input;
};

// The raw server's process: descriptor 3 listens, standard input carries
// payloads of `size` bytes back to back. Ends at the end of its input.
int RawServerMain(const std::string &spec)
{
    size_t size = 0, clients = 0, batch = 0;
    char transport[8] = {};
    if (std::sscanf(spec.c_str(), "%zu,%zu,%zu,%7s", &size, &clients, &batch, transport) != 4 ||
        size == 0 || batch == 0)
        return 2;
    signal(SIGPIPE, SIG_IGN);
    const bool tcp = std::strcmp(transport, "tcp") == 0;
    std::vector<int> fds;
    while (fds.size() < clients) {
        int fd = accept4(3, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return 1;
        if (tcp) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        }
        fds.push_back(fd);
    }
    std::vector<char> buffer(std::max<size_t>(64 << 10, size * batch));
    size_t filled = 0;
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer.data() + filled, buffer.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        filled += static_cast<size_t>(n);
        size_t whole = filled / size;
        for (size_t first = 0; first < whole; first += batch) {
            const char *from = buffer.data() + first * size;
            const size_t length = std::min(batch, whole - first) * size;
            for (int &fd : fds) {
                if (fd < 0) continue;
                for (size_t done = 0; done < length;) {
                    ssize_t sent = send(fd, from + done, length - done, MSG_NOSIGNAL);
                    if (sent < 0 && errno == EINTR) continue;
                    if (sent < 0) {
                        close(fd);
                        fd = -1;
                        break;
                    }
                    done += static_cast<size_t>(sent);
                }
            }
        }
        std::memmove(buffer.data(), buffer.data() + whole * size, filled - whole * size);
        filled -= whole * size;
    }
}

uint16_t FreePort();

// redis-server from the system, pub/sub only: no persistence, no limit on a
// subscriber's output buffer (so that, like ours at these rates, it drops
// nobody and every byte can be counted). The payloads are PUBLISHed on one
// connection, pipelined; a thread reads and discards the replies.
class RedisServer : public Server {
public:
    // With `tls`, the subscribers' `endpoint` is Redis's --tls-port and the
    // publisher has a plain port of its own.
    RedisServer(const std::string &dir, const Endpoint &endpoint, size_t size,
        const TlsFiles *tls = nullptr)
        : size(size), local(endpoint.local), path(endpoint.path)
    {
        Endpoint publish = endpoint;
        std::vector<std::string> argv = {"/usr/bin/redis-server", "--save", "", "--appendonly",
            "no", "--client-output-buffer-limit", "pubsub 0 0 0", "--logfile", dir + "/redis.log",
            "--databases", "1"};
        if (endpoint.local) {
            unlink(endpoint.path.c_str());
            argv.insert(argv.end(),
                {"--port", "0", "--unixsocket", endpoint.path, "--unixsocketperm", "700"});
        }
        else if (tls != nullptr) {
            publish.port = FreePort();
            argv.insert(argv.end(),
                {"--port", std::to_string(publish.port), "--bind", "127.0.0.1", "--tls-port",
                    std::to_string(endpoint.port), "--tls-cert-file", tls->cert, "--tls-key-file",
                    tls->key, "--tls-ca-cert-file", tls->cert, "--tls-auth-clients", "no"});
        }
        else {
            argv.insert(argv.end(),
                {"--port", std::to_string(endpoint.port), "--bind", "127.0.0.1"});
        }
        int unused;
        pid = Spawn(argv, dir + "/redis.err", unused);
        close(unused);
        publisher = Connect(publish);
        if (publisher < 0) Die("connect to redis-server");
        drain = std::thread([this] {
            char sink[1 << 16];
            while (read(publisher, sink, sizeof(sink)) > 0) {
            }
        });
        const std::string head = "*3\r\n$7\r\nPUBLISH\r\n$" +
                                 std::to_string(std::strlen(REDIS_CHANNEL)) + "\r\n" +
                                 REDIS_CHANNEL + "\r\n$" + std::to_string(size) + "\r\n";
        command_head = head;
    }
    ~RedisServer() override
    {
        shutdown(publisher, SHUT_RDWR);
        drain.join();
        close(publisher);
        Stop(pid, "redis-server");
        if (local) unlink(path.c_str());
    }

    size_t Skip() const override { return RedisMessagePrefix(size).size(); }
    size_t Trail() const override { return REDIS_MESSAGE_SUFFIX; }

    void Publish(const char *payloads, size_t count) override
    {
        commands.clear();
        for (size_t i = 0; i < count; i++) {
            commands.append(command_head);
            commands.append(payloads + i * size, size);
            commands.append("\r\n");
        }
        WriteAll(publisher, commands.data(), commands.size(), "write to redis-server");
    }

    // A connected client subscribed to the channel, its confirmation read;
    // with `tls`, over a session kept there.
    static int Subscribe(const Endpoint &endpoint, TlsSessions *tls = nullptr)
    {
        int fd = Connect(endpoint);
        if (fd < 0) Die("connect to redis-server");
        SSL *session = tls != nullptr ? tls->Open(fd) : nullptr;
        SendAll(fd, session, std::string("SUBSCRIBE ") + REDIS_CHANNEL + "\r\n");
        const std::string reply = "*3\r\n$9\r\nsubscribe\r\n$" +
                                  std::to_string(std::strlen(REDIS_CHANNEL)) + "\r\n" +
                                  REDIS_CHANNEL + "\r\n:1\r\n";
        if (ReceiveExactly(fd, session, reply.size()) != reply) {
            std::fprintf(stderr, "bench-socket-fanout: unexpected reply to SUBSCRIBE\n");
            std::exit(1);
        }
        return fd;
    }

private:
    const size_t size;
    bool local;
    std::string path;
    int publisher;
    std::thread drain;
    std::string command_head;
    std::string commands;
};

// ---------------------------------------------------------------- runs

struct Figures {
    double payloads_per_second = 0;   // delivered, all clients together
    double pps_min = 0, pps_max = 0;  // over the repetitions
    double megabytes_per_second = 0;
    double cpu_ms_per_megabyte = 0;  // CPU of the serving process
    // The reading thread's CPU over the throughput run, as a share of one
    // core: near 1, the row may be bound by the reader rather than the server.
    double reader_busy = 0;
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    long peak_kib = 0;
    uint64_t received_bytes = 0;  // payload bytes of the client that got least
    uint64_t expected_bytes = 0;  // payload bytes sent to each client
    int dropped = 0;              // clients whose connection ended
    int runs = 0, complete_runs = 0;
    bool complete = false;
};

// Warm-up payloads until every client has had one, so that every client is
// registered before anything is measured.
bool WarmUp(Server &server, Receiver &receiver, size_t size)
{
    std::vector<char> payload(size);
    FillPayload(payload.data(), size, 0);
    auto until = Clock::now() + std::chrono::seconds(60);
    while (! receiver.AllWarm()) {
        if (Clock::now() > until || receiver.AnyClosed()) return false;
        server.Publish(payload.data(), 1);
        WaitUntil([&] { return receiver.AllWarm(); }, 0.05);
    }
    return true;
}

// `count` payloads as fast as the slowest client takes them, at most a
// window ahead of it (well below the per-client queue limit); with no window,
// as fast as the server's input takes them, which is what a producer that
// flushes a table does. The run ends when every client has every payload, or
// when none has made progress for 10 s.
bool Throughput(Server &server, Receiver &receiver, size_t size, size_t count, size_t clients,
    size_t options_window, Figures &figures)
{
    const size_t window =
        options_window == SIZE_MAX ? SIZE_MAX / 2 : std::max<size_t>(64, options_window / size);
    const size_t batch = std::max<size_t>(1, std::min<size_t>(window / 4, (64u << 10) / size));
    std::vector<char> payloads(batch * size);
    const uint64_t base = receiver.Delivered();
    double cpu_before = server.CpuSeconds();
    const double reader_before = receiver.CpuSeconds();
    figures.expected_bytes = static_cast<uint64_t>(count) * size;
    auto start = Clock::now();
    bool paced = true;
    for (size_t sent = 0; sent < count && paced;) {
        size_t n = std::min(batch, count - sent);
        auto room = [&] {
            return base + sent + n <= receiver.Delivered() + window || receiver.AnyClosed();
        };
        paced = WaitUntil(room, 30);
        uint64_t stamp = NowNs();
        for (size_t i = 0; i < n; i++) FillPayload(payloads.data() + i * size, size, stamp);
        server.Publish(payloads.data(), n);
        sent += n;
    }
    // Waits while any client still makes progress.
    uint64_t last = 0;
    auto progress_at = Clock::now();
    bool done = false;
    while (paced) {
        done = receiver.Delivered() >= base + count;
        if (done || receiver.AnyClosed()) break;
        uint64_t now = receiver.Delivered() + receiver.MostDelivered();
        if (now != last) {
            last = now;
            progress_at = Clock::now();
        }
        else if (Clock::now() - progress_at > std::chrono::seconds(10)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double megabytes = static_cast<double>(count * clients * size) / 1e6;
    figures.received_bytes = (receiver.Delivered() - base) * size;
    figures.dropped = receiver.Closed();
    if (! done) return false;
    figures.payloads_per_second = static_cast<double>(count * clients) / seconds;
    figures.megabytes_per_second = megabytes / seconds;
    figures.cpu_ms_per_megabyte = (server.CpuSeconds() - cpu_before) * 1e3 / megabytes;
    figures.reader_busy = (receiver.CpuSeconds() - reader_before) / seconds;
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

std::vector<int> ConnectClients(const Endpoint &endpoint, size_t count, bool redis = false)
{
    std::vector<int> fds;
    for (size_t i = 0; i < count; i++) {
        int fd = redis ? RedisServer::Subscribe(endpoint) : Connect(endpoint);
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
    if (options.payloads > 0) return options.payloads;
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
    bool latency, const std::vector<SSL *> &tls = {})
{
    Figures figures;
    Receiver receiver(fds, size, server.Skip(), server.Trail(), tls);
    figures.complete = WarmUp(server, receiver, size) &&
                       Throughput(server, receiver, size, PayloadCount(options, size, fds.size()),
                           fds.size(), options.window, figures) &&
                       (! latency || Latency(server, receiver, size, options, figures)) &&
                       ! receiver.AnyClosed();
    figures.dropped = receiver.Closed();
    figures.peak_kib = server.PeakKiB();
    return figures;
}

// The history of a row "ours-hN" (--history), 0 for every other row.
size_t HistoryOf(const std::string &row)
{
    const std::string prefix = "ours-h";
    if (row.compare(0, prefix.size(), prefix) != 0) return 0;
    return std::strtoul(row.c_str() + prefix.size(), nullptr, 10);
}

// Whether `row` has a form for `transport`: the raw servers speak no TLS, and
// the history rows are measured on unix and tcp.
bool RowServes(const std::string &row, const std::string &transport)
{
    return transport != "tls" || row == "ours" || row == "redis";
}

// One run of ours or redis over `clients` fresh TLS clients; the handshakes
// are done before anything is measured, and the clients then read without
// blocking.
Figures RunTls(const Options &options, const std::string &dir, const std::string &row, size_t size,
    size_t clients, bool latency)
{
    Endpoint endpoint = MakeEndpoint("tcp", dir);
    std::unique_ptr<Server> server;
    if (row == "ours")
        server =
            std::make_unique<DriverServer>(options.build, dir, endpoint, size, false, &options.tls);
    else
        server = std::make_unique<RedisServer>(dir, endpoint, size, &options.tls);
    TlsSessions sessions;
    std::vector<int> fds;
    for (size_t i = 0; i < clients; i++) {
        int fd = row == "redis" ? RedisServer::Subscribe(endpoint, &sessions) : Connect(endpoint);
        if (fd < 0) Die("connect");
        if (row != "redis") sessions.Open(fd);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds.push_back(fd);
    }
    Figures figures = Measure(*server, fds, size, options, latency, sessions.All());
    CloseAll(fds);
    return figures;
}

// One run of `row` over `clients` fresh clients.
Figures Run(const Options &options, const std::string &dir, const std::string &row,
    const std::string &transport, size_t size, size_t clients, bool latency)
{
    if (transport == "tls") return RunTls(options, dir, row, size, clients, latency);
    Endpoint endpoint = MakeEndpoint(transport, dir);
    std::unique_ptr<Server> server;
    if (row == "ours")
        server = std::make_unique<DriverServer>(options.build, dir, endpoint, size);
    else if (HistoryOf(row) > 0)
        server = std::make_unique<DriverServer>(options.build, dir, endpoint, size, false, nullptr,
            HistoryOf(row), options.history_bytes);
    else if (row == "raw" || row == "raw-batched")
        server = std::make_unique<RawServer>(options, dir, endpoint, size, clients,
            row == "raw" ? 1 : options.batch);
    else
        server = std::make_unique<RedisServer>(dir, endpoint, size);
    std::vector<int> fds = ConnectClients(endpoint, clients, row == "redis");
    Figures figures = Measure(*server, fds, size, options, latency);
    CloseAll(fds);
    return figures;
}

// The run of median throughput with the spread of all, the latency of the
// first run (the only one that measures it) and the worst of the byte
// counts and memory.
Figures Median(std::vector<Figures> runs)
{
    Figures first = runs.front();
    Figures worst = runs.front();
    long peak = 0;
    int complete = 0;
    for (const Figures &run : runs) {
        peak = std::max(peak, run.peak_kib);
        if (run.complete) complete++;
        if (run.received_bytes < worst.received_bytes || run.dropped > worst.dropped) worst = run;
    }
    std::vector<Figures> done;
    for (const Figures &run : runs)
        if (run.complete) done.push_back(run);
    Figures median = worst;
    if (complete == static_cast<int>(runs.size())) {
        std::sort(done.begin(), done.end(), [](const Figures &a, const Figures &b) {
            return a.payloads_per_second < b.payloads_per_second;
        });
        median = done[done.size() / 2];
        median.pps_min = done.front().payloads_per_second;
        median.pps_max = done.back().payloads_per_second;
        median.received_bytes = worst.received_bytes;
        median.dropped = worst.dropped;
        median.p50_ms = first.p50_ms;
        median.p99_ms = first.p99_ms;
        median.max_ms = first.max_ms;
    }
    median.complete = complete == static_cast<int>(runs.size());
    median.peak_kib = peak;
    median.runs = static_cast<int>(runs.size());
    median.complete_runs = complete;
    return median;
}

// ---------------------------------------------------------------- output

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Appends one line per measured row to the --csv file (header when new).
class Csv {
public:
    explicit Csv(const std::string &path) : path(path)
    {
        if (path.empty()) return;
        std::ifstream existing(path);
        if (existing.peek() != std::ifstream::traits_type::eof()) return;
        std::ofstream(path) << "mode,variant,transport,size,clients,row,payloads_per_second,"
                               "pps_min,pps_max,megabytes_per_second,cpu_ms_per_mb,p50_ms,p99_ms,"
                               "max_ms,peak_rss_mib,received_bytes,expected_bytes,dropped,runs,"
                               "complete_runs,complete,reader_busy\n";
    }
    void Add(const std::string &mode, const std::string &variant, const std::string &transport,
        size_t size, size_t clients, const std::string &row, const Figures &f) const
    {
        if (path.empty()) return;
        std::ofstream(path, std::ios::app)
            << mode << ',' << variant << ',' << transport << ',' << size << ',' << clients << ','
            << row << ',' << Fixed(f.payloads_per_second, 0) << ',' << Fixed(f.pps_min, 0) << ','
            << Fixed(f.pps_max, 0) << ',' << Fixed(f.megabytes_per_second, 2) << ','
            << Fixed(f.cpu_ms_per_megabyte, 4) << ',' << Fixed(f.p50_ms, 4) << ','
            << Fixed(f.p99_ms, 4) << ',' << Fixed(f.max_ms, 4) << ','
            << Fixed(static_cast<double>(f.peak_kib) / 1024, 1) << ',' << f.received_bytes << ','
            << f.expected_bytes << ',' << f.dropped << ',' << f.runs << ',' << f.complete_runs
            << ',' << (f.complete ? 1 : 0) << ',' << Fixed(f.reader_busy, 3) << '\n';
    }

private:
    std::string path;
};

std::string Rate(const Figures &f)
{
    if (! f.complete) return "failed";
    std::string text = Fixed(f.payloads_per_second, 0);
    if (f.runs > 1) text += " (" + Fixed(f.pps_min, 0) + "-" + Fixed(f.pps_max, 0) + ")";
    return text;
}

std::string Ratio(const Figures &a, const Figures *b)
{
    if (b == nullptr || ! a.complete || ! b->complete) return "-";
    return Fixed(a.payloads_per_second / b->payloads_per_second, 2);
}

std::string Bytes(const Figures &f)
{
    std::string text = Fixed(static_cast<double>(f.received_bytes) / 1e6, 1) + " / " +
                       Fixed(static_cast<double>(f.expected_bytes) / 1e6, 1) + " MB";
    if (f.dropped > 0) text += ", " + std::to_string(f.dropped) + " dropped";
    return text;
}

// ---------------------------------------------------------------- modes

void RaiseDescriptorLimit(size_t needed);

// One cell of the matrix: every row, repetitions interleaved, one line each.
void MatrixCell(const Options &options, const std::string &dir, const Csv &csv,
    const std::string &transport, size_t size, size_t clients)
{
    const bool latency = options.latency_seconds > 0;
    std::map<std::string, std::vector<Figures>> runs;
    for (int i = 0; i < std::max(1, options.repeat); i++)
        for (const std::string &row : options.rows)
            if (RowServes(row, transport))
                runs[row].push_back(
                    Run(options, dir, row, transport, size, clients, latency && i == 0));
    std::map<std::string, Figures> result;
    for (const auto &[row, figures] : runs) result[row] = Median(figures);
    auto find = [&](const char *row) {
        auto it = result.find(row);
        return it == result.end() ? nullptr : &it->second;
    };
    for (const std::string &row : options.rows) {
        if (! RowServes(row, transport)) continue;
        const Figures &f = result[row];
        std::printf("| %s | %zu | %zu | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
            transport.c_str(), size, clients, row.c_str(), Rate(f).c_str(),
            Ratio(f, find("raw")).c_str(), Ratio(f, find("redis")).c_str(),
            f.complete ? Fixed(f.cpu_ms_per_megabyte, 3).c_str() : "-",
            f.complete ? (Fixed(f.reader_busy * 100, 0) + "%").c_str() : "-",
            latency && f.complete ? Fixed(f.p50_ms, 3).c_str() : "-",
            latency && f.complete ? Fixed(f.p99_ms, 3).c_str() : "-",
            latency && f.complete ? Fixed(f.max_ms, 2).c_str() : "-",
            Fixed(static_cast<double>(f.peak_kib) / 1024, 1).c_str(), Bytes(f).c_str());
        csv.Add(options.unpaced ? "burst" : "throughput", "", transport, size, clients, row, f);
    }
    std::fflush(stdout);
}

void MatrixMode(const Options &options, const std::string &dir, const Csv &csv)
{
    std::printf("Throughput: median (min-max) of %d runs per row, ", options.repeat);
    if (options.payloads > 0)
        std::printf("%zu payloads per run, ", options.payloads);
    else
        std::printf("%zu deliveries per run (at least %zu payloads), ", options.deliveries,
            MIN_PAYLOADS);
    if (options.unpaced)
        std::printf("producer unpaced (a burst).");
    else
        std::printf("producer at most %zu bytes ahead of the slowest client.", options.window);
    if (options.latency_seconds > 0)
        std::printf(" Latency: %.0f payloads/s offered for %.1f s, first run.", options.rate,
            options.latency_seconds);
    std::printf(" raw-batched: %zu payloads per write. Server CPU: every thread of the serving "
                "process. Reader: the clients' one reading thread, share of a core.\n\n",
        options.batch);
    if (! options.tls.cert.empty())
        std::printf("tls: TLS 1.3, %s, no client certificate; Redis's publisher on plain "
                    "tcp.\n\n",
            TLS_SUITE);
    std::printf("| transport | S | C | row | payloads/s | x raw | x redis | CPU ms/MB | "
                "reader busy | p50 ms | p99 ms | max ms | peak RSS MiB | least received / sent "
                "|\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string &transport : options.transports)
        for (size_t size : options.sizes)
            for (size_t clients : options.clients)
                MatrixCell(options, dir, csv, transport, size, clients);
    if (options.many_clients == 0) return;
    // Several descriptors each: the client here, the server's end, and
    // Redis's or the raw server's listener and pipes.
    RaiseDescriptorLimit(options.many_clients * 3 + 64);
    Options many = options;
    // Calibrated as the other cells, a run of thousands of clients would
    // last minutes for the raw row.
    if (many.payloads == 0) many.payloads = MANY_CLIENTS_PAYLOADS;
    for (const std::string &transport : options.transports)
        MatrixCell(many, dir, csv, transport, options.many_size, options.many_clients);
}

// CPU share of one core that bsk-run uses over `seconds` with nothing to do.
double IdleShare(DriverServer &server, double seconds)
{
    double before = server.CpuSeconds();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return (server.CpuSeconds() - before) / elapsed;
}

// `clients` connected and idle: bsk-run's CPU, then the next payload to all.
void IdleClients(const Options &options, const std::string &dir, const std::string &transport,
    size_t clients, const Csv &csv)
{
    const size_t size = 512;
    Endpoint endpoint = MakeEndpoint(transport, dir);
    DriverServer server(options.build, dir, endpoint, size);
    auto connect_start = Clock::now();
    std::vector<int> fds = ConnectClients(endpoint, clients);
    double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_start).count();
    {
        Receiver receiver(fds, size);
        auto warm_start = Clock::now();
        bool warm = WarmUp(server, receiver, size);
        double warm_seconds = std::chrono::duration<double>(Clock::now() - warm_start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double share = warm ? IdleShare(server, options.idle_seconds) : -1;
        std::vector<char> payload(size);
        FillPayload(payload.data(), size, NowNs());
        auto send = Clock::now();
        server.Publish(payload.data(), 1);
        bool all = WaitUntil([&] { return receiver.Delivered() >= 1; }, 30);
        double reach_ms = std::chrono::duration<double>(Clock::now() - send).count() * 1e3;
        std::printf("| %s | %zu | %.1f s | %.1f s | %s | %s | %s | %.1f |\n", transport.c_str(),
            clients, connect_seconds, warm_seconds,
            warm ? (Fixed(share * 100, 2) + "%").c_str() : "failed",
            all ? "all" : (std::to_string(receiver.Delivered()) + " of them").c_str(),
            all ? Fixed(reach_ms, 1).c_str() : "-", static_cast<double>(server.PeakKiB()) / 1024);
        std::fflush(stdout);
        Figures f;
        f.complete = warm && all;
        f.cpu_ms_per_megabyte = share * 100;  // the csv's cpu column: % of a core here
        f.p50_ms = reach_ms;
        f.peak_kib = server.PeakKiB();
        f.dropped = receiver.Closed();
        csv.Add("idle-clients", "share_of_core_percent", transport, size, clients, "ours", f);
    }
    CloseAll(fds);
}

// Raises the descriptor limit to the hard limit for this process and the
// servers it starts; says so when that is still below `needed`.
void RaiseDescriptorLimit(size_t needed)
{
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) Die("setrlimit");
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed)
        std::fprintf(stderr, "bench-socket-fanout: descriptor limit %llu, %zu needed\n",
            static_cast<unsigned long long>(limit.rlim_cur), needed);
}

void IdleClientsMode(const Options &options, const std::string &dir, const Csv &csv)
{
    RaiseDescriptorLimit(options.idle_clients * 3 + 64);
    std::printf("Idle clients: connected, warmed with one payload each, then %.1f s with nothing "
                "to send (bsk-run's CPU, every thread), then one payload, timed until every "
                "client has it.\n\n",
        options.idle_seconds);
    std::printf("| transport | clients | connect | warm-up | idle CPU, share of a core "
                "| next payload reached | in ms | peak RSS MiB |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const std::string &transport : options.transports)
        IdleClients(options, dir, transport, options.idle_clients, csv);
}

// C readers served by ours, with or without one more client that connects
// first and never reads.
Figures StalledRun(const Options &options, const std::string &dir, const std::string &transport,
    size_t size, size_t clients, bool stalled, bool &dropped_line)
{
    Endpoint endpoint = MakeEndpoint(transport, dir);
    Figures figures;
    std::string log;
    {
        DriverServer server(options.build, dir, endpoint, size);
        int stalled_fd = -1;
        if (stalled) {
            stalled_fd = Connect(endpoint);
            int small = 4096;
            setsockopt(stalled_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        }
        std::vector<int> fds = ConnectClients(endpoint, clients);
        figures = Measure(server, fds, size, options, false);
        log = server.Log();
        CloseAll(fds);
        if (stalled_fd >= 0) close(stalled_fd);
    }
    dropped_line = log.find("dropping client") != std::string::npos &&
                   log.find("client_queue_limit") != std::string::npos;
    return figures;
}

void StalledMode(const Options &options, const std::string &dir, const Csv &csv)
{
    const size_t size = options.sizes.front();
    const size_t clients = options.clients.front();
    std::printf("Stalled client: %zu readers of ours, %zu payloads of %zu B per run, ", clients,
        PayloadCount(options, size, clients), size);
    std::printf(options.unpaced ? "producer unpaced" : "producer paced by the slowest reader");
    std::printf(", with and without one more client that never reads (default "
                "client_queue_limit); median (min-max) of %d runs each, alternating.\n\n",
        options.repeat);
    std::printf("| transport | readers | without stalled, payloads/s | with stalled | ratio | "
                "CPU ms/MB without / with | stalled one dropped (log line) | readers' bytes |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const std::string &transport : options.transports) {
        std::vector<Figures> without, with;
        int drops = 0;
        for (int i = 0; i < std::max(1, options.repeat); i++) {
            bool line = false;
            without.push_back(StalledRun(options, dir, transport, size, clients, false, line));
            with.push_back(StalledRun(options, dir, transport, size, clients, true, line));
            if (line) drops++;
        }
        Figures a = Median(without), b = Median(with);
        std::printf("| %s | %zu | %s | %s | %s | %s / %s | %d of %d runs | %s |\n",
            transport.c_str(), clients, Rate(a).c_str(), Rate(b).c_str(), Ratio(b, &a).c_str(),
            Fixed(a.cpu_ms_per_megabyte, 3).c_str(), Fixed(b.cpu_ms_per_megabyte, 3).c_str(), drops,
            static_cast<int>(with.size()), Bytes(b).c_str());
        std::fflush(stdout);
        csv.Add("stalled", "without", transport, size, clients, "ours", a);
        csv.Add("stalled", "with", transport, size, clients, "ours", b);
    }
}

// GET /metrics every 100 ms on its own thread while it lives.
class MetricsPoller {
public:
    explicit MetricsPoller(uint16_t port)
    {
        thread = std::thread([this, port] {
            while (! stop) {
                auto start = Clock::now();
                bool answered = Get(port);
                double ms = std::chrono::duration<double>(Clock::now() - start).count() * 1e3;
                if (answered) polls++;
                longest_ms = std::max<double>(longest_ms, ms);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~MetricsPoller() { Stop(); }
    // Ends the polling once the request in flight is answered.
    void Stop()
    {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    // Requests answered so far; the longest wait for an answer, a request in
    // flight included once Stop has returned.
    int Polls() const { return polls; }
    double LongestMs() const { return longest_ms; }

private:
    static bool Get(uint16_t port)
    {
        int fd = Connect(Endpoint{false, "", port});
        if (fd < 0) return false;
        const char request[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
                               "close\r\n\r\n";
        WriteAll(fd, request, sizeof(request) - 1, "metrics request");
        char sink[1 << 14];
        size_t total = 0;
        ssize_t n;
        while ((n = read(fd, sink, sizeof(sink))) > 0) total += static_cast<size_t>(n);
        close(fd);
        return total > 0;
    }

    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::atomic<double> longest_ms{0};
};

// Nanoseconds per relaxed atomic add on one thread, as the channel counts
// (bskCounter::Add).
double CounterAddNs()
{
    std::atomic<uint64_t> counter{0};
    const uint64_t count = 50000000;
    auto start = Clock::now();
    for (uint64_t i = 0; i < count; i++) counter.fetch_add(i & 1023, std::memory_order_relaxed);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (counter.load() == 42) std::printf(" ");
    return seconds * 1e9 / static_cast<double>(count);
}

// One run of ours with --metrics, polled every 100 ms when `poll`.
Figures MetricsRun(const Options &options, const std::string &dir, const std::string &transport,
    size_t size, size_t clients, bool poll, int &polls, double &longest_ms)
{
    Endpoint endpoint = MakeEndpoint(transport, dir);
    DriverServer server(options.build, dir, endpoint, size, true);
    uint16_t port = server.MetricsPort();
    if (port == 0) {
        std::fprintf(stderr, "bench-socket-fanout: bsk-run did not serve metrics\n");
        std::exit(1);
    }
    std::vector<int> fds = ConnectClients(endpoint, clients);
    Figures figures;
    {
        std::unique_ptr<MetricsPoller> poller;
        if (poll) poller = std::make_unique<MetricsPoller>(port);
        figures = Measure(server, fds, size, options, false);
        if (poller) {
            polls += poller->Polls();
            poller->Stop();
            longest_ms = std::max(longest_ms, poller->LongestMs());
        }
    }
    CloseAll(fds);
    return figures;
}

void CountingMode(const Options &options, const std::string &dir, const Csv &csv)
{
    const size_t size = options.sizes.front();
    const size_t clients = options.clients.front();
    std::printf("Counting cost: ours, %zu clients, %zu B, %zu payloads per run: plain, with "
                "--metrics served but not read, and with GET /metrics every 100 ms; "
                "alternating, median (min-max) of %d runs each.\n\n",
        clients, size, PayloadCount(options, size, clients), options.repeat);
    std::printf("| transport | plain, payloads/s | --metrics, unread | polled | ratio unread "
                "| ratio polled | CPU ms/MB plain / unread / polled | polls answered during runs | "
                "longest GET ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string &transport : options.transports) {
        std::vector<Figures> plain, unread, polled;
        int polls = 0;
        double longest_ms = 0;
        for (int i = 0; i < std::max(1, options.repeat); i++) {
            plain.push_back(Run(options, dir, "ours", transport, size, clients, false));
            unread.push_back(
                MetricsRun(options, dir, transport, size, clients, false, polls, longest_ms));
            polled.push_back(
                MetricsRun(options, dir, transport, size, clients, true, polls, longest_ms));
        }
        Figures a = Median(plain), b = Median(unread), d = Median(polled);
        std::printf("| %s | %s | %s | %s | %s | %s | %s / %s / %s | %d | %.0f |\n",
            transport.c_str(), Rate(a).c_str(), Rate(b).c_str(), Rate(d).c_str(),
            Ratio(b, &a).c_str(), Ratio(d, &a).c_str(), Fixed(a.cpu_ms_per_megabyte, 3).c_str(),
            Fixed(b.cpu_ms_per_megabyte, 3).c_str(), Fixed(d.cpu_ms_per_megabyte, 3).c_str(), polls,
            longest_ms);
        std::fflush(stdout);
        csv.Add("counting", "plain", transport, size, clients, "ours", a);
        csv.Add("counting", "metrics-unread", transport, size, clients, "ours", b);
        csv.Add("counting", "metrics-polled", transport, size, clients, "ours", d);
    }
    // The delivery path counts with relaxed adds: one per payload per
    // channel and one per write to a client, a write carrying one payload at
    // least and usually many.
    double add_ns = CounterAddNs();
    double payloads_per_mb = 1e6 / static_cast<double>(size);
    double adds_per_mb = payloads_per_mb / static_cast<double>(clients) + payloads_per_mb;
    std::printf("\nA relaxed atomic add here: %.2f ns. Per delivered MB (%zu B payloads, %zu "
                "clients) the delivery path counts %.0f times at most (one write per payload; "
                "coalesced writes count far less): %.4f ms of CPU per MB at most.\n",
        add_ns, size, clients, adds_per_mb, adds_per_mb * add_ns / 1e6);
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
        "  -m, --mode MODE        matrix (default), stalled, idle-clients or counting\n"
        "  -t, --transports LIST  unix, tcp, tls (default unix,tcp; tls: rows ours and\n"
        "                         redis only, certificate made with openssl)\n"
        "  -s, --sizes LIST       payload sizes in bytes, line end included (default\n"
        "                         64,512,16384; the other modes take the first)\n"
        "  -c, --clients LIST     client counts (default 1,16,64; the other modes take\n"
        "                         the first)\n"
        "  -R, --rows LIST        matrix rows: ours,raw,raw-batched,redis (default all)\n"
        "  -d, --deliveries N     payloads times clients per throughput run (default\n"
        "                         400000; at most 500 MB, but at least 2000 payloads)\n"
        "  -p, --payloads N       payloads per throughput run, instead of -d\n"
        "  -n, --repeat N         throughput runs per row and cell (default 3)\n"
        "  -B, --batch N          payloads per write of raw-batched (default 16)\n"
        "  -r, --rate R           offered payloads per second for latency (default 2000)\n"
        "  -l, --latency-seconds  length of the latency run; 0: none (default 1)\n"
        "  -i, --idle-seconds     length of the idle measurements (default 3)\n"
        "  -I, --idle-clients N   clients of the idle-clients mode (default 5000)\n"
        "  -w, --window BYTES     how far the producer may run ahead of the slowest\n"
        "                         client in the throughput run (default: the system's\n"
        "                         default socket send buffer, net.core.wmem_default);\n"
        "                         implies --paced\n"
        "  -u, --unpaced          no window: the producer writes as fast as the server's\n"
        "                         input takes it (a burst; a dropped client fails the run;\n"
        "                         the default)\n"
        "  -P, --paced            the producer at most a window ahead of the slowest client\n"
        "  -M, --many-clients N   clients of the matrix's last cell, one per transport\n"
        "                         (default 6500; 0: none), at --many-size bytes (default\n"
        "                         512), 400 payloads per run unless -p is given\n"
        "      --many-size S      payload size of that cell\n"
        "      --history LIST     matrix: one more row of ours per N of LIST, \"ours-hN\",\n"
        "                         its channel keeping a history of N payloads\n"
        "      --history-bytes B  the history_bytes of those rows (default: the\n"
        "                         channel's)\n"
        "      --csv FILE         append the results to FILE as CSV (header when new)\n"
        "  -b, --build DIR        where bsk-run is (default: beside this program)\n");
}

Options ParseOptions(int argc, char *argv[])
{
    enum { OPTION_CSV = 1000, OPTION_MANY_SIZE, OPTION_HISTORY, OPTION_HISTORY_BYTES };
    static const struct option long_options[] = {
        {"mode", required_argument, nullptr, 'm'},
        {"transports", required_argument, nullptr, 't'},
        {"sizes", required_argument, nullptr, 's'},
        {"clients", required_argument, nullptr, 'c'},
        {"rows", required_argument, nullptr, 'R'},
        {"deliveries", required_argument, nullptr, 'd'},
        {"payloads", required_argument, nullptr, 'p'},
        {"repeat", required_argument, nullptr, 'n'},
        {"batch", required_argument, nullptr, 'B'},
        {"rate", required_argument, nullptr, 'r'},
        {"latency-seconds", required_argument, nullptr, 'l'},
        {"idle-seconds", required_argument, nullptr, 'i'},
        {"idle-clients", required_argument, nullptr, 'I'},
        {"window", required_argument, nullptr, 'w'},
        {"unpaced", no_argument, nullptr, 'u'},
        {"paced", no_argument, nullptr, 'P'},
        {"many-clients", required_argument, nullptr, 'M'},
        {"many-size", required_argument, nullptr, OPTION_MANY_SIZE},
        {"csv", required_argument, nullptr, OPTION_CSV},
        {"history", required_argument, nullptr, OPTION_HISTORY},
        {"history-bytes", required_argument, nullptr, OPTION_HISTORY_BYTES},
        {"build", required_argument, nullptr, 'b'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    std::vector<std::string> history_rows;
    int option;
    while ((option = getopt_long(argc, argv, "m:t:s:c:R:d:p:n:B:r:l:i:I:w:uPM:b:h", long_options,
                nullptr)) != -1) {
        switch (option) {
        case 'm': options.mode = optarg; break;
        case 't': options.transports = Split(optarg); break;
        case 's': options.sizes = Numbers(optarg); break;
        case 'c': options.clients = Numbers(optarg); break;
        case 'R': options.rows = Split(optarg); break;
        case 'd': options.deliveries = std::stoul(optarg); break;
        case 'p': options.payloads = std::stoul(optarg); break;
        case 'n': options.repeat = std::stoi(optarg); break;
        case 'B': options.batch = std::stoul(optarg); break;
        case 'r': options.rate = std::stod(optarg); break;
        case 'l': options.latency_seconds = std::stod(optarg); break;
        case 'i': options.idle_seconds = std::stod(optarg); break;
        case 'I': options.idle_clients = std::stoul(optarg); break;
        case 'w':
            options.window = std::stoul(optarg);
            options.unpaced = false;
            break;
        case 'u': options.unpaced = true; break;
        case 'P': options.unpaced = false; break;
        case 'M': options.many_clients = std::stoul(optarg); break;
        case OPTION_MANY_SIZE: options.many_size = std::stoul(optarg); break;
        case OPTION_CSV: options.csv = optarg; break;
        case OPTION_HISTORY:
            for (size_t n : Numbers(optarg))
                if (n > 0) history_rows.push_back("ours-h" + std::to_string(n));
            break;
        case OPTION_HISTORY_BYTES: options.history_bytes = std::stoul(optarg); break;
        case 'b': options.build = optarg; break;
        case 'h': Usage(); std::exit(0);
        default: Usage(); std::exit(2);
        }
    }
    auto fail = [](const std::string &what) {
        std::fprintf(stderr, "bench-socket-fanout: %s\n", what.c_str());
        std::exit(2);
    };
    // After ours, so that each sits beside the row it is compared with.
    auto ours = std::find(options.rows.begin(), options.rows.end(), "ours");
    options.rows.insert(ours == options.rows.end() ? ours : ours + 1, history_rows.begin(),
        history_rows.end());
    for (size_t size : options.sizes)
        if (size < HEADER + 2) fail("sizes start at " + std::to_string(HEADER + 2));
    if (options.many_size < HEADER + 2) fail("sizes start at " + std::to_string(HEADER + 2));
    for (const std::string &row : options.rows)
        if (row != "ours" && row != "raw" && row != "raw-batched" && row != "redis" &&
            HistoryOf(row) == 0)
            fail("unknown row " + row + " (ours, raw, raw-batched, redis)");
    for (const std::string &transport : options.transports)
        if (transport != "unix" && transport != "tcp" && transport != "tls")
            fail("unknown transport " + transport + " (unix, tcp, tls)");
    if (std::find(options.transports.begin(), options.transports.end(), "tls") !=
            options.transports.end() &&
        options.mode != "matrix")
        fail("the tls transport is measured in the matrix mode only");
    if (options.mode != "matrix" && options.mode != "stalled" && options.mode != "idle-clients" &&
        options.mode != "counting")
        fail("unknown mode " + options.mode + " (matrix, stalled, idle-clients, counting)");
    if (options.sizes.empty() || options.clients.empty() || options.batch == 0)
        fail("give at least one size and one client count, and a batch of 1 or more");
    if (options.window == 0) options.window = DefaultWindow();
    if (options.unpaced) options.window = SIZE_MAX;
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) Die("readlink /proc/self/exe");
    options.self = std::string(self, static_cast<size_t>(length));
    if (options.build.empty()) options.build = options.self.substr(0, options.self.rfind('/'));
    return options;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--raw-server") == 0) return RawServerMain(argv[2]);
    Options options = ParseOptions(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    const std::string dir = MakeTempDir("bsk-fanout");
    Csv csv(options.csv);
    if (std::find(options.transports.begin(), options.transports.end(), "tls") !=
        options.transports.end())
        options.tls = MakeCertificate(dir);

    if (options.mode == "matrix") {
        MatrixMode(options, dir, csv);
        std::printf("\n");
        for (const std::string &transport : options.transports) {
            if (transport == "tls") continue;  // the idle loop is that of tcp
            Endpoint endpoint = MakeEndpoint(transport, dir);
            DriverServer server(options.build, dir, endpoint, 128);
            std::vector<int> fds = ConnectClients(endpoint, 16);
            double share = -1;
            {
                Receiver receiver(fds, 128);
                if (WarmUp(server, receiver, 128)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    share = IdleShare(server, options.idle_seconds);
                }
            }
            CloseAll(fds);
            std::printf("Idle, %s channel, 16 clients connected: %.2f%% of a core\n",
                transport.c_str(), share * 100);
        }
    }
    else if (options.mode == "stalled") {
        StalledMode(options, dir, csv);
    }
    else if (options.mode == "idle-clients") {
        IdleClientsMode(options, dir, csv);
    }
    else {
        CountingMode(options, dir, csv);
    }
    for (const char *name : {"/fanout.json", "/bsk-run.log", "/raw.log", "/redis.log", "/redis.err",
             "/tls-cert.pem", "/tls-key.pem"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
    return 0;
}
