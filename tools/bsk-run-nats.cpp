#include "bsk-run-nats.h"

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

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
        if (token.empty()) return false;
        for (char c : token)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
        if (token.size() > 1 &&
            (token.find('*') != std::string::npos || token.find('>') != std::string::npos))
            return false;
        if (end == std::string::npos) return true;
        if (token == ">") return false;
        start = end + 1;
    }
}

std::string ConnectedUrl(natsConnection *connection)
{
    char buffer[1024] = "";
    if (natsConnection_GetConnectedUrl(connection, buffer, sizeof(buffer)) != NATS_OK) return "";
    return bskRedactUrl(buffer);
}

}  // namespace

struct bskRunNatsInput::State {
    bdPluginSink *plugin = nullptr;
    MakePayload make_payload;
    std::vector<std::string> servers;
    std::string subject;
    std::weak_ptr<State> self;

    natsOptions *options = nullptr;            // owned
    natsConnection *connection = nullptr;      // owned
    natsSubscription *subscription = nullptr;  // owned

    std::mutex lock;
    std::condition_variable changed;
    // Guarded by `lock`:
    size_t outstanding = 0;  // bytes of payloads the plugin has not let go of
    bool stop = false;
    bool completed = false;  // no message callback will run again
    bool closed = false;     // no connection callback will run again

    static void OnMessage(natsConnection *, natsSubscription *, natsMsg *message, void *closure);
    static void OnComplete(void *closure);
    static void OnConnected(natsConnection *connection, void *closure);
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
            return "invalid NATS input: " + bskRedactUrl(input) +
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
                return "invalid NATS input: " + bskRedactUrl(input) + " (a server without a host)";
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
    Parse(inputs, state->servers, state->subject);
}

bskRunNatsInput::~bskRunNatsInput() { Stop(); }

bool bskRunNatsInput::Start()
{
    State *s = state.get();
    std::vector<const char *> servers;
    for (const auto &server : s->servers) servers.push_back(server.c_str());
    natsStatus status = natsOptions_Create(&s->options);
    if (status == NATS_OK)
        status =
            natsOptions_SetServers(s->options, servers.data(), static_cast<int>(servers.size()));
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(s->options, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(s->options, 250);
    if (status == NATS_OK)
        status = natsOptions_SetRetryOnFailedConnect(s->options, true, State::OnConnected, s);
    if (status == NATS_OK)
        status = natsOptions_SetDisconnectedCB(s->options, State::OnDisconnected, s);
    if (status == NATS_OK)
        status = natsOptions_SetReconnectedCB(s->options, State::OnReconnected, s);
    if (status == NATS_OK) status = natsOptions_SetClosedCB(s->options, State::OnClosed, s);
    if (status == NATS_OK) status = natsOptions_SetErrorHandler(s->options, State::OnError, s);
    if (status == NATS_OK) status = natsConnection_Connect(&s->connection, s->options);
    if (status == NATS_OK) {
        std::fprintf(stderr, "bsk-run: nats: connected to %s\n",
            ConnectedUrl(s->connection).c_str());
    }
    else if (status == NATS_NOT_YET_CONNECTED) {
        std::fprintf(stderr,
            "bsk-run: nats: no server answers yet; connecting in the background\n");
        status = NATS_OK;
    }
    if (status == NATS_OK)
        status = natsConnection_Subscribe(&s->subscription, s->connection, s->subject.c_str(),
            State::OnMessage, s);
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(s->subscription, PENDING_MESSAGES_LIMIT,
            PENDING_BYTES_LIMIT);
    if (status == NATS_OK)
        status = natsSubscription_SetOnCompleteCB(s->subscription, State::OnComplete, s);
    if (status == NATS_OK) return true;
    std::fprintf(stderr, "bsk-run: nats: %s: %s\n", s->subject.c_str(), natsStatus_GetText(status));
    return false;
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
    // Bounded waits: a library that never calls back must not hang the exit.
    const auto deadline = std::chrono::seconds(5);
    if (s->subscription != nullptr) {
        natsSubscription_Unsubscribe(s->subscription);
        std::unique_lock<std::mutex> guard(s->lock);
        s->changed.wait_for(guard, deadline, [s] { return s->completed; });
    }
    if (s->connection != nullptr) {
        natsConnection_Close(s->connection);
        std::unique_lock<std::mutex> guard(s->lock);
        s->changed.wait_for(guard, deadline, [s] { return s->closed; });
    }
    if (s->subscription != nullptr) {
        int64_t dropped = 0;
        natsSubscription_GetDropped(s->subscription, &dropped);
        if (dropped > 0)
            std::fprintf(stderr, "bsk-run: nats: %lld messages on %s dropped as a slow consumer\n",
                static_cast<long long>(dropped), s->subject.c_str());
        natsSubscription_Destroy(s->subscription);
        s->subscription = nullptr;
    }
    natsConnection_Destroy(s->connection);
    s->connection = nullptr;
    natsOptions_Destroy(s->options);
    s->options = nullptr;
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
    s->changed.notify_all();
}

void bskRunNatsInput::State::OnConnected(natsConnection *connection, void *)
{
    std::fprintf(stderr, "bsk-run: nats: connected to %s\n", ConnectedUrl(connection).c_str());
}

void bskRunNatsInput::State::OnDisconnected(natsConnection *, void *closure)
{
    auto *s = static_cast<State *>(closure);
    std::lock_guard<std::mutex> guard(s->lock);
    if (! s->stop) std::fprintf(stderr, "bsk-run: nats: disconnected\n");
}

void bskRunNatsInput::State::OnReconnected(natsConnection *connection, void *)
{
    std::fprintf(stderr, "bsk-run: nats: reconnected to %s\n", ConnectedUrl(connection).c_str());
}

void bskRunNatsInput::State::OnClosed(natsConnection *connection, void *closure)
{
    auto *s = static_cast<State *>(closure);
    const char *error = nullptr;
    natsConnection_GetLastError(connection, &error);
    std::lock_guard<std::mutex> guard(s->lock);
    if (! s->stop)
        std::fprintf(stderr, "bsk-run: nats: connection closed: %s\n",
            error != nullptr && *error != '\0' ? error : "closed");
    s->closed = true;
    s->changed.notify_all();
}

void bskRunNatsInput::State::OnError(natsConnection *, natsSubscription *subscription,
    natsStatus status, void *closure)
{
    auto *s = static_cast<State *>(closure);
    if (status != NATS_SLOW_CONSUMER || subscription == nullptr) {
        std::fprintf(stderr, "bsk-run: nats: %s\n", natsStatus_GetText(status));
        return;
    }
    // The library reports a slow consumer once each time it starts dropping.
    int64_t dropped = 0;
    natsSubscription_GetDropped(subscription, &dropped);
    std::fprintf(stderr, "bsk-run: nats: slow consumer on %s: %lld messages dropped so far\n",
        s->subject.c_str(), static_cast<long long>(dropped));
}
