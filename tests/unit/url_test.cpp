#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "bsk-url.h"

namespace {

struct UrlCase {
    std::string input;
    int32_t status;
    std::string scheme, host, port, path, query, fragment, username, password;
};

std::ostream &operator<<(std::ostream &out, const UrlCase &c)
{
    std::string shown;
    for (char ch : c.input) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
    return out << '"' << shown << '"';
}

using namespace std::string_literals;

const int32_t OK = ParseURL::STATUS_OK;
const int32_t NO_COLON = ParseURL::STATUS_NO_COLON;
const int32_t BAD_SCHEME = ParseURL::STATUS_BAD_SCHEME;
const int32_t NO_SLASHES = ParseURL::STATUS_NO_SLASHES;
const int32_t BAD_END = ParseURL::STATUS_BAD_AUTHORITY_END;

// input, status, scheme, host, port, path, query, fragment, username, password
const UrlCase CASES[] = {
    // The three shapes channels use.
    {"unix:///var/run/sink.sock", OK, "unix", "", "", "/var/run/sink.sock", "", "", "", ""},
    {"tcp://0.0.0.0:7150", OK, "tcp", "0.0.0.0", "7150", "", "", "", "", ""},
    {"ws://0.0.0.0:8080/feed?x=1", OK, "ws", "0.0.0.0", "8080", "/feed", "x=1", "", "", ""},
    // Every component; only the scheme is lower-cased.
    {"WSS://Example:443/a/b?c=d#e", OK, "wss", "Example", "443", "/a/b", "c=d", "e", "", ""},
    {"Tcp+X.y-Z://h", OK, "tcp+x.y-z", "h", "", "", "", "", "", ""},
    // Result codes and their empty fields.
    {"", NO_COLON, "", "", "", "", "", "", "", ""},
    {"/var/run/sink.sock", NO_COLON, "", "", "", "", "", "", "", ""},
    {"0.0.0.0:7150", BAD_SCHEME, "", "", "", "", "", "", "", ""},
    {"my_scheme://x", BAD_SCHEME, "", "", "", "", "", "", "", ""},
    {"tcp4://x", BAD_SCHEME, "", "", "", "", "", "", "", ""},
    {"t cp://x", BAD_SCHEME, "", "", "", "", "", "", "", ""},
    {"t\xc3\xa9p://x", BAD_SCHEME, "", "", "", "", "", "", "", ""},
    {"localhost:7150", NO_SLASHES, "", "", "", "", "", "", "", ""},
    {"unix:/x", NO_SLASHES, "", "", "", "", "", "", "", ""},
    {"tcp:", NO_SLASHES, "", "", "", "", "", "", "", ""},
    {"tcp:/", NO_SLASHES, "", "", "", "", "", "", "", ""},
    {"tcp://[::1]x", BAD_END, "", "", "", "", "", "", "", ""},
    {"tcp://u:p@[::1]?q#f", BAD_END, "", "", "", "", "", "", "", ""},
    // The scheme is only what precedes the first colon.
    {"://host", OK, "", "host", "", "", "", "", "", ""},
    {"tcp://", OK, "tcp", "", "", "", "", "", "", ""},
    {"tcp:///x", OK, "tcp", "", "", "/x", "", "", "", ""},
    // Hosts: brackets kept, an unclosed bracket runs to the end.
    {"tcp://[::1]:8080", OK, "tcp", "[::1]", "8080", "", "", "", "", ""},
    {"ws://[::1]:8080/p", OK, "ws", "[::1]", "8080", "/p", "", "", "", ""},
    {"tcp://[::1]", OK, "tcp", "[::1]", "", "", "", "", "", ""},
    {"tcp://[::1", OK, "tcp", "[::1", "", "", "", "", "", ""},
    {"tcp://[::1/x:9", OK, "tcp", "[::1/x:9", "", "", "", "", "", ""},
    {"tcp://host?x=1", OK, "tcp", "host?x=1", "", "", "", "", "", ""},
    {"tcp://host#frag", OK, "tcp", "host#frag", "", "", "", "", "", ""},
    {"unix://var/run/s.sock", OK, "unix", "var", "", "/run/s.sock", "", "", "", ""},
    // Ports: possibly empty, anything up to the next slash.
    {"tcp://host:", OK, "tcp", "host", "", "", "", "", "", ""},
    {"tcp://host:/p", OK, "tcp", "host", "", "/p", "", "", "", ""},
    {"tcp://host:http", OK, "tcp", "host", "http", "", "", "", "", ""},
    {"tcp://h:1?a#b:c", OK, "tcp", "h", "1?a#b:c", "", "", "", "", ""},
    // Path, query and fragment.
    {"tcp://h/p#f?g", OK, "tcp", "h", "", "/p", "", "f?g", "", ""},
    {"tcp://h/p?q?r#f#g", OK, "tcp", "h", "", "/p", "q?r", "f#g", "", ""},
    {"tcp://h/?#", OK, "tcp", "h", "", "/", "", "", "", ""},
    {"tcp://h/a/b:c@d", OK, "tcp", "h", "", "/a/b:c@d", "", "", "", ""},
    // User information.
    {"tcp://user:secret@host:80/p", OK, "tcp", "host", "80", "/p", "", "", "user", "secret"},
    {"tcp://user:@host", OK, "tcp", "host", "", "", "", "", "user", ""},
    {"tcp://user@host", OK, "tcp", "host", "", "", "", "", "user", ""},
    {"tcp://@host", OK, "tcp", "host", "", "", "", "", "", ""},
    {"tcp://u:p:q@h", OK, "tcp", "h", "", "", "", "", "u", "p:q"},
    {"tcp://a@b@c", OK, "tcp", "b@c", "", "", "", "", "a", ""},
    {"tcp://a:b@c@d:1", OK, "tcp", "c@d", "1", "", "", "", "a", "b"},
    {"tcp://u@[::1]:9/p", OK, "tcp", "[::1]", "9", "/p", "", "", "u", ""},
    {"tcp://u@", OK, "tcp", "", "", "", "", "", "u", ""},
    // The look-ahead for "@" stops at a slash but not at "?" or "#".
    {"tcp://h?x@y", OK, "tcp", "y", "", "", "", "", "h?x", ""},
    {"tcp://h#x:y@z", OK, "tcp", "z", "", "", "", "", "h#x", "y"},
    {"tcp://h/x@y", OK, "tcp", "h", "", "/x@y", "", "", "", ""},
    // An embedded NUL ends the text.
    {"tcp://h:1\0/p"s, OK, "tcp", "h", "1", "", "", "", "", ""},
    {"tcp\0://h"s, NO_COLON, "", "", "", "", "", "", "", ""},
    {"\0tcp://h"s, NO_COLON, "", "", "", "", "", "", "", ""},
};

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, SplitsIntoComponents)
{
    const UrlCase &c = GetParam();
    const ParseURL url = ParseURL::parseURL(c.input);
    EXPECT_EQ(url.status, c.status);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.query, c.query);
    EXPECT_EQ(url.fragment, c.fragment);
    EXPECT_EQ(url.username, c.username);
    EXPECT_EQ(url.password, c.password);
}

INSTANTIATE_TEST_SUITE_P(Table, ParseUrlTest, ::testing::ValuesIn(CASES));

}  // namespace
