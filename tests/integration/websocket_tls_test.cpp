// The WebSocket server over TLS: client certificate verification on and off
// against real clients (Python's `websockets`, `openssl s_client`), with
// certificates made for the run.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bsk-websocket-server.h"
#include "process.h"
#include "test-support.h"
#include "websocket-client.h"

namespace {

using namespace bsktest;
using nlohmann::json;

// Certificates are made once per suite and shared through `dir`, while each test starts its own
// server with StartServer and points clients at it with Url and ClientOptions. What separates most
// tests is the string given to Options: a CA file path, "NONE" or "SYSTEM", which decides whether
// clients must show a certificate and who may have signed it.
class WebSocketTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory has to exist first: MakeCertificates writes into it, and File reads names
        // from it.
        dir = new TempDir();
        MakeCertificates(dir->Path(), "", {"server", "client"});
        // A second set under its own prefix, so that there is a client certificate which the CA in
        // ca.pem did not sign.
        MakeCertificates(dir->Path(), "other-", {"client"});
    }

    static void TearDownTestSuite()
    {
        delete dir;
        // WebSocketTlsScan inherits both suite hooks, so a later suite makes a new directory and
        // new certificates through the same pointer.
        dir = nullptr;
    }

    // Needs a live `dir`, so it works only between the two suite hooks. The case tables that use
    // it are therefore built inside the test bodies, not as globals.
    static std::string File(const std::string &name) { return dir->File(name); }

    // The server's own certificate and key are fixed. `ca_file` is handed on as it stands, whether
    // it is a path or one of the words "NONE" and "SYSTEM".
    static bskWebSocketTLSOptions Options(const std::string &ca_file)
    {
        bskWebSocketTLSOptions options;
        options.tls = true;
        options.files.cert_file = File("server.pem");
        options.files.key_file = File("server.key");
        options.files.ca_file = ca_file;
        return options;
    }

    // Name, tokens and TLS options are all in place before Start, so the first client already
    // meets them. The caller owns the server, and it ends with the caller's scope.
    static std::unique_ptr<bskWebSocketServer> StartServer(const bskWebSocketTLSOptions &options,
        const std::vector<std::string> &tokens = {})
    {
        // Port 0 lets the system pick a free port, so clients must ask GetPort for the real one.
        auto server = std::make_unique<bskWebSocketServer>(0, "127.0.0.1", 5, 128, 3, AF_INET);
        server->SetLogName("secure-feed");
        server->SetAuthTokens(tokens);
        auto result = server->Listen();
        // A gtest ASSERT cannot be used in a function that returns a value. The exception fails
        // the test with the reason instead.
        if (! result.first) throw std::runtime_error("listen: " + result.second);
        server->SetTLSOptions(options);
        server->Start();
        return server;
    }

    static std::string Url(const bskWebSocketServer &server)
    {
        // The closing slash lets a test append a query directly: "?token=wrong" gives
        // ".../?token=wrong".
        return "wss://127.0.0.1:" + std::to_string(server.GetPort()) + "/";
    }

    // Client options for a certificate: "valid" (from the server's CA),
    // "other" (from another CA) or "none".
    static json ClientOptions(const std::string &certificate)
    {
        if (certificate == "valid")
            return {{"cert", File("client.pem")}, {"key", File("client.key")}};
        if (certificate == "other")
            return {{"cert", File("other-client.pem")}, {"key", File("other-client.key")}};
        // Any other word, "none" included, leaves the client without a certificate.
        return json::object();
    }

    static TempDir *dir;
};

TempDir *WebSocketTls::dir = nullptr;

// Over TLS the token is asked for as over plain TCP, once the TLS handshake
// is done: by header or by query, any one of the tokens.
TEST_F(WebSocketTls, AHandshakeWithoutOneOfTheTokensIsRefusedWith401)
{
    struct TokenCase {
        const char *path;
        json headers;
        bool accepted;
    };
    // The two accepted cases use different tokens and different routes. In the last one "%2D" is
    // an encoded hyphen, so "tls%2Dtoken%2D2" matches "tls-token-2" only if the server decodes the
    // query.
    const TokenCase cases[] = {
        {"", json::object(), false},
        {"?token=wrong", json::object(), false},
        {"", {{"Authorization", "Bearer wrong"}}, false},
        {"", {{"Authorization", "Bearer tls-token-1"}}, true},
        {"?token=tls%2Dtoken%2D2", json::object(), true},
    };
    // Declared before the server, so it is destroyed after it and spans the server's whole life.
    LogCapture log;
    auto server = StartServer(Options("NONE"), {"tls-token-1", "tls-token-2"});
    // The running total expected of the server: 1, 2 and 3 after the three refused cases.
    uint64_t refused = 0;
    for (const TokenCase &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.headers.dump());
        PythonWebSocketClient client(Url(*server) + c.path, {{"headers", c.headers}});
        const json event = client.Next();
        if (c.accepted) {
            EXPECT_EQ(event["event"], "open") << event.dump();
            client.Command("close");
            ExpectClose(client, 1000);
            continue;
        }
        EXPECT_EQ(event["event"], "refused") << event.dump();
        EXPECT_EQ(event["status"], 401) << event.dump();
        refused++;
        // The client may read its 401 before the server's count is visible here, so the figure is
        // polled, not read once.
        EXPECT_TRUE(WaitFor([&] {
            return server->GetFigures().refused[bskWebSocketServerFigures::REFUSED_AUTH] == refused;
        }));
    }
    EXPECT_EQ(server->GetFigures().accepted, 2u);
    EXPECT_TRUE(log.Contains(": wrong token\n"));
    EXPECT_TRUE(log.Contains(": no token\n"));
    // Tokens are secrets and must not reach the log. Both valid ones begin with "tls-token", so
    // one search finds either in its plain form.
    for (const std::string &line : log.Lines())
        EXPECT_EQ(line.find("tls-token"), std::string::npos);
}

struct VerifyCase {
    const char *ca;           // "file" for the test CA, "NONE" or "SYSTEM"
    const char *certificate;  // what the client presents
    bool accepted;
};

// Runs all nine pairs of CA setting and client certificate. With "NONE" even a stranger's
// certificate gets in; with verification on, showing no certificate is refused just like showing a
// wrong one.
TEST_F(WebSocketTls, ClientCertificatesAreVerifiedUnlessVerificationIsOff)
{
    const VerifyCase cases[] = {
        {"file", "valid", true},
        {"file", "none", false},
        {"file", "other", false},
        {"NONE", "valid", true},
        {"NONE", "none", true},
        {"NONE", "other", true},
        // The test CA is in no system store.
        {"SYSTEM", "valid", false},
        {"SYSTEM", "none", false},
        {"SYSTEM", "other", false},
    };
    for (const VerifyCase &c : cases) {
        SCOPED_TRACE(std::string(c.ca) + " / " + c.certificate);
        // The path of ca.pem is known only at run time, so the table holds the word "file" and it
        // is replaced here. The other two words pass through unchanged.
        std::string ca = std::string(c.ca) == "file" ? File("ca.pem") : c.ca;
        auto server = StartServer(Options(ca));
        PythonWebSocketClient client(Url(*server), ClientOptions(c.certificate));

        json event = client.Next();
        // Indexing a null json value would quietly turn it into an object, so the test stops here
        // with a clear failure.
        ASSERT_FALSE(event.is_null());
        if (! c.accepted) {
            EXPECT_EQ(event["event"], "refused") << event.dump();
            // A client turned away during the handshake must not be listed as connected.
            EXPECT_TRUE(server->GetFigures().clients.empty());
            continue;
        }
        ASSERT_EQ(event["event"], "open") << event.dump();
        // The client's "open" does not prove that the server lists it yet. Publishing before that
        // could miss it.
        ASSERT_TRUE(WaitFor([&] { return server->GetFigures().clients.size() == 1; }));
        server->Publish(std::make_shared<const std::string>("over TLS"));
        event = client.Next();
        EXPECT_EQ(event["event"], "message");
        EXPECT_EQ(event["data"], "over TLS");
    }
}

// `s_client` prints what the server's certificate request contained. A CA file makes it list CA
// names; without a request it reports that none were sent.
TEST_F(WebSocketTls, ACertificateIsAskedForOnlyWhenVerificationIsOn)
{
    TempDir work;
    const std::pair<std::string, std::string> cases[] = {
        {File("ca.pem"), "Acceptable client certificate CA names"},
        {"NONE", "No client certificate CA names sent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        auto server = StartServer(Options(c.first));
        Process client({"/usr/bin/openssl", "s_client", "-connect",
                           "127.0.0.1:" + std::to_string(server->GetPort())},
            work);
        // At the end of its input `s_client` closes the connection and exits. With the input left
        // open it would sit waiting after the handshake.
        client.CloseInput();
        client.Wait();
        EXPECT_NE(client.Output().find(c.second), std::string::npos) << client.Output();
        // Shows in both cases that the handshake got as far as the server's certificate, so
        // missing CA names are not just a failed connection.
        EXPECT_NE(client.Output().find("subject=CN = server"), std::string::npos);
    }
}

// One handshake of `openssl s_client` offering only what `arguments` name.
struct SuiteCase {
    const char *what;
    std::vector<std::string> arguments;
    const char *chosen;    // the start of the suite the server must pick; nullptr: refused
    // nullptr whenever `chosen` is.
    const char *protocol;  // what the server must speak when it accepts
};

// The client's own floor is lowered (SECLEVEL=0) wherever it offers
// something weak, so that only the server can be the one that refuses.
TEST_F(WebSocketTls, OffersOnlyForwardSecretAeadSuitesInItsOwnOrderFromTls12Up)
{
    // Appended to a cipher list, as in "AES128-SHA:AES256-SHA256:@SECLEVEL=0".
    const std::string weak = ":@SECLEVEL=0";
    // In the order case the client puts ChaCha20 first and AES128-GCM third. The server must still
    // pick AES128-GCM, which it would not do if it followed the client's preference.
    const SuiteCase cases[] = {
        {"static RSA, GCM", {"-tls1_2", "-cipher", "AES128-GCM-SHA256:AES256-GCM-SHA384" + weak},
            nullptr, nullptr},
        {"static RSA, CBC", {"-tls1_2", "-cipher", "AES128-SHA:AES256-SHA256" + weak}, nullptr,
            nullptr},
        {"ECDHE, CBC",
            {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384" + weak}, nullptr,
            nullptr},
        {"TLS 1.1", {"-tls1_1", "-cipher", "ALL" + weak}, nullptr, nullptr},
        {"ECDHE, GCM", {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"},
            "ECDHE-RSA-AES256-GCM-SHA384", "TLSv1.2"},
        {"ECDHE, ChaCha20", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"},
            "ECDHE-RSA-CHACHA20-POLY1305", "TLSv1.2"},
        {"the client's order is not the server's",
            {"-tls1_2", "-cipher",
                "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                "ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA"},
            "ECDHE-RSA-AES128-GCM-SHA256", "TLSv1.2"},
        {"TLS 1.3", {"-tls1_3"}, "TLS_", "TLSv1.3"},
    };
    // Verification is off, so a missing client certificate cannot be what causes a refusal.
    auto server = StartServer(Options("NONE"));
    TempDir work;
    for (const SuiteCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect",
            "127.0.0.1:" + std::to_string(server->GetPort())};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Process client(argv, work);
        client.CloseInput();
        // The exit status is not judged further, since refused handshakes are expected here. The
        // output decides.
        ASSERT_NE(client.Wait(), -1);
        const std::string output = client.Output();
        if (c.chosen == nullptr) {
            EXPECT_NE(output.find("Cipher is (NONE)"), std::string::npos) << output;
            // An alert from the server, not a client that gave up on its own.
            EXPECT_NE(client.Error().find("SSL alert number"), std::string::npos) << client.Error();
            continue;
        }
        // Built only past the refused branch, because both pointers are null there. A full example
        // is "New, TLSv1.2, Cipher is ECDHE-RSA-AES256-GCM-SHA384"; for TLS 1.3 the text ends at
        // "TLS_", so any of its suites fits.
        const std::string accepted = std::string("New, ") + c.protocol + ", Cipher is " + c.chosen;
        EXPECT_NE(output.find(accepted), std::string::npos) << output << client.Error();
    }
}

TEST_F(WebSocketTls, FilesThatCannotBeLoadedAreNamedButTheServerStillListens)
{
    struct FileCase {
        const char *what;
        // Replaces one path in otherwise working options, so the logged line can only be about
        // that file.
        void (*spoil)(bskWebSocketTLSOptions &, const std::string &);
        std::string file;
        // The start of the expected line, after the server's name. For the mismatched key it stops
        // before the reason, which leaves OpenSSL's wording open.
        std::string line;
    };
    const std::string missing = File("missing.pem");
    const FileCase cases[] = {
        {"certificate",
            [](bskWebSocketTLSOptions &o, const std::string &f) { o.files.cert_file = f; }, missing,
            "cannot load TLS certificate file: " + missing + ": No such file"},
        {"key", [](bskWebSocketTLSOptions &o, const std::string &f) { o.files.key_file = f; },
            missing, "cannot load TLS key file: " + missing + ": No such file"},
        {"key of another certificate",
            [](bskWebSocketTLSOptions &o, const std::string &f) { o.files.key_file = f; },
            File("client.key"), "cannot load TLS key file: " + File("client.key") + ": "},
        {"CA", [](bskWebSocketTLSOptions &o, const std::string &f) { o.files.ca_file = f; },
            missing, "cannot load TLS CA file: " + missing + ": No such file"},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        bskWebSocketTLSOptions options = Options(File("ca.pem"));
        c.spoil(options, c.file);
        // StartServer throws if listening fails, so getting past this line is part of the test.
        auto server = StartServer(options);

        std::vector<std::string> lines = log.AlwaysShown();
        // One bad file gives one line, with no further complaints following from it. The assertion
        // also protects the access to lines[0].
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 can match only at the very start, so a result of 0 means "begins
        // with". The same idiom is used in the tests below.
        EXPECT_EQ(lines[0].rfind("secure-feed: " + c.line, 0), 0u) << lines[0];

        PythonWebSocketClient client(Url(*server), ClientOptions("valid"));
        json event = client.Next();
        // Even a client with a valid certificate is refused. A CA file that cannot be loaded must
        // not turn verification off.
        EXPECT_EQ(event["event"], "refused") << event.dump();
    }
}

// A failed TLS handshake is told at the default level with the peer and
// OpenSSL's reason; a probe that leaves, or a client that never starts, is not.
TEST_F(WebSocketTls, AFailedTlsHandshakeIsToldInOneLine)
{
    LogCapture log;
    auto server = StartServer(Options(File("ca.pem")));
    const std::string refused = "secure-feed: refused WebSocket client 127.0.0.1:";
    {
        // The inner block ends this connection, without a byte sent, before the next client
        // arrives.
        RawClient probe(server->GetPort());
    }
    RawClient silent(server->GetPort());
    EXPECT_TRUE(silent.WaitForClose());

    // An HTTP request is not a TLS ClientHello, so this handshake fails with an OpenSSL reason
    // instead of by silence.
    RawClient plain(server->GetPort());
    plain.Write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(plain.WaitForClose());
    ASSERT_TRUE(log.WaitForLine(refused));
    std::vector<std::string> shown = log.AlwaysShown();
    // Three clients have failed by now, yet one line is shown.
    ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shown);
    // The local port ties the line to the plain client and not to the two before it.
    EXPECT_EQ(shown[0].rfind(refused + std::to_string(plain.LocalPort()) + ": TLS handshake: ", 0),
        0u)
        << shown[0];

    PythonWebSocketClient stranger(Url(*server), ClientOptions("other"));
    EXPECT_EQ(stranger.Next()["event"], "refused");
    // The stranger can learn of its refusal before the log line is written, hence the wait.
    ASSERT_TRUE(WaitFor([&] { return log.AlwaysShown().size() == 2; }));
    shown = log.AlwaysShown();
    EXPECT_EQ(shown[1].rfind(refused, 0), 0u) << shown[1];
    EXPECT_NE(shown[1].find(": TLS handshake: certificate verify failed"), std::string::npos)
        << shown[1];
    // The probe, the silent one, the plain one and the stranger.
    EXPECT_TRUE(WaitFor([&] {
        // The figures count the quiet failures too: four refusals against two shown lines.
        return server->GetFigures().refused[bskWebSocketServerFigures::REFUSED_HANDSHAKE] == 4;
    }));
}

// With verification off, a certificate plays no part: the server must give up on the handshake by
// itself.
TEST_F(WebSocketTls, DropsAClientThatNeverStartsItsTlsHandshake)
{
    auto server = StartServer(Options("NONE"));
    RawClient silent(server->GetPort());
    EXPECT_TRUE(silent.WaitForClose());
}

// TLS records of many messages leave together; a ping during the burst is
// answered among them.
TEST_F(WebSocketTls, ABurstArrivesWholeAndInOrderAndAPingDuringItGetsItsPong)
{
    auto server = StartServer(Options("NONE"));
    PythonWebSocketClient plain(Url(*server), {{"deflate", false}});
    PythonWebSocketClient deflate(Url(*server));
    ExpectOpen(plain);
    ExpectOpen(deflate);
    // Both must be listed before the burst starts, or a late one would miss the first messages and
    // not get the whole of it.
    ASSERT_TRUE(WaitFor([&] { return server->GetFigures().clients.size() == 2; }));

    ExpectBurstWithOnePongEach({&plain, &deflate}, BurstMessages(2000),
        [&](const std::string &text) {
            server->Publish(std::make_shared<const std::string>(text));
        });
}

TEST_F(WebSocketTls, StopClosesTlsClientsWith1000)
{
    // Taken before the server exists, so the wait after Stop succeeds only once the count is back
    // to this value.
    const int threads_before = CountThreads();
    auto server = StartServer(Options(File("ca.pem")));
    PythonWebSocketClient first(Url(*server), ClientOptions("valid"));
    PythonWebSocketClient second(Url(*server), ClientOptions("valid"));
    ASSERT_EQ(first.Next()["event"], "open");
    ASSERT_EQ(second.Next()["event"], "open");

    server->Stop();
    EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads_before; }));
    for (auto *client : {&first, &second}) {
        // The server's threads are gone by now, so the close with 1000 must have been sent in the
        // course of stopping.
        json event = client->NextOf("close");
        ASSERT_FALSE(event.is_null());
        EXPECT_EQ(event["code"], 1000);
    }
}

}  // namespace

namespace {

using namespace bsktest;
using nlohmann::json;

const char *const TESTSSL = "/usr/bin/testssl";

// Slow (minutes): a ctest entry of its own runs it, with a generous timeout.
class WebSocketTlsScan : public WebSocketTls {};

// testssl.sh's protocols, server order, cipher categories, forward secrecy,
// every cipher by protocol, and every vulnerability it knows, on a server
// with the options a wss channel gets by default.
TEST_F(WebSocketTlsScan, TestsslFindsNoStaticRsaNoCbcAndNoVulnerability)
{
    // A missing tool skips the test instead of failing it.
    if (access(TESTSSL, X_OK) != 0)
        GTEST_SKIP() << TESTSSL << " is missing: install the Debian package testssl.sh";
    // The scanner brings no client certificate, so verification would refuse its handshakes.
    auto server = StartServer(Options("NONE"));
    TempDir work;
    const std::string report = work.File("testssl.json");
    // With warnings off the script does not stop to ask questions, which nobody would answer here.
    // The findings are read from the JSON report, not from the screen output.
    Process scan({TESTSSL, "--quiet", "--color", "0", "--warnings", "off", "--jsonfile", report,
                     "-p", "-P", "-s", "-f", "-E", "-U",
                     "127.0.0.1:" + std::to_string(server->GetPort())},
        work);
    // Only a scan that did not finish fails here. Any other exit status is left to the report to
    // explain.
    ASSERT_NE(scan.Wait(std::chrono::minutes(12)), -1) << "testssl.sh did not finish";
    json findings = json::parse(ReadFile(report));
    ASSERT_TRUE(findings.is_array());
    // What testssl.sh must find, by its ids; "not offered" as the start of a finding.
    const std::map<std::string, std::string> expected = {
        {"TLS1", "not offered"},
        {"TLS1_1", "not offered"},
        {"cipherlist_NULL", "not offered"},
        {"cipherlist_aNULL", "not offered"},
        {"cipherlist_EXPORT", "not offered"},
        {"cipherlist_LOW", "not offered"},
        {"cipherlist_3DES_IDEA", "not offered"},
        {"cipherlist_AVERAGE", "not offered"},  // the CBC suites
        {"PFS", "offered"},
        {"cipher_order", "server"},
        {"ROBOT", "not vulnerable, no RSA key transport cipher"},
        {"LUCKY13", "not vulnerable"},
        {"cipherorder_TLSv1_2",
            "ECDHE-RSA-AES128-GCM-SHA256 ECDHE-RSA-AES256-GCM-SHA384 ECDHE-RSA-CHACHA20-POLY1305"},
    };
    // A set, so an id reported more than once counts once in the comparison with `expected`.
    std::set<std::string> seen;
    size_t ciphers = 0;
    for (const json &finding : findings) {
        // A missing field becomes an empty string, which matches no expected id and no flagged
        // severity.
        const std::string id = finding.value("id", "");
        const std::string severity = finding.value("severity", "");
        const std::string text = finding.value("finding", "");
        SCOPED_TRACE(finding.dump());
        for (const char *flagged : {"LOW", "MEDIUM", "HIGH", "CRITICAL"})
            EXPECT_NE(severity, flagged);
        auto wanted = expected.find(id);
        if (wanted != expected.end()) {
            seen.insert(id);
            // Compared from the start of the text, so "not offered" cannot pass where "offered" is
            // wanted.
            EXPECT_EQ(text.rfind(wanted->second, 0), 0u);
        }
        // Each TLS 1.2 suite found must have an ephemeral key exchange and an AEAD cipher.
        // ECDHE-RSA-AES128-GCM-SHA256 passes both checks; ECDHE-RSA-AES128-SHA would fail the
        // second.
        if (id.rfind("cipher-tls1_2_", 0) == 0) {
            ciphers++;
            EXPECT_NE(text.find("ECDHE-"), std::string::npos);
            EXPECT_TRUE(text.find("-GCM-") != std::string::npos ||
                        text.find("-CHACHA20-POLY1305") != std::string::npos);
        }
    }
    // An expected id that the report never mentions would otherwise go unnoticed, as the loop
    // checks only what is there.
    EXPECT_EQ(seen.size(), expected.size());
    // Without a single TLS 1.2 suite in the report the checks above would have passed without
    // testing anything.
    EXPECT_GT(ciphers, 0u);
}

}  // namespace
