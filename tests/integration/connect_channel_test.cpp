// Channels that connect out to a collector: against a plain loopback
// receiver (the byte-exact stream, reconnects, the outage queue and its
// limit, a collector that floods back) and against real rsyslogd and
// syslog-ng, plain and over TLS.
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
#include "tls-support.h"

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

class Collector;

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
    void AcrossARestart(Collector &collector, const std::string &address,
        const std::string &extra = "");
    static nlohmann::json Status(bdPluginSink *plugin)
    {
        nlohmann::json status;
        plugin->GetStatus(status);
        return status["channels"]["feed"];
    }
    // While the collector refuses it, payloads wait and the channel retries
    // with its backoff, telling the outage in one always-shown line.
    void ExpectRefusedAndToldOnce(bdPluginSink *plugin)
    {
        QueueRange(plugin, 0, 5);
        ASSERT_TRUE(WaitFor([&] { return log.Count("cannot connect") >= 3; }));
        const std::vector<std::string> shown = log.AlwaysShown();
        EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                      [](const std::string &line) {
                          return line.find("cannot connect") != std::string::npos;
                      }),
            1);
        EXPECT_EQ(Status(plugin)["connects"], 0);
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
        ExpectRefusedAndToldOnce(plugin.get());
        Receiver late(free_port);
        ASSERT_TRUE(late.bound);
        ASSERT_TRUE(log.WaitForLine("feed: connected to " + absent + "\n"));
        ASSERT_TRUE(late.WaitForBytes(Records(0, 5).size()));
        EXPECT_TRUE(late.Received() == Records(0, 5));
    }
    {
        log.Clear();
        auto plugin = StartFeed(absent, R"(, "servers": [")" + there + R"("])");
        ASSERT_TRUE(log.WaitForLine("feed: connected to " + there + "\n"));
        QueueRange(plugin.get(), 0, 5);
        ASSERT_TRUE(present.WaitForBytes(Records(0, 5).size()));
    }
    // A name that no resolver knows (".invalid" is reserved for that) fails
    // like a refused connection: said once, and the next server is tried.
    log.Clear();
    const std::string unknown = "tcp://bsk-no-such-host.invalid:" + std::to_string(free_port);
    auto plugin = StartFeed(unknown, R"(, "servers": [")" + there + R"("])");
    ASSERT_TRUE(log.WaitForLine("feed: cannot connect to " + unknown + ": "));
    ASSERT_TRUE(log.WaitForLine("feed: connected to " + there + "\n"));
    QueueRange(plugin.get(), 0, 5);
    ASSERT_TRUE(present.WaitForBytes(Records(0, 5).size() * 2));
    EXPECT_TRUE(present.Received() == Records(0, 5) + Records(0, 5));
}

// The resolver keeps only the low 16 bits of a port number: a port over
// 65535 would reach whatever listens at the port it wraps to. It is never
// connected to, and is said to be over the range.
TEST_F(ConnectChannelTest, APortOverTheRangeIsNotWrappedToAnother)
{
    Receiver wrapped;
    ASSERT_TRUE(wrapped.bound);
    const std::string over = "tcp://127.0.0.1:" + std::to_string(65536 + wrapped.port);
    auto plugin = StartFeed(over);
    ASSERT_TRUE(
        log.WaitForLine("feed: cannot connect to " + over + ": port " +
                        std::to_string(65536 + wrapped.port) + " is over 65535; retrying\n"));
    ExpectRefusedAndToldOnce(plugin.get());
    EXPECT_EQ(wrapped.Connections(), 0u);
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

// Whether something listens on 127.0.0.1:`port`.
bool Listening(uint16_t port)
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

// A collector daemon on loopback, started with a configuration of its own
// in its directory, writing each record's raw line to one file.
class Collector {
public:
    Collector(const TempDir &dir, uint16_t port) : dir(dir), port(port) {}
    virtual ~Collector() = default;

    // Starts it on the port; false when it does not come up there.
    bool Start()
    {
        process = std::make_unique<Process>(Command(), dir);
        return WaitFor([&] { return Listening(port); }, 20s) && process->Running();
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
    uint16_t Port() const { return port; }

protected:
    // Writes the configuration; the command line that runs it in the
    // foreground.
    virtual std::vector<std::string> Command() = 0;

    const TempDir &dir;
    uint16_t port;
    std::unique_ptr<Process> process;
};

// rsyslogd's imtcp input; with `auth`, over TLS through its ossl driver with
// the certificates MakeCertificates wrote into the directory ("ca.pem",
// "localhost.pem"), asking client certificates by that auth mode
// ("x509/certvalid"), or none ("anon").
class Rsyslog : public Collector {
public:
    Rsyslog(const TempDir &dir, uint16_t port, std::string auth = "")
        : Collector(dir, port), auth(std::move(auth))
    {}
    ~Rsyslog() override { Stop(); }

private:
    std::vector<std::string> Command() override
    {
        const std::string conf = dir.File("rsyslog.conf");
        std::string global = "global(workDirectory=\"" + dir.Path() + "\"";
        std::string driver;
        if (! auth.empty()) {
            global += " defaultNetstreamDriver=\"ossl\" defaultNetstreamDriverCAFile=\"" +
                      dir.File("ca.pem") + "\" defaultNetstreamDriverCertFile=\"" +
                      dir.File("localhost.pem") + "\" defaultNetstreamDriverKeyFile=\"" +
                      dir.File("localhost.key") + "\"";
            driver = " streamDriver.name=\"ossl\" streamDriver.mode=\"1\" "
                     "streamDriver.authMode=\"" +
                     auth + "\"";
        }
        WriteFile(conf, global + ")\n" + "module(load=\"imtcp\"" + driver + ")\n" +
                            "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                            "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" +
                            std::to_string(port) +
                            "\" ruleset=\"r\")\n"
                            "ruleset(name=\"r\") { action(type=\"omfile\" file=\"" +
                            Output() + "\" template=\"raw\" flushInterval=\"0\") }\n");
        return {"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", dir.File("rsyslog.pid")};
    }

    std::string auth;
};

// syslog-ng with a network() source taking each line whole. It and rsyslog
// cannot both be installed as Debian packages (each is the system's log
// daemon), so scripts/install-deps unpacks it under SYSLOG_NG_ROOT.
class SyslogNg : public Collector {
public:
    static constexpr const char *SYSLOG_NG_ROOT = "/opt/bsk-syslog-ng";

    // With `tls`, over TLS with the certificates of the directory, as
    // Rsyslog's.
    SyslogNg(const TempDir &dir, uint16_t port, bool tls = false) : Collector(dir, port), tls(tls)
    {}
    ~SyslogNg() override { Stop(); }

    // The program, or empty when there is none.
    static std::string Program()
    {
        for (const std::string &path : {std::string("/usr/sbin/syslog-ng"),
                 std::string(SYSLOG_NG_ROOT) + "/usr/sbin/syslog-ng"})
            if (access(path.c_str(), X_OK) == 0) return path;
        return "";
    }

private:
    std::vector<std::string> Command() override
    {
        const std::string conf = dir.File("syslog-ng.conf");
        const std::string transport = tls ? "transport(\"tls\") tls(key-file(\"" +
                                                dir.File("localhost.key") + "\") cert-file(\"" +
                                                dir.File("localhost.pem") +
                                                "\") peer-verify(optional-untrusted))"
                                          : "transport(\"tcp\")";
        WriteFile(conf, "@version: 3.38\n"
                        "source s { network(ip(\"127.0.0.1\") port(" +
                            std::to_string(port) + ") " + transport +
                            " flags(no-parse) log-msg-size(65536)); };\n"
                            "destination d { file(\"" +
                            Output() +
                            "\" template(\"${MESSAGE}\\n\")); };\n"
                            "log { source(s); destination(d); flags(flow-control); };\n");
        const std::string program = Program();
        const std::string root = program.rfind(SYSLOG_NG_ROOT, 0) == 0 ? SYSLOG_NG_ROOT : "";
        std::vector<std::string> command;
        if (! root.empty())
            command = {"/usr/bin/env", "LD_LIBRARY_PATH=" + root + "/usr/lib/syslog-ng"};
        command.insert(command.end(), {program, "-F", "-f", conf, "-R", dir.File("persist"), "-p",
                                          dir.File("pid"), "-c", dir.File("ctl")});
        if (! root.empty()) command.push_back("--module-path=" + root + "/usr/lib/syslog-ng/3.38");
        return command;
    }

    bool tls;
};

// A collector on a free port: collectors take no port 0, so one is picked,
// and another when it does not come up there.
template <typename Kind, typename... Options>
std::unique_ptr<Kind> StartCollector(const TempDir &dir, Options... options)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        uint16_t port = 0;
        {
            Receiver probe;
            port = probe.port;
        }
        auto collector = std::make_unique<Kind>(dir, port, options...);
        if (collector->Start()) return collector;
    }
    return nullptr;
}

// The collector is stopped and started again mid-stream: every record
// arrives once, whole and in order, those published during the outage after
// it.
void ConnectChannelTest::AcrossARestart(Collector &collector, const std::string &address,
    const std::string &extra)
{
    auto plugin = StartFeed(address, extra);
    ASSERT_TRUE(log.WaitForLine("feed: connected to " + address + "\n"));
    QueueRange(plugin.get(), 0, 500);
    const std::string first = Records(0, 500);
    ASSERT_TRUE(WaitFor([&] { return collector.Lines().size() >= first.size(); }));

    collector.Stop();
    ASSERT_TRUE(log.WaitForLine("feed: lost " + address));
    QueueRange(plugin.get(), 500, 500);
    ASSERT_TRUE(CompleteOneTurn(plugin.get()));
    ASSERT_TRUE(collector.Start());
    ASSERT_TRUE(log.WaitForLine("feed: connected to " + address + "\n"));
    QueueRange(plugin.get(), 1000, 500);
    const std::string all = Records(0, 1500);
    EXPECT_TRUE(WaitFor([&] { return collector.Lines().size() >= all.size(); }));
    EXPECT_TRUE(collector.Lines() == all);
    EXPECT_EQ(log.Count("dropped"), 0u);
    EXPECT_EQ(Status(plugin.get())["reconnects"], 1);
}

TEST_F(ConnectChannelTest, RsyslogTakesEveryRecordAcrossARestart)
{
    if (access("/usr/sbin/rsyslogd", X_OK) != 0) GTEST_SKIP() << "rsyslogd is not installed";
    TempDir rsyslog_dir;
    const std::unique_ptr<Rsyslog> rsyslog = StartCollector<Rsyslog>(rsyslog_dir);
    ASSERT_TRUE(rsyslog) << "rsyslogd did not start";
    AcrossARestart(*rsyslog, "tcp://127.0.0.1:" + std::to_string(rsyslog->Port()));
}

TEST_F(ConnectChannelTest, SyslogNgTakesEveryRecordAcrossARestart)
{
    if (SyslogNg::Program().empty()) GTEST_SKIP() << "syslog-ng is not installed";
    TempDir syslog_ng_dir;
    const std::unique_ptr<SyslogNg> syslog_ng = StartCollector<SyslogNg>(syslog_ng_dir);
    ASSERT_TRUE(syslog_ng) << "syslog-ng did not start";
    AcrossARestart(*syslog_ng, "tcp://127.0.0.1:" + std::to_string(syslog_ng->Port()));
}

TEST_F(ConnectChannelTest, SyslogNgOverTlsTakesEveryRecordAcrossARestart)
{
    if (SyslogNg::Program().empty()) GTEST_SKIP() << "syslog-ng is not installed";
    TempDir syslog_ng_dir;
    MakeCertificates(syslog_ng_dir.Path(), "", {"localhost"});
    const std::unique_ptr<SyslogNg> syslog_ng = StartCollector<SyslogNg>(syslog_ng_dir, true);
    ASSERT_TRUE(syslog_ng) << "syslog-ng did not start";
    AcrossARestart(*syslog_ng, "tls://localhost:" + std::to_string(syslog_ng->Port()),
        R"(, "tls_ca": ")" + syslog_ng_dir.File("ca.pem") + R"(")");
}

bool RsyslogTlsInstalled()
{
    return access("/usr/sbin/rsyslogd", X_OK) == 0 &&
           access("/usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_ossl.so", R_OK) == 0;
}

// Over TLS, verified against the test's CA and by the name in the
// collector's certificate ("localhost", which the address names).
TEST_F(ConnectChannelTest, RsyslogOverTlsTakesEveryRecordAcrossARestart)
{
    if (! RsyslogTlsInstalled()) GTEST_SKIP() << "rsyslogd with its ossl driver is not installed";
    TempDir rsyslog_dir;
    MakeCertificates(rsyslog_dir.Path(), "", {"localhost"});
    const std::unique_ptr<Rsyslog> rsyslog = StartCollector<Rsyslog>(rsyslog_dir, "anon");
    ASSERT_TRUE(rsyslog) << "rsyslogd did not start";
    AcrossARestart(*rsyslog, "tls://localhost:" + std::to_string(rsyslog->Port()),
        R"(, "tls_ca": ")" + rsyslog_dir.File("ca.pem") + R"(")");
}

// A collector the channel must not trust gets nothing: each case is told in
// one always-shown line naming the channel, the collector and the reason,
// and the status says not connected. One the channel trusts, that asks for
// a client certificate, gets the records once the channel presents one.
TEST_F(ConnectChannelTest, TlsCollectorIsVerifiedAndMayAskForACertificate)
{
    if (! RsyslogTlsInstalled()) GTEST_SKIP() << "rsyslogd with its ossl driver is not installed";
    TempDir rsyslog_dir;
    MakeCertificates(rsyslog_dir.Path(), "", {"localhost", "client"});
    MakeCertificates(rsyslog_dir.Path(), "other-", {"client"});
    const std::unique_ptr<Rsyslog> rsyslog = StartCollector<Rsyslog>(rsyslog_dir, "x509/certvalid");
    ASSERT_TRUE(rsyslog) << "rsyslogd did not start";
    const std::string port = std::to_string(rsyslog->Port());
    const std::string ca = R"(, "tls_ca": ")" + rsyslog_dir.File("ca.pem") + R"(")";
    const std::string client = R"(, "tls_cert": ")" + rsyslog_dir.File("client.pem") +
                               R"(", "tls_key": ")" + rsyslog_dir.File("client.key") + R"(")";
    struct Case {
        const char *what;
        std::string address;
        std::string extra;
        std::string reason;
    };
    // rsyslog sends its CA with its certificate: an untrusted chain ends
    // in a self-signed certificate.
    const Case refused[] = {
        {"another CA", "tls://localhost:" + port,
            R"(, "tls_ca": ")" + rsyslog_dir.File("other-ca.pem") + R"(")" + client,
            "TLS handshake: certificate verify failed: self-signed certificate in certificate "
            "chain"},
        {"the system's CAs", "tls://localhost:" + port, client,
            "TLS handshake: certificate verify failed: self-signed certificate in certificate "
            "chain"},
        {"an address the certificate does not name", "tls://127.0.0.1:" + port, ca + client,
            "TLS handshake: certificate verify failed: IP address mismatch"},
        {"another name", "tls://localhost:" + port,
            ca + client + R"(, "tls_server_name": "collector.example")",
            "TLS handshake: certificate verify failed: hostname mismatch"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        log.Clear();
        auto plugin = StartFeed(c.address, c.extra);
        ASSERT_TRUE(log.WaitForLine(
            "feed: cannot connect to " + c.address + ": " + c.reason + "; retrying\n"));
        ExpectRefusedAndToldOnce(plugin.get());
        EXPECT_EQ(Status(plugin.get())["connected"], false);
    }
    EXPECT_EQ(rsyslog->Lines(), "");

    // Trusted, but without a client certificate the collector refuses it.
    log.Clear();
    const std::string address = "tls://127.0.0.1:" + port;
    {
        auto plugin = StartFeed(address, ca + R"(, "tls_server_name": "localhost")");
        QueueRange(plugin.get(), 0, 5);
        ASSERT_TRUE(WaitFor([&] {
            return log.Count("feed: lost " + address) +
                       log.Count("feed: cannot connect to " + address) >=
                   1;
        }));
    }
    EXPECT_EQ(rsyslog->Lines(), "");
    log.Clear();
    auto plugin = StartFeed(address, ca + client + R"(, "tls_server_name": "localhost")");
    ASSERT_TRUE(log.WaitForLine("feed: connected to " + address + "\n"));
    QueueRange(plugin.get(), 0, 50);
    EXPECT_TRUE(WaitFor([&] { return rsyslog->Lines().size() >= Records(0, 50).size(); }));
    EXPECT_TRUE(rsyslog->Lines() == Records(0, 50));
    EXPECT_EQ(Status(plugin.get())["connected"], true);
}

// A collector whose certificate has expired is refused as one of another
// CA: one line for the outage, nothing sent, retried with the backoff.
TEST_F(ConnectChannelTest, ATlsCollectorWithAnExpiredCertificateIsRefused)
{
    if (! RsyslogTlsInstalled()) GTEST_SKIP() << "rsyslogd with its ossl driver is not installed";
    TempDir rsyslog_dir;
    MakeCertificates(rsyslog_dir.Path(), "", {"localhost"}, {"localhost"});
    const std::unique_ptr<Rsyslog> rsyslog = StartCollector<Rsyslog>(rsyslog_dir, "anon");
    ASSERT_TRUE(rsyslog) << "rsyslogd did not start";
    const std::string address = "tls://localhost:" + std::to_string(rsyslog->Port());
    auto plugin = StartFeed(address, R"(, "tls_ca": ")" + rsyslog_dir.File("ca.pem") + R"(")");
    ASSERT_TRUE(log.WaitForLine("feed: cannot connect to " + address +
                                ": TLS handshake: certificate verify failed: certificate has "
                                "expired; retrying\n"));
    ExpectRefusedAndToldOnce(plugin.get());
    EXPECT_EQ(rsyslog->Lines(), "");
}

}  // namespace
