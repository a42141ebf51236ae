// The viewer page that the WebSocket server answers at "/", plain and over
// TLS, with real HTTP requests on loopback: its headers and bytes, the
// requests that keep the answer they always got, and the origin of the page,
// admitted as the server's own, while every other stays refused.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bsk-websocket-server.h"
#include "test-support.h"
#include "tls-support.h"

namespace {

using namespace bsktest;
using nlohmann::json;

// Starts real servers on loopback, sends them raw request text and compares the bytes that come
// back with the page file and the expected headers. StartServer builds one server for a case,
// Exchange carries one request over plain TCP or through a Python TLS client, and Parse splits the
// raw answer into fields to compare. The certificates are made once for the suite, in a shared
// directory that a TLS server reads its key from, so StartServer depends on the suite's set-up.
// The expected length and script and style hashes are computed from the page on disk at run time.
const char *const USER_AGENT = "brellind-test/9.9 (viewer)";

// One HTTP answer, its header names in lower case.
struct Answer {
    // Stays 0 when Parse finds no complete HTTP/1.1 header, which no expected status equals, so a
    // failed exchange fails the test.
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Returns the default Answer for anything that is not a whole header, such as an empty string or
// the "TLS: ..." text that Exchange returns after a failed handshake.
Answer Parse(const std::string &raw)
{
    Answer answer;
    const size_t end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    size_t at = raw.find("\r\n") + 2;
    // The last header line ends exactly at `end`, so the step past it leaves the loop. For
    // "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", `end` is 21 and `at` goes from 17 to 23.
    while (at < end) {
        const size_t line_end = raw.find("\r\n", at);
        const std::string line = raw.substr(at, line_end - at);
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        // tolower is undefined for a negative char, hence the detour over unsigned char.
        for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header sent twice keeps its last value.
        answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        at = line_end + 2;
    }
    answer.body = raw.substr(end + 4);
    return answer;
}

std::string Page() { return ReadFile(std::string(BSK_SOURCE_DIR) + "/examples/viewer.html"); }

// "'sha256-...'" of the text between the page's `<tag>` and `</tag>`.
std::string InlineHash(const std::string &tag)
{
    const std::string page = Page();
    // The 2 counts the angle brackets: for "script" the text starts 8 characters after the match.
    // The tag must stand in the page without attributes, and the hash covers every byte in
    // between, line breaks included, as a browser computes it.
    const size_t start = page.find("<" + tag + ">") + tag.size() + 2;
    const std::string text = page.substr(start, page.find("</" + tag + ">") - start);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    // A SHA-256 digest of 32 bytes becomes 44 characters and a closing NUL, which fits; the
    // returned size leaves the NUL out.
    unsigned char encoded[64];
    const int size = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<char *>(encoded), size) + "'";
}

// A complete WebSocket handshake in which only Host and Origin vary, so a refusal can be put down
// to those two.
std::string Upgrade(const std::string &host, const std::string &origin)
{
    return "GET / HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
           "Origin: " +
           origin + "\r\n\r\n";
}

// The directory is static because the suite's set-up and tear-down run once, outside any single
// test object.
class WebSocketViewer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir();
        MakeCertificates(dir->Path(), "", {"server"});
    }

    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    // A started server on 127.0.0.1 that lists only https://dash.example.org.
    static std::unique_ptr<bskWebSocketServer> StartServer(bool tls, bool viewer = true)
    {
        auto server = std::make_unique<bskWebSocketServer>(0, "127.0.0.1", 5, 128, 3, AF_INET);
        server->SetLogName("feed");
        server->SetUserAgent(USER_AGENT);
        server->SetAllowedOrigins({"https://dash.example.org"});
        server->SetViewer(viewer);
        auto result = server->Listen();
        // Throwing ends the test here with the reason, instead of letting each later request fail
        // against a server that is not listening.
        if (! result.first) throw std::runtime_error("listen: " + result.second);
        if (tls) {
            bskWebSocketTLSOptions options;
            options.tls = true;
            options.files.cert_file = dir->File("server.pem");
            options.files.key_file = dir->File("server.key");
            options.files.ca_file = "NONE";
            server->SetTLSOptions(options);
        }
        server->Start();
        return server;
    }

    // What the server sends for `request`: up to its close, or with
    // `until_close` false up to the end of the answer's header.
    static std::string Exchange(const bskWebSocketServer &server, bool tls,
        const std::string &request, bool until_close = true)
    {
        std::string received;
        // Shared by both transports. An accepted upgrade leaves the connection open, so a read up
        // to the close would not end by itself; such callers pass `until_close` false.
        auto read = [&](StreamClient &stream) {
            if (until_close)
                received = stream.ReadUntilClose();
            else
                stream.ReadUntil("\r\n\r\n", received);
        };
        if (! tls) {
            StreamClient client = StreamClient::Tcp(server.GetPort());
            // A failed send leaves `received` empty, which Parse turns into status 0.
            if (client.Send(request)) read(client);
            return received;
        }
        // The request is handed over as an option of the client, so nothing is sent from here;
        // only the answer is read from its stream.
        PythonTlsClient client(server.GetPort(), {{"send", request}});
        const json outcome = client.Outcome();
        // The outcome is returned as text so that it shows up in the message of the assertion that
        // fails on it.
        if (outcome.value("event", "") != "open") return "TLS: " + outcome.dump();
        read(client.Stream());
        return received;
    }

    static std::string Host(const bskWebSocketServer &server)
    {
        return "127.0.0.1:" + std::to_string(server.GetPort());
    }

    static TempDir *dir;
};

TempDir *WebSocketViewer::dir = nullptr;

TEST_F(WebSocketViewer, AnswersThePageAtSlashWithHeadersThatConfineIt)
{
    const std::string page = Page();
    // Each transport gets its own server, because the scheme in the policy follows the transport.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        auto server = StartServer(tls);
        const std::string host = Host(*server);
        // The second target shows that a query string does not change which page is served, nor
        // its headers.
        for (const std::string target : {"/", "/?url=ws://127.0.0.1:1"}) {
            SCOPED_TRACE(target);
            std::string request = "GET " + target;
            request += " HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/html\r\n\r\n";
            const Answer answer = Parse(Exchange(*server, tls, request));
            EXPECT_EQ(answer.status, 200);
            // Compared inside EXPECT_TRUE so that a mismatch does not print two whole pages.
            EXPECT_TRUE(answer.body == page) << "the body is not examples/viewer.html";
            const std::map<std::string, std::string> expected = {
                {"content-type", "text/html; charset=utf-8"},
                {"content-length", std::to_string(page.size())},
                {"content-security-policy",
                    "default-src 'none'; script-src " + InlineHash("script") + "; style-src " +
                        InlineHash("style") + "; connect-src 'self' " + (tls ? "wss://" : "ws://") +
                        host + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
                {"x-content-type-options", "nosniff"},
                {"cache-control", "no-store"},
                {"referrer-policy", "no-referrer"},
                {"x-frame-options", "DENY"},
                {"connection", "close"},
                {"server", USER_AGENT},
            };
            EXPECT_EQ(answer.headers, expected);
        }

        // HEAD: the same headers, no body.
        Answer head =
            Parse(Exchange(*server, tls, "HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        EXPECT_EQ(head.status, 200);
        // The length is that of the page a GET would bring, although no body follows.
        EXPECT_EQ(head.headers["content-length"], std::to_string(page.size()));
        EXPECT_EQ(head.body, "");

        // Serving the page is neither a refusal nor a client.
        const bskWebSocketServerFigures figures = server->GetFigures();
        EXPECT_EQ(figures.accepted, 0u);
        for (const uint64_t refused : figures.refused) EXPECT_EQ(refused, 0u);
    }
}

// A Host header is the client's to write: one that is no plain host[:port]
// adds nothing to the policy.
TEST_F(WebSocketViewer, AHostThatIsNoPlainHostAddsNothingToThePolicy)
{
    auto server = StartServer(false);
    // Hosts that would end the directive, add a second source or a scheme, or leave the value
    // empty if they were copied into the policy.
    for (const std::string host :
        {"127.0.0.1:1; script-src *", "a b", "x'y", "127.0.0.1:1,*", "ws://x", ""}) {
        SCOPED_TRACE(host);
        Answer answer =
            Parse(Exchange(*server, false, "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
        // Stops this test at once, since the policy of any other answer would prove nothing.
        ASSERT_EQ(answer.status, 200);
        const std::string policy = answer.headers["content-security-policy"];
        // The text runs from 'self' straight to base-uri, so any source added between them breaks
        // the match.
        EXPECT_NE(policy.find("; connect-src 'self'; base-uri 'none';"), std::string::npos)
            << policy;
        EXPECT_EQ(policy.find('*'), std::string::npos) << policy;
    }
}

// Every other request gets the answer it got before there was a page, the
// same as from a server with the page turned off; and with it off, "/" too.
TEST_F(WebSocketViewer, EveryOtherRequestKeepsItsAnswer)
{
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        auto with_page = StartServer(tls);
        auto without = StartServer(tls, false);
        // Begins with the end of the request line and names no port: the two servers listen on
        // different ports, yet must get identical bytes.
        const std::string host = "\r\nHost: 127.0.0.1\r\n";
        // Near misses of "/": paths that would become "/" if they were normalised or decoded, the
        // absolute form, and other methods on "/" itself.
        const std::vector<std::string> requests = {
            "GET /x HTTP/1.1" + host + "\r\n",
            "GET /index.html HTTP/1.1" + host + "\r\n",
            "GET //?a HTTP/1.1" + host + "\r\n",
            "GET /.. HTTP/1.1" + host + "\r\n",
            "GET /../ HTTP/1.1" + host + "\r\n",
            "GET /%2e%2e/ HTTP/1.1" + host + "\r\n",
            "GET /x/../ HTTP/1.1" + host + "\r\n",
            "GET http://127.0.0.1/ HTTP/1.1" + host + "\r\n",
            "GET * HTTP/1.1" + host + "\r\n",
            "POST / HTTP/1.1" + host + "Content-Length: 0\r\n\r\n",
            "PUT / HTTP/1.1" + host + "Content-Length: 0\r\n\r\n",
            "OPTIONS / HTTP/1.1" + host + "\r\n",
            "DELETE / HTTP/1.1" + host + "\r\n",
        };
        for (const std::string &request : requests) {
            SCOPED_TRACE(request.substr(0, request.find('\r')));
            const std::string answer = Exchange(*with_page, tls, request);
            // Checked besides the comparison below, because two exchanges that both failed would
            // also be equal.
            EXPECT_EQ(Parse(answer).status, 400) << answer;
            EXPECT_EQ(answer, Exchange(*without, tls, request));
        }
        // The request carries no upgrade headers, so without the page it is judged as a broken
        // handshake.
        const Answer off = Parse(Exchange(*without, tls, "GET / HTTP/1.1" + host + "\r\n"));
        EXPECT_EQ(off.status, 400);
        EXPECT_EQ(off.body, "The WebSocket handshake Connection field is missing");
        EXPECT_EQ(off.headers.count("content-security-policy"), 0u);
    }
}

struct OwnOriginCase {
    const char *host;    // PORT stands for the server's port
    const char *origin;  // as the Host
    bool tls;
    // 101 when the upgrade is admitted, 403 when its origin is refused.
    int status;
};

std::string WithPort(std::string text, int port)
{
    const size_t at = text.find("PORT");
    if (at != std::string::npos) text.replace(at, 4, std::to_string(port));
    return text;
}

// The page's origin is admitted without allowed_origins listing it; another
// origin, one of a name that resolves to the server (DNS rebinding) or of
// another scheme stays refused, whether or not the page is served.
TEST_F(WebSocketViewer, AdmitsItsOwnOriginAndRefusesEveryOther)
{
    // Host and Origin agreeing is not enough: the evil.example rows and the last row, with a port
    // that is not the server's, match each other and are still refused.
    const OwnOriginCase cases[] = {
        {"127.0.0.1:PORT", "http://127.0.0.1:PORT", false, 101},
        {"127.0.0.1:PORT", "https://127.0.0.1:PORT", true, 101},
        {"127.0.0.1:PORT", "https://dash.example.org", false, 101},  // listed
        {"127.0.0.1:PORT", "https://127.0.0.1:PORT", false, 403},
        {"127.0.0.1:PORT", "http://127.0.0.1:PORT", true, 403},
        {"127.0.0.1:PORT", "http://127.0.0.1:8000", false, 403},
        {"127.0.0.1:PORT", "null", false, 403},
        {"evil.example:PORT", "http://evil.example:PORT", false, 403},
        {"evil.example:PORT", "https://evil.example:PORT", true, 403},
        {"127.0.0.1:1", "http://127.0.0.1:1", false, 403},
    };
    LogCapture log;
    for (const bool viewer : {true, false}) {
        for (const OwnOriginCase &c : cases) {
            // A fresh server for each case, so that an accepted count of 1 can only come from this
            // handshake.
            auto server = StartServer(c.tls, viewer);
            const int port = server->GetPort();
            const std::string origin = WithPort(c.origin, port);
            SCOPED_TRACE(origin + " with Host " + WithPort(c.host, port) + (c.tls ? " (TLS)" : "") +
                         (viewer ? "" : ", no viewer"));
            const std::string answer =
                Exchange(*server, c.tls, Upgrade(WithPort(c.host, port), origin), false);
            // Parse needs a blank line to find a status, so one is appended; if the answer already
            // has its own, that one is found first and the extra lands in the body.
            EXPECT_EQ(Parse(answer + "\r\n\r\n").status, c.status) << answer;
            // Waited for rather than read once, as the figure may change only after the client has
            // its answer.
            if (c.status == 101)
                EXPECT_TRUE(WaitFor([&] { return server->GetFigures().accepted == 1; }));
            else
                EXPECT_TRUE(log.WaitForLine(": origin " + origin + " is not in allowed_origins"));
        }
    }
}

}  // namespace
