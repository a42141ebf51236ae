// The metrics HTTP server: Boost.Asio on one io thread for every
// connection, and a status thread for GetStatus, which waits for a turn of
// the plugin's loop and so must never run on the io thread.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "bsk-metrics.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Answer = std::shared_ptr<const std::string>;

// From accept until the request head is complete. A scraper sends its head
// at once, in one packet; only a client that dawdles spends this, and it
// leaves the answer most of Prometheus's default 10 s scrape timeout.
constexpr std::chrono::seconds HEAD_DEADLINE{3};
// From the complete head until the last byte of the answer is handed to the
// system: one turn of the plugin's loop to gather, then the writing, which
// for a reader that reads takes milliseconds even for megabytes.
constexpr std::chrono::seconds ANSWER_DEADLINE{5};
// A scraper's head is a few hundred bytes. Nothing past the limit is read;
// the answer is chosen by the request line as read.
constexpr size_t HEAD_LIMIT = 8192;
// Connections held at once; a few scrapers need a few. Past the limit the
// oldest connection is closed to take the new one, rather than the new one
// refused: refusing would let 64 silent connections shut every scrape out,
// and a client that reconnects as each is closed would keep them out for
// good. Closing the oldest means no connection keeps its place against newer
// ones, and a scrape, done within milliseconds of connecting, is closed only
// if 64 other connections arrive within those milliseconds.
constexpr size_t CONNECTION_LIMIT = 64;
// The system's send buffer of a connection. Left to itself the system grows
// it to megabytes, takes a whole large answer from us at once and keeps
// pushing it at a client that never reads long after we closed; bounded, the
// answer deadline covers the answer's delivery and not just its hand-off,
// while a reader that reads still gets megabytes a second at a 100 ms round
// trip.
constexpr int SEND_BUFFER = 256 * 1024;
// After an accept failed for want of descriptors or memory: the listener
// stays ready, and retrying at once would spin the io thread.
constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};

std::string Response(int status, const char *reason, const std::string &type,
    const std::string &body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// Calls the status source on a thread of its own whenever a gathering is
// wanted, and hands the whole answer to `done` on that thread.
class StatusGatherer {
public:
    using Done = std::function<void(const Answer &)>;

    StatusGatherer(bskMetricsServer::StatusSource source, Done done);
    // Waits for a gathering under way, then joins the thread.
    ~StatusGatherer();
    StatusGatherer(const StatusGatherer &) = delete;
    StatusGatherer &operator=(const StatusGatherer &) = delete;

    // One more gathering; callable from any thread. Wanted again before it
    // began, it still runs once.
    void Want();

private:
    void Run();
    std::string Gather() const;

    bskMetricsServer::StatusSource source;
    Done done;
    std::mutex lock;
    std::condition_variable wake;
    bool wanted = false;    // under lock
    bool stopping = false;  // under lock
    std::thread thread;
};

StatusGatherer::StatusGatherer(bskMetricsServer::StatusSource source, Done done)
    : source(std::move(source)), done(std::move(done)), thread([this] { Run(); })
{}

StatusGatherer::~StatusGatherer()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

void StatusGatherer::Want()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        wanted = true;
    }
    wake.notify_one();
}

void StatusGatherer::Run()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return wanted || stopping; });
        if (stopping) return;
        wanted = false;
        guard.unlock();
        done(std::make_shared<const std::string>(Gather()));
        guard.lock();
    }
}

// The status thread must not die of a figure it cannot format: the scrape
// fails instead, with the reason.
std::string StatusGatherer::Gather() const
{
    try {
        return Response(200, "OK", "text/plain; version=0.0.4; charset=utf-8",
            bskMetricsText(source()));
    }
    catch (const std::exception &e) {
        return Response(500, "Internal Server Error", "text/plain",
            std::string("the status could not be gathered: ") + e.what() + "\n");
    }
}

// One client's connection: one request head read, one answer written, each
// under its deadline, then closed. Lives as long as a handler or the engine
// holds it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, bskMetricsEngine &engine);

    void Start();
    // Writes `answer` and closes; nothing when already closed.
    void Write(const Answer &answer);
    // Closes at once and leaves the engine; every handler under way then
    // ends. Idempotent.
    void Close();
    // Closes with a reset: unsent bytes are dropped at once rather than left
    // for the system to push at a client that does not read.
    void Abort();
    bool Closed() const { return closed; }

private:
    void Arm(std::chrono::steady_clock::duration within);
    void Read();
    void OnRead(const ErrorCode &error, size_t length);
    void Route();

    tcp::socket socket;
    asio::steady_timer deadline;
    bskMetricsEngine &engine;
    std::string head;
    std::array<char, 1024> chunk{};
    bool closed = false;
};

}  // namespace

// The listener, the connections and the gathering; everything but the
// status source runs on the io thread.
class bskMetricsEngine {
public:
    explicit bskMetricsEngine(bskMetricsServer::StatusSource source);
    // Closes everything at once on the io thread and joins it.
    ~bskMetricsEngine();
    bskMetricsEngine(const bskMetricsEngine &) = delete;
    bskMetricsEngine &operator=(const bskMetricsEngine &) = delete;

    ErrorCode Listen(const tcp::endpoint &at);
    uint16_t Port() const { return acceptor.local_endpoint().port(); }
    // Starts the io thread; after Listen succeeded.
    void Start();

    // Answers `connection` with the figures of a gathering that begins after
    // this call. Scrapes that wait while one is under way share the next:
    // one call of the source serves them all, and no scrape waits for more
    // than two.
    void WantStatus(std::shared_ptr<Connection> connection);
    // Called by a connection as it closes.
    void Forget(const Connection *connection);

private:
    void Accept();
    void OnReadable(const ErrorCode &error);
    void Take(int fd);
    void StartGathering();
    void OnStatus(const Answer &answer);
    void CloseAll();

    asio::io_context io;  // first: the handlers it may still hold die with it, last
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    std::list<std::shared_ptr<Connection>> connections;  // open ones, oldest first
    std::vector<std::shared_ptr<Connection>> waiting;    // for the next gathering
    std::vector<std::shared_ptr<Connection>> gathering;  // for the one under way
    bool gathering_under_way = false;
    StatusGatherer gatherer;  // posts into io, so is stopped before it
    std::thread thread;
};

namespace {

Connection::Connection(tcp::socket socket, bskMetricsEngine &engine)
    : socket(std::move(socket)), deadline(this->socket.get_executor()), engine(engine)
{}

void Connection::Start()
{
    Arm(HEAD_DEADLINE);
    Read();
}

// A wait already completed cannot be cancelled: its handler checks that the
// deadline it ran for is still the one in force.
void Connection::Arm(std::chrono::steady_clock::duration within)
{
    deadline.expires_after(within);
    deadline.async_wait([self = shared_from_this()](const ErrorCode &error) {
        if (! error && self->deadline.expiry() <= std::chrono::steady_clock::now()) self->Abort();
    });
}

void Connection::Read()
{
    const size_t room = std::min(chunk.size(), HEAD_LIMIT - head.size());
    socket.async_read_some(asio::buffer(chunk.data(), room),
        [self = shared_from_this()](const ErrorCode &error, size_t length) {
            self->OnRead(error, length);
        });
}

// A client that leaves before its head is complete gets no answer.
void Connection::OnRead(const ErrorCode &error, size_t length)
{
    if (error) {
        Close();
        return;
    }
    const size_t seen = head.size() < 3 ? 0 : head.size() - 3;
    head.append(chunk.data(), length);
    if (head.find("\r\n\r\n", seen) == std::string::npos && head.size() < HEAD_LIMIT) {
        Read();
        return;
    }
    Arm(ANSWER_DEADLINE);
    Route();
}

void Connection::Route()
{
    if (head.rfind("GET /metrics ", 0) == 0 || head.rfind("GET /metrics?", 0) == 0)
        engine.WantStatus(shared_from_this());
    else if (head.rfind("GET ", 0) == 0)
        Write(std::make_shared<const std::string>(
            Response(404, "Not Found", "text/plain", "only /metrics is served\n")));
    else
        Write(std::make_shared<const std::string>(
            Response(405, "Method Not Allowed", "text/plain", "only GET is served\n")));
}

void Connection::Write(const Answer &answer)
{
    if (closed) return;
    asio::async_write(socket, asio::buffer(*answer),
        [self = shared_from_this(), answer](const ErrorCode &, size_t) { self->Close(); });
}

void Connection::Close()
{
    if (closed) return;
    closed = true;
    const auto self = shared_from_this();  // the engine may hold the last reference
    ErrorCode ignored;
    socket.close(ignored);
    deadline.cancel();
    engine.Forget(this);
}

void Connection::Abort()
{
    ErrorCode ignored;
    if (! closed) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    Close();
}

}  // namespace

bskMetricsEngine::bskMetricsEngine(bskMetricsServer::StatusSource source)
    : gatherer(std::move(source),
          [this](const Answer &answer) { asio::post(io, [this, answer] { OnStatus(answer); }); })
{}

bskMetricsEngine::~bskMetricsEngine()
{
    if (! thread.joinable()) return;
    asio::post(io, [this] {
        CloseAll();
        io.stop();
    });
    thread.join();
}

// The listener is made close-on-exec and non-blocking from the start, and
// so is every connection (accept4 below), so that no descriptor of ours
// reaches a child of the process.
ErrorCode bskMetricsEngine::Listen(const tcp::endpoint &at)
{
    ErrorCode error;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return ErrorCode(errno, boost::system::system_category());
    acceptor.assign(tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        return error;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (! error) acceptor.bind(at, error);
    // The system's largest backlog, so that a burst of scrapers connecting at
    // once waits to be accepted instead of being refused.
    if (! error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    return error;
}

void bskMetricsEngine::Start()
{
    Accept();
    thread = std::thread([this] { io.run(); });
}

void bskMetricsEngine::Accept()
{
    acceptor.async_wait(tcp::acceptor::wait_read,
        [this](const ErrorCode &error) { OnReadable(error); });
}

// Takes at most a connection limit's worth per turn, so that a flood of
// connections cannot keep the established ones from being served.
void bskMetricsEngine::OnReadable(const ErrorCode &error)
{
    if (error) return;  // the listener is closed: the server stops
    for (size_t taken = 0; taken < CONNECTION_LIMIT; ++taken) {
        const int fd =
            accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            Take(fd);
        }
        else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        }
        else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            accept_pause.expires_after(ACCEPT_PAUSE);
            accept_pause.async_wait([this](const ErrorCode &paused) {
                if (! paused) Accept();
            });
            return;
        }
    }
    Accept();
}

void bskMetricsEngine::Take(int fd)
{
    ErrorCode error;
    tcp::socket socket(io);
    socket.assign(tcp::v4(), fd, error);
    if (error) {
        ::close(fd);
        return;
    }
    socket.set_option(asio::socket_base::send_buffer_size(SEND_BUFFER), error);
    if (connections.size() >= CONNECTION_LIMIT) {
        const auto oldest = connections.front();
        oldest->Abort();
    }
    connections.push_back(std::make_shared<Connection>(std::move(socket), *this));
    connections.back()->Start();
}

void bskMetricsEngine::WantStatus(std::shared_ptr<Connection> connection)
{
    waiting.push_back(std::move(connection));
    if (! gathering_under_way) StartGathering();
}

void bskMetricsEngine::StartGathering()
{
    gathering.swap(waiting);
    gathering_under_way = true;
    gatherer.Want();
}

void bskMetricsEngine::OnStatus(const Answer &answer)
{
    for (const auto &connection : gathering) connection->Write(answer);
    gathering.clear();
    gathering_under_way = false;
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                      [](const std::shared_ptr<Connection> &c) { return c->Closed(); }),
        waiting.end());
    if (! waiting.empty()) StartGathering();
}

void bskMetricsEngine::Forget(const Connection *connection)
{
    connections.remove_if(
        [connection](const std::shared_ptr<Connection> &held) { return held.get() == connection; });
}

void bskMetricsEngine::CloseAll()
{
    ErrorCode ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    const auto open = connections;  // each Abort leaves the list
    for (const auto &connection : open) connection->Abort();
}

bskMetricsServer::bskMetricsServer(const std::string &address, StatusSource source)
{
    const size_t colon = address.rfind(':');
    char *end = nullptr;
    const unsigned long port =
        colon == std::string::npos ? 70000 : std::strtoul(address.c_str() + colon + 1, &end, 10);
    ErrorCode error;
    const auto host = colon == std::string::npos
                          ? asio::ip::address_v4()
                          : asio::ip::make_address_v4(address.substr(0, colon), error);
    if (colon == std::string::npos || *end != '\0' || colon + 1 == address.size() || port > 65535 ||
        error)
        throw std::runtime_error(address + ": give a numeric IPv4 address and a port, such as "
                                           "127.0.0.1:9150");

    engine = std::make_unique<bskMetricsEngine>(std::move(source));
    error = engine->Listen(tcp::endpoint(host, static_cast<uint16_t>(port)));
    if (error) throw std::runtime_error(address + ": " + error.message());
    url = "http://" + address.substr(0, colon) + ":" + std::to_string(engine->Port()) + "/metrics";
    engine->Start();
}

bskMetricsServer::~bskMetricsServer() = default;
