// The series of bsk-run's metrics that alerts are written on: clients that
// left apart from clients cut off, refusals by reason, an outbound channel's
// connection, a relay's input, the build, the process and reloads; checked
// by promtool and scraped by a real Prometheus.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "bsk-websocket-server.h"
#include "nats-support.h"
#include "process.h"
#include "stream-client.h"
#include "test-support.h"

using namespace bsktest;

namespace {

// The body of a GET of `path` on 127.0.0.1:`port`, read to the server's close;
// empty when the answer is not 200.
std::string Get(int port, const std::string &path)
{
    auto client = StreamClient::Tcp(port);
    if (! client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        return "";
    const std::string response = client.ReadUntilClose();
    const size_t body = response.find("\r\n\r\n");
    if (response.rfind("HTTP/1.1 200 ", 0) != 0 || body == std::string::npos) return "";
    return response.substr(body + 4);
}

// The value of the sample `series` (name and labels as exposed) in `text`;
// -1 when there is none.
double Sample(const std::string &text, const std::string &series)
{
    const std::string start = series + " ";
    for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1))
        if (at == 0 || text[at - 1] == '\n') return std::atof(text.c_str() + at + start.size());
    return -1;
}

bool PromtoolAccepts(const TempDir &dir, const std::string &text, std::string &report)
{
    WriteFile(dir.File("metrics.txt"), text);
    const std::string command = "promtool check metrics < " + dir.File("metrics.txt") + " > " +
                                dir.File("promtool.txt") + " 2>&1";
    const bool accepted = std::system(command.c_str()) == 0;
    report = ReadFile(dir.File("promtool.txt"));
    return accepted;
}

class MetricsSeriesTest : public ::testing::Test {
protected:
    // bsk-run on `config` with its metrics on a port of the system's choosing,
    // and `extra` arguments.
    void Start(const std::string &config, const std::vector<std::string> &extra = {})
    {
        WriteFile(dir.File("sink.json"), config);
        std::vector<std::string> argv = {BSK_RUN_PATH, "-c", dir.File("sink.json"), "-D",
            "DIR=" + dir.Path(), "--metrics", "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        run = std::make_unique<Process>(argv, dir);
        ASSERT_TRUE(run->WaitForError("configuration loaded")) << run->Error();
        ASSERT_TRUE(run->WaitForError("bsk-run: metrics on ")) << run->Error();
        std::smatch match;
        const std::string log = run->Error();
        ASSERT_TRUE(std::regex_search(log, match,
            std::regex("bsk-run: metrics on http://127.0.0.1:([0-9]+)/metrics\n")))
            << log;
        port = std::stoi(match[1]);
    }

    std::string Metrics() const { return Get(port, "/metrics"); }

    // Scrapes until `series` has `value`; the last text scraped.
    bool WaitForSample(const std::string &series, double value, std::string &text) const
    {
        return WaitFor([&] {
            text = Metrics();
            return Sample(text, series) == value;
        });
    }

    void Reload(size_t loaded_lines)
    {
        run->Signal(SIGHUP);
        ASSERT_TRUE(WaitFor([&] {
            const std::string log = run->Error();
            size_t count = 0;
            for (size_t at = 0; (at = log.find("configuration loaded", at)) != std::string::npos;
                 at++)
                count++;
            return count >= loaded_lines;
        })) << run->Error();
    }

    void Stop()
    {
        run->Signal(SIGTERM);
        EXPECT_EQ(run->Wait(), 0) << run->Error();
    }

    TempDir dir;
    std::unique_ptr<Process> run;
    int port = 0;
};

const char *const FEED = R"(bsk_channel_%s{channel="feed",type="unix"%s})";

std::string Feed(const std::string &family, const std::string &reason = "")
{
    char text[256];
    std::snprintf(text, sizeof(text), FEED, family.c_str(),
        reason.empty() ? "" : (",reason=\"" + reason + "\"").c_str());
    return text;
}

}  // namespace

// A client that hangs up is no alert; one that sends, which a client that
// only listens may not, is cut off and counted so.
TEST_F(MetricsSeriesTest, ClientsThatLeftAreApartFromClientsCutOff)
{
    Start(R"({"channels": {"feed": {"bind_address": "unix://${DIR}/feed.sock"}}})");
    auto leaving = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(leaving.Connected());
    std::string text;
    ASSERT_TRUE(WaitForSample(Feed("clients"), 1, text)) << text;
    leaving.Close();
    ASSERT_TRUE(WaitForSample(Feed("clients_disconnected_total", "closed"), 1, text)) << text;

    auto talker = StreamClient::Unix(dir.File("feed.sock"));
    ASSERT_TRUE(talker.Connected());
    ASSERT_TRUE(WaitForSample(Feed("clients"), 1, text)) << text;
    ASSERT_TRUE(talker.Send("not a listener\n"));
    ASSERT_TRUE(talker.WaitForClose());
    ASSERT_TRUE(WaitForSample(Feed("clients_dropped_total", "protocol_error"), 1, text)) << text;

    const struct {
        std::string series;
        double value;
    } expected[] = {
        {Feed("clients"), 0},
        {Feed("clients_accepted_total"), 2},
        {Feed("clients_disconnected_total", "closed"), 1},
        {Feed("clients_disconnected_total", "error"), 0},
        {Feed("clients_dropped_total", "protocol_error"), 1},
        {Feed("clients_dropped_total", "queue_limit"), 0},
        {Feed("clients_refused_total", "accept_error"), 0},
        {Feed("listening"), 1},
        // A reason is either a leaving or a cut-off, never both.
        {Feed("clients_dropped_total", "closed"), -1},
        {Feed("clients_disconnected_total", "queue_limit"), -1},
    };
    for (const auto &series : expected)
        EXPECT_EQ(Sample(text, series.series), series.value) << series.series << "\n" << text;
    std::string report;
    EXPECT_TRUE(PromtoolAccepts(dir, text, report)) << report << text;
    Stop();
}

// A WebSocket channel's server threads are a gauge of their own, which the
// other kinds, having none, do not show.
TEST_F(MetricsSeriesTest, AWebSocketChannelShowsItsIoThreads)
{
    Start(R"({"channels": {"feed": {"bind_address": "unix://${DIR}/feed.sock"},
        "live": {"bind_address": "ws://127.0.0.1:0", "io_threads": 3},
        "plain": {"bind_address": "ws://127.0.0.1:0"}}})");
    std::string text;
    ASSERT_TRUE(WaitForSample(R"(bsk_channel_io_threads{channel="live",type="ws"})", 3, text))
        << text;
    EXPECT_EQ(Sample(text, R"(bsk_channel_io_threads{channel="plain",type="ws"})"),
        static_cast<double>(bskWebSocketServer::DefaultIoThreads()))
        << text;
    EXPECT_EQ(Sample(text, Feed("io_threads")), -1) << text;
    std::string report;
    EXPECT_TRUE(PromtoolAccepts(dir, text, report)) << report << text;
    Stop();
}

// A payload longer than client_queue_limit reaches no client of a listening
// channel: counted where a nats channel counts the payloads it drops.
TEST_F(MetricsSeriesTest, PayloadsOverTheQueueLimitAreCountedAsDropped)
{
    Start(R"({"channels": {"feed": {"bind_address": "unix://${DIR}/feed.sock",
        "client_queue_limit": 100}}})");
    std::string text;
    ASSERT_TRUE(WaitForSample(Feed("payloads_dropped_total", "over_queue_limit"), 0, text)) << text;
    run->Write(std::string(199, 'x') + "\n" + "fits\n");
    ASSERT_TRUE(WaitForSample(Feed("payloads_dropped_total", "over_queue_limit"), 1, text)) << text;
    EXPECT_EQ(Sample(text, Feed("payloads_total")), 2) << text;
    std::string report;
    EXPECT_TRUE(PromtoolAccepts(dir, text, report)) << report << text;
    Stop();
}

// A relay: its NATS input's figures, and a nats channel that says whether it
// is connected instead of claiming to listen.
TEST_F(MetricsSeriesTest, ARelaysInputAndItsNatsChannelAreSeries)
{
    NatsServer server(dir);
    ASSERT_TRUE(server.WaitReady());
    NatsSubscriber onward(server.Url(), "out.bus");
    NatsSubscriber sender(server.Url(), "unused");
    Start(R"({"channels": {"bus": {"bind_address": ")" + server.Url() +
              R"(", "subject": "out.bus"}}})",
        {"-i", server.Url() + "/flows.in"});
    ASSERT_TRUE(run->WaitForError("bsk-run: nats: connected to ")) << run->Error();
    ASSERT_TRUE(run->WaitForError("bus: nats: connected to ")) << run->Error();

    const std::string input = R"({input="nats",subject="flows.in"})";
    const std::string bus = R"({channel="bus",type="nats"})";
    // Sent until the subscription is known to the server, then counted.
    ASSERT_TRUE(WaitFor([&] {
        sender.Publish("flows.in", "probe\n");
        return onward.Count() > 0;
    }));
    const size_t probes = onward.Count();
    for (int i = 0; i < 20; i++) sender.Publish("flows.in", "message " + std::to_string(i) + "\n");
    std::string text;
    ASSERT_TRUE(onward.WaitForCount(probes + 20));
    ASSERT_TRUE(WaitFor([&] {
        text = Metrics();
        return Sample(text, "bsk_input_messages_total" + input) >= static_cast<double>(probes + 20);
    })) << text;

    const struct {
        std::string series;
        double value;
    } expected[] = {
        {"bsk_input_connected" + input, 1},
        {"bsk_input_slow_consumer_episodes_total" + input, 0},
        {"bsk_input_messages_dropped_total" + input, 0},
        {"bsk_channel_connected" + bus, 1},
        {"bsk_channel_reconnects_total" + bus, 0},
        {"bsk_channel_payloads_unconfirmed_total" + bus, 0},
        {R"(bsk_channel_payloads_dropped_total{channel="bus",type="nats",reason="queue_limit"})",
            0},
        {R"(bsk_channel_payloads_dropped_total{channel="bus",type="nats",reason="max_payload"})",
            0},
        // Nothing listens, and there are no clients of its own.
        {"bsk_channel_listening" + bus, -1},
        {"bsk_channel_clients" + bus, -1},
    };
    for (const auto &series : expected)
        EXPECT_EQ(Sample(text, series.series), series.value) << series.series << "\n" << text;
    EXPECT_GE(Sample(text, "bsk_channel_payloads_total" + bus), static_cast<double>(probes + 20));
    std::string report;
    EXPECT_TRUE(PromtoolAccepts(dir, text, report)) << report << text;
    Stop();
}

// The build, the process and every reload, whoever refused it: the
// driver's check or the plugin itself.
TEST_F(MetricsSeriesTest, BuildProcessAndReloadResults)
{
    const std::string good =
        R"({"channels": {"feed": {"bind_address": "unix://${DIR}/feed.sock"}}})";
    const std::time_t started = std::time(nullptr);
    Start(good);
    std::string text = Metrics();
    EXPECT_NE(text.find("bsk_build_info{version=\"1.0.71\",host_version=\"brellind/"),
        std::string::npos)
        << text;
    EXPECT_EQ(Sample(text, R"(bsk_reloads_total{result="success"})"), 1) << text;
    EXPECT_EQ(Sample(text, R"(bsk_reloads_total{result="failure"})"), 0) << text;
    EXPECT_EQ(Sample(text, "bsk_last_reload_successful"), 1) << text;
    const double loaded = Sample(text, "bsk_last_reload_success_timestamp_seconds");
    EXPECT_GE(loaded, static_cast<double>(started - 1)) << text;

    const double start_time = Sample(text, "process_start_time_seconds");
    EXPECT_GE(start_time, static_cast<double>(started - 2)) << text;
    EXPECT_LE(start_time, loaded + 1) << text;
    EXPECT_GE(Sample(text, "process_cpu_seconds_total"), 0) << text;
    EXPECT_GT(Sample(text, "process_resident_memory_bytes"), 1 << 20) << text;
    EXPECT_GT(Sample(text, "process_virtual_memory_bytes"),
        Sample(text, "process_resident_memory_bytes"))
        << text;
    std::smatch limit;
    const std::string limits = ReadFile("/proc/" + std::to_string(run->Pid()) + "/limits");
    ASSERT_TRUE(std::regex_search(limits, limit, std::regex("Max open files +([0-9]+)"))) << limits;
    EXPECT_EQ(Sample(text, "process_max_fds"), std::stod(limit[1])) << text;
    EXPECT_GT(Sample(text, "process_open_fds"), 3) << text;

    // Refused by the driver's check: the plugin is never asked.
    WriteFile(dir.File("sink.json"), "{");
    run->Signal(SIGHUP);
    ASSERT_TRUE(WaitForSample(R"(bsk_reloads_total{result="failure"})", 1, text)) << text;
    EXPECT_EQ(Sample(text, "bsk_last_reload_successful"), 0) << text;
    EXPECT_EQ(Sample(text, "bsk_last_reload_success_timestamp_seconds"), loaded) << text;

    WriteFile(dir.File("sink.json"), good);
    Reload(2);
    ASSERT_TRUE(WaitForSample(R"(bsk_reloads_total{result="success"})", 2, text)) << text;
    EXPECT_EQ(Sample(text, "bsk_last_reload_successful"), 1) << text;
    EXPECT_EQ(Sample(text, R"(bsk_reloads_total{result="failure"})"), 1) << text;
    std::string report;
    EXPECT_TRUE(PromtoolAccepts(dir, text, report)) << report << text;
    Stop();
}

// Without the driver's check the plugin reads the file itself, and keeps its
// channels when it cannot: a failure all the same.
TEST_F(MetricsSeriesTest, AFileThePluginCannotReadIsAFailedReload)
{
    Start(R"({"channels": {"feed": {"bind_address": "unix://${DIR}/feed.sock"}}})", {"--no-check"});
    WriteFile(dir.File("sink.json"), R"({"channels": )");
    run->Signal(SIGHUP);
    std::string text;
    ASSERT_TRUE(WaitForSample(R"(bsk_reloads_total{result="failure"})", 1, text)) << text;
    EXPECT_EQ(Sample(text, "bsk_last_reload_successful"), 0) << text;
    EXPECT_EQ(Sample(text, Feed("listening")), 1) << text;
    ASSERT_TRUE(run->WaitForError("Error loading configuration")) << run->Error();
    Stop();
}

// A real Prometheus scrapes the endpoint and answers queries on the series.
TEST_F(MetricsSeriesTest, APrometheusServerScrapesTheSeries)
{
    if (access("/usr/bin/prometheus", X_OK) != 0)
        GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
    Start(R"({"channels": {"feed": {"bind_address": "unix://${DIR}/feed.sock"},
        "live": {"bind_address": "ws://127.0.0.1:0"}}})");
    auto client = StreamClient::WhenListening({dir.File("feed.sock")});
    ASSERT_TRUE(client.Connected());
    client.Close();
    std::string text;
    ASSERT_TRUE(WaitForSample(Feed("clients_disconnected_total", "closed"), 1, text)) << text;

    WriteFile(dir.File("prometheus.yml"), "global:\n  scrape_interval: 1s\n"
                                          "scrape_configs:\n  - job_name: bsk\n"
                                          "    static_configs:\n      - targets: ['127.0.0.1:" +
                                              std::to_string(port) + "']\n");
    Process prometheus({"/usr/bin/prometheus", "--config.file=" + dir.File("prometheus.yml"),
                           "--storage.tsdb.path=" + dir.File("tsdb"),
                           "--web.listen-address=127.0.0.1:0"},
        dir);
    int api = 0;
    ASSERT_TRUE(WaitFor([&] {
        std::smatch match;
        const std::string log = prometheus.Error();
        if (! std::regex_search(log, match,
                std::regex("msg=\"Listening on\" address=127\\.0\\.0\\.1:([0-9]+)")))
            return false;
        api = std::stoi(match[1]);
        return true;
    })) << prometheus.Error();

    // Each query, URL-encoded, and what its one result must show.
    const struct {
        const char *query;
        const char *shows;
    } queries[] = {
        {"up%7Bjob%3D%22bsk%22%7D", "\"value\":[%,\"1\"]"},
        {"bsk_build_info", "\"version\":\"1.0.71\""},
        {"bsk_channel_clients_disconnected_total%7Breason%3D%22closed%22%2Cchannel%3D%22feed%22%7D",
            "\"value\":[%,\"1\"]"},
        {"bsk_channel_clients_refused_total%7Bchannel%3D%22live%22%2Creason%3D%22origin%22%7D",
            "\"value\":[%,\"0\"]"},
        {"bsk_last_reload_successful", "\"value\":[%,\"1\"]"},
        {"process_open_fds", "\"job\":\"bsk\""},
    };
    for (const auto &query : queries) {
        std::string answer;
        const std::string shows = query.shows;
        const size_t gap = shows.find('%');
        const bool found = WaitFor([&] {
            answer = Get(api, std::string("/api/v1/query?query=") + query.query);
            const size_t value = answer.find(shows.substr(0, gap));
            return answer.find("\"status\":\"success\"") != std::string::npos &&
                   value != std::string::npos &&
                   (gap == std::string::npos ||
                       answer.find(shows.substr(gap + 1), value) != std::string::npos);
        });
        EXPECT_TRUE(found) << query.query << "\n" << answer << "\n" << prometheus.Error();
    }
    prometheus.Signal(SIGTERM);
    EXPECT_EQ(prometheus.Wait(), 0) << prometheus.Error();
    Stop();
}
