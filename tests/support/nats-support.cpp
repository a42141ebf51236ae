/*
 * Runs the helpers behind the NATS tests: a server child process, a recording subscriber and a TCP
 * forwarder. The server's configuration is written before the process starts, and the ports it
 * bound are then searched for in its log. The subscriber's messages arrive in a library callback
 * and are shared with the test under a mutex. The forwarder leaves its connections to one thread;
 * callers set atomic flags, wake that thread through a pipe and watch a generation counter for the
 * effect.
 */
#include "nats-support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "stream-client.h"

namespace bsktest {

namespace {

// Numbers the servers of this test process, so that several in one directory differ in name and
// configuration file, as n0 with nats-0.conf and n1 with nats-1.conf.
std::atomic<unsigned> server_count{0};

// Port 0 lets the kernel choose. Returns -1 when the port cannot be bound or listened on, and
// throws only when there is no socket at all.
int ListenLoopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int on = 1;
    // Lets Restore bind the same port again while connections closed by Cut still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; without it SIGPIPE would end the test process.
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int FreePort()
{
    int fd = ListenLoopback(0);
    if (fd < 0) throw std::runtime_error("no free port");
    int port = LocalPort(fd);
    close(fd);
    return port;
}

NatsServer::NatsServer(const TempDir &dir, const Options &options)
    : options(options), port(options.port)
{
    unsigned number = server_count++;
    server_name = options.name + std::to_string(number);
    config_path = dir.File("nats-" + std::to_string(number) + ".conf");
    WriteFile(config_path, BaseConfig() + options.config + "\n");
    process = std::make_unique<Process>(
        std::vector<std::string>{BSK_NATS_SERVER, "-c", config_path}, dir);
    // Also ends when the process has died, so a bad configuration does not cost the whole
    // deadline.
    WaitFor([this] { return LearnPorts() || ! process->Running(); });
}

NatsServer::~NatsServer() { Kill(); }

std::string NatsServer::BaseConfig() const
{
    // -1: the port the kernel gives at bind.
    auto bound = [](int known) { return std::to_string(known != 0 ? known : -1); };
    std::string config = "server_name: " + server_name + "\n";
    config += "listen: 127.0.0.1:" + bound(port) + "\n";
    if (options.monitor) config += "http: 127.0.0.1:" + bound(monitor_port) + "\n";
    if (options.cluster) {
        config += "cluster {\n  name: bsk\n  listen: 127.0.0.1:" + bound(cluster_port) +
                  "\n  routes: [\n";
        for (int route : options.routes)
            config += "    nats-route://127.0.0.1:" + std::to_string(route) + "\n";
        config += "  ]\n}\n";
    }
    return config;
}

bool NatsServer::LearnPorts()
{
    const std::string log = Log();
    // Fills a port only while it is still 0, and only from a line that already has its newline: a
    // half-written log could otherwise give 42 for a port of 4222.
    auto learn = [&](int &known, const std::string &line) {
        const std::string text = line + " on 127.0.0.1:";
        size_t at = log.find(text);
        if (known == 0 && at != std::string::npos && log.find('\n', at) != std::string::npos)
            known = std::atoi(log.c_str() + at + text.size());
    };
    learn(port, "Listening for client connections");
    if (options.cluster) learn(cluster_port, "Listening for route connections");
    if (options.monitor) learn(monitor_port, "Starting http monitor");
    // A port that the options did not ask for stays 0 and does not hold up the result.
    return port != 0 && (! options.cluster || cluster_port != 0) &&
           (! options.monitor || monitor_port != 0);
}

bool NatsServer::WaitReady(std::chrono::milliseconds deadline)
{
    bool ready = false;
    WaitFor(
        [this, &ready] {
            // True here only ends the wait; `ready` stays false and is what the caller gets.
            if (! process->Running()) return true;
            LearnPorts();
            // A NATS server speaks first, with an INFO line, so reading its start shows that
            // clients are being served and not merely that the port is bound.
            ready =
                port != 0 && StreamClient::Tcp(port).Read(5, std::chrono::seconds(5)) == "INFO ";
            return ready;
        },
        deadline);
    return ready;
}

void NatsServer::Kill()
{
    // Makes a repeated call harmless, as when the destructor follows an explicit Kill.
    if (process && process->Running()) {
        process->Signal(SIGKILL);
        process->Wait();
    }
}

void NatsServer::Reload(const std::string &config)
{
    // The server refuses a reload that changes a port: name those it holds.
    WriteFile(config_path, BaseConfig() + config + "\n");
    // Sent after the file is written, since the signal makes the server read it again.
    process->Signal(SIGHUP);
}

std::string NatsServer::Log() const { return process->Error(); }

NatsSubscriber::NatsSubscriber(const std::string &url, const std::string &subject)
{
    natsOptions *options = nullptr;
    // Each step runs only if the one before succeeded, so the first failure is the status that the
    // exception reports.
    natsStatus status = natsOptions_Create(&options);
    if (status == NATS_OK) status = natsOptions_SetURL(options, url.c_str());
    // A negative limit means reconnecting without end, so the subscription survives an outage of
    // any length.
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
    // The connection holds its own copy of the options, so they are freed here on success and
    // failure alike.
    natsOptions_Destroy(options);
    if (status == NATS_OK)
        status = natsConnection_Subscribe(&subscription, connection, subject.c_str(),
            reinterpret_cast<natsMsgHandler>(&NatsSubscriber::OnMessage), this);
    // A test must not lose messages to the library's own slow-consumer limit.
    if (status == NATS_OK) status = natsSubscription_SetPendingLimits(subscription, -1, -1);
    // The subscription is known to the server once the flush has come back.
    if (status == NATS_OK) status = natsConnection_Flush(connection);
    if (status != NATS_OK)
        throw std::runtime_error(std::string("nats subscriber: ") + natsStatus_GetText(status));
}

NatsSubscriber::~NatsSubscriber()
{
    // The subscription goes before its connection, because unsubscribing needs the connection
    // open.
    if (subscription != nullptr) {
        natsSubscription_Unsubscribe(subscription);
        natsSubscription_Destroy(subscription);
    }
    if (connection != nullptr) {
        natsConnection_Close(connection);
        natsConnection_Destroy(connection);
    }
}

// Called on a thread of the library, with the subscriber passed as the closure.
void NatsSubscriber::OnMessage(natsConnection *, natsSubscription *, natsMsg *message,
    void *closure)
{
    auto *self = static_cast<NatsSubscriber *>(closure);
    // Copied by length, so NUL bytes survive, and before the message is destroyed, which the
    // callback must do itself.
    std::string data(natsMsg_GetData(message), static_cast<size_t>(natsMsg_GetDataLength(message)));
    natsMsg_Destroy(message);
    std::lock_guard<std::mutex> guard(self->lock);
    self->messages.push_back(std::move(data));
}

std::vector<std::string> NatsSubscriber::Messages() const
{
    std::lock_guard<std::mutex> guard(lock);
    // A copy made under the lock, which the caller can walk while more messages arrive.
    return messages;
}

size_t NatsSubscriber::Count() const
{
    std::lock_guard<std::mutex> guard(lock);
    return messages.size();
}

bool NatsSubscriber::WaitForCount(size_t count, std::chrono::milliseconds deadline) const
{
    return WaitFor([&] { return Count() >= count; }, deadline);
}

void NatsSubscriber::Publish(const std::string &subject, const std::string &data)
{
    natsConnection_Publish(connection, subject.c_str(), data.data(), static_cast<int>(data.size()));
    // Publishing may only fill a buffer; the flush waits for the server's reply to a ping sent
    // after the data.
    natsConnection_Flush(connection);
}

TcpForwarder::TcpForwarder(int target) : target(target)
{
    listener = ListenLoopback(0);
    if (listener < 0) throw std::runtime_error("forwarder listen");
    port = LocalPort(listener);
    // Non-blocking at both ends: a full pipe cannot stall a caller, nor an empty one the
    // forwarding thread.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    thread = std::thread([this] { Run(); });
}

TcpForwarder::~TcpForwarder()
{
    // Set before the byte is written, so the woken thread sees it. The descriptors are closed only
    // after the join, because the thread uses them until then.
    stop = true;
    (void) write(wake[1], "x", 1);
    thread.join();
    if (listener >= 0) close(listener);
    close(wake[0]);
    close(wake[1]);
}

void TcpForwarder::Cut()
{
    cut = true;
    unsigned seen = generation;
    (void) write(wake[1], "x", 1);
    // Returns once the forwarding thread has closed everything.
    WaitFor([&] { return generation != seen; });
}

// Meant to follow a Cut: with `cut` already false the thread sees no change, the counter stays put
// and the wait runs to its deadline.
void TcpForwarder::Restore()
{
    cut = false;
    unsigned seen = generation;
    (void) write(wake[1], "x", 1);
    WaitFor([&] { return generation != seen; });
}

void TcpForwarder::Run()
{
    // The client's descriptor first, the one to the target second; only this thread touches them.
    std::vector<std::pair<int, int>> pairs;
    bool was_cut = false;
    auto close_all = [&] {
        for (auto &pair : pairs) {
            close(pair.first);
            close(pair.second);
        }
        pairs.clear();
    };
    while (! stop) {
        if (cut != was_cut) {
            was_cut = cut;
            if (was_cut) {
                close_all();
                // With the listener closed the kernel refuses new connections instead of queueing
                // them.
                close(listener);
                listener = -1;
            }
            else {
                // The same port as before, so the URL that clients hold stays valid.
                listener = ListenLoopback(port);
            }
            // Raised after the sockets have changed, as callers take it as the sign that the
            // change is done.
            generation++;
        }
        // Rebuilt on every round in a fixed order: the wake pipe, the listener if open, then two
        // entries for each pair.
        std::vector<struct pollfd> entries;
        entries.push_back({wake[0], POLLIN, 0});
        if (listener >= 0) entries.push_back({listener, POLLIN, 0});
        for (auto &pair : pairs) {
            entries.push_back({pair.first, POLLIN, 0});
            entries.push_back({pair.second, POLLIN, 0});
        }
        // The timeout has the flags looked at again each second even without a wake byte. After a
        // failed poll the entries mean nothing, so the round starts over.
        if (poll(entries.data(), entries.size(), 1000) < 0) continue;
        char drain[64];
        if (entries[0].revents != 0) (void) read(wake[0], drain, sizeof(drain));
        // With the listener open, the client side of pair 1 is entry 2 + 2 * 1 + 0 = 4.
        size_t first_pair = listener >= 0 ? 2 : 1;
        // A pair accepted below was not polled: only the earlier ones have entries.
        const size_t polled = pairs.size();
        if (listener >= 0 && entries[1].revents != 0) {
            int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            int upstream = client >= 0 ? StreamClient::Tcp(target).Release() : -1;
            // A client whose target cannot be reached is closed at once and never becomes a pair.
            if (upstream >= 0)
                pairs.emplace_back(client, upstream);
            else if (client >= 0)
                close(client);
        }
        std::vector<size_t> broken;
        for (size_t i = 0; i < polled; i++) {
            for (int side = 0; side < 2; side++) {
                // Any event counts, hang-ups and errors included: the read below then returns 0 or
                // less and marks the pair as broken.
                if (entries[first_pair + 2 * i + side].revents == 0) continue;
                int from = side == 0 ? pairs[i].first : pairs[i].second;
                int to = side == 0 ? pairs[i].second : pairs[i].first;
                char chunk[65536];
                ssize_t n = read(from, chunk, sizeof(chunk));
                if (n <= 0 || ! WriteAll(to, chunk, static_cast<size_t>(n))) {
                    broken.push_back(i);
                    // Leaves the second side alone, so a pair is listed once and not closed twice.
                    break;
                }
            }
        }
        // From the back, because erasing shifts what follows: with pairs 1 and 3 broken, removing
        // 1 first would move 3 to index 2.
        for (auto it = broken.rbegin(); it != broken.rend(); ++it) {
            close(pairs[*it].first);
            close(pairs[*it].second);
            pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
        }
    }
    close_all();
}

std::string Pattern(size_t sequence, size_t length)
{
    std::string data = "seq:" + std::to_string(sequence) + ":";
    // The 1 keeps sequence 0 from starting at state 0. The arithmetic wraps at 32 bits, so the
    // same arguments give the same bytes on every run.
    uint32_t state = static_cast<uint32_t>(sequence) * 2654435761u + 1;
    while (data.size() < length) {
        state = state * 1103515245u + 12345u;
        // Takes the top byte, as the low bits of such a generator repeat after short periods. For
        // sequence 0 the first state is 1103527590, whose top byte is 65.
        data.push_back(static_cast<char>(state >> 24));
    }
    // Cuts the prefix when `length` is shorter: Pattern(12, 4) is just "seq:", the same as for any
    // other sequence.
    data.resize(length);
    return data;
}

}  // namespace bsktest
