#include "bsk-run-nats.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bsk-log.h"
#include "bsk-redact.h"

namespace {

const char *const NATS_PREFIX = "nats://";

// A subject one may subscribe to: dot-separated tokens, none empty, "*" a
// whole token, ">" only the whole last one; no white space.
bool IsSubscribeSubject(const std::string &subject)
{
    if (subject.empty()) return false;
    size_t start = 0;
    for (;;) {
        size_t end = subject.find('.', start);
        std::string token = subject.substr(start, end == std::string::npos ? end : end - start);
        // A trailing dot leaves `start` at the end of the string, where substr gives an empty
        // token, so "a." is refused here just as "a..b" is.
        if (token.empty()) return false;
        for (char c : token)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
        // A lone wildcard passes and one inside a longer token does not: flows.* is accepted and
        // flows.a* refused, while flows.>.x gets past this test and fails the one on ">" below.
        if (token.size() > 1 &&
            (token.find('*') != std::string::npos || token.find('>') != std::string::npos))
            return false;
        if (end == std::string::npos) return true;
        if (token == ">") return false;
        start = end + 1;
    }
}

// Whether the port of a server "[user[:password]@]host[:port]" is one the
// library can connect to: none given, or 1 to 65535 in decimal. A host with
// more than one colon (an IPv6 literal without brackets) is left to the
// library to read.
bool HasUsablePort(const std::string &server)
{
    const size_t at = server.rfind('@');
    std::string host_port = at == std::string::npos ? server : server.substr(at + 1);
    if (! host_port.empty() && host_port[0] == '[') {
        const size_t close = host_port.find(']');
        if (close == std::string::npos) return true;
        host_port.erase(0, close + 1);
        if (host_port.empty()) return true;
        if (host_port[0] != ':') return false;
    }
    const size_t colon = host_port.find(':');
    if (colon == std::string::npos || host_port.find(':', colon + 1) != std::string::npos)
        return true;
    const std::string port = host_port.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long number = std::stoul(port);
    return number >= 1 && number <= 65535;
}

std::string ConnectedUrl(natsConnection *connection)
{
    char buffer[1024] = "";
    if (natsConnection_GetConnectedUrl(connection, buffer, sizeof(buffer)) != NATS_OK) return "";
    return bskRedactUrl(buffer);
}

// Why the call that returned `status` on this thread failed: the library's
// last error carries the server's own reason ("Authorization Violation"),
// behind a "(file.c:123): " prefix of the library's.
std::string ErrorText(natsStatus status)
{
    const char *detail = nats_GetLastError(nullptr);
    std::string text = detail == nullptr ? "" : detail;
    if (! text.empty() && text[0] == '(') {
        const size_t end = text.find("): ");
        if (end != std::string::npos) text.erase(0, end + 3);
    }
    return text.empty() ? natsStatus_GetText(status) : text;
}

}  // namespace

struct bskRunNatsInput::State {
    bdPluginSink *plugin = nullptr;
    MakePayload make_payload;
    std::vector<std::string> servers;
    std::string subject;
    // Lets OnMessage, which is given a raw pointer, obtain a shared_ptr for the payloads it
    // tracks. A shared_ptr here would be a cycle that keeps the state alive for good.
    std::weak_ptr<State> self;

    // Created by Start, freed by Stop; the connection and subscription are
    // made and freed by `connector` while it runs, by Stop after.
    natsOptions *options = nullptr;            // owned
    natsConnection *connection = nullptr;      // owned
    natsSubscription *subscription = nullptr;  // owned
    std::thread connector;

    // Of the current subscription, how many of the drops the library
    // counted a line has told; read by `connector` alone.
    int64_t dropped_told = 0;
    std::string last_error;  // the connect error last logged

    mutable std::mutex lock;
    std::condition_variable changed;
    // Guarded by `lock`:
    size_t outstanding = 0;  // bytes of payloads the plugin has not let go of
    // Drops the library counted on the current subscription, as last read,
    // and on the subscriptions before it; written by `connector` alone.
    int64_t dropped_seen = 0;
    int64_t dropped_before = 0;
    uint64_t received = 0;                // messages handed to the plugin
    uint64_t slow_consumer_episodes = 0;  // the library's reports of starting to drop
    bool connected = false;
    std::string connected_url;  // the server connected to last, credentials hidden
    bool stop = false;
    bool completed = false;  // no message callback will run again
    bool closed = false;     // no connection callback will run again

    // The servers tried, credentials hidden, for the lines that name them.
    std::string ServersText() const;
    // One connect attempt and subscription; empty, or why it failed.
    std::string Connect();
    // Connects with backoff, and again whenever the library gives the
    // connection up, until Stop.
    void Run();
    // Unsubscribes and closes the current connection, if any.
    void Disconnect();
    // Logs drops of the library's not yet told, once they have stopped
    // growing (`final`: at once).
    void ReportDrops(bool final);

    static void OnMessage(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    static void OnComplete(void *closure);
    static void OnDisconnected(natsConnection *connection, void *closure);
    static void OnReconnected(natsConnection *connection, void *closure);
    static void OnClosed(natsConnection *connection, void *closure);
    static void OnError(natsConnection *, natsSubscription *subscription, natsStatus status,
        void *closure);
};

bool bskRunNatsInput::IsNatsInput(const std::string &input)
{
    return input.compare(0, std::char_traits<char>::length(NATS_PREFIX), NATS_PREFIX) == 0;
}

std::string bskRunNatsInput::Parse(const std::vector<std::string> &inputs,
    std::vector<std::string> &servers, std::string &subject)
{
    servers.clear();
    subject.clear();
    for (const std::string &input : inputs) {
        std::string rest = input.substr(std::char_traits<char>::length(NATS_PREFIX));
        size_t slash = rest.find('/');
        std::string authority = rest.substr(0, slash);
        std::string this_subject = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (! IsSubscribeSubject(this_subject))
            return "invalid NATS input: " + bskRedactText(input) +
                   " (nats://host:port[,host:port]/SUBJECT)";
        if (! subject.empty() && subject != this_subject) {
            std::string error = "NATS inputs name different subjects: ";
            error += subject;
            error += " and ";
            error += this_subject;
            return error;
        }
        subject = this_subject;
        size_t start = 0;
        for (;;) {
            size_t comma = authority.find(',', start);
            std::string server =
                authority.substr(start, comma == std::string::npos ? comma : comma - start);
            if (server.empty() || server[0] == ':')
                return "invalid NATS input: " + bskRedactText(input) + " (a server without a host)";
            if (! HasUsablePort(server))
                return "invalid NATS input: " + bskRedactText(input) +
                       " (a port from 1 to 65535, or none for 4222)";
            servers.push_back(NATS_PREFIX + server);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return "";
}

bskRunNatsInput::bskRunNatsInput(bdPluginSink *plugin, const std::vector<std::string> &inputs,
    MakePayload make_payload)
    : state(std::make_shared<State>())
{
    state->plugin = plugin;
    state->make_payload = std::move(make_payload);
    state->self = state;
    // The error text of Parse is not kept, so the inputs must have passed it beforehand.
    Parse(inputs, state->servers, state->subject);
}

bskRunNatsInput::~bskRunNatsInput() { Stop(); }

bool bskRunNatsInput::Start()
{
    State *s = state.get();
    std::vector<const char *> servers;
    for (const auto &server : s->servers) servers.push_back(server.c_str());
    // The connector owns the retries: the library's own retry of a first
    // connect gives up for good on a refusal such as a wrong password.
    natsStatus status = natsOptions_Create(&s->options);
    if (status == NATS_OK)
        status =
            natsOptions_SetServers(s->options, servers.data(), static_cast<int>(servers.size()));
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(s->options, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(s->options, 250);
    if (status == NATS_OK)
        status = natsOptions_SetDisconnectedCB(s->options, State::OnDisconnected, s);
    if (status == NATS_OK)
        status = natsOptions_SetReconnectedCB(s->options, State::OnReconnected, s);
    if (status == NATS_OK) status = natsOptions_SetClosedCB(s->options, State::OnClosed, s);
    if (status == NATS_OK) status = natsOptions_SetErrorHandler(s->options, State::OnError, s);
    if (status != NATS_OK) {
        bsk_fprintf(stderr, "bsk-run: nats: %s: %s\n", s->subject.c_str(),
            natsStatus_GetText(status));
        return false;
    }
    std::string error = s->Connect();
    if (! error.empty()) {
        s->last_error = error;
        if (error == natsStatus_GetText(NATS_NO_SERVER))
            bsk_fprintf(stderr,
                "bsk-run: nats: no server answers yet at %s; connecting in the background\n",
                s->ServersText().c_str());
        else
            bsk_fprintf(stderr,
                "bsk-run: nats: cannot connect to %s: %s; retrying in the background\n",
                s->ServersText().c_str(), error.c_str());
    }
    s->connector = std::thread([s] { s->Run(); });
    return true;
}

void bskRunNatsInput::Stop()
{
    State *s = state.get();
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (s->stop) return;
        s->stop = true;
    }
    s->changed.notify_all();
    if (s->connector.joinable()) s->connector.join();
    s->Disconnect();
    natsOptions_Destroy(s->options);
    s->options = nullptr;
}

nlohmann::json bskRunNatsInput::Status() const
{
    const State &s = *state;
    std::lock_guard<std::mutex> guard(s.lock);
    return {{"type", "nats"}, {"subject", s.subject}, {"connected", s.connected},
        {"messages", s.received}, {"slow_consumer_episodes", s.slow_consumer_episodes},
        {"messages_dropped", static_cast<uint64_t>(s.dropped_before + s.dropped_seen)}};
}

std::string bskRunNatsInput::State::ServersText() const
{
    std::string text;
    for (const std::string &server : servers)
        text += (text.empty() ? "" : ",") + bskRedactUrl(server);
    return text;
}

std::string bskRunNatsInput::State::Connect()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        completed = closed = false;
    }
    natsStatus status = natsConnection_Connect(&connection, options);
    if (status != NATS_OK) {
        connection = nullptr;
        return ErrorText(status);
    }
    status = natsConnection_Subscribe(&subscription, connection, subject.c_str(), OnMessage, this);
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(subscription, PENDING_MESSAGES_LIMIT,
            PENDING_BYTES_LIMIT);
    if (status == NATS_OK)
        status = natsSubscription_SetOnCompleteCB(subscription, OnComplete, this);
    if (status != NATS_OK) {
        std::string error = ErrorText(status);
        Disconnect();
        return error;
    }
    const std::string url = ConnectedUrl(connection);
    {
        std::lock_guard<std::mutex> guard(lock);
        dropped_seen = dropped_told = 0;
        connected = true;
        connected_url = url;
    }
    bsk_fprintf(stderr, "bsk-run: nats: connected to %s\n", url.c_str());
    return "";
}

void bskRunNatsInput::State::Run()
{
    int64_t backoff = FIRST_CONNECT_BACKOFF_MS;
    std::unique_lock<std::mutex> guard(lock);
    while (! stop) {
        if (connection != nullptr) {
            // Connected: the library reconnects by itself until it gives up.
            changed.wait_for(guard, std::chrono::milliseconds(DROP_REPORT_INTERVAL_MS),
                [this] { return stop || closed; });
            const bool given_up = closed && ! stop;
            guard.unlock();
            ReportDrops(given_up);
            if (given_up) Disconnect();
            guard.lock();
            continue;
        }
        changed.wait_for(guard, std::chrono::milliseconds(backoff), [this] { return stop; });
        if (stop) break;
        guard.unlock();
        std::string error = Connect();
        guard.lock();
        if (error.empty()) {
            backoff = FIRST_CONNECT_BACKOFF_MS;
            last_error.clear();
            continue;
        }
        backoff = std::min(backoff * 2, MAX_CONNECT_BACKOFF_MS);
        // A wrong password fails every attempt alike: said once, and again
        // only when the reason changes.
        if (error != last_error)
            bsk_fprintf(stderr, "bsk-run: nats: cannot connect to %s: %s; retrying\n",
                ServersText().c_str(), error.c_str());
        last_error = error;
    }
}

void bskRunNatsInput::State::Disconnect()
{
    // Bounded waits: a library that never calls back must not hang the exit.
    const auto deadline = std::chrono::seconds(5);
    if (subscription != nullptr) {
        natsSubscription_Unsubscribe(subscription);
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, deadline, [this] { return completed; });
    }
    if (connection != nullptr) {
        natsConnection_Close(connection);
        std::unique_lock<std::mutex> guard(lock);
        changed.wait_for(guard, deadline, [this] { return closed; });
    }
    if (subscription != nullptr) {
        ReportDrops(true);
        natsSubscription_Destroy(subscription);
        subscription = nullptr;
    }
    natsConnection_Destroy(connection);
    connection = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    dropped_before += dropped_seen;
    dropped_seen = 0;
    connected = false;
}

void bskRunNatsInput::State::ReportDrops(bool final)
{
    if (subscription == nullptr) return;
    int64_t dropped = 0;
    natsSubscription_GetDropped(subscription, &dropped);
    bool settled = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        settled = dropped == dropped_seen;
        dropped_seen = dropped;
    }
    if (dropped == dropped_told || ! (settled || final)) return;
    bsk_fprintf(stderr, "bsk-run: nats: %lld messages on %s dropped as a slow consumer\n",
        static_cast<long long>(dropped - dropped_told), subject.c_str());
    dropped_told = dropped;
}

void bskRunNatsInput::State::OnMessage(natsConnection *, natsSubscription *, natsMsg *message,
    void *closure)
{
    auto *s = static_cast<State *>(closure);
    const size_t length = static_cast<size_t>(natsMsg_GetDataLength(message));
    {
        // Holding this delivery thread makes the library keep further
        // messages, and drop them past its limits, where it can count them.
        std::unique_lock<std::mutex> guard(s->lock);
        s->changed.wait(guard, [s] { return s->stop || s->outstanding < HOST_QUEUE_LIMIT; });
        if (s->stop) {
            natsMsg_Destroy(message);
            return;
        }
        s->outstanding += length;
        s->received++;
    }
    std::shared_ptr<bdPluginSinkPayload> payload =
        s->make_payload(natsMsg_GetData(message), length);
    natsMsg_Destroy(message);
    // The plugin lets go of the tracked reference once it has delivered the
    // payload; the state outlives the relay while any is left.
    std::shared_ptr<State> keep = s->self.lock();
    std::shared_ptr<bdPluginSinkPayload> tracked(payload.get(),
        [payload, keep, length](bdPluginSinkPayload *) {
            {
                std::lock_guard<std::mutex> guard(keep->lock);
                keep->outstanding -= length;
            }
            keep->changed.notify_all();
        });
    s->plugin->QueuePayload(std::move(tracked));
}

void bskRunNatsInput::State::OnComplete(void *closure)
{
    auto *s = static_cast<State *>(closure);
    std::lock_guard<std::mutex> guard(s->lock);
    s->completed = true;
    // Notified with the lock held, so that Stop cannot go on to destroy the subscription before
    // this callback has released it.
    s->changed.notify_all();
}

void bskRunNatsInput::State::OnDisconnected(natsConnection *connection, void *closure)
{
    auto *s = static_cast<State *>(closure);
    std::lock_guard<std::mutex> guard(s->lock);
    s->connected = false;
    if (s->stop) return;
    const char *reason = nullptr;
    natsConnection_GetLastError(connection, &reason);
    const std::string why = reason != nullptr && *reason != '\0' ? std::string(": ") + reason : "";
    bsk_fprintf(stderr, "bsk-run: nats: disconnected from %s%s\n",
        s->connected_url.empty() ? s->ServersText().c_str() : s->connected_url.c_str(),
        why.c_str());
}

void bskRunNatsInput::State::OnReconnected(natsConnection *connection, void *closure)
{
    auto *s = static_cast<State *>(closure);
    const std::string url = ConnectedUrl(connection);
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->connected = true;
        s->connected_url = url;
    }
    bsk_fprintf(stderr, "bsk-run: nats: reconnected to %s\n", url.c_str());
    // Nothing keeps a subject's messages for a subscriber away, whatever cut
    // it off (a slow consumer the server closed, a network fault), and the
    // server does not say how many there were.
    bsk_fprintf(stderr, "bsk-run: nats: messages on %s published while disconnected are lost\n",
        s->subject.c_str());
}

void bskRunNatsInput::State::OnClosed(natsConnection *connection, void *closure)
{
    auto *s = static_cast<State *>(closure);
    const char *error = nullptr;
    natsConnection_GetLastError(connection, &error);
    std::lock_guard<std::mutex> guard(s->lock);
    if (! s->stop)
        bsk_fprintf(stderr, "bsk-run: nats: connection closed: %s\n",
            error != nullptr && *error != '\0' ? error : "closed");
    s->closed = true;
    s->connected = false;
    s->changed.notify_all();
}

void bskRunNatsInput::State::OnError(natsConnection *, natsSubscription *subscription,
    natsStatus status, void *closure)
{
    auto *s = static_cast<State *>(closure);
    if (status != NATS_SLOW_CONSUMER || subscription == nullptr) {
        bsk_fprintf(stderr, "bsk-run: nats: %s\n", natsStatus_GetText(status));
        return;
    }
    // The library reports a slow consumer once each time it starts dropping.
    {
        std::lock_guard<std::mutex> guard(s->lock);
        s->slow_consumer_episodes++;
    }
    int64_t dropped = 0;
    natsSubscription_GetDropped(subscription, &dropped);
    bsk_fprintf(stderr, "bsk-run: nats: slow consumer on %s: %lld messages dropped so far\n",
        s->subject.c_str(), static_cast<long long>(dropped));
}
