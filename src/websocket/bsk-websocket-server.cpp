// The public face of the WebSocket server, and the retirement list that
// stops replaced servers in the background.
#include "bsk-websocket-server.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "bsk-websocket-engine.h"

// Nearly every public method hands its call to one engine object behind `impl`, which this class
// names without adding to it. Setters either assign a field of the engine's settings or call an
// engine method. Replacing a server takes another path: Retire begins its stop on the caller's
// thread, then passes ownership to a process-wide list, whose single worker thread stops and frees
// the servers one after another. JoinRetired waits for that worker to run dry.
class bskWebSocketServer::Impl : public bskws::Engine {
public:
    using Engine::Engine;
};

namespace {

// Shared by all servers of the process, so ids don't repeat between them: the first connection
// gets "1", the next "2".
std::atomic<uint64_t> next_connection_id{1};

// The retiring servers of the process: each is owned here from Retire until
// its Stop, run on the list's own thread, has returned, and freed here.
class Retirement {
public:
    static Retirement &Instance()
    {
        static Retirement instance;
        return instance;
    }

    // Destroying a std::thread that is still joinable would terminate the process.
    ~Retirement() { JoinAll(); }

    void Adopt(std::unique_ptr<bskWebSocketServer> server)
    {
        std::lock_guard<std::mutex> guard(lock);
        servers.push_back(std::move(server));
        // A running worker will find the new server: it tests for an empty list and clears
        // `running` under one hold of the lock.
        if (running) return;
        // Joining with the lock held cannot deadlock, since a worker that cleared `running` takes
        // the lock no more. Without the join, assigning over a joinable thread would terminate the
        // process.
        if (worker.joinable()) worker.join();  // ended, or about to
        running = true;
        worker = std::thread([this] { Run(); });
    }

    void JoinAll()
    {
        std::unique_lock<std::mutex> guard(lock);
        idle.wait(guard, [this] { return ! running; });
        if (worker.joinable()) worker.join();
    }

    // JoinAll, with every Stop hurried once `grace` has passed.
    void JoinAll(std::chrono::milliseconds grace)
    {
        std::unique_lock<std::mutex> guard(lock);
        // False means the worker was still busy when the grace ran out. If it runs out during the
        // second of three Stops, `stopping` hurries the second and `hurry` makes Run hurry the
        // third.
        if (! idle.wait_for(guard, grace, [this] { return ! running; })) {
            hurry = true;
            if (stopping != nullptr) stopping->HurryStop();
            idle.wait(guard, [this] { return ! running; });
            // Servers retired later get an unhurried stop again.
            hurry = false;
        }
        if (worker.joinable()) worker.join();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> guard(lock);
        while (! servers.empty()) {
            std::unique_ptr<bskWebSocketServer> server = std::move(servers.front());
            servers.pop_front();
            // Stopped while it can still be hurried, freed once it cannot.
            stopping = server.get();
            if (hurry) server->HurryStop();
            // Stop runs unlocked, so that Adopt can still queue servers and a JoinAll can reach
            // this one through `stopping`.
            guard.unlock();
            server->Stop();
            guard.lock();
            // Cleared under the lock before the server is freed, so JoinAll never calls HurryStop
            // on a dead object.
            stopping = nullptr;
            guard.unlock();
            server.reset();
            guard.lock();
        }
        running = false;
        idle.notify_all();
    }

    std::mutex lock;  // guards everything below
    std::condition_variable idle;
    std::list<std::unique_ptr<bskWebSocketServer>> servers;
    std::thread worker;  // runs while `running`; joined by the next Adopt or JoinAll
    bool running = false;
    bool hurry = false;                      // a JoinAll's grace has passed
    bskWebSocketServer *stopping = nullptr;  // the server whose Stop runs now
};

}  // namespace

void bskWebSocketConnectionState::ComputeId() { id = std::to_string(next_connection_id++); }

bskWebSocketServer::bskWebSocketServer(int port, const std::string &host, int backlog,
    size_t max_connections, int handshake_timeout_secs, int address_family)
    : impl(new Impl(port, host, backlog, max_connections, handshake_timeout_secs, address_family))
{}

// A retired server has already been through Stop when it is freed, so Stop must bear a second
// call.
bskWebSocketServer::~bskWebSocketServer() { Stop(); }

void bskWebSocketServer::SetOnClientMessageCallback(ClientMessageCallback callback)
{
    // A plain assignment with no lock here: it must not overlap with another thread's use of the
    // callback.
    impl->settings.callback = std::move(callback);
}

void bskWebSocketServer::SetUserAgent(const std::string &user_agent)
{
    impl->settings.user_agent = user_agent;
}

void bskWebSocketServer::SetTLSOptions(const bskWebSocketTLSOptions &options)
{
    impl->ConfigureTls(options);
}

// A limit of 0 turns the check off. With 1000 and 900 bytes queued, a message of 100 still fits;
// one of 101 drops the client.
void bskWebSocketServer::SetClientQueueLimit(size_t bytes) { impl->settings.queue_limit = bytes; }

void bskWebSocketServer::SetLogName(const std::string &name) { impl->settings.log_name = name; }

void bskWebSocketServer::SetAllowedOrigins(const std::vector<std::string> &origins)
{
    impl->settings.allowed_origins = origins;
}

// With an empty list, sessions ask for no token.
void bskWebSocketServer::SetAuthTokens(const std::vector<std::string> &tokens)
{
    impl->settings.auth_tokens = tokens;
}

void bskWebSocketServer::SetViewer(bool serve) { impl->settings.viewer = serve; }

void bskWebSocketServer::SetMaxConnectionsPerAddress(size_t connections)
{
    // Zero is ignored and leaves the earlier limit in force.
    if (connections > 0) impl->settings.max_connections_per_address = connections;
}

void bskWebSocketServer::SetRefusalLogInterval(std::chrono::milliseconds interval)
{
    impl->settings.refusal_log_interval = interval;
}

void bskWebSocketServer::SetIoThreads(size_t threads) { impl->SetIoThreads(threads); }

size_t bskWebSocketServer::GetIoThreads() const { return impl->IoThreads(); }

size_t bskWebSocketServer::DefaultIoThreads()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    size_t cores = 0;
    // Counts the CPUs the calling thread may run on: pinned to 4 of 16, it yields 4.
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
        cores = static_cast<size_t>(CPU_COUNT(&allowed));
    // This may be 0 too, so the overload called next can be given 0.
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return DefaultIoThreads(cores);
}

std::pair<bool, std::string> bskWebSocketServer::Listen() { return impl->Listen(); }

int bskWebSocketServer::GetPort() const { return impl->Port(); }

void bskWebSocketServer::Start() { impl->Start(); }

void bskWebSocketServer::BeginStop() { impl->BeginStop(); }

void bskWebSocketServer::Stop() { impl->Stop(); }

void bskWebSocketServer::HurryStop() { impl->HurryStop(); }

bskWebSocketServerFigures bskWebSocketServer::GetFigures() { return impl->Figures(); }

uint64_t bskWebSocketServer::GetBacklog(std::vector<bskWebSocketClientBacklog> &backlog)
{
    return impl->Backlog(backlog);
}

const char *bskWebSocketServerFigures::RefusalName(size_t refusal)
{
    switch (refusal) {
    case REFUSED_MAX_CONNECTIONS: return "max_connections";
    case REFUSED_HANDSHAKES_PER_ADDRESS: return "handshakes_per_address";
    case REFUSED_ORIGIN: return "origin";
    case REFUSED_HANDSHAKE: return "handshake";
    case REFUSED_MAX_CONNECTIONS_PER_ADDRESS: return "max_connections_per_address";
    case REFUSED_AUTH: return "auth";
    // Reached by any value without a case of its own.
    default: return "unknown";
    }
}

const char *bskWebSocketServerFigures::DropName(size_t drop)
{
    switch (drop) {
    case DROPPED_CLOSED: return "closed";
    case DROPPED_QUEUE_LIMIT: return "queue_limit";
    case DROPPED_ERROR: return "error";
    case DROPPED_INVALID_UTF8: return "invalid_utf8";
    case DROPPED_PROTOCOL_ERROR: return "protocol_error";
    default: return "unknown";
    }
}

void bskWebSocketServer::SetHistory(std::shared_ptr<const bskWebSocketHistory> history)
{
    impl->settings.history = std::move(history);
}

// A `seq` of 0 marks an unnumbered payload: sessions send it without the "p SEQ " prefix and never
// skip it as already replayed.
void bskWebSocketServer::Publish(const std::shared_ptr<const std::string> &text, uint64_t seq)
{
    impl->Publish(text, seq);
}

void bskWebSocketServer::Retire(std::unique_ptr<bskWebSocketServer> server)
{
    if (! server) return;
    // Begun before queueing, so a server waiting behind another's Stop is already stopping.
    server->BeginStop();
    Retirement::Instance().Adopt(std::move(server));
}

void bskWebSocketServer::JoinRetired() { Retirement::Instance().JoinAll(); }

// `grace` bounds only the unhurried wait; the call still returns only once the worker has
// finished.
void bskWebSocketServer::JoinRetired(std::chrono::milliseconds grace)
{
    Retirement::Instance().JoinAll(grace);
}
