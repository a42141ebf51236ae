#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bsk-websocket-origin.h"

namespace {

struct OriginCase {
    std::vector<std::string> allowed;
    const char *origin;  // null: the handshake has no Origin header
    bool expected;
};

TEST(WebSocketOrigin, AdmitsListedOriginsAndClientsWithoutOne)
{
    const std::vector<std::string> dash = {"https://dash.example.org", "http://127.0.0.1:8000"};
    const OriginCase cases[] = {
        {dash, "https://dash.example.org", true},
        {dash, "http://127.0.0.1:8000", true},
        {dash, nullptr, true},
        {dash, "https://evil.example.net", false},
        {dash, "http://dash.example.org", false},        // another scheme
        {dash, "https://dash.example.org:8443", false},  // another port
        {dash, "http://127.0.0.1", false},
        {dash, "https://dash.example.org.evil.net", false},
        {dash, "https://sub.dash.example.org", false},
        {dash, "null", false},
        {dash, "", false},
        {dash, "*", false},  // only a list entry means "any"
        // Case and the scheme's default port make no difference.
        {dash, "HTTPS://Dash.Example.ORG", true},
        {dash, "https://dash.example.org:443", true},
        {{"http://a.example:80"}, "http://a.example", true},
        {{"ws://a.example"}, "ws://a.example:80", true},
        {{"http://a.example:443"}, "http://a.example", false},
        {{"http://[::1]:8000"}, "http://[::1]:8000", true},
        {{"http://[::1]:8000"}, "http://[::1]", false},
        // Pages opened from disk send "null".
        {{"null"}, "null", true},
        {{"null"}, "file://", false},
        {{"null"}, nullptr, true},
        {{"*"}, "https://anything.example", true},
        {{"*"}, "null", true},
        {{"https://dash.example.org", "*"}, "http://x", true},
        // An empty list admits only clients that send no Origin.
        {{}, nullptr, true},
        {{}, "null", false},
        {{}, "https://dash.example.org", false},
    };
    for (const auto &c : cases) {
        const std::string origin = c.origin != nullptr ? c.origin : "";
        EXPECT_EQ(bskWebSocketOriginAllowed(c.allowed, c.origin != nullptr ? &origin : nullptr),
            c.expected)
            << (c.origin != nullptr ? c.origin : "(no Origin)") << " against "
            << ::testing::PrintToString(c.allowed);
    }
}

TEST(WebSocketOrigin, AcceptsOnlyWholeOriginsAsListEntries)
{
    const std::pair<std::string, bool> cases[] = {
        {"*", true},
        {"null", true},
        {"https://dash.example.org", true},
        {"http://127.0.0.1:8000", true},
        {"http://[::1]:8000", true},
        {"http://[::1]", true},
        {"chrome-extension://abcdef", true},
        {"HTTPS://Dash.example.org", true},
        {"https://x:65535", true},
        {"", false},
        {"**", false},
        {"Null", false},
        {"dash.example.org", false},           // no scheme
        {"https://", false},                   // no host
        {"https://dash.example.org/", false},  // browsers send no path
        {"https://dash.example.org/app", false},
        {"https://dash.example.org?x", false},
        {"https://dash.example.org#x", false},
        {"https://user@dash.example.org", false},
        {"https://dash.example.org:", false},
        {"https://dash.example.org:0", false},
        {"https://dash.example.org:65536", false},
        {"https://dash.example.org:8o", false},
        {"https://dash.example.org:1:2", false},
        {"https://dash example.org", false},
        {"https://[::1", false},
        {"https://[]", false},
        {"https://[::1]x", false},
        {"1http://a", false},
        {"ht tp://a", false},
        {"://a", false},
    };
    for (const auto &c : cases) EXPECT_EQ(bskWebSocketOriginValid(c.first), c.second) << c.first;
}

struct OwnOriginCase {
    const char *origin;
    const char *host;  // the Host header
    bool tls;
    const char *local_address;
    unsigned local_port;
    bool expected;
};

// The viewer page's origin is the channel's own: scheme://Host, where the
// Host names the address and port the client reached, and nothing else.
TEST(WebSocketOrigin, AdmitsTheChannelsOwnOriginAndOnlyThat)
{
    const OwnOriginCase cases[] = {
        {"http://127.0.0.1:7151", "127.0.0.1:7151", false, "127.0.0.1", 7151, true},
        {"https://127.0.0.1:7151", "127.0.0.1:7151", true, "127.0.0.1", 7151, true},
        {"HTTP://127.0.0.1:7151", "127.0.0.1:7151", false, "127.0.0.1", 7151, true},
        {"http://10.1.2.3", "10.1.2.3", false, "10.1.2.3", 80, true},
        {"https://10.1.2.3", "10.1.2.3:443", true, "10.1.2.3", 443, true},
        {"http://[::1]:7151", "[::1]:7151", false, "::1", 7151, true},
        // A browser on the same machine may name loopback "localhost".
        {"http://localhost:7151", "localhost:7151", false, "127.0.0.1", 7151, true},
        {"http://LOCALHOST:7151", "localhost:7151", false, "127.0.0.1", 7151, true},
        {"http://localhost:7151", "localhost:7151", false, "10.1.2.3", 7151, false},
        // The scheme must be that of the channel: http for ws, https for wss.
        {"https://127.0.0.1:7151", "127.0.0.1:7151", false, "127.0.0.1", 7151, false},
        {"http://127.0.0.1:7151", "127.0.0.1:7151", true, "127.0.0.1", 7151, false},
        {"ws://127.0.0.1:7151", "127.0.0.1:7151", false, "127.0.0.1", 7151, false},
        // Another page than the one the Host names.
        {"http://127.0.0.1:8000", "127.0.0.1:7151", false, "127.0.0.1", 7151, false},
        {"http://127.0.0.2:7151", "127.0.0.1:7151", false, "127.0.0.1", 7151, false},
        {"null", "127.0.0.1:7151", false, "127.0.0.1", 7151, false},
        {"http://127.0.0.1:7151/", "127.0.0.1:7151", false, "127.0.0.1", 7151, false},
        {"http://127.0.0.1:7151/x", "127.0.0.1:7151/x", false, "127.0.0.1", 7151, false},
        // A Host that does not name where the client arrived: another port, another
        // address, or a name (made to resolve here, as by DNS rebinding).
        {"http://127.0.0.1:8000", "127.0.0.1:8000", false, "127.0.0.1", 7151, false},
        {"http://127.0.0.1", "127.0.0.1", false, "127.0.0.1", 7151, false},
        {"http://127.0.0.2:7151", "127.0.0.2:7151", false, "127.0.0.1", 7151, false},
        {"http://evil.example:7151", "evil.example:7151", false, "127.0.0.1", 7151, false},
        {"http://127.0.0.1.evil.example:7151", "127.0.0.1.evil.example:7151", false, "127.0.0.1",
            7151, false},
        {"http://user@127.0.0.1:7151", "user@127.0.0.1:7151", false, "127.0.0.1", 7151, false},
        {"http://", "", false, "127.0.0.1", 7151, false},
        {"http://127.0.0.1:7151", "127.0.0.1:7151", false, "", 7151, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bskWebSocketOwnOrigin(c.origin, c.host, c.tls, c.local_address, c.local_port),
            c.expected)
            << c.origin << " with Host " << c.host << (c.tls ? " over TLS" : "") << " at "
            << c.local_address << ":" << c.local_port;
    }
}

}  // namespace
