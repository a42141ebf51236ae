// Channels that connect out to a collector: against a plain loopback
// receiver (the byte-exact stream, reconnects, the outage queue and its
// limit, a collector that floods back) and against a real rsyslogd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "test-support.h"

using namespace bsktest;

namespace {

// A listener on loopback (a port, or a Unix-domain path) that takes one
// connection at a time and reads everything as fast as it can, or, with
// `flood`, also writes at the channel as fast as it takes it.
class Receiver {
public:
    explicit Receiver(uint16_t port = 0, bool flood = false) : flood(flood)
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
                listen(listener, 8) == 0;
        socklen_t size = sizeof(address);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size);
        this->port = ntohs(address.sin_port);
        thread = std::thread([this] { Serve(); });
    }
    explicit Receiver(const std::string &path)
    {
        listener = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_LOCAL;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound = bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
                listen(listener, 8) == 0;
        thread = std::thread([this] { Serve(); });
    }
    ~Receiver() { Stop(); }

    // Closes the listener and the connection, and waits for the reader.
    void Stop()
    {
        stopping = true;
        if (thread.joinable()) thread.join();
        if (listener >= 0) close(listener);
        listener = -1;
    }

    std::string Received() const
    {
        std::lock_guard<std::mutex> hold(lock);
        return received;
    }
    bool WaitForBytes(size_t count) const
    {
        return WaitFor([&] { return Received().size() >= count; });
    }
    size_t Connections() const { return connections; }

    bool bound = false;
    uint16_t port = 0;
    std::atomic<uint64_t> flooded{0};

private:
    void Serve()
    {
        while (! stopping) {
            struct pollfd entry = {listener, POLLIN, 0};
            if (poll(&entry, 1, 20) <= 0) continue;
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            connections++;
            Read(fd);
            close(fd);
        }
    }

    void Read(int fd)
    {
        std::vector<char> area(65536, 'x');
        while (! stopping) {
            struct pollfd entry = {fd, static_cast<short>(POLLIN | (flood ? POLLOUT : 0)), 0};
            if (poll(&entry, 1, 20) <= 0) continue;
            if (flood && (entry.revents & POLLOUT)) {
                const ssize_t sent = send(fd, area.data(), area.size(), MSG_NOSIGNAL);
                if (sent > 0) flooded += static_cast<uint64_t>(sent);
            }
            if (! (entry.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t count = read(fd, area.data(), area.size());
            if (count <= 0) return;
            std::lock_guard<std::mutex> hold(lock);
            received.append(area.data(), static_cast<size_t>(count));
            std::fill(area.begin(), area.begin() + count, 'x');
        }
    }

    bool flood = false;
    int listener = -1;
    std::atomic<bool> stopping{false};
    std::atomic<size_t> connections{0};
    std::thread thread;
    mutable std::mutex lock;
    std::string received;
};

// Record `i` as a collector would take it: a JSON line.
std::string Record(size_t i, size_t pad = 40)
{
    return "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" +
           std::string(pad % 200, static_cast<char>('a' + i % 26)) + "\"}\n";
}

std::string Records(size_t first, size_t count)
{
    std::string all;
    for (size_t i = first; i < first + count; i++) all += Record(i, i * 7);
    return all;
}

class ConnectChannelTest : public ::testing::Test {
protected:
    RunningPlugin StartFeed(const std::string &address, const std::string &extra = "")
    {
        const std::string path = dir.File("config.json");
        WriteFile(path, R"({"channels": {"feed": {"bind_address": ")" + address +
                            R"(", "connect": true)" + extra + "}}}");
        return library.Start("sink", path);
    }
    static void QueueRange(bdPluginSink *plugin, size_t first, size_t count)
    {
        for (size_t i = first; i < first + count; i++) Queue(plugin, Record(i, i * 7), {"feed"});
    }
    static nlohmann::json Status(bdPluginSink *plugin)
    {
        nlohmann::json status;
        plugin->GetStatus(status);
        return status["channels"]["feed"];
    }

    TempDir dir;
    LogCapture log;
    PluginLibrary library;
};

TEST_F(ConnectChannelTest, StreamArrivesByteForByteOverTcpAndUnix)
{
    Receiver tcp;
    ASSERT_TRUE(tcp.bound);
    const std::string tcp_address = "tcp://127.0.0.1:" + std::to_string(tcp.port);
    const std::string path = dir.File("collector.sock");
    Receiver unix_receiver(path);
    ASSERT_TRUE(unix_receiver.bound);
    for (const std::string &address : {tcp_address, "unix://" + path}) {
        log.Clear();
        auto plugin = StartFeed(address, R"(, "client_queue_limit": 0)");
        ASSERT_TRUE(log.WaitForLine("feed: connected to " + address + "\n"));
        QueueRange(plugin.get(), 0, 3000);
        Receiver &receiver = address == tcp_address ? tcp : unix_receiver;
        const std::string expected = Records(0, 3000);
        ASSERT_TRUE(receiver.WaitForBytes(expected.size()));
        EXPECT_TRUE(receiver.Received() == expected);
        const nlohmann::json status = Status(plugin.get());
        EXPECT_EQ(status["connected"], true);
        EXPECT_EQ(status["connected_to"], address);
        EXPECT_EQ(status["payloads_dropped"], 0);
        EXPECT_EQ(status["reconnects"], 0);
        EXPECT_EQ(status["listening"], false);
        plugin.reset();
        // Only this test's own connection was the receiver's.
        EXPECT_TRUE(WaitFor([&] { return receiver.Connections() == 1; }));
    }
}

// The collector goes away and comes back on the same port: what was
// published meanwhile waits, up to the limit, and the rest is told in one
// line; nothing is repeated, and the order holds.
TEST_F(ConnectChannelTest, OutageQueuesUpToTheLimitAndReconnects)
{
    auto first = std::make_unique<Receiver>();
    ASSERT_TRUE(first->bound);
    const uint16_t port = first->port;
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    // Fewer than the limit holds, so that none is dropped while connected.
    const std::string before = Records(0, 20);
    auto plugin = StartFeed(address, R"(, "client_queue_limit": )" + std::to_string(4000));
    ASSERT_TRUE(log.WaitForLine("feed: connected to " + address + "\n"));
    QueueRange(plugin.get(), 0, 20);
    ASSERT_TRUE(first->WaitForBytes(before.size()));
    first->Stop();
    ASSERT_TRUE(log.WaitForLine("feed: lost " + address + ": closed by the collector; "));
    ASSERT_TRUE(WaitFor([&] { return Status(plugin.get())["connected"] == false; }));

    // Those that fit in 4000 bytes wait; the rest is dropped.
    std::string kept;
    size_t fit = 0;
    while (kept.size() + Record(20 + fit, (20 + fit) * 7).size() <= 4000)
        kept += Record(20 + fit, (20 + fit) * 7), fit++;
    QueueRange(plugin.get(), 20, 200);
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    const std::string dropped_bytes = std::to_string(Records(20 + fit, 200 - fit).size());

    Receiver second(port);
    ASSERT_TRUE(second.bound);
    ASSERT_TRUE(log.WaitForLine("feed: connected to " + address + "\n"));
    EXPECT_TRUE(log.WaitForLine("feed: dropped " + std::to_string(200 - fit) + " payloads (" +
                                dropped_bytes +
                                " bytes) while disconnected: over client_queue_limit "
                                "of 4000 bytes\n"));
    ASSERT_TRUE(second.WaitForBytes(kept.size()));
    QueueRange(plugin.get(), 220, 10);
    const std::string after = kept + Records(220, 10);
    ASSERT_TRUE(second.WaitForBytes(after.size()));
    EXPECT_TRUE(first->Received() == before);
    EXPECT_TRUE(second.Received() == after);
    const nlohmann::json status = Status(plugin.get());
    EXPECT_EQ(status["reconnects"], 1);
    EXPECT_EQ(status["payloads_dropped"], 200 - fit);
    EXPECT_EQ(status["payloads_cut"], 0);
}

// Nobody listens at first: the channel retries with its backoff, tells the
// outage once, and connects as soon as a collector is there; the second
// server of "servers" is tried in turn.
TEST_F(ConnectChannelTest, RetriesUntilACollectorListensAndTriesServersInTurn)
{
    uint16_t free_port = 0;
    {
        Receiver probe;
        free_port = probe.port;
    }
    const std::string absent = "tcp://127.0.0.1:" + std::to_string(free_port);
    Receiver present;
    const std::string there = "tcp://127.0.0.1:" + std::to_string(present.port);
    {
        auto plugin = StartFeed(absent);
        ASSERT_TRUE(log.WaitForLine("feed: cannot connect to " + absent));
        ASSERT_TRUE(WaitFor([&] { return log.Count("cannot connect") >= 3; }));
        const std::vector<std::string> shown = log.AlwaysShown();
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                      [](const std::string &line) {
                          return line.find("cannot connect") != std::string::npos;
                      }),
            1);
        QueueRange(plugin.get(), 0, 5);
        Receiver late(free_port);
        ASSERT_TRUE(late.bound);
        ASSERT_TRUE(log.WaitForLine("feed: connected to " + absent + "\n"));
        ASSERT_TRUE(late.WaitForBytes(Records(0, 5).size()));
        EXPECT_TRUE(late.Received() == Records(0, 5));
    }
    log.Clear();
    auto plugin = StartFeed(absent, R"(, "servers": [")" + there + R"("])");
    ASSERT_TRUE(log.WaitForLine("feed: connected to " + there + "\n"));
    QueueRange(plugin.get(), 0, 5);
    ASSERT_TRUE(present.WaitForBytes(Records(0, 5).size()));
}

// A collector that writes back as fast as it can: the channel throws it
// away through a fixed area and goes on sending.
TEST_F(ConnectChannelTest, FloodingCollectorIsDiscarded)
{
    Receiver flood(0, true);
    const std::string address = "tcp://127.0.0.1:" + std::to_string(flood.port);
    auto plugin = StartFeed(address);
    ASSERT_TRUE(log.WaitForLine("feed: connected to " + address + "\n"));
    ASSERT_TRUE(WaitFor([&] { return flood.flooded > uint64_t{64} * 1024 * 1024; }, 60s));
    QueueRange(plugin.get(), 0, 200);
    ASSERT_TRUE(flood.WaitForBytes(Records(0, 200).size()));
    EXPECT_TRUE(flood.Received() == Records(0, 200));
    EXPECT_EQ(Status(plugin.get())["connected"], true);
}

// rsyslogd's imtcp input, writing each record's raw line to a file.
class Rsyslog {
public:
    Rsyslog(const TempDir &dir, uint16_t port) : dir(dir), port(port) {}
    ~Rsyslog() { Stop(); }

    // Starts it on the port; false when it does not come up there.
    bool Start()
    {
        const std::string conf = dir.File("rsyslog.conf");
        WriteFile(conf, "global(workDirectory=\"" + dir.Path() +
                            "\")\n"
                            "module(load=\"imtcp\")\n"
                            "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                            "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
                            std::to_string(port) +
                            "\" ruleset=\"r\")\n"
                            "ruleset(name=\"r\") { action(type=\"omfile\" file=\"" +
                            Output() + "\" template=\"raw\" flushInterval=\"0\") }\n");
        process = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/rsyslogd", "-n",
                                                "-f", conf, "-i", dir.File("rsyslog.pid")},
            dir);
        return WaitFor([&] { return bskChannel_Listening(port); }, 20s) && process->Running();
    }
    void Stop()
    {
        if (! process) return;
        process->Signal(SIGTERM);
        process->Wait();
        process.reset();
    }
    std::string Output() const { return dir.File("out.log"); }
    std::string Lines() const { return ReadFile(Output()); }

    static bool bskChannel_Listening(uint16_t port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
        close(fd);
        return up;
    }

private:
    const TempDir &dir;
    uint16_t port;
    std::unique_ptr<Process> process;
};

// rsyslog is stopped and started again mid-stream: every record arrives
// once, whole and in order.
TEST_F(ConnectChannelTest, RsyslogTakesEveryRecordAcrossARestart)
{
    if (access("/usr/sbin/rsyslogd", X_OK) != 0) GTEST_SKIP() << "rsyslogd is not installed";
    TempDir rsyslog_dir;
    std::unique_ptr<Rsyslog> rsyslog;
    uint16_t port = 0;
    // rsyslog takes no port 0: a free one is picked, and another on failure.
    for (int attempt = 0; attempt < 5 && ! rsyslog; attempt++) {
        {
            Receiver probe;
            port = probe.port;
        }
        rsyslog = std::make_unique<Rsyslog>(rsyslog_dir, port);
        if (! rsyslog->Start()) rsyslog.reset();
    }
    ASSERT_TRUE(rsyslog) << "rsyslogd did not start";
    const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    auto plugin = StartFeed(address);
    ASSERT_TRUE(log.WaitForLine("feed: connected to " + address + "\n"));
    QueueRange(plugin.get(), 0, 500);
    const std::string first = Records(0, 500);
    ASSERT_TRUE(WaitFor([&] { return rsyslog->Lines().size() >= first.size(); }));

    rsyslog->Stop();
    ASSERT_TRUE(log.WaitForLine("feed: lost " + address));
    QueueRange(plugin.get(), 500, 500);
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    ASSERT_TRUE(rsyslog->Start());
    ASSERT_TRUE(log.WaitForLine("feed: connected to " + address + "\n"));
    QueueRange(plugin.get(), 1000, 500);
    const std::string all = Records(0, 1500);
    EXPECT_TRUE(WaitFor([&] { return rsyslog->Lines().size() >= all.size(); }));
    EXPECT_TRUE(rsyslog->Lines() == all);
    EXPECT_EQ(log.Count("dropped"), 0u);
    EXPECT_EQ(Status(plugin.get())["reconnects"], 1);
}

}  // namespace
