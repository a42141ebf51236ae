// The WebSocket server over TLS: client certificate verification on and off
// against real clients (Python's `websockets`, `openssl s_client`), with
// certificates made for the run.
#include <gtest/gtest.h>

#include <memory>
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

class WebSocketTls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir();
        MakeCertificates(dir->Path(), "", {"server", "client"});
        MakeCertificates(dir->Path(), "other-", {"client"});
    }

    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static std::string File(const std::string &name) { return dir->File(name); }

    static bskWebSocketTLSOptions Options(const std::string &ca_file)
    {
        bskWebSocketTLSOptions options;
        options.tls = true;
        options.cert_file = File("server.pem");
        options.key_file = File("server.key");
        options.ca_file = ca_file;
        options.disable_hostname_validation = ca_file == "NONE";
        return options;
    }

    static std::unique_ptr<bskWebSocketServer> StartServer(const bskWebSocketTLSOptions &options)
    {
        auto server = std::make_unique<bskWebSocketServer>(0, "127.0.0.1", 5, 128, 3, AF_INET);
        server->SetLogName("secure-feed");
        auto result = server->Listen();
        if (! result.first) throw std::runtime_error("listen: " + result.second);
        server->SetTLSOptions(options);
        server->Start();
        return server;
    }

    static std::string Url(const bskWebSocketServer &server)
    {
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
        return json::object();
    }

    static TempDir *dir;
};

TempDir *WebSocketTls::dir = nullptr;

struct VerifyCase {
    const char *ca;           // "file" for the test CA, "NONE" or "SYSTEM"
    const char *certificate;  // what the client presents
    bool accepted;
};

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
        std::string ca = std::string(c.ca) == "file" ? File("ca.pem") : c.ca;
        auto server = StartServer(Options(ca));
        PythonWebSocketClient client(Url(*server), ClientOptions(c.certificate));

        json event = client.Next();
        ASSERT_FALSE(event.is_null());
        if (! c.accepted) {
            EXPECT_EQ(event["event"], "refused") << event.dump();
            EXPECT_TRUE(server->GetFigures().clients.empty());
            continue;
        }
        ASSERT_EQ(event["event"], "open") << event.dump();
        ASSERT_TRUE(WaitFor([&] { return server->GetFigures().clients.size() == 1; }));
        server->Publish(std::make_shared<const std::string>("over TLS"));
        event = client.Next();
        EXPECT_EQ(event["event"], "message");
        EXPECT_EQ(event["data"], "over TLS");
    }
}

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
        client.CloseInput();
        client.Wait();
        EXPECT_NE(client.Output().find(c.second), std::string::npos) << client.Output();
        EXPECT_NE(client.Output().find("subject=CN = server"), std::string::npos);
    }
}

TEST_F(WebSocketTls, FilesThatCannotBeLoadedAreNamedButTheServerStillListens)
{
    struct FileCase {
        const char *what;
        void (*spoil)(bskWebSocketTLSOptions &, const std::string &);
        std::string file;
        std::string line;
    };
    const std::string missing = File("missing.pem");
    const FileCase cases[] = {
        {"certificate", [](bskWebSocketTLSOptions &o, const std::string &f) { o.cert_file = f; },
            missing, "cannot load TLS certificate file: " + missing + ": No such file"},
        {"key", [](bskWebSocketTLSOptions &o, const std::string &f) { o.key_file = f; }, missing,
            "cannot load TLS key file: " + missing + ": No such file"},
        {"key of another certificate",
            [](bskWebSocketTLSOptions &o, const std::string &f) { o.key_file = f; },
            File("client.key"), "cannot load TLS key file: " + File("client.key") + ": "},
        {"CA", [](bskWebSocketTLSOptions &o, const std::string &f) { o.ca_file = f; }, missing,
            "cannot load TLS CA file: " + missing + ": No such file"},
    };
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        bskWebSocketTLSOptions options = Options(File("ca.pem"));
        c.spoil(options, c.file);
        auto server = StartServer(options);

        std::vector<std::string> lines = log.AlwaysShown();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("secure-feed: " + c.line, 0), 0u) << lines[0];

        PythonWebSocketClient client(Url(*server), ClientOptions("valid"));
        json event = client.Next();
        EXPECT_EQ(event["event"], "refused") << event.dump();
    }
}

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
    ASSERT_TRUE(WaitFor([&] { return server->GetFigures().clients.size() == 2; }));

    ExpectBurstWithOnePongEach({&plain, &deflate}, BurstMessages(2000),
        [&](const std::string &text) {
            server->Publish(std::make_shared<const std::string>(text));
        });
}

TEST_F(WebSocketTls, StopClosesTlsClientsWith1000)
{
    const int threads_before = CountThreads();
    auto server = StartServer(Options(File("ca.pem")));
    PythonWebSocketClient first(Url(*server), ClientOptions("valid"));
    PythonWebSocketClient second(Url(*server), ClientOptions("valid"));
    ASSERT_EQ(first.Next()["event"], "open");
    ASSERT_EQ(second.Next()["event"], "open");

    server->Stop();
    EXPECT_TRUE(WaitFor([&] { return CountThreads() == threads_before; }));
    for (auto *client : {&first, &second}) {
        json event = client->NextOf("close");
        ASSERT_FALSE(event.is_null());
        EXPECT_EQ(event["code"], 1000);
    }
}

}  // namespace
