// bsk-run's metrics endpoint against clients that try to hold it: a scrape
// is answered, and the driver stops, whatever other connections do.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "process.h"
#include "stream-client.h"
#include "test-support.h"

using namespace bsktest;

namespace {

// Generous bounds for what the server promises within a second; the head
// deadline is 3 s, the answer deadline 5 s and the head limit 8 KiB.
constexpr std::chrono::milliseconds SCRAPE_BOUND = 3s;
constexpr auto STOP_BOUND = 3s;
constexpr size_t HEAD_LIMIT = 8192;

// The body of `response` when it is a whole HTTP answer with `status` (its
// Content-Length matches what came); "-" otherwise, which no body here is.
std::string Body(const std::string &response, int status)
{
    std::smatch match;
    const std::regex head("^HTTP/1\\.1 ([0-9]+) [^\r]*\r\n(?:[^\r]*\r\n)*?Content-Length: "
                          "([0-9]+)\r\n(?:[^\r]*\r\n)*?\r\n");
    const std::string start = response.substr(0, std::min<size_t>(response.size(), 1024));
    if (! std::regex_search(start, match, head) || std::stoi(match[1]) != status) return "-";
    const std::string body = response.substr(match.length(0));
    return body.size() == std::stoul(match[2]) ? body : "-";
}

std::string Request(int port, const std::string &bytes)
{
    auto client = StreamClient::Tcp(port);
    if (! client.Send(bytes)) return "";
    return client.ReadUntilClose();
}

std::string Scrape(int port)
{
    return Request(port, "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

// Scrapes and expects a whole answer within SCRAPE_BOUND; its body.
std::string TimedScrape(int port)
{
    const auto start = std::chrono::steady_clock::now();
    const std::string response = Scrape(port);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), SCRAPE_BOUND.count()) << "milliseconds the scrape took";
    std::string body = Body(response, 200);
    EXPECT_NE(body.find("bsk_channel_listening{channel="), std::string::npos)
        << response.substr(0, 300);
    return body;
}

// True once the peer has reset the connection of `fd`, without reading
// anything from it.
bool ResetByPeer(int fd)
{
    struct tcp_info info {};
    socklen_t size = sizeof(info);
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_CLOSE;
}

// Sends a request head one byte a second and never ends it, until the
// server closes the connection or the head runs out.
class Slowloris {
public:
    explicit Slowloris(int port) : client(StreamClient::Tcp(port))
    {
        thread = std::thread([this] { Run(); });
    }
    ~Slowloris() { thread.join(); }
    Slowloris(const Slowloris &) = delete;
    Slowloris &operator=(const Slowloris &) = delete;

    bool Started() const { return sent > 0; }
    // After the thread ended: whether the server cut it, and how many bytes
    // it had sent by then.
    bool Cut() const { return cut; }
    size_t Sent() const { return sent; }

    const std::string head =
        "GET /metrics HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(30, 's');

private:
    void Run()
    {
        for (char byte : head) {
            if (! client.Send(std::string(1, byte))) break;
            ++sent;
            // The pace of the attack, and the moment the server's close shows.
            if (client.Readable(1s)) break;
        }
        cut = client.Readable(0ms);
    }

    StreamClient client;
    std::atomic<size_t> sent{0};
    std::atomic<bool> cut{false};
    std::thread thread;
};

class MetricsTest : public ::testing::Test {
protected:
    // Starts bsk-run with `channels` unix channels, each named with at least
    // `name_length` characters (long names make a long answer), and its
    // metrics on a port of the system's choosing.
    void Start(size_t channels = 1, size_t name_length = 1)
    {
        std::string config = R"({"channels": {)";
        for (size_t i = 0; i < channels; ++i) {
            config += (i == 0 ? "\"" : ", \"") + std::to_string(i) + std::string(name_length, 'n') +
                      R"(": {"bind_address": "unix://)" + dir.File(std::to_string(i) + ".sock") +
                      "\"}";
        }
        WriteFile(dir.File("sink.json"), config + "}}");
        run = std::make_unique<Process>(std::vector<std::string>{BSK_RUN_PATH, "-c",
                                            dir.File("sink.json"), "--metrics", "127.0.0.1:0"},
            dir);
        // The plugin's thread and the driver's log these in either order.
        ASSERT_TRUE(run->WaitForError("configuration loaded")) << run->Error();
        ASSERT_TRUE(run->WaitForError("bsk-run: metrics on ")) << run->Error();
        std::smatch match;
        const std::string log = run->Error();
        ASSERT_TRUE(std::regex_search(log, match,
            std::regex("bsk-run: metrics on http://127.0.0.1:([0-9]+)/metrics\n")))
            << log;
        port = std::stoi(match[1]);
    }

    // Clients that send a whole scrape and then never read; back once each
    // has begun to receive its answer.
    std::vector<StreamClient> NonReaders(size_t count)
    {
        std::vector<StreamClient> clients;
        StreamClient::Options small;
        small.receive_buffer = 4096;
        for (size_t i = 0; i < count; ++i) {
            clients.emplace_back(Endpoint{"127.0.0.1", port}, small);
            EXPECT_TRUE(clients.back().Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        }
        for (auto &client : clients) EXPECT_TRUE(client.Readable(DEFAULT_DEADLINE));
        return clients;
    }

    std::vector<StreamClient> Silent(size_t count)
    {
        std::vector<StreamClient> clients;
        for (size_t i = 0; i < count; ++i) {
            clients.push_back(StreamClient::Tcp(port));
            EXPECT_TRUE(clients.back().Connected()) << clients.back().Error();
        }
        return clients;
    }

    void ExpectStopsInTime()
    {
        run->Signal(SIGTERM);
        EXPECT_EQ(run->Wait(STOP_BOUND), 0) << run->Error();
    }

    TempDir dir;
    std::unique_ptr<Process> run;
    int port = 0;
};

}  // namespace

TEST_F(MetricsTest, RequestsAreAnsweredByTheirRequestLine)
{
    Start();
    const std::string filler(HEAD_LIMIT, 'x');
    const struct Case {
        std::string request;
        int status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
        {"GET /metrics?name[]=bsk HTTP/1.0\r\n\r\n", 200},
        {"GET /other HTTP/1.1\r\n\r\n", 404},
        {"GET /metricsx HTTP/1.1\r\n\r\n", 404},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", 405},
        // A head at the size bound is answered by its request line without
        // waiting for an end that would come past the bound.
        {("GET /other HTTP/1.1\r\nX-Long: " + filler).substr(0, HEAD_LIMIT), 404},
    };
    for (const Case &c : cases) {
        const std::string response = Request(port, c.request);
        EXPECT_NE(Body(response, c.status), "-") << c.request.substr(0, 40) << "\n" << response;
    }

    // A head that comes in pieces, as a slow but honest client sends it.
    auto client = StreamClient::Tcp(port);
    for (const char *piece : {"GE", "T /metr", "ics HTTP/1.1\r\n", "Host: x\r"}) {
        ASSERT_TRUE(client.Send(piece));
        EXPECT_FALSE(client.Readable(50ms));
    }
    ASSERT_TRUE(client.Send("\n\r\n"));
    EXPECT_NE(Body(client.ReadUntilClose(), 200), "-");
    ExpectStopsInTime();
}

// Each way of holding the old one-at-a-time server, while real scrapes are
// timed; then each holder is let go by the server's deadlines.
TEST_F(MetricsTest, SlowlorisHoldsNeitherScrapesNorItsPlace)
{
    Start();
    Slowloris slow(port);
    ASSERT_TRUE(WaitFor([&] { return slow.Started(); }));
    for (int i = 0; i < 3; ++i) TimedScrape(port);
    // Cut at the head deadline, not held for the head's length at a byte a
    // second.
    EXPECT_TRUE(WaitFor([&] { return slow.Cut(); }));
    EXPECT_LE(slow.Sent(), 10u);
    ExpectStopsInTime();
}

TEST_F(MetricsTest, SilentConnectionsPastTheLimitHoldNoScrape)
{
    Start();
    // More than the 64 held at once: the oldest make room for the newest.
    std::vector<StreamClient> silent = Silent(100);
    for (int i = 0; i < 3; ++i) TimedScrape(port);
    // Every one of them is let go by the server, by the limit or the head
    // deadline.
    for (auto &client : silent) EXPECT_TRUE(client.WaitForClose());
    TimedScrape(port);
    ExpectStopsInTime();
}

TEST_F(MetricsTest, ClientsThatNeverReadALargeAnswerHoldNoScrape)
{
    Start(100, 2000);
    std::vector<StreamClient> stuck = NonReaders(3);
    for (int i = 0; i < 3; ++i) {
        const std::string body = TimedScrape(port);
        // Far more than the socket buffers of a client that does not read.
        EXPECT_GT(body.size(), 1u << 20);
    }
    // Cut at the answer deadline, with a reset: nothing is left for the
    // system to push at them.
    for (auto &client : stuck) EXPECT_TRUE(WaitFor([&] { return ResetByPeer(client.Fd()); }));
    ExpectStopsInTime();
}

TEST_F(MetricsTest, NoConnectionHoldsTheDriversStop)
{
    Start(100, 2000);
    std::vector<StreamClient> stuck = NonReaders(3);
    Slowloris slow(port);
    std::vector<StreamClient> silent = Silent(50);
    ASSERT_TRUE(WaitFor([&] { return slow.Started(); }));
    TimedScrape(port);
    ExpectStopsInTime();
    EXPECT_TRUE(WaitFor([&] { return slow.Cut(); }));
}

TEST_F(MetricsTest, ManyConcurrentScrapersAreAllAnswered)
{
    Start(10, 1);
    constexpr int SCRAPERS = 50;
    constexpr int SCRAPES = 30;
    std::atomic<int> answered{0};
    std::vector<std::thread> scrapers;
    scrapers.reserve(SCRAPERS);
    for (int i = 0; i < SCRAPERS; ++i) {
        scrapers.emplace_back([&] {
            for (int j = 0; j < SCRAPES; ++j) {
                const std::string body = Body(Scrape(port), 200);
                if (body.find("bsk_channel_waiting_bytes{channel=\"9n\"") != std::string::npos)
                    ++answered;
            }
        });
    }
    for (auto &scraper : scrapers) scraper.join();
    EXPECT_EQ(answered, SCRAPERS * SCRAPES);
    ExpectStopsInTime();
}
