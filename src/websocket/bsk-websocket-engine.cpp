#include "bsk-websocket-engine.h"

#include <unistd.h>

#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include "brellind.h"
#include "bsk-log.h"
#include "bsk-websocket-tls.h"

namespace bskws {

namespace {

// Stop waits this long past the handshake timeout for closing handshakes,
// then cuts the remaining clients off and waits once more.
constexpr auto CLOSE_GRACE = std::chrono::seconds(1);
constexpr auto CUT_OFF_GRACE = std::chrono::seconds(2);

}  // namespace

Engine::Engine(int port, const std::string &host, int backlog, size_t max_connections,
    int handshake_timeout_secs, int address_family)
    : address_family(address_family), shards(bskWebSocketServer::DefaultIoThreads()),
      listener(*this, settings, shards[0].ioc,
          ListenerOptions{host, port, backlog, max_connections, address_family}),
      refusal_log(settings, shards[0].ioc)
{
    settings.handshake_timeout = std::chrono::seconds(handshake_timeout_secs);
    settings.max_connections_per_address =
        bskWebSocketServer::DefaultMaxConnectionsPerAddress(max_connections);
}

Engine::~Engine() = default;

void Engine::ConfigureTls(const bskWebSocketTLSOptions &options)
{
    tls_context.reset();
    if (options.tls) tls_context = MakeTlsContext(options, settings.log_name);
}

// A deque keeps every shard that stays where it is, the first included.
void Engine::SetIoThreads(size_t threads)
{
    if (started || threads == 0 || threads > bskWebSocketServer::MAX_IO_THREADS) return;
    while (shards.size() < threads) shards.emplace_back();
    while (shards.size() > threads) shards.pop_back();
}

size_t Engine::Connections()
{
    std::lock_guard<std::mutex> guard(lock);
    return registry.Size() - cut_off;
}

void Engine::Refuse(size_t refusal, const std::string &peer, const std::string &why)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        totals.refused[refusal]++;
    }
    refusal_log.Note(refusal, peer, why);
}

void Engine::TellRefusal(size_t refusal, const std::string &peer, const std::string &why)
{
    refusal_log.Note(refusal, peer, why);
}

// The session is reached outside the lock, which its own handlers take; it
// is counted as refused when it leaves.
bool Engine::CutOldestHandshake()
{
    std::weak_ptr<SessionBase> oldest;
    std::string peer;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (handshaking.empty()) return false;
        SessionBase *session = handshaking.begin()->second;
        handshaking.erase(handshaking.begin());
        session->cut_for_room = true;
        cut_off++;
        oldest = session->weak_from_this();
        peer = session->peer;
    }
    if (auto session = oldest.lock()) session->CutOff();
    refusal_log.Note(bskWebSocketServerFigures::REFUSED_HANDSHAKE, peer,
        "max_connections reached: cut off in its handshake to make room for a new "
        "connection");
    return true;
}

// Runs on the listener's thread: the session, once it has joined, keeps
// itself alive through the handler that Run posts.
bool Engine::Serve(int fd, const std::string &address)
{
    Shard &shard = shards[next_shard];
    next_shard = (next_shard + 1) % shards.size();
    error_code ec;
    Socket socket(shard.ioc.get_executor());
    socket.assign(address_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return false;
    }
    std::shared_ptr<SessionBase> session =
        tls_context ? MakeTlsSession(*this, shard, std::move(socket), address, *tls_context)
                    : MakePlainSession(*this, shard, std::move(socket), address);
    return session->Run();  // the socket closes with a session that does not run
}

bool Engine::Join(SessionBase &session)
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopping) return false;
    registry.Add(session);
    handshaking.emplace(session.id, &session);
    return true;
}

bool Engine::MarkOpen(SessionBase &session, Shard &shard)
{
    listener.HandshakeEnded(session.address);
    std::lock_guard<std::mutex> guard(lock);
    handshaking.erase(session.id);
    if (stopping || session.cut_for_room) return false;
    totals.accepted++;
    session.listed = true;
    session.open_index = shard.open.size();
    shard.open.push_back(&session);
    std::lock_guard<std::mutex> inbox_guard(shard.inbox_lock);
    shard.open_count++;
    return true;
}

// The one place where a session is let go, whatever ended it.
void Engine::Leave(SessionBase &session, Shard &shard, bool was_open, size_t reason)
{
    listener.ConnectionEnded(session.address, ! was_open);
    std::lock_guard<std::mutex> guard(lock);
    handshaking.erase(session.id);
    if (session.cut_for_room) {
        cut_off--;
        totals.refused[bskWebSocketServerFigures::REFUSED_HANDSHAKE]++;
    }
    else if (! was_open) {
        if (reason < bskWebSocketServerFigures::REFUSAL_COUNT) totals.refused[reason]++;
    }
    else if (reason < bskWebSocketServerFigures::DROP_COUNT) {
        totals.dropped[reason]++;
    }
    session.listed = false;
    totals.bytes_sent += session.bytes_sent.load(std::memory_order_relaxed);
    size_t index = session.open_index;
    if (index < shard.open.size() && shard.open[index] == &session) {
        shard.open[index] = shard.open.back();
        shard.open[index]->open_index = index;
        shard.open.pop_back();
        std::lock_guard<std::mutex> inbox_guard(shard.inbox_lock);
        shard.open_count--;
    }
    registry.Remove(session);
    session_ended.notify_all();
}

// The callback belongs to the channel; nothing it throws may reach the
// server's threads.
void Engine::Report(const std::shared_ptr<bskWebSocketConnectionState> &state, bskWebSocket &client,
    bskWebSocketMessage message, const std::string &peer)
{
    std::lock_guard<std::mutex> guard(report_lock);
    if (silent || ! settings.callback) return;
    try {
        auto event = std::make_unique<bskWebSocketMessage>(std::move(message));
        settings.callback(state, client, event);
    }
    catch (const std::exception &e) {
        bsk_dprintf("%s: WebSocket client %s: callback: %s\n", settings.log_name.c_str(),
            peer.c_str(), e.what());
    }
    catch (...) {
        bsk_dprintf("%s: WebSocket client %s: callback failed\n", settings.log_name.c_str(),
            peer.c_str());
    }
}

bskWebSocketServerFigures Engine::Figures()
{
    std::lock_guard<std::mutex> guard(lock);
    bskWebSocketServerFigures figures = totals;
    for (const Shard &shard : shards) figures.payloads_queued += shard.queue.Size();
    registry.ForEach([&figures](const SessionBase &session) {
        if (! session.listed) return;
        bskWebSocketClientFigures client;
        client.peer = session.peer;
        client.connected_since = session.connected_since;
        client.bytes_sent = session.bytes_sent.load(std::memory_order_relaxed);
        client.bytes_waiting = session.queued_bytes.load(std::memory_order_relaxed);
        figures.bytes_sent += client.bytes_sent;
        figures.own_messages_queued += session.own_queued.load(std::memory_order_relaxed);
        figures.clients.push_back(std::move(client));
    });
    return figures;
}

uint64_t Engine::Backlog(std::vector<bskWebSocketClientBacklog> &backlog)
{
    backlog.clear();
    std::lock_guard<std::mutex> guard(lock);
    uint64_t sent = totals.bytes_sent;
    for (Shard &shard : shards) {
        const uint64_t inbox = shard.inbox_bytes.load(std::memory_order_relaxed);
        for (const SessionBase *session : shard.open) {
            const uint64_t session_sent = session->bytes_sent.load(std::memory_order_relaxed);
            backlog.push_back({session->id,
                inbox + session->queued_bytes.load(std::memory_order_relaxed), session_sent});
            sent += session_sent;
        }
    }
    return sent;
}

// One lock and at most one wake-up per shard for a payload, whatever the
// number of clients: a shard that has not yet drained its inbox takes the
// payload with the batch already waiting, and one without an open session
// is not woken at all (its sessions in their handshakes would skip it).
void Engine::Publish(const Text &text, uint64_t seq)
{
    if (! started) return;
    const Delivery delivery{text, bskWebSocketValidUtf8(text->data(), text->size()), seq};
    for (Shard &shard : shards) {
        bool post;
        {
            std::lock_guard<std::mutex> guard(shard.inbox_lock);
            if (shard.open_count == 0) continue;
            shard.inbox_bytes.fetch_add(text->size(), std::memory_order_relaxed);
            shard.inbox.push_back(delivery);
            post = ! std::exchange(shard.drain_posted, true);
        }
        if (post) net::post(shard.ioc, [this, &shard] { DrainInbox(shard); });
    }
}

// A client that goes over its limit during the walk is only marked (closing,
// its socket shut); it leaves `open` later, when its handlers end it.
void Engine::DrainInbox(Shard &shard)
{
    std::vector<Delivery> batch;
    {
        std::lock_guard<std::mutex> guard(shard.inbox_lock);
        batch.swap(shard.inbox);
        shard.drain_posted = false;
    }
    // A payload leaves the inbox's count only once every session counts it,
    // and the shard's queue at once if none took it.
    for (const Delivery &delivery : batch) {
        const uint64_t index = shard.queue.Append(delivery);
        for (SessionBase *session : shard.open) session->Deliver(index);
        shard.queue.EndOffer();
        shard.inbox_bytes.fetch_sub(delivery.text->size(), std::memory_order_relaxed);
    }
}

void Engine::Start()
{
    if (started || ! listener.IsOpen()) return;
    started = true;
    listener.Start();
    refusal_log.Start();

    for (Shard &shard : shards) {
        shard.work.emplace(shard.ioc.get_executor());
        shard.thread = std::thread([this, &shard] {
            // A handler that throws must not end the process; the io_context
            // goes on with the next one.
            for (;;) {
                try {
                    shard.ioc.run();
                    return;
                }
                catch (const std::exception &e) {
                    bsk_printf("%s: WebSocket server: %s\n", settings.log_name.c_str(), e.what());
                }
            }
        });
    }
}

bool Engine::WaitForSessionsToEnd(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    return session_ended.wait_for(guard, deadline, [this] { return registry.Empty(); });
}

bool Engine::WaitForClosesToEnd(std::chrono::milliseconds deadline)
{
    std::unique_lock<std::mutex> guard(lock);
    session_ended.wait_for(guard, deadline, [this] { return registry.Empty() || hurried; });
    return registry.Empty();
}

void Engine::HurryStop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        hurried = true;
    }
    session_ended.notify_all();
}

// The sessions are reached outside the lock, which their own handlers take.
void Engine::RequestCloseOfEverySession()
{
    std::vector<std::weak_ptr<SessionBase>> sessions;
    {
        std::lock_guard<std::mutex> guard(lock);
        sessions = registry.Snapshot();
    }
    for (const auto &weak : sessions)
        if (auto session = weak.lock()) session->RequestClose(CLOSE_NORMAL, std::string());
}

void Engine::CutOffEverySession()
{
    std::vector<std::weak_ptr<SessionBase>> sessions;
    {
        std::lock_guard<std::mutex> guard(lock);
        sessions = registry.Snapshot();
    }
    for (const auto &weak : sessions)
        if (auto session = weak.lock()) session->CutOff();
}

// Once the listener is closed no session joins: every one the snapshot
// misses has already left.
void Engine::BeginStop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return;
        stopping = true;
    }
    {
        std::lock_guard<std::mutex> guard(report_lock);
        silent = true;
    }
    listener.Close();
    refusal_log.Close();
    if (started) RequestCloseOfEverySession();
}

void Engine::Stop()
{
    BeginStop();
    if (! started) return;
    if (! WaitForClosesToEnd(settings.handshake_timeout + CLOSE_GRACE)) CutOffEverySession();

    for (Shard &shard : shards) shard.work.reset();
    const bool ended = WaitForSessionsToEnd(CUT_OFF_GRACE);
    for (Shard &shard : shards) {
        if (! ended) shard.ioc.stop();
        if (shard.thread.joinable()) shard.thread.join();
    }

    // What the io_contexts still hold is freed with them; nothing reaches it
    // from here on.
    {
        std::lock_guard<std::mutex> guard(lock);
        for (Shard &shard : shards) {
            shard.open.clear();
            std::lock_guard<std::mutex> inbox_guard(shard.inbox_lock);
            shard.open_count = 0;
        }
        registry.Clear();
        handshaking.clear();
    }
    refusal_log.Flush();
}

}  // namespace bskws
