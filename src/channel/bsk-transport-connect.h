// The transport of unix and tcp channels with "connect": true: instead of
// listening, the channel keeps one connection to a log collector (rsyslog,
// syslog-ng, Vector, Fluent Bit) and writes it the byte stream a listening
// channel's client would read.
//
// Everything runs on the plugin's thread and nothing there blocks: names are
// resolved by glibc's asynchronous lookup, connects are non-blocking and
// watched in the channel's epoll instance, and each poll moves what the
// socket takes. A thread of its own would buy nothing but locking: one
// connection needs no parallelism, and the poll already comes every turn of
// the plugin's loop.
//
// Payloads wait in one queue, connected or not, up to client_queue_limit;
// what does not fit is dropped and told in one line per outage. A payload is
// written whole or not at all on one connection: a connection that breaks in
// the middle of one gives up that payload (counted as cut), and the next
// connection starts at the next payload, so a collector never sees half a
// record run into the next one. What the kernel still held unsent for a
// broken connection (SIOCOUTQ) is told as possibly lost.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bsk-channel-transport.h"
#include "bsk-oversized-payloads.h"
#include "bsk-tls-context.h"

class bskChannel;
class bskSocketBlockPool;
class bskSocketBuffer;
struct bskNameLookup;

// One connection to a collector as the transport drives it: a plain socket,
// or a TLS session over one (its handshake being part of Establish), so the
// transport's queue, cuts and reconnects serve both unchanged.
class bskCollectorLink {
public:
    virtual ~bskCollectorLink() = default;
    // The descriptor to watch in the channel's epoll instance.
    virtual int GetDescriptor() const = 0;
    // Advances the connection once its descriptor polled ready as Awaits
    // says: true once it carries payloads; false while it is still on its
    // way. Throws bdException with the reason it failed, or
    // bskCollectorRefusal.
    virtual bool Establish() = 0;
    // What the descriptor must poll before the next Establish.
    virtual uint32_t Awaits() const;
    // Writes up to `length` bytes; returns the count taken (short when the
    // socket is full). Throws bdException or bskSocketHangupException.
    virtual size_t Write(const uint8_t *data, size_t length) = 0;
    // Reads and throws away at most `bound` bytes of what the collector
    // sent, through a fixed scratch area. Throws at end of stream or error.
    virtual void Discard(size_t bound) = 0;
    // Bytes handed to the kernel that the peer has not yet taken; 0 when the
    // platform cannot say.
    virtual size_t Unsent() const = 0;
};

// A collector that was reached and refused, or failed to prove who it is
// (a TLS handshake): what() is the whole reason, "TLS handshake: " and
// OpenSSL's.
class bskCollectorRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One address a connect channel may reach: "tcp://host:port",
// "tls://host:port" or "unix:///path".
struct bskCollectorAddress {
    std::string text;
    bool local;
    std::string node;  // path, or host
    std::string service;
};

class bskConnectTransport : public bskChannelTransport {
public:
    // The wait before the next attempt after a failed one doubles from the
    // first to the last; it starts over once a connection has lasted as long
    // as the last.
    static constexpr int BACKOFF_FIRST_MS = 100;
    static constexpr int BACKOFF_LAST_MS = 5000;
    // A connect still in progress after this long is given up, its TLS
    // handshake included.
    static constexpr int CONNECT_TIMEOUT_MS = 10000;
    // What one poll reads from a collector that talks back, and drops.
    static constexpr size_t DISCARD_PER_POLL = size_t{64} * 1024;
    // How often drops while connected (a slow collector) are told.
    static constexpr int DROP_REPORT_MS = 1000;

    // The channel outlives the transport; it is unix when `local`, and
    // speaks TLS when it is a tls channel.
    bskConnectTransport(bskChannel &channel, bool local);
    ~bskConnectTransport() override;

    // Opens the epoll instance and starts the first connect. Throws
    // bdException when an address cannot be used at all.
    void Open() override;
    // Closes the connection; tells of the payloads still queued.
    void Close() override;
    // Queues the payload (or drops it over client_queue_limit); the next
    // poll writes it.
    void Publish(const std::shared_ptr<bdPluginSinkPayload> &payload) override;
    // Connects, reconnects when due, discards input, writes what waits.
    void Poll() override;
    // The collector is never waited for: it is one peer of many, and its
    // queue bounds what it costs.
    bool HasLaggingClients() override { return false; }
    int GetWaitDescriptor() const override { return poll_fd; }
    void CatchUp() override { Poll(); }
    size_t GetDeliverySlice() const override;
    // The address connected to, or being tried; the configured one while
    // closed.
    std::string BoundAddress() const override;
    // "connecting to " and the configured address: it listens on nothing.
    std::string OpenedPhrase() const override;
    // "connected", "connected_to", "connects", "reconnects",
    // "payloads_dropped", "bytes_dropped", "payloads_cut",
    // "bytes_possibly_lost", and "bytes_waiting" for the queue.
    void AddStatus(nlohmann::json &status) const override;

private:
    enum State {
        STATE_CLOSED,      // not opened
        STATE_WAITING,     // until retry_at
        STATE_RESOLVING,   // a name lookup is out
        STATE_CONNECTING,  // a connect is in progress on `link`
        STATE_CONNECTED,
    };
    using Clock = std::chrono::steady_clock;

    // Starts the attempt on the next resolved address, or resolves the next
    // server; gives up to the backoff when none is left.
    void Attempt(Clock::time_point now);
    // Builds the TLS client context of a tls channel, with a line when its
    // collector's certificate is not to be verified.
    void OpenTls();
    void StartResolve(Clock::time_point now);
    void PollResolve(Clock::time_point now);
    // Takes a finished lookup's outcome: rc is 0 or its EAI_ code, and result
    // its addresses, which stay the caller's.
    void Resolved(int rc, const struct addrinfo *result, Clock::time_point now);
    void StartConnect(const struct sockaddr *address, socklen_t size, Clock::time_point now);
    void PollConnecting(uint32_t events, Clock::time_point now);
    void PollConnected(uint32_t events, Clock::time_point now);
    // Closes an attempt that failed and schedules the next one.
    void Failed(const std::string &reason, Clock::time_point now);
    void Connected(Clock::time_point now);
    // Closes a broken connection, with its always-shown line.
    void Lost(const std::string &reason, Clock::time_point now);
    void CloseLink();
    // Writes what waits until the socket is full; throws as Write does.
    void WriteQueue();
    // Takes `count` written bytes off the queue and its records.
    void Consumed(size_t count);
    // Throws away the rest of a payload a broken connection cut; returns its
    // whole length, 0 when none was cut.
    size_t DropCutRecord();
    void ReportDrops(const char *when);
    void Watch(uint32_t events);

    bskChannel &channel;
    const bool local;
    const std::string &name;
    const size_t &client_queue_limit;

    std::vector<bskCollectorAddress> addresses;  // bind_address, then "servers"
    size_t next_address;                         // the one the next resolve takes
    const bskCollectorAddress *current;          // the one tried or connected; null between
    State state;
    int poll_fd;                                    // owned epoll instance; -1 when closed
    bskTlsContextPtr tls_context;                   // owned; null for no TLS or while closed
    std::unique_ptr<bskCollectorLink> link;         // the attempt or connection
    std::unique_ptr<bskNameLookup> lookup;          // the name lookup out, if any
    std::vector<struct sockaddr_storage> resolved;  // what is left of the last lookup
    std::vector<socklen_t> resolved_sizes;
    Clock::time_point retry_at;
    Clock::time_point attempt_started;
    Clock::time_point connected_at;
    int backoff_ms;
    // Whether the outage has been told: one line for its first failure.
    bool outage_told;

    // The queue: bytes in `queue`, and the length of each payload in them,
    // oldest first; the front one has `front_written` bytes on the
    // connection already.
    std::unique_ptr<bskSocketBlockPool> block_pool;
    std::unique_ptr<bskSocketBuffer> queue;
    std::deque<size_t> records;
    size_t front_written;

    uint64_t connects;
    uint64_t payloads_dropped;
    uint64_t bytes_dropped;
    uint64_t payloads_cut;
    uint64_t bytes_possibly_lost;
    // Dropped since the last line about drops.
    uint64_t episode_dropped;
    uint64_t episode_dropped_bytes;
    Clock::time_point drops_told;
    bskOversizedPayloads oversized;
};
