/*
 * Connects test clients to stream sockets, reads from them under deadlines, and inspects the
 * sockets this process has open. Bytes arrive through Fill, which appends them to the client's
 * buffer, and the read calls take from that buffer, so what one call leaves over the next one
 * finds. ReadGated is the exception: it empties the buffer first and then receives straight into
 * its readers. Deadlines are fixed as a point on the steady or monotonic clock at the start of a
 * call, so repeated polls do not extend them. A separate path forks a child that connects as
 * another user and reports back over a pipe.
 */
#include "stream-client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

namespace bsktest {

namespace {

// Fills `address` for `to`; its length, 0 when `to` is no endpoint.
socklen_t SocketAddress(const Endpoint &to, struct sockaddr_storage &address)
{
    // Clearing first leaves a shorter socket path zero-terminated and the unused address fields
    // zero.
    address = {};
    if (to.Local()) {
        auto *un = reinterpret_cast<struct sockaddr_un *>(&address);
        un->sun_family = AF_UNIX;
        // A path of exactly the field's size goes in without a terminating zero.
        std::memcpy(un->sun_path, to.address.data(),
            std::min(to.address.size(), sizeof(un->sun_path)));
        return sizeof(struct sockaddr_un);
    }
    auto *in = reinterpret_cast<struct sockaddr_in *>(&address);
    // The address is only parsed, never looked up, so a host name such as localhost fits neither
    // family and ends at the 0 below.
    if (inet_pton(AF_INET, to.address.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(to.port));
        return sizeof(struct sockaddr_in);
    }
    auto *in6 = reinterpret_cast<struct sockaddr_in6 *>(&address);
    if (inet_pton(AF_INET6, to.address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(to.port));
        return sizeof(struct sockaddr_in6);
    }
    return 0;
}

Endpoint EndpointOf(const struct sockaddr_storage &address, socklen_t length)
{
    char text[INET6_ADDRSTRLEN] = "";
    switch (address.ss_family) {
    case AF_UNIX: {
        const auto *un = reinterpret_cast<const struct sockaddr_un *>(&address);
        const size_t offset = offsetof(struct sockaddr_un, sun_path);
        // An unnamed Unix socket reports a length that covers just the family, so there is no path
        // to read.
        if (length <= offset) return {};
        // The path may fill its field without a terminating zero, so the search for one stops at
        // the length the kernel gave.
        return {std::string(un->sun_path, strnlen(un->sun_path, length - offset)), 0};
    }
    case AF_INET: {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(&address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
        return {text, ntohs(in->sin_port)};
    }
    case AF_INET6: {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
        return {text, ntohs(in6->sin6_port)};
    }
    default: return {};
    }
}

int Milliseconds(std::chrono::steady_clock::time_point until)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // A deadline already past gives 0, because poll takes a negative timeout as waiting forever.
    // Fractions are cut off: with 0.9 ms left the result is 0, and the caller's loop polls without
    // waiting until the clock passes the deadline.
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

Endpoint LocalEndpoint(int fd)
{
    struct sockaddr_storage address {};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) return {};
    return EndpointOf(address, length);
}

Endpoint PeerEndpoint(int fd)
{
    struct sockaddr_storage address {};
    socklen_t length = sizeof(address);
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&address), &length) != 0) return {};
    return EndpointOf(address, length);
}

int LocalPort(int fd) { return LocalEndpoint(fd).port; }

StreamClient::StreamClient(const Endpoint &to, const Options &options)
{
    *this = Unconnected(to, options);
    // Without a descriptor, Unconnected has already recorded why, and that error is left as it is.
    if (fd >= 0) Connect(to);
}

StreamClient::~StreamClient() { Close(); }

StreamClient::StreamClient(StreamClient &&other) noexcept { *this = std::move(other); }

StreamClient &StreamClient::operator=(StreamClient &&other) noexcept
{
    if (this == &other) return *this;
    // The descriptor held so far is closed before it is overwritten, or it would leak. Taking the
    // other's with an exchange to -1 leaves one owner, so its destructor closes nothing.
    Close();
    fd = std::exchange(other.fd, -1);
    connected = std::exchange(other.connected, false);
    ended = std::exchange(other.ended, false);
    pending = std::move(other.pending);
    error = std::move(other.error);
    return *this;
}

StreamClient StreamClient::WhenListening(const Endpoint &to, std::chrono::milliseconds deadline)
{
    StreamClient client;
    WaitFor(
        [&] {
            // Each try starts with a new socket, since a failed Connect closes its own. The client
            // returned is the latest try, so after a timeout its Error() tells why that one
            // failed.
            client = StreamClient(to);
            return client.Connected();
        },
        deadline);
    return client;
}

StreamClient StreamClient::Unconnected(const Endpoint &to, const Options &options)
{
    StreamClient client;
    struct sockaddr_storage address;
    if (SocketAddress(to, address) == 0)
        client.error = "not a socket path or a numeric address: " + to.address;
    else
        client.Open(address.ss_family, options);
    return client;
}

bool StreamClient::Open(int family, const Options &options)
{
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // The buffer size has to be set before connecting, because TCP settles its window scaling in
    // the handshake.
    if (options.receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
            sizeof(options.receive_buffer));
    if (! options.source.empty()) {
        struct sockaddr_storage local;
        // Port 0 fixes only the source address and lets the system pick a free port.
        socklen_t length = SocketAddress(Endpoint{options.source, 0}, local);
        if (length == 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&local), length) != 0) {
            error = "bind " + options.source + ": " + strerror(errno);
            Close();
            return false;
        }
    }
    return true;
}

bool StreamClient::Connect(const Endpoint &to)
{
    struct sockaddr_storage address;
    socklen_t length = SocketAddress(to, address);
    // A socket from Unconnected is used as it is; one is opened here, with default options, only
    // when there is none, as after a failed Connect. A later try therefore does not carry over the
    // source or the buffer size given first.
    if (fd < 0 && length != 0) Open(address.ss_family, Options());
    if (fd < 0 || length == 0) {
        if (error.empty()) error = "not a socket path or a numeric address: " + to.address;
        return false;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&address), length) != 0) {
        error = "connect: " + std::string(strerror(errno));
        Close();
        return false;
    }
    connected = true;
    return true;
}

bool StreamClient::Send(const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process. The loop goes on after a partial send from the
        // first byte not yet taken.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Makes one attempt: a single poll, then at most one receive of up to 64 KiB. A false result alone
// does not mean the end, as a timeout gives it too; callers loop and look at `ended` and the
// clock.
bool StreamClient::Fill(std::chrono::milliseconds wait)
{
    if (fd < 0) ended = true;
    if (ended) return false;
    struct pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buffer[65536];
    // The descriptor is blocking, so MSG_DONTWAIT keeps the call within its wait even if poll
    // reported data that is no longer there.
    ssize_t got = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got > 0) {
        pending.append(buffer, static_cast<size_t>(got));
        return true;
    }
    // The end of the stream, a reset, or another failure: nothing more comes.
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) ended = true;
    return false;
}

std::string StreamClient::Read(size_t length, std::chrono::milliseconds deadline)
{
    return ReadEach({this}, length, deadline)[0];
}

bool StreamClient::ReadUntil(const std::string &pattern, std::string &into,
    std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    size_t searched = 0;
    for (;;) {
        // The buffer is searched before `ended` or the deadline is looked at, so a pattern that
        // has already arrived is found even on a finished stream.
        size_t at = pending.find(pattern, searched);
        if (at != std::string::npos) {
            into.append(pending, 0, at + pattern.size());
            pending.erase(0, at + pattern.size());
            return true;
        }
        // Skips what cannot start a match, but keeps a tail in which the pattern may have begun.
        // With 10 bytes buffered and a pattern of 4, starts 0 to 6 are ruled out and the next
        // search begins at 7.
        if (pending.size() >= pattern.size()) searched = pending.size() - pattern.size() + 1;
        if (ended || std::chrono::steady_clock::now() >= until) return false;
        Fill(std::chrono::milliseconds(Milliseconds(until)));
    }
}

std::string StreamClient::ReadLine(std::chrono::milliseconds deadline)
{
    std::string line;
    // An empty line also returns an empty string, so the result does not tell it from a timeout.
    // Only the newline is removed; a carriage return before it stays.
    if (! ReadUntil("\n", line, deadline)) return "";
    line.pop_back();
    return line;
}

std::string StreamClient::ReadUntilClose(std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    while (! ended && std::chrono::steady_clock::now() < until)
        Fill(std::chrono::milliseconds(Milliseconds(until)));
    return std::exchange(pending, std::string());
}

bool StreamClient::WaitForClose(std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Clearing on every round, before the checks, keeps the buffer small and leaves it empty
        // on either result.
        pending.clear();
        if (ended) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        Fill(std::chrono::milliseconds(Milliseconds(until)));
    }
}

bool StreamClient::Readable(std::chrono::milliseconds wait)
{
    if (! pending.empty() || ended) return true;
    struct pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, static_cast<int>(wait.count())) == 1;
}

bool StreamClient::Quiet()
{
    char byte;
    // Peeking leaves the byte in the socket for the next read. At the end of the stream recv
    // returns 0 and on a closed descriptor it fails with EBADF, so neither counts as quiet.
    return pending.empty() && recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// Leaves `pending` alone, so bytes already buffered can still be read after closing. Calling it
// again does nothing, as the descriptor is then -1.
void StreamClient::Close()
{
    if (fd >= 0) close(fd);
    fd = -1;
    connected = false;
}

void StreamClient::Reset()
{
    // Lingering switched on with a time of zero makes close drop unsent data and reset a TCP
    // connection.
    struct linger linger = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof(linger));
    Close();
}

// Bytes already read into `pending` stay with this object; the new owner of the descriptor does
// not see them there.
int StreamClient::Release()
{
    connected = false;
    return std::exchange(fd, -1);
}

std::vector<std::string> ReadEach(const std::vector<StreamClient *> &clients, size_t length,
    std::chrono::milliseconds deadline)
{
    auto until = std::chrono::steady_clock::now() + deadline;
    auto done = [length](const StreamClient *client) {
        return client->pending.size() >= length || client->ended || client->fd < 0;
    };
    for (;;) {
        std::vector<struct pollfd> entries;
        std::vector<StreamClient *> polled;
        // The poll list is built anew each round without the clients that are done. An ended
        // stream always polls as ready, so keeping it would turn the wait into a busy loop.
        for (StreamClient *client : clients) {
            if (done(client)) continue;
            entries.push_back({client->fd, POLLIN, 0});
            polled.push_back(client);
        }
        if (entries.empty() || std::chrono::steady_clock::now() >= until) break;
        int wait = std::min(Milliseconds(until), 100);
        if (poll(entries.data(), entries.size(), wait) <= 0) continue;
        // Any event counts, not just POLLIN: a hangup or an error has to reach Fill, which then
        // marks the stream as ended.
        for (size_t i = 0; i < entries.size(); i++)
            if (entries[i].revents != 0) polled[i]->Fill(std::chrono::milliseconds(0));
    }
    std::vector<std::string> received;
    received.reserve(clients.size());
    for (StreamClient *client : clients) {
        // One receive can bring more than `length`; the surplus stays in the client for its next
        // read. Results keep the order of `clients`.
        size_t take = std::min(length, client->pending.size());
        received.push_back(client->pending.substr(0, take));
        client->pending.erase(0, take);
    }
    return received;
}

void ReadGated(std::vector<GatedReader> &readers, size_t length, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    std::vector<char> chunk(size_t{64} << 10);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<struct pollfd> entries;
        std::vector<GatedReader *> polled;
        bool done = true;
        for (GatedReader &reader : readers) {
            if (reader.ended || reader.received.size() >= length) continue;
            done = false;
            const size_t allowed = std::min(length, reader.allowed(reader.received.size(), now));
            // A reader at its limit is left out of the poll, so its unread data stays in the
            // kernel and holds the sender back as a slow client would.
            if (allowed <= reader.received.size()) continue;
            // What an earlier read of the client's own kept comes first.
            std::string &pending = reader.client->pending;
            if (! pending.empty()) {
                size_t take = std::min(pending.size(), allowed - reader.received.size());
                reader.received.append(pending, 0, take);
                pending.erase(0, take);
                continue;
            }
            entries.push_back({reader.client->fd, POLLIN, 0});
            polled.push_back(&reader);
        }
        if (done || now >= until) return;
        // Short, so that a reader held back is let go on time.
        if (poll(entries.data(), entries.size(), 2) <= 0) continue;
        for (size_t i = 0; i < entries.size(); i++) {
            if (entries[i].revents == 0) continue;
            GatedReader &reader = *polled[i];
            // Asked again with the same `now` and the same count as when the reader was listed, so
            // the limit still lies above what it has. A room of 0 would make recv return 0, which
            // reads as the end of the stream below.
            const size_t allowed = std::min(length, reader.allowed(reader.received.size(), now));
            const size_t room = std::min(chunk.size(), allowed - reader.received.size());
            ssize_t count = recv(reader.client->fd, chunk.data(), room, MSG_DONTWAIT);
            if (count > 0)
                reader.received.append(chunk.data(), static_cast<size_t>(count));
            else if (count == 0 || (errno != EAGAIN && errno != EINTR))
                reader.ended = true;
        }
    }
}

GatedReader::Allowance GatedReader::Throttled(size_t bytes_per_ms, Clock::time_point start)
{
    return [bytes_per_ms, start](size_t, Clock::time_point now) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
        // At 100 bytes per millisecond, 3.5 ms after `start`, the count is 3 and the limit (3 + 1)
        // * 100 = 400. The added one lets a reader start at once.
        return static_cast<size_t>(ms.count() + 1) * bytes_per_ms;
    };
}

GatedReader::Allowance GatedReader::PausedOnce(size_t at, std::chrono::milliseconds period)
{
    // The lambda is mutable because it remembers when the pause began; a default time point means
    // not yet. With `at` 1000 and a period of 50 ms, the limit is 1000 until 50 ms after the first
    // call that sees 1000 bytes, and unlimited from then on.
    return [at, period, paused_at = Clock::time_point{}](size_t received,
               Clock::time_point now) mutable -> size_t {
        if (received < at) return at;
        if (paused_at == Clock::time_point{}) paused_at = now;
        return now - paused_at < period ? at : SIZE_MAX;
    };
}

namespace {

void ExpectReceived(size_t index, const std::string &received, const std::string &expected)
{
    EXPECT_EQ(received.size(), expected.size()) << "reader " << index;
    // Compared inside EXPECT_TRUE so that a mismatch does not print both strings, which can be
    // very long.
    EXPECT_TRUE(received == expected) << "reader " << index;
}

}  // namespace

void ExpectEachReceived(const std::vector<GatedReader> &readers, const std::string &expected)
{
    for (size_t i = 0; i < readers.size(); i++) ExpectReceived(i, readers[i].received, expected);
}

void ExpectEachReceived(const std::vector<std::string> &received, const std::string &expected)
{
    for (size_t i = 0; i < received.size(); i++) ExpectReceived(i, received[i], expected);
}

std::vector<OpenSocket> OpenSockets()
{
    std::vector<OpenSocket> sockets;
    for (int fd : OpenDescriptors()) {
        int listening = 0;
        socklen_t size = sizeof(listening);
        // The option query fails on descriptors that are not sockets, which filters out files and
        // pipes.
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) continue;
        sockets.push_back({fd, listening != 0, LocalEndpoint(fd), PeerEndpoint(fd)});
    }
    return sockets;
}

OpenSocket FindListener(const std::string &address)
{
    for (const OpenSocket &socket : OpenSockets())
        if (socket.listening && socket.local.address == address) return socket;
    return {};
}

int ListeningPort(const std::string &address)
{
    OpenSocket listener = FindListener(address);
    return listener.fd >= 0 ? listener.local.port : 0;
}

Endpoint WaitForListener(const std::string &address, std::chrono::milliseconds deadline)
{
    OpenSocket listener;
    // Each try overwrites `listener`, and a failed one stores the default, so after a timeout the
    // endpoint returned is empty.
    WaitFor([&] { return (listener = FindListener(address)).fd >= 0; }, deadline);
    return listener.local;
}

std::string HttpGet(int port, const std::string &path)
{
    auto client = StreamClient::Tcp(port);
    if (! client.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n")) return "";
    // The read stops at 1 MiB, at the server's close or at the default deadline. A server that
    // keeps the connection open makes the call last until that deadline.
    return client.Read(1 << 20);
}

bool MakeStaleSocket(const std::string &path)
{
    struct sockaddr_un address {};
    if (path.size() > sizeof(address.sun_path)) return false;
    address.sun_family = AF_LOCAL;
    memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool bound = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    // Closing the socket does not remove the file that bind created, and without listen nothing
    // ever accepted there.
    close(fd);
    return bound;
}

uid_t NobodyUid()
{
    const struct passwd *entry = getpwnam("nobody");
    return entry != nullptr ? entry->pw_uid : 65534;
}

gid_t NogroupGid()
{
    const struct group *entry = getgrnam("nogroup");
    return entry != nullptr ? entry->gr_gid : 65534;
}

namespace {

int64_t MonotonicMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // 12 s and 345678901 ns give 12345. The clock is the same for every process, so the child can
    // use an end time its parent worked out.
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// The child of ConnectAsNobody: writes connect's error (or -1) to `out`,
// then what it reads. System calls only.
[[noreturn]] void ForeignChild(int out, const struct sockaddr_un &address, uid_t uid, gid_t gid,
    size_t length, int64_t end)
{
    int error = -1;
    int fd = -1;
    // The groups go first, because after setuid the process no longer has the right to change
    // them. If any step fails, `error` stays -1 and no connection is tried.
    if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
        fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
        error = fd < 0 ? errno : 0;
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)))
            error = errno;
    }
    // The parent expects the raw int ahead of any stream bytes, so it is written even when
    // connecting failed.
    if (write(out, &error, sizeof(error)) != sizeof(error)) _exit(1);
    char area[4096];
    while (error == 0 && length > 0) {
        struct pollfd entry {
            fd, POLLIN, 0
        };
        const int64_t left = end - MonotonicMs();
        if (left <= 0 || poll(&entry, 1, static_cast<int>(left)) != 1) break;
        const ssize_t got = read(fd, area, std::min(sizeof(area), length));
        if (got <= 0 || write(out, area, static_cast<size_t>(got)) != got) break;
        length -= static_cast<size_t>(got);
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
}

}  // namespace

ForeignClient ConnectAsNobody(const std::string &path, size_t length,
    std::chrono::milliseconds deadline)
{
    ForeignClient result;
    struct sockaddr_un address {};
    if (path.size() > sizeof(address.sun_path)) return result;
    address.sun_family = AF_LOCAL;
    memcpy(address.sun_path, path.data(), path.size());
    // The ids are looked up before the fork: user database calls may take locks that another
    // thread held at that moment, and in the child nobody would release them.
    const uid_t uid = NobodyUid();
    const gid_t gid = NogroupGid();
    const int64_t end = MonotonicMs() + deadline.count();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        ForeignChild(pipe_fds[1], address, uid, gid, length, end);
    }
    // With its own write end closed, the parent reads an end of file as soon as the child exits.
    close(pipe_fds[1]);
    std::string output;
    char area[4096];
    for (;;) {
        struct pollfd entry {
            pipe_fds[0], POLLIN, 0
        };
        const int64_t left = end - MonotonicMs();
        if (pid < 0 || left <= 0 || poll(&entry, 1, static_cast<int>(left)) != 1) break;
        const ssize_t got = read(pipe_fds[0], area, sizeof(area));
        if (got <= 0) break;
        output.append(area, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    if (pid > 0) {
        // The child may still be running at the deadline. If it has already exited, the signal
        // does nothing, and waitpid collects it either way.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Less than a whole int means the child never reported, so the default error of -1 stands.
    if (output.size() < sizeof(int)) return result;
    memcpy(&result.error, output.data(), sizeof(int));
    result.received = output.substr(sizeof(int));
    return result;
}

}  // namespace bsktest
