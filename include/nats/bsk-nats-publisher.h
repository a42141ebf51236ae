// Publishes the payloads of one nats channel as NATS messages on one subject.
//
// The plugin's thread only copies a payload into a bounded queue; a thread of
// the publisher's own connects, reconnects and hands the queue to the NATS
// client library, whose threads do the network writes. Nothing here waits
// for the network on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The port of a nats:// URL that names none.
#define BSK_NATS_DEFAULT_PORT "4222"

// libnats's own names for its handles: declared here so that nats.h stays
// out of this header.
struct __natsConnection;  // NOLINT(bugprone-reserved-identifier)
struct __natsOptions;     // NOLINT(bugprone-reserved-identifier)

// What a nats channel's configuration says about its NATS connection.
struct bskNatsSettings {
    // nats://host:port URLs of one cluster, the "bind_address" one first; the
    // client library fails over among them and the servers they announce.
    std::vector<std::string> servers;
    std::string subject;
    std::string user;
    std::string password;  // never logged
    std::string token;     // never logged
    // TLS to the servers: on when any of the three is set.
    std::string tls_ca;
    std::string tls_cert;
    std::string tls_key;
};

// What a publisher has done since Start, as one consistent snapshot.
struct bskNatsPublisherFigures {
    bool connected = false;         // a server takes our messages now
    uint64_t reconnects = 0;        // times a server was regained after one was lost
    uint64_t dropped = 0;           // as GetDropped
    uint64_t over_max_payload = 0;  // as GetOverMaxPayload
    uint64_t unconfirmed = 0;       // sent, then left unconfirmed by a lost connection
    uint64_t queued_bytes = 0;      // payload bytes waiting for a connection
};

class bskNatsPublisher {
public:
    // Delay before the first attempt after a failed connect; it doubles up to
    // MAX_CONNECT_BACKOFF_MS. Once connected, the library reconnects by itself
    // every RECONNECT_WAIT_MS, for ever.
    static constexpr int64_t FIRST_CONNECT_BACKOFF_MS = 100;
    static constexpr int64_t MAX_CONNECT_BACKOFF_MS = 5000;
    static constexpr int64_t RECONNECT_WAIT_MS = 250;
    // How long one connect attempt to one server may take.
    static constexpr int64_t CONNECT_TIMEOUT_MS = 1000;
    // How long one flush waits for the server's confirmation.
    static constexpr int64_t FLUSH_TIMEOUT_MS = 1000;
    // The TLS 1.2 cipher suites offered to a server, in OpenSSL's syntax:
    // forward-secret key exchange and authenticated encryption only.
    static constexpr const char *TLS12_CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20";

    // `name` prefixes every log line. `queue_limit` bounds the bytes of
    // payloads waiting for a connection; 0 means no bound.
    bskNatsPublisher(const std::string &name, const bskNatsSettings &settings, size_t queue_limit);
    // Stops, as Stop.
    ~bskNatsPublisher();

    bskNatsPublisher(const bskNatsPublisher &) = delete;
    bskNatsPublisher &operator=(const bskNatsPublisher &) = delete;

    // Starts the publishing thread, which connects in the background. Throws
    // bdException when the thread cannot be started. From the first Start
    // on, the client library and the object holding this code stay mapped
    // until the process ends, even when the host unloads the plugin: the
    // library's threads may still be returning through our callbacks.
    void Start();
    // Hands what is queued to the library while still connected, closes the
    // connection (which sends what the library holds) and joins the thread.
    // Waits at most for one connect attempt in progress. Safe to call twice.
    void Stop();

    // Queues a copy of the payload for publishing, or drops and counts it when
    // the queue would go over its limit. Never waits for the network.
    void Publish(const uint8_t *data, size_t length);

    // Payloads dropped so far: over the queue limit, or refused by the library.
    uint64_t GetDropped() const;
    // Payloads dropped so far as larger than the server's max_payload; not in
    // GetDropped: no queue limit would let them through.
    uint64_t GetOverMaxPayload() const;
    bool IsConnected() const;
    // Every figure under one lock; any thread.
    bskNatsPublisherFigures GetFigures() const;

private:
    void Run();
    // One connect attempt over every server; true when connected.
    bool Connect();
    // Publishes until Stop or until the library gives the connection up.
    void PublishWhileOpen();
    void PublishBatch(std::deque<std::string> &batch);
    // Has the server confirm what was published, flush after flush, until
    // `confirming` is cleared; what a lost connection left unconfirmed is
    // counted as possibly lost. Runs on a thread of its own per connection.
    void ConfirmWhileOpen();
    // Builds the library's options from the settings; false (with `error`
    // set) when a TLS file cannot be loaded or the library refuses a value.
    bool BuildOptions(std::string &error);
    void CloseConnection();
    // Logs the payloads dropped over the queue limit and over the server's
    // max_payload since the last report, and with `outage_over` those a lost
    // connection left unconfirmed.
    // Under `lock`.
    void ReportDrops(bool outage_over);
    // Logs `error` unless it is the same as the last connect error.
    void ReportConnectError(const std::string &error);

    static void OnDisconnected(struct __natsConnection *connection, void *closure);
    static void OnReconnected(struct __natsConnection *connection, void *closure);
    static void OnClosed(struct __natsConnection *connection, void *closure);

    const std::string name;
    const bskNatsSettings settings;
    const size_t queue_limit;

    struct __natsOptions *options;        // owned; created and freed by the thread
    struct __natsConnection *connection;  // owned; created and freed by the thread
    std::thread thread;

    mutable std::mutex lock;
    std::condition_variable changed;
    // The rest is guarded by `lock`.
    std::deque<std::string> queue;
    size_t queued_bytes;
    bool stop;
    bool connected;
    bool closed;         // the library has given the connection up for good
    std::string server;  // the server last connected to, without credentials
    std::string last_connect_error;
    uint64_t dropped;
    uint64_t episode_dropped;
    uint64_t episode_dropped_bytes;
    uint64_t episode_unconfirmed;  // sent, then the connection dropped unconfirmed
    uint64_t unconfirmed;          // the same since Start
    uint64_t reconnects;
    bool ever_connected;      // a connection made after this one is a reconnection
    std::string lost_server;  // the server of the last outage
    uint64_t over_max_payload;
    uint64_t episode_oversized;
    uint64_t episode_oversized_bytes;
    int64_t server_max_payload;  // the limit the last oversized payload met
    bool confirming;             // the confirming thread is to go on
    uint64_t published;          // handed to the library on this connection
    uint64_t confirmed;          // of those, confirmed by a server or counted as lost
};
