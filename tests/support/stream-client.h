// The one stream client of the tests, and the one way to find the sockets
// and listeners this process has open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test-support.h"

namespace bsktest {

// Where a stream socket is bound or connected: the path of a socket file,
// or a numeric IPv4 or IPv6 address and a port. A path starts with '/'.
struct Endpoint {
    std::string address;
    int port = 0;

    bool Local() const { return ! address.empty() && address[0] == '/'; }
    bool operator==(const Endpoint &other) const
    {
        return address == other.address && port == other.port;
    }
    bool operator!=(const Endpoint &other) const { return ! (*this == other); }
};

// The local and the peer endpoint of the socket `fd`; an empty address when
// it has none (not a socket, not bound, not connected).
Endpoint LocalEndpoint(int fd);
Endpoint PeerEndpoint(int fd);
// The local port of the socket `fd`; 0 when it has none.
int LocalPort(int fd);

struct GatedReader;

// How a StreamClient connects.
struct StreamClientOptions {
    // The local address to connect from (another loopback address stands for
    // another peer); none by default.
    std::string source;
    // SO_RCVBUF, set before connecting; the system's default when 0.
    int receive_buffer = 0;
};

// A blocking, close-on-exec client end of a stream socket, closed with the
// object. Connecting never throws: Connected() says whether it worked and
// Error() why not. Bytes read past what a call asked for stay buffered for
// the next call, so every read below sees the stream whole and in order.
class StreamClient {
public:
    using Options = StreamClientOptions;

    StreamClient() = default;
    explicit StreamClient(const Endpoint &to) : StreamClient(to, Options()) {}
    StreamClient(const Endpoint &to, const Options &options);
    ~StreamClient();
    StreamClient(StreamClient &&other) noexcept;
    StreamClient &operator=(StreamClient &&other) noexcept;
    StreamClient(const StreamClient &) = delete;
    StreamClient &operator=(const StreamClient &) = delete;

    static StreamClient Unix(const std::string &path) { return StreamClient(Endpoint{path}); }
    static StreamClient Tcp(int port, const std::string &host = "127.0.0.1")
    {
        return StreamClient(Endpoint{host, port});
    }
    // Connects as soon as something accepts at `to`: retries until the
    // deadline, for a listener that another thread or process is starting.
    static StreamClient WhenListening(const Endpoint &to,
        std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // A socket of the family `to` needs, not connected yet, for a test that
    // must have it open before the moment it connects. Connect opens no
    // descriptor of its own.
    static StreamClient Unconnected(const Endpoint &to, const Options &options = Options());
    bool Connect(const Endpoint &to);

    bool Connected() const { return connected; }
    const std::string &Error() const { return error; }
    int Fd() const { return fd; }
    int LocalPort() const { return bsktest::LocalPort(fd); }

    // Sends all of `bytes`; false when the connection failed first.
    bool Send(const std::string &bytes);

    // Up to `length` bytes: fewer when the stream ended or the deadline
    // passed first.
    std::string Read(size_t length, std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // Reads until the stream holds `pattern`, then appends everything up to
    // and including it to `into`. False when the stream ended or the
    // deadline passed first; what came is then kept for the next read.
    bool ReadUntil(const std::string &pattern, std::string &into,
        std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // The next line without its newline; empty when no whole line came.
    std::string ReadLine(std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // Everything until the server closes the connection (end of stream or
    // reset); what came before the deadline when it does not.
    std::string ReadUntilClose(std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // True once the server has closed the connection, discarding whatever
    // arrives meanwhile; false at the deadline.
    bool WaitForClose(std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
    // True once a byte, or the end of the stream, can be read within `wait`.
    bool Readable(std::chrono::milliseconds wait);
    // True when no byte is waiting right now.
    bool Quiet();

    void Close();
    // Closes with a reset rather than an orderly end of stream.
    void Reset();
    // Hands the descriptor over to the caller, who closes it.
    int Release();

    // Reads from every client at once until each has `length` bytes or its
    // stream ended, so that no client stalls while another is read; what
    // each received, which is less for those the deadline cut short.
    friend std::vector<std::string> ReadEach(const std::vector<StreamClient *> &clients,
        size_t length, std::chrono::milliseconds deadline);
    friend void ReadGated(std::vector<GatedReader> &readers, size_t length,
        std::chrono::milliseconds deadline);

private:
    // Reads what arrives within `wait` into `pending`; false at the end of
    // the stream, on a reset, or when nothing came.
    bool Fill(std::chrono::milliseconds wait);
    bool Open(int family, const Options &options);

    int fd = -1;
    bool connected = false;
    bool ended = false;
    std::string pending;
    std::string error;
};

std::vector<std::string> ReadEach(const std::vector<StreamClient *> &clients, size_t length,
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE);

// One client of ReadGated: it reads no further than `allowed` says at the
// moment, so that a test can make it slow or pause it.
struct GatedReader {
    using Clock = std::chrono::steady_clock;
    // How many bytes in all the reader may have received by `now`, when it
    // has `received` so far.
    using Allowance = std::function<size_t(size_t received, Clock::time_point now)>;

    // Reads whatever comes.
    static size_t Unlimited(size_t /*received*/, Clock::time_point /*now*/) { return SIZE_MAX; }
    // Reads `bytes_per_ms` for every millisecond since `start`, counting the
    // one under way.
    static Allowance Throttled(size_t bytes_per_ms, Clock::time_point start);
    // Reads `at` bytes, then nothing for `period` from the moment it first
    // has them, then whatever comes.
    static Allowance PausedOnce(size_t at, std::chrono::milliseconds period);

    StreamClient *client;
    Allowance allowed;
    std::string received = {};
    bool ended = false;
};

// Reads every reader from this one thread until each has `length` bytes,
// its stream ended or the deadline passed. No reader is held up by another,
// and while this thread is not scheduled none of them reads, as when a host
// is too busy.
void ReadGated(std::vector<GatedReader> &readers, size_t length,
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE);

// Expects each reader, or each of `received`, to hold exactly `expected`;
// a failure names the reader by its index.
void ExpectEachReceived(const std::vector<GatedReader> &readers, const std::string &expected);
void ExpectEachReceived(const std::vector<std::string> &received, const std::string &expected);

// A socket this process has open.
struct OpenSocket {
    int fd = -1;
    bool listening = false;
    Endpoint local;
    Endpoint peer;  // empty when not connected
};

// Every socket this process has open now.
std::vector<OpenSocket> OpenSockets();
// The socket of this process listening at `address` (a socket file path,
// or a numeric IP address on any port); fd -1 when there is none.
OpenSocket FindListener(const std::string &address);
// The port of a TCP listener of this process at the numeric `address`; 0
// when there is none.
int ListeningPort(const std::string &address);
// Waits until this process listens at `address`; where it listens, with the
// port the system picked. An empty address when nothing listened before the
// deadline.
Endpoint WaitForListener(const std::string &address,
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE);

// Leaves a socket file at `path` with no listener behind it, as a crashed
// run would; false when it could not be made.
bool MakeStaleSocket(const std::string &path);

// What a client of another user met at a socket file: connect's error (0
// when it was admitted; -1 when the child could not become that user) and
// the bytes it read.
struct ForeignClient {
    int error = -1;
    std::string received;
};

// Connects to the socket file at `path` as the user nobody, group nogroup
// and no other group, from a child process (the tests run as root), and
// reads until it has `length` bytes, its stream ends or the deadline passes.
// The child makes system calls only, so that it is safe to fork while other
// threads run.
ForeignClient ConnectAsNobody(const std::string &path, size_t length = 0,
    std::chrono::milliseconds deadline = DEFAULT_DEADLINE);
// The ids of nobody and nogroup, as ConnectAsNobody uses them.
uid_t NobodyUid();
gid_t NogroupGid();

// Everything a server on 127.0.0.1:`port` sends after one plain HTTP/1.1
// GET of `path`, up to its close or the deadline; empty when it cannot be
// reached.
std::string HttpGet(int port, const std::string &path);

}  // namespace bsktest
