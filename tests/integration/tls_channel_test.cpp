// tls channels end to end: the built plugin, loaded as the host loads it,
// serving real TLS clients (Python's `ssl`, `openssl s_client`) on loopback,
// with certificates made for the run.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "stream-client.h"
#include "test-support.h"
#include "tls-support.h"

namespace {

using namespace bsktest;
using nlohmann::json;

const char *const ACCEPTED = "bskSocket *bskSocketServer::Accept(): peer:";
const char *const SERVING = "feed: serving TLS client 127.0.0.1:";
const char *const REFUSED = ") refused: ";
const char *const HUNG_UP = "void bskChannel::ClientHangup(bskSocketClientMap::iterator &)";

// Generous: some tests move megabytes through a Python relay per client on a
// loaded machine.
constexpr std::chrono::milliseconds STREAM_DEADLINE = 60s;

// `length` bytes of the test stream from `start`.
std::string StreamBytes(size_t start, size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; i++) bytes[i] = static_cast<char>(StreamByte(start + i));
    return bytes;
}

class TlsChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certificates = new TempDir();
        MakeCertificates(certificates->Path(), "", {"server", "client", "expired"}, {"expired"});
        MakeCertificates(certificates->Path(), "other-", {"client"});
    }

    static void TearDownTestSuite()
    {
        delete certificates;
        certificates = nullptr;
    }

    static std::string File(const std::string &name) { return certificates->File(name); }

    // Options of a client presenting `certificate`: "valid" (from the
    // channel's CA), "other" (from another CA), "expired" or "none".
    static json Presenting(const std::string &certificate)
    {
        if (certificate == "none") return json::object();
        const std::string prefix = certificate == "other" ? "other-client" : certificate;
        const std::string name = certificate == "valid" ? "client" : prefix;
        return {{"cert", File(name + ".pem")}, {"key", File(name + ".key")}};
    }

    // Starts the plugin with one channel, "feed", at tls://127.0.0.1:0, whose
    // tls_ca is `ca` ("file" for the test CA); `extra` joins its keys.
    void Start(const std::string &ca, const json &extra = json::object())
    {
        json channel = {{"bind_address", "tls://127.0.0.1:0"}, {"tls_cert", File("server.pem")},
            {"tls_key", File("server.key")}, {"tls_ca", ca == "file" ? File("ca.pem") : ca}};
        channel.update(extra);
        WriteFile(dir.File("sink.json"), json{{"channels", {{"feed", channel}}}}.dump());
        plugin = library.Start("sink", dir.File("sink.json"));
        ASSERT_NE(plugin, nullptr);
        port = WaitForListener("127.0.0.1").port;
        ASSERT_NE(port, 0);
    }

    // Connects a client and waits until the channel serves it: from the next
    // payload on, it receives everything.
    std::unique_ptr<PythonTlsClient> Join(const json &options = json::object())
    {
        const size_t served = log.Count(SERVING);
        auto client = std::make_unique<PythonTlsClient>(port, options);
        const json outcome = client->Outcome();
        EXPECT_EQ(outcome["event"], "open") << outcome.dump() << client->Errors();
        EXPECT_TRUE(WaitFor([&] { return log.Count(SERVING) > served; }));
        if (options.value("read", true)) client->Stream();
        return client;
    }

    void Queue(const std::string &bytes) { bsktest::Queue(plugin.get(), bytes, {"feed"}); }

    static TempDir *certificates;
    TempDir dir;
    LogCapture log;
    PluginLibrary library;
    RunningPlugin plugin;  // after the library and the log: stopped before they go
    int port = 0;
};

TempDir *TlsChannelTest::certificates = nullptr;

struct VerifyCase {
    const char *ca;           // tls_ca: "file" for the test CA, "NONE" or "SYSTEM"
    const char *certificate;  // what the client presents
    const char *version;      // the only TLS version the client speaks
    const char *refusal;      // the end of the channel's line; nullptr: served
};

// The rules are wss's: a certificate from the channel's CA is served, none,
// another CA's or an expired one is refused, unless no certificate is asked
// for at all.
TEST_F(TlsChannelTest, ClientCertificatesAreVerifiedUnlessVerificationIsOff)
{
    const char *const no_certificate = "peer did not return a certificate";
    const char *const unknown_issuer = "certificate verify failed: unable to get local issuer "
                                       "certificate";
    const char *const expired = "certificate verify failed: certificate has expired";
    const VerifyCase cases[] = {
        {"file", "valid", "1.2", nullptr},
        {"file", "valid", "1.3", nullptr},
        {"file", "none", "1.2", no_certificate},
        {"file", "none", "1.3", no_certificate},
        {"file", "other", "1.2", unknown_issuer},
        {"file", "other", "1.3", unknown_issuer},
        {"file", "expired", "1.2", expired},
        {"file", "expired", "1.3", expired},
        {"NONE", "none", "1.2", nullptr},
        {"NONE", "none", "1.3", nullptr},
        {"NONE", "expired", "1.3", nullptr},
        // The test CA is in no system store.
        {"SYSTEM", "valid", "1.3", unknown_issuer},
    };
    std::string started;
    for (const VerifyCase &c : cases) {
        SCOPED_TRACE(std::string(c.ca) + " / " + c.certificate + " / TLS " + c.version);
        if (started != c.ca) {
            plugin.reset();
            Start(c.ca);
            started = c.ca;
        }
        json options = Presenting(c.certificate);
        options["version"] = c.version;
        const std::string refusal = std::string(REFUSED) + (c.refusal ? c.refusal : "");
        const size_t served = log.Count(SERVING);
        const size_t refused = log.Count(refusal);
        PythonTlsClient client(port, options);
        const json outcome = client.Outcome();
        ASSERT_FALSE(outcome.is_null()) << client.Errors();

        if (c.refusal != nullptr) {
            // Over TLS 1.3 the client finishes its part of the handshake
            // before the server has judged its certificate: it learns of
            // the refusal when it reads.
            if (std::string(c.version) == "1.2") {
                EXPECT_EQ(outcome["event"], "refused");
            }
            EXPECT_TRUE(WaitFor([&] { return log.Count(refusal) == refused + 1; }));
            EXPECT_EQ(client.Stream().ReadUntilClose(), "");
            EXPECT_EQ(log.Count(SERVING), served);
            continue;
        }
        ASSERT_EQ(outcome["event"], "open") << outcome.dump();
        EXPECT_EQ(outcome["version"], std::string("TLSv") + c.version);
        ASSERT_TRUE(WaitFor([&] { return log.Count(SERVING) == served + 1; }));
        Queue("over TLS\n");
        EXPECT_EQ(client.Stream().Read(9), "over TLS\n");
    }
}

// The files are loaded as wss loads them, with the same lines: one that
// cannot be loaded does not keep the channel from listening, but no
// handshake succeeds.
TEST_F(TlsChannelTest, FilesThatCannotBeLoadedAreNamedButTheChannelStillListens)
{
    const std::string missing = dir.File("missing.pem");
    Start("file", {{"tls_cert", missing}});
    EXPECT_EQ(log.Count("feed: cannot load TLS certificate file: " + missing +
                        ": No such file or directory"),
        1u);
    PythonTlsClient client(port, Presenting("valid"));
    EXPECT_EQ(client.Outcome()["event"], "refused") << client.Errors();
    EXPECT_EQ(client.Stream().ReadUntilClose(), "");
    EXPECT_EQ(log.Count(SERVING), 0u);
}

// Whole and in order, byte for byte, at every client, whatever its TLS
// version: empty payloads, payloads around the record size, and one far
// larger than what the sockets hold, so that most of it leaves over many
// polls, each write retried where the socket was full.
TEST_F(TlsChannelTest, EveryClientReceivesTheStreamWholeAndInOrder)
{
    Start("NONE");
    std::vector<std::unique_ptr<PythonTlsClient>> clients;
    for (const char *version : {"1.2", "1.3", "1.3"})
        clients.push_back(Join({{"version", version}}));

    const size_t lengths[] = {0, 1, 16383, 16384, 16385, 0, 12 << 20, 1, 100000, 65536};
    std::string expected;
    for (size_t length : lengths) {
        const std::string payload = StreamBytes(expected.size(), length);
        Queue(payload);
        expected += payload;
    }

    std::vector<StreamClient *> streams;
    streams.reserve(clients.size());
    for (auto &client : clients) streams.push_back(&client->Stream());
    const std::vector<std::string> received = ReadEach(streams, expected.size(), STREAM_DEADLINE);
    ExpectEachReceived(received, expected);
    for (StreamClient *stream : streams) EXPECT_TRUE(stream->Quiet());
}

// As a tcp client receives only what is queued once it is accepted, a tls
// client receives only what is queued once its handshake is done.
TEST_F(TlsChannelTest, AClientReceivesOnlyPayloadsQueuedAfterItsHandshake)
{
    Start("NONE");
    auto witness = Join();
    const size_t accepted = log.Count(ACCEPTED);
    PythonTlsClient late(port, {{"wait", true}});
    ASSERT_TRUE(WaitFor([&] { return log.Count(ACCEPTED) == accepted + 1; }));
    Queue("during\n");
    ASSERT_EQ(witness->Stream().Read(7), "during\n");

    const size_t served = log.Count(SERVING);
    late.Go();
    ASSERT_EQ(late.Outcome()["event"], "open") << late.Errors();
    ASSERT_TRUE(WaitFor([&] { return log.Count(SERVING) == served + 1; }));
    Queue("after\n");
    EXPECT_EQ(late.Stream().Read(6), "after\n");
    EXPECT_EQ(witness->Stream().Read(6), "after\n");
}

// A connection that never starts its handshake, and one that stops half-way
// through its first record, are cut at the bound a wss client has (3 s from
// its accept, so never sooner after the test connected), while a client
// that arrives meanwhile is served at once.
TEST_F(TlsChannelTest, AHandshakeThatNeverEndsIsCutAtTheBoundAndOthersAreServed)
{
    Start("NONE");
    const auto connected = std::chrono::steady_clock::now();
    StreamClient silent = StreamClient::Tcp(port);
    StreamClient partial = StreamClient::Tcp(port);
    ASSERT_TRUE(silent.Connected() && partial.Connected());
    ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));

    auto arrived = Join();
    Queue("served\n");
    EXPECT_EQ(arrived->Stream().Read(7), "served\n");

    for (StreamClient *stuck : {&silent, &partial}) {
        EXPECT_TRUE(stuck->WaitForClose());
        EXPECT_GE(std::chrono::steady_clock::now() - connected, 3s);
    }
    EXPECT_EQ(log.Count(std::string(REFUSED) + "no handshake within the bound"), 2u);
    Queue("still served\n");
    EXPECT_EQ(arrived->Stream().Read(13), "still served\n");
}

// Far more clients than one poll takes handshake steps for (16), all
// starting their handshakes at once: each is served in turn, none is lost.
TEST_F(TlsChannelTest, ACrowdStartingItsHandshakesAtOnceIsServedWhole)
{
    Start("NONE");
    const size_t crowd = 40;
    const size_t accepted = log.Count(ACCEPTED);
    std::vector<std::unique_ptr<PythonTlsClient>> clients;
    for (size_t i = 0; i < crowd; i++)
        clients.push_back(std::make_unique<PythonTlsClient>(port, json{{"wait", true}}));
    ASSERT_TRUE(WaitFor([&] { return log.Count(ACCEPTED) == accepted + crowd; }));
    for (auto &client : clients) client->Go();
    ASSERT_TRUE(WaitFor([&] { return log.Count(SERVING) == crowd; }, STREAM_DEADLINE));

    const std::string payload = StreamBytes(0, 100000);
    Queue(payload);
    std::vector<StreamClient *> streams;
    streams.reserve(clients.size());
    for (auto &client : clients) streams.push_back(&client->Stream());
    ExpectEachReceived(ReadEach(streams, payload.size(), STREAM_DEADLINE), payload);
    EXPECT_EQ(log.Count(REFUSED), 0u);
}

TEST_F(TlsChannelTest, AClientThatNeverReadsIsDroppedOverItsQueueLimitAlone)
{
    const size_t limit = 1 << 20;
    Start("NONE", {{"client_queue_limit", limit}});
    auto reader = Join();
    auto stalled = Join({{"read", false}, {"receive_buffer", 4096}});

    // Far more than the kernel holds for the stalled client. Step by step, so
    // that the reader's own queue never builds up.
    size_t position = 0;
    for (int i = 0; i < 512; i++) {
        const std::string payload = StreamBytes(position, 64 << 10);
        position += payload.size();
        Queue(payload);
        ASSERT_EQ(reader->Stream().Read(payload.size(), STREAM_DEADLINE), payload) << i;
    }

    const std::vector<std::string> drops = QueueLimitDrops(log);
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].rfind("feed: dropping client 127.0.0.1:", 0), 0u) << drops[0];
    EXPECT_NE(drops[0].find("send queue over client_queue_limit of 1048576 bytes"),
        std::string::npos)
        << drops[0];
}

// A client only listens: application data or a close alert drops it,
// and the others are served on.
TEST_F(TlsChannelTest, AClientThatSendsDataOrClosesIsDropped)
{
    Start("NONE");
    auto witness = Join();
    const std::pair<const char *, json> cases[] = {
        {"sends application data", {{"send", "hello\n"}}},
        {"sends one byte of it", {{"send", "?"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const size_t hangups = log.Count(HUNG_UP);
        auto client = Join(c.second);
        EXPECT_TRUE(WaitFor([&] { return log.Count(HUNG_UP) == hangups + 1; }));
        EXPECT_EQ(client->Stream().ReadUntilClose(), "");
        Queue("still here\n");
        EXPECT_EQ(witness->Stream().Read(11), "still here\n");
    }

    // openssl s_client sends its close alert when its input ends.
    TempDir work;
    const size_t served = log.Count(SERVING);
    Process closing(
        {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)}, work);
    ASSERT_TRUE(WaitFor([&] { return log.Count(SERVING) == served + 1; })) << closing.Error();
    Queue("to s_client\n");
    EXPECT_TRUE(WaitFor([&] {
        return closing.Output().find("to s_client\n") != std::string::npos;
    })) << closing.Output();
    const size_t hangups = log.Count(HUNG_UP);
    closing.CloseInput();
    EXPECT_TRUE(WaitFor([&] { return log.Count(HUNG_UP) == hangups + 1; }));
    EXPECT_NE(closing.Wait(), -1);
    EXPECT_EQ(witness->Stream().Read(12), "to s_client\n");
}

// One handshake of `openssl s_client` offering only what `arguments` name.
struct SuiteCase {
    const char *what;
    std::vector<std::string> arguments;
    const char *chosen;  // the start of "New, <protocol>, Cipher is <suite>"; nullptr: refused
};

// The suites are wss's, from the same setup: forward-secret AEAD only on
// TLS 1.2, in the server's order, TLS 1.2 at least; and a client certificate
// is asked for by naming the accepted CA.
TEST_F(TlsChannelTest, OffersTheSuitesOfWssAndAsksForACertificateByItsCa)
{
    const std::string weak = ":@SECLEVEL=0";
    const SuiteCase cases[] = {
        {"static RSA", {"-tls1_2", "-cipher", "AES128-GCM-SHA256:AES128-SHA" + weak}, nullptr},
        {"ECDHE, CBC", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA" + weak}, nullptr},
        {"TLS 1.1", {"-tls1_1", "-cipher", "ALL" + weak}, nullptr},
        {"the client's order is not the server's",
            {"-tls1_2", "-cipher",
                "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                "ECDHE-RSA-AES128-GCM-SHA256"},
            "New, TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS 1.3", {"-tls1_3"}, "New, TLSv1.3, Cipher is TLS_"},
    };
    Start("file");
    TempDir work;
    for (const SuiteCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect",
            "127.0.0.1:" + std::to_string(port), "-cert", File("client.pem"), "-key",
            File("client.key")};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Process client(argv, work);
        client.CloseInput();
        ASSERT_NE(client.Wait(), -1);
        const std::string output = client.Output();
        if (c.chosen == nullptr) {
            EXPECT_NE(output.find("Cipher is (NONE)"), std::string::npos) << output;
            EXPECT_NE(client.Error().find("SSL alert number"), std::string::npos) << client.Error();
            continue;
        }
        EXPECT_NE(output.find(c.chosen), std::string::npos) << output << client.Error();
        EXPECT_NE(output.find("Acceptable client certificate CA names"), std::string::npos);
        EXPECT_NE(output.find("subject=CN = server"), std::string::npos);
    }
}

}  // namespace
