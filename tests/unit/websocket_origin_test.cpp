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

}  // namespace
