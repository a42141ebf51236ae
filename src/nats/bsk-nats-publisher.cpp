#include "bsk-nats-publisher.h"

#include <dlfcn.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <system_error>

#include "brellind.h"
#include "bsk-log.h"
#include "bsk-redact.h"

namespace {

// Keeps mapped for the life of the process the object that holds `code`:
// the handle is never closed, which is what keeps it. Nothing when `code`
// lies in the program itself, which nothing unmaps.
void PinObjectOf(const void *code)
{
    Dl_info info{};
    if (dladdr(code, &info) == 0 || info.dli_fname == nullptr) return;
    (void) dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// The client library keeps process-wide threads (timers, callbacks) from
// its first connection until the process ends. Were it unloaded with the
// plugin, those threads would run unmapped code. And our own code must
// outlive the plugin's unloading too: the library's callback thread wakes
// CloseConnection from inside OnClosed and only then returns through it,
// so a host that unloads the plugin as soon as Stop has returned would
// have that thread return into unmapped code. The library offers no call
// that says its thread has left ours, so both stay mapped once a publisher
// has started.
void PinCodeForNatsThreads()
{
    static std::once_flag once;
    std::call_once(once, [] {
        PinObjectOf(reinterpret_cast<const void *>(&natsConnection_Connect));
        PinObjectOf(reinterpret_cast<const void *>(&PinObjectOf));
    });
}

std::string StatusText(natsStatus status) { return natsStatus_GetText(status); }

// Why the call that returned `status` on this thread failed: the library's
// last error, which carries a server's own reason ("Authorization
// Violation") where the status has only a class of error, without the
// library's "(file.c:123): " prefix; the status's text when there is none.
std::string ErrorText(natsStatus status)
{
    const char *detail = nats_GetLastError(nullptr);
    if (detail == nullptr || *detail == '\0') return StatusText(status);
    std::string text = detail;
    if (text[0] == '(') {
        const size_t end = text.find("): ");
        if (end != std::string::npos) text.erase(0, end + 3);
    }
    return text.empty() ? StatusText(status) : text;
}

std::string ConnectedUrl(natsConnection *connection)
{
    char buffer[1024] = "";
    if (natsConnection_GetConnectedUrl(connection, buffer, sizeof(buffer)) != NATS_OK) return "";
    return bskRedactUrl(buffer);
}

}  // namespace

bskNatsPublisher::bskNatsPublisher(const std::string &name, const bskNatsSettings &settings,
    size_t queue_limit)
    : name(name), settings(settings), queue_limit(queue_limit), options(nullptr),
      connection(nullptr), queued_bytes(0), stop(false), connected(false), closed(false),
      dropped(0), episode_dropped(0), episode_dropped_bytes(0), episode_unconfirmed(0),
      unconfirmed(0), reconnects(0), ever_connected(false), over_max_payload(0),
      episode_oversized(0), episode_oversized_bytes(0), server_max_payload(0), confirming(false),
      published(0), confirmed(0)
{}

// The thread works on this object, so it must have ended before the members go.
bskNatsPublisher::~bskNatsPublisher() { Stop(); }

void bskNatsPublisher::Start()
{
    PinCodeForNatsThreads();
    try {
        thread = std::thread([this] {
            Run();
            // The library keeps per-thread state (its last error) on every
            // thread that calls it; a thread of ours must hand it back.
            nats_ReleaseThreadMemory();
        });
    }
    catch (const std::system_error &e) {
        throw bdException("%s: %s: %s", name.c_str(), "nats thread", e.what());
    }
}

void bskNatsPublisher::Stop()
{
    {
        // Set under the lock, so that a thread between testing its condition and falling asleep
        // cannot miss the change.
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
    }
    changed.notify_all();
    // Returns once Run has drained, closed and reported. Without a running thread there is nothing
    // to join, so a second call, or one without Start, does no harm.
    if (thread.joinable()) thread.join();
}

void bskNatsPublisher::Publish(const uint8_t *data, size_t length)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // The new payload is dropped, not the oldest. With a limit of 1000 and 900 bytes queued,
        // 100 more fit and 101 do not; a limit of 0 takes everything. The batch being published is
        // no longer counted here.
        if (queue_limit != 0 && queued_bytes + length > queue_limit) {
            dropped++;
            episode_dropped++;
            episode_dropped_bytes += length;
            return;
        }
        queue.emplace_back(reinterpret_cast<const char *>(data), length);
        queued_bytes += length;
    }
    // All: the confirming thread waits on the same condition.
    changed.notify_all();
}

uint64_t bskNatsPublisher::GetDropped() const
{
    std::lock_guard<std::mutex> guard(lock);
    return dropped;
}

uint64_t bskNatsPublisher::GetOverMaxPayload() const
{
    std::lock_guard<std::mutex> guard(lock);
    return over_max_payload;
}

bool bskNatsPublisher::IsConnected() const
{
    std::lock_guard<std::mutex> guard(lock);
    return connected;
}

bskNatsPublisherFigures bskNatsPublisher::GetFigures() const
{
    std::lock_guard<std::mutex> guard(lock);
    bskNatsPublisherFigures figures;
    figures.connected = connected;
    figures.reconnects = reconnects;
    figures.dropped = dropped;
    figures.over_max_payload = over_max_payload;
    figures.unconfirmed = unconfirmed;
    figures.queued_bytes = queued_bytes;
    return figures;
}

void bskNatsPublisher::Run()
{
    int64_t backoff = FIRST_CONNECT_BACKOFF_MS;
    std::unique_lock<std::mutex> guard(lock);
    while (! stop) {
        guard.unlock();
        bool up = Connect();
        guard.lock();
        if (! up) {
            changed.wait_for(guard, std::chrono::milliseconds(backoff), [this] { return stop; });
            backoff = std::min(backoff * 2, MAX_CONNECT_BACKOFF_MS);
            continue;
        }
        backoff = FIRST_CONNECT_BACKOFF_MS;
        confirming = true;
        published = confirmed = 0;
        guard.unlock();
        std::thread confirmer([this] {
            ConfirmWhileOpen();
            nats_ReleaseThreadMemory();
        });
        PublishWhileOpen();
        {
            std::lock_guard<std::mutex> confirmer_guard(lock);
            confirming = false;
        }
        changed.notify_all();
        confirmer.join();
        CloseConnection();
        guard.lock();
    }
    // Nothing is left to carry what is still queued.
    ReportDrops(true);
    if (! queue.empty()) {
        bsk_printf("%s: nats: dropped %zu payloads (%zu bytes) still queued at close\n",
            name.c_str(), queue.size(), queued_bytes);
        dropped += queue.size();
        queue.clear();
        queued_bytes = 0;
    }
}

bool bskNatsPublisher::Connect()
{
    std::string error;
    if (! BuildOptions(error)) {
        ReportConnectError(error);
        return false;
    }
    natsStatus status = natsConnection_Connect(&connection, options);
    if (status != NATS_OK) {
        connection = nullptr;
        natsOptions_Destroy(options);
        options = nullptr;
        ReportConnectError(ErrorText(status));
        return false;
    }
    std::string url = ConnectedUrl(connection);
    {
        std::lock_guard<std::mutex> guard(lock);
        connected = true;
        closed = false;
        server = url;
        last_connect_error.clear();
        // The library gave the last connection up; this one replaces it.
        if (ever_connected) reconnects++;
        ever_connected = true;
    }
    bsk_printf("%s: nats: connected to %s\n", name.c_str(), url.c_str());
    return true;
}

bool bskNatsPublisher::BuildOptions(std::string &error)
{
    natsStatus status = natsOptions_Create(&options);
    if (status != NATS_OK) {
        options = nullptr;
        error = StatusText(status);
        return false;
    }
    std::vector<const char *> servers;
    for (const auto &server : settings.servers) servers.push_back(server.c_str());
    status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    // Connections keep the configured order: the first server is preferred.
    if (status == NATS_OK) status = natsOptions_SetNoRandomize(options, true);
    if (status == NATS_OK) status = natsOptions_SetName(options, name.c_str());
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, CONNECT_TIMEOUT_MS);
    if (status == NATS_OK) status = natsOptions_SetAllowReconnect(options, true);
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, RECONNECT_WAIT_MS);
    // Our own queue holds payloads while disconnected; the library's buffer
    // only catches what was handed over as the connection dropped.
    if (status == NATS_OK && queue_limit != 0)
        status = natsOptions_SetReconnectBufSize(options,
            static_cast<int>(std::min<size_t>(queue_limit, INT_MAX)));
    if (status == NATS_OK && ! settings.user.empty())
        status = natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str());
    if (status == NATS_OK && ! settings.token.empty())
        status = natsOptions_SetToken(options, settings.token.c_str());
    bool tls = ! settings.tls_ca.empty() || ! settings.tls_cert.empty();
    if (status == NATS_OK && tls) status = natsOptions_SetSecure(options, true);
    // TLS 1.3 offers only such suites; on TLS 1.2 the library's default list
    // would also accept static RSA key exchange and CBC modes.
    if (status == NATS_OK && tls) status = natsOptions_SetCiphers(options, TLS12_CIPHERS);
    if (status == NATS_OK && ! settings.tls_ca.empty())
        status = natsOptions_LoadCATrustedCertificates(options, settings.tls_ca.c_str());
    if (status == NATS_OK && ! settings.tls_cert.empty())
        status = natsOptions_LoadCertificatesChain(options, settings.tls_cert.c_str(),
            settings.tls_key.c_str());
    if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(options, OnDisconnected, this);
    if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, OnReconnected, this);
    if (status == NATS_OK) status = natsOptions_SetClosedCB(options, OnClosed, this);
    if (status == NATS_OK) return true;

    error = ErrorText(status);
    natsOptions_Destroy(options);
    options = nullptr;
    return false;
}

void bskNatsPublisher::ReportConnectError(const std::string &error)
{
    std::lock_guard<std::mutex> guard(lock);
    // A wrong password or an unreachable cluster fails every attempt alike:
    // say so once, and again only when the reason changes.
    if (error == last_connect_error) return;
    last_connect_error = error;
    std::string servers;
    for (const auto &url : settings.servers)
        servers += (servers.empty() ? "" : ",") + bskRedactUrl(url);
    bsk_printf("%s: nats: cannot connect to %s: %s\n", name.c_str(), servers.c_str(),
        error.c_str());
}

// Returns when the connection has closed for good or at stop. While the library is reconnecting it
// sleeps, and payloads gather in the queue up to its limit.
void bskNatsPublisher::PublishWhileOpen()
{
    std::deque<std::string> batch;
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return stop || closed || (connected && ! queue.empty()); });
        if (closed) return;
        // At stop, what is queued still goes out while the connection holds.
        if (connected) {
            // PublishBatch left batch empty, so the swap leaves an empty queue and its byte count
            // restarts at 0. Publishing then needs no lock, and callers can go on queueing.
            batch.swap(queue);
            queued_bytes = 0;
            guard.unlock();
            PublishBatch(batch);
            guard.lock();
            // Waits for the queue to be caught up, so that a run of drops gives one summary and
            // not a line per payload.
            if (connected && queue.empty()) ReportDrops(false);
        }
        // What came while the last batch went out still goes, if it can.
        if (stop && (queue.empty() || ! connected)) return;
    }
}

void bskNatsPublisher::ConfirmWhileOpen()
{
    // The server answers a flush only after it has taken everything sent
    // before it; what a server that went away never confirmed may be lost.
    // Flushing here, not between batches, keeps the publishing thread from
    // waiting a round trip per batch.
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [this] { return ! confirming || published > confirmed; });
        if (! confirming) return;
        const uint64_t mark = published;
        guard.unlock();
        natsStatus status = natsConnection_FlushTimeout(connection, FLUSH_TIMEOUT_MS);
        bool up = natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
        guard.lock();
        if (status == NATS_OK) {
            confirmed = mark;
        }
        else if (! up) {
            // Counted with what followed the flush: those were as exposed.
            episode_unconfirmed += published - confirmed;
            unconfirmed += published - confirmed;
            confirmed = published;
        }
    }
}

void bskNatsPublisher::PublishBatch(std::deque<std::string> &batch)
{
    uint64_t refused = 0;
    uint64_t refused_bytes = 0;
    uint64_t oversized = 0;
    uint64_t oversized_bytes = 0;
    for (const std::string &payload : batch) {
        // While reconnecting the library keeps what it takes for the next
        // server, up to its own buffer; beyond that it refuses.
        natsStatus status = natsConnection_Publish(connection, settings.subject.c_str(),
            payload.data(), static_cast<int>(payload.size()));
        if (status == NATS_MAX_PAYLOAD) {
            oversized++;
            oversized_bytes += payload.size();
        }
        else if (status != NATS_OK) {
            refused++;
            refused_bytes += payload.size();
        }
    }
    const uint64_t handed_over = batch.size() - refused - oversized;
    batch.clear();
    // The server's limit, as its last INFO gave it: what the line names.
    const int64_t max_payload = oversized == 0 ? 0 : natsConnection_GetMaxPayload(connection);
    std::lock_guard<std::mutex> guard(lock);
    published += handed_over;
    changed.notify_all();
    dropped += refused;
    episode_dropped += refused;
    episode_dropped_bytes += refused_bytes;
    over_max_payload += oversized;
    episode_oversized += oversized;
    episode_oversized_bytes += oversized_bytes;
    if (oversized != 0) server_max_payload = max_payload;
}

void bskNatsPublisher::ReportDrops(bool outage_over)
{
    if (outage_over && episode_unconfirmed != 0) {
        bsk_printf("%s: nats: %llu payloads sent to %s were unconfirmed when the connection was "
                   "lost; they may be lost\n",
            name.c_str(), static_cast<unsigned long long>(episode_unconfirmed),
            lost_server.c_str());
        episode_unconfirmed = 0;
    }
    if (episode_oversized != 0) {
        bsk_printf("%s: nats: dropped %llu payloads (%llu bytes): each over the max_payload of "
                   "%lld bytes of %s\n",
            name.c_str(), static_cast<unsigned long long>(episode_oversized),
            static_cast<unsigned long long>(episode_oversized_bytes),
            static_cast<long long>(server_max_payload), server.c_str());
        episode_oversized = 0;
        episode_oversized_bytes = 0;
    }
    if (episode_dropped == 0) return;
    bsk_printf("%s: nats: dropped %llu payloads (%llu bytes): queue over client_queue_limit of "
               "%zu bytes while %s\n",
        name.c_str(), static_cast<unsigned long long>(episode_dropped),
        static_cast<unsigned long long>(episode_dropped_bytes), queue_limit,
        server.empty() ? "not connected" : ("publishing to " + server).c_str());
    episode_dropped = 0;
    episode_dropped_bytes = 0;
}

// Called without the lock, which OnClosed needs, and after the confirming thread is joined.
void bskNatsPublisher::CloseConnection()
{
    // Close sends what the library still holds, then calls OnClosed, the
    // last callback of the connection, on the library's one callback thread
    // that runs them in order: once it has set `closed`, no callback of this
    // connection is still to come. The one still returning holds its own
    // reference to the connection and touches this object only to release
    // `lock`, which the wait below must take first; its code is pinned.
    natsConnection_Close(connection);
    {
        std::unique_lock<std::mutex> guard(lock);
        // The callback runs on a thread of the library and may come after Close returns. If the
        // connection had closed earlier, the flag is already set.
        changed.wait(guard, [this] { return closed; });
        connected = false;
    }
    natsConnection_Destroy(connection);
    connection = nullptr;
    natsOptions_Destroy(options);
    options = nullptr;
}

void bskNatsPublisher::OnDisconnected(natsConnection *, void *closure)
{
    auto *self = static_cast<bskNatsPublisher *>(closure);
    std::lock_guard<std::mutex> guard(self->lock);
    if (! self->connected || self->closed || self->stop) return;
    self->connected = false;
    self->lost_server = self->server;
    bsk_printf("%s: nats: disconnected from %s\n", self->name.c_str(), self->server.c_str());
}

void bskNatsPublisher::OnReconnected(natsConnection *connection, void *closure)
{
    auto *self = static_cast<bskNatsPublisher *>(closure);
    std::string url = ConnectedUrl(connection);
    {
        std::lock_guard<std::mutex> guard(self->lock);
        self->connected = true;
        self->reconnects++;
        self->server = url;
        bsk_printf("%s: nats: reconnected to %s\n", self->name.c_str(), url.c_str());
        self->ReportDrops(true);
    }
    self->changed.notify_all();
}

void bskNatsPublisher::OnClosed(natsConnection *connection, void *closure)
{
    auto *self = static_cast<bskNatsPublisher *>(closure);
    const char *error = nullptr;
    natsConnection_GetLastError(connection, &error);
    {
        std::lock_guard<std::mutex> guard(self->lock);
        if (! self->stop)
            bsk_printf("%s: nats: connection to %s closed: %s\n", self->name.c_str(),
                self->server.c_str(), error != nullptr && *error != '\0' ? error : "closed");
        self->connected = false;
        self->closed = true;
        self->changed.notify_all();
    }
}
