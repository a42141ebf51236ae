// Where a handshake presents its bearer token, and its comparison with the
// channel's tokens.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bsk-websocket-auth.h"

namespace {

struct PresentedCase {
    const char *authorization;  // null: no header
    const char *target;
    const char *token;  // null: none presented
};

const PresentedCase PRESENTED[] = {
    {nullptr, "/", nullptr},
    {"Bearer abc", "/", "abc"},
    {"bearer abc", "/", "abc"},
    {"BEARER \t abc.def-ghi_~+/= \t", "/", "abc.def-ghi_~+/="},
    {"Bearer abc", "/?token=other", "abc"},
    // Another scheme, or no credentials, leaves the query to say.
    {"Basic dXNlcjpwdw==", "/?token=q", "q"},
    {"Bearerabc", "/", nullptr},
    {"Bearer", "/?token=q", "q"},
    {"Bearer   ", "/", nullptr},
    {nullptr, "/?token=abc", "abc"},
    {nullptr, "/feed/x?a=1&token=abc&b=2", "abc"},
    {nullptr, "/?token=first&token=second", "first"},
    {nullptr, "/?token=a%2Fb%3d%25c+d%20e", "a/b=%c+d e"},
    // An escape that is not one stays as written.
    {nullptr, "/?token=a%zz%4", "a%zz%4"},
    {nullptr, "/?token=", nullptr},
    {nullptr, "/?token", nullptr},
    {nullptr, "/?xtoken=abc&mytoken=abc", nullptr},
    {nullptr, "/token=abc", nullptr},
    {nullptr, "/?a=b#token=abc", nullptr},
};

TEST(WebSocketAuth, PresentedTokenComesFromABearerHeaderElseTheQuery)
{
    for (const PresentedCase &c : PRESENTED) {
        const std::string header = c.authorization != nullptr ? c.authorization : "";
        SCOPED_TRACE(header + " / " + c.target);
        const std::optional<std::string> token =
            bskWebSocketPresentedToken(c.authorization != nullptr ? &header : nullptr, c.target);
        if (c.token == nullptr)
            EXPECT_FALSE(token) << *token;
        else
            EXPECT_EQ(token.value_or("(none)"), c.token);
    }
}

TEST(WebSocketAuth, OnlyAWholeTokenOfTheListIsKnown)
{
    const std::vector<std::string> tokens = {"first-token", "second", std::string("nul\0x", 5)};
    EXPECT_TRUE(bskWebSocketTokenKnown(tokens, "first-token"));
    EXPECT_TRUE(bskWebSocketTokenKnown(tokens, "second"));
    EXPECT_TRUE(bskWebSocketTokenKnown(tokens, std::string("nul\0x", 5)));
    for (const char *other : {"", "first", "first-token2", "First-token", "secon", "nul", "x"})
        EXPECT_FALSE(bskWebSocketTokenKnown(tokens, other)) << other;
    EXPECT_FALSE(bskWebSocketTokenKnown({}, "first-token"));
}

TEST(WebSocketAuth, TheVerdictTellsNoTokenFromAWrongOne)
{
    const std::vector<std::string> tokens = {"t1", "t2"};
    const std::string bearer = "Bearer t2";
    const std::string wrong = "Bearer t3";
    EXPECT_EQ(bskWebSocketAuthorize({}, nullptr, "/"), BSK_AUTH_GRANTED);
    EXPECT_EQ(bskWebSocketAuthorize({}, &wrong, "/?token=x"), BSK_AUTH_GRANTED);
    EXPECT_EQ(bskWebSocketAuthorize(tokens, &bearer, "/"), BSK_AUTH_GRANTED);
    EXPECT_EQ(bskWebSocketAuthorize(tokens, nullptr, "/?token=t1"), BSK_AUTH_GRANTED);
    EXPECT_EQ(bskWebSocketAuthorize(tokens, nullptr, "/"), BSK_AUTH_NO_TOKEN);
    EXPECT_EQ(bskWebSocketAuthorize(tokens, nullptr, "/?token="), BSK_AUTH_NO_TOKEN);
    EXPECT_EQ(bskWebSocketAuthorize(tokens, &wrong, "/"), BSK_AUTH_WRONG_TOKEN);
    // A wrong header is not made good by a right query.
    EXPECT_EQ(bskWebSocketAuthorize(tokens, &wrong, "/?token=t1"), BSK_AUTH_WRONG_TOKEN);
    EXPECT_EQ(bskWebSocketAuthorize(tokens, nullptr, "/?token=t"), BSK_AUTH_WRONG_TOKEN);
}

}  // namespace
