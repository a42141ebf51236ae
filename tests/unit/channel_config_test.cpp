/*
 * Tests how a bskChannel is built from a JSON configuration, how its default I/O thread count is
 * chosen, and what a copy of a channel keeps. The table CASES holds rows made by Accept, AcceptTls
 * or Reject and adjusted by wrappers such as WithOrigins; a row pairs a JSON text with either the
 * expected settings or the expected error. The parameterized test parses the JSON, builds a
 * channel named "feed" and hands the row to ExpectAccepted or ExpectRejected. Expansion of ${...}
 * depends on process-wide variables, which the fixture sets before each row and clears afterwards.
 * The remaining tests build their channels directly, and one of them opens a real Unix socket.
 */
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "brellind.h"
#include "bsk-channel.h"
#include "bsk-websocket-server.h"
#include "stream-client.h"
#include "test-support.h"

namespace {

using Type = bskChannel::Type;

// What a channel built from `json` must hold, or the text it must be
// rejected with (`error` not empty).
struct ChannelCase {
    // Kept as text and parsed in the test body, so the row can be printed as written and a
    // malformed text fails its own case instead of the building of the table.
    std::string json;
    // Input, not expectation: it is the constructor's third argument and turns up in bind_port
    // when the address names no port.
    std::string default_port;
    // Also selects the check: an empty text means the row must be accepted, so a rejection has to
    // carry its exact message here.
    std::string error;
    // Tells which exception must carry the text: nlohmann's type_error when true, bdException when
    // false.
    bool json_library_error;
    Type type;
    // The helpers fill this struct by position. Swapping two of these strings, or adding one
    // between them, would still compile in places while shifting the expected values, so change
    // the helpers' initializer lists together with the order here.
    std::string bind_addr, bind_port, tls_cert, tls_key, tls_ca;
    bool tls_verify_peer;
    // The last field without a default, so the helpers' lists must reach at least this far; the
    // fields below keep their defaults until a wrapper replaces them.
    size_t client_queue_limit;
    // Expected when the JSON has no allowed_origins, and also for tcp and unix rows that have the
    // key, because it is not read there.
    std::vector<std::string> allowed_origins = {"*"};
    std::vector<std::string> auth_tokens = {};
    size_t max_connections = bskChannel::DEFAULT_MAX_CONNECTIONS;
    // Half of the total, the same rule that WithMaxConnections applies to an explicit limit.
    size_t max_connections_per_address = bskChannel::DEFAULT_MAX_CONNECTIONS / 2;
    // Computed on the machine that runs the tests, so rows without io_threads hold whatever its
    // number of cores.
    size_t io_threads = bskWebSocketServer::DefaultIoThreads();
};

// GoogleTest finds this by argument-dependent lookup and prints the JSON of a failing row; without
// it the report would show the raw bytes of the struct. It has to stay in the namespace of
// ChannelCase to be found.
std::ostream &operator<<(std::ostream &out, const ChannelCase &c) { return out << c.json; }

// The queue limit expected of rows whose JSON does not set client_queue_limit. Accept uses it as
// its default argument.
const size_t LIMIT = bskChannel::DEFAULT_CLIENT_QUEUE_LIMIT;

// A row that must be accepted with no TLS settings in effect. It also serves tcp and ws rows whose
// JSON does contain TLS keys: the expected strings stay empty and verification stays true, which
// shows that the keys were ignored.
ChannelCase Accept(const std::string &json, Type type, const std::string &addr,
    const std::string &port, size_t limit = LIMIT)
{
    // The first "1750" is the default port given to the constructor. A row that expects port
    // "1750" for an address without a port therefore checks the fallback.
    return {json, "1750", "", false, type, addr, port, "", "", "", true, limit};
}

ChannelCase AcceptTls(const std::string &json, const std::string &cert, const std::string &key,
    const std::string &ca, bool verify)
{
    return {json, "1750", "", false, bskChannel::TYPE_WSS, "0.0.0.0", "8443", cert, key, ca, verify,
        LIMIT};
}

// The same settings read by a tls channel, which takes its TLS keys as wss does.
ChannelCase OverRawTls(ChannelCase c)
{
    // The row is a copy taken by value, so only the expected type changes; address, port and TLS
    // values stay as AcceptTls set them.
    c.type = bskChannel::TYPE_TLS;
    return c;
}

// A row that must be rejected with exactly `error`, which must not be empty or the row would be
// run as an accepted one.
ChannelCase Reject(const std::string &json, const std::string &error)
{
    // The type and all values after it are fillers: ExpectRejected compares none of them, because
    // no channel exists to compare with.
    return {json, "1750", error, false, bskChannel::TYPE_NONE, "", "", "", "", "", true, 0};
}

// For values on which the JSON library itself throws while converting them. The expected texts are
// the library's own wording, so they have to follow it if that wording changes.
ChannelCase RejectByJsonLibrary(const std::string &json, const std::string &error)
{
    ChannelCase c = Reject(json, error);
    c.json_library_error = true;
    return c;
}

// Replaces the whole expected list. An empty list therefore expects a channel that holds no origin
// at all, which differs from the default of "*" for an absent key.
ChannelCase WithOrigins(ChannelCase c, const std::vector<std::string> &origins)
{
    c.allowed_origins = origins;
    return c;
}

// The tokens are given as they must look after expansion: "${SECRET}x" in the JSON is expected as
// "s3cr%t/+x".
ChannelCase WithTokens(ChannelCase c, const std::vector<std::string> &tokens)
{
    c.auth_tokens = tokens;
    return c;
}

// The per-address limit that goes with it by default.
ChannelCase WithMaxConnections(ChannelCase c, size_t max_connections)
{
    c.max_connections = max_connections;
    // Integer division rounds down and the result is raised to at least 1: 127 gives 63, 3 gives
    // 1, and 1 gives 0, which becomes 1. The explicit size_t is needed because the two arguments
    // have different types, from which std::max could not deduce one.
    c.max_connections_per_address = std::max<size_t>(max_connections / 2, 1);
    return c;
}

// When a row sets both limits, this must be the outer wrapper, because WithMaxConnections
// overwrites the per-address value.
ChannelCase WithPerAddress(ChannelCase c, size_t per_address)
{
    c.max_connections_per_address = per_address;
    return c;
}

// Replaces the machine-dependent default with the fixed number that the JSON asks for.
ChannelCase WithIoThreads(ChannelCase c, size_t io_threads)
{
    c.io_threads = io_threads;
    return c;
}

// Changes what is passed to the constructor and leaves the expected bind_port alone, so a row that
// falls back to the default must name the same port twice, as the "9000" rows do.
ChannelCase WithDefaultPort(ChannelCase c, const std::string &default_port)
{
    c.default_port = default_port;
    return c;
}

// Short names for the rows below. The tls rows need none, as OverRawTls sets their type.
const bskChannel::Type UNIX = bskChannel::TYPE_UNIX;
const bskChannel::Type TCP = bskChannel::TYPE_TCP;
const bskChannel::Type WS = bskChannel::TYPE_WS;
const bskChannel::Type WSS = bskChannel::TYPE_WSS;

// Expected when bind_address is absent, spelled in another case, or empty, including when it
// becomes empty through expansion. The messages say bind_addr although the JSON key is
// bind_address, and they are compared literally.
const std::string MISSING = "feed: required parameter missing: bind_addr";
// Expected when the text does not parse as a scheme, "://" and an address.
const std::string INVALID = "feed: invalid parameter: bind_addr";
const std::string NO_ADDR = "feed: no bind_addr value set.";

const ChannelCase CASES[] = {
    // "bind_address" missing, empty or of the wrong JSON type.
    Reject(R"({})", MISSING),
    Reject(R"({"bind_address": ""})", MISSING),
    Reject(R"({"bind_address": "${EMPTY}"})", MISSING),
    Reject(R"({"Bind_Address": "tcp://h:1"})", MISSING),
    RejectByJsonLibrary(R"({"bind_address": 7150})",
        "[json.exception.type_error.302] type must be string, but is number"),
    RejectByJsonLibrary(R"({"bind_address": null})",
        "[json.exception.type_error.302] type must be string, but is null"),
    RejectByJsonLibrary(R"({"bind_address": ["tcp://h:1"]})",
        "[json.exception.type_error.302] type must be string, but is array"),

    // Network channels: host and port, the default port when none is given.
    Accept(R"({"bind_address": "tcp://0.0.0.0:7150"})", TCP, "0.0.0.0", "7150"),
    Accept(R"({"bind_address": "tcp://0.0.0.0"})", TCP, "0.0.0.0", "1750"),
    Accept(R"({"bind_address": "tcp://0.0.0.0:"})", TCP, "0.0.0.0", "1750"),
    WithDefaultPort(Accept(R"({"bind_address": "tcp://0.0.0.0"})", TCP, "0.0.0.0", "9000"), "9000"),
    Accept(R"({"bind_address": "TCP://localhost:7150"})", TCP, "localhost", "7150"),
    Accept(R"({"bind_address": "tcp://localhost:http"})", TCP, "localhost", "http"),
    Accept(R"({"bind_address": "ws://[::1]:8080"})", WS, "[::1]", "8080"),
    Accept(R"({"bind_address": "ws://0.0.0.0:8080/feed?x=1"})", WS, "0.0.0.0", "8080"),
    Accept(R"({"bind_address": "Ws://u:p@h:1/p?q#f"})", WS, "h", "1"),
    Accept(R"({"bind_address": "tcp://h:1", "enable": false, "other": 1})", TCP, "h", "1"),

    // Unix channels: the path; the port stays the default.
    Accept(R"({"bind_address": "unix:///var/run/sink.sock"})", UNIX, "/var/run/sink.sock", "1750"),
    WithDefaultPort(Accept(R"({"bind_address": "unix:///s"})", UNIX, "/s", "9000"), "9000"),
    Accept(R"({"bind_address": "unix://var/run/sink.sock"})", UNIX, "/run/sink.sock", "1750"),
    Accept(R"({"bind_address": "unix://h:1/tmp/a?b"})", UNIX, "/tmp/a", "1750"),
    Accept(R"({"bind_address": "unix:///tmp/a#b"})", UNIX, "/tmp/a", "1750"),

    // Rejected addresses, each by the first step that fails.
    Reject(R"({"bind_address": "0.0.0.0:7150"})", INVALID),
    Reject(R"({"bind_address": "localhost:7150"})", INVALID),
    Reject(R"({"bind_address": "/var/run/sink.sock"})", INVALID),
    Reject(R"({"bind_address": "unix:/var/run/sink.sock"})", INVALID),
    Reject(R"({"bind_address": "tcp://[::1]x"})", INVALID),
    Reject(R"({"bind_address": "udp://0.0.0.0:7150"})", "feed: invalid bind_proto value: udp"),
    Reject(R"({"bind_address": "UDP://0.0.0.0:7150"})", "feed: invalid bind_proto value: udp"),
    Reject(R"({"bind_address": "ftp:///x"})", "feed: invalid bind_proto value: ftp"),
    Reject(R"({"bind_address": "://h:1"})", "feed: invalid bind_proto value: "),
    Reject(R"({"bind_address": "unix://sink.sock"})", NO_ADDR),
    Reject(R"({"bind_address": "tcp:///x"})", NO_ADDR),
    Reject(R"({"bind_address": "wss://:8443"})", NO_ADDR),

    // TLS settings: read for wss and tls only, wrong types ignored.
    AcceptTls(R"({"bind_address": "wss://0.0.0.0:8443"})", "", "", "SYSTEM", true),
    AcceptTls(R"({"bind_address": "wss://0.0.0.0:8443", "tls_cert": "/c.pem",
        "tls_key": "/k.pem", "tls_ca": "/ca.pem"})",
        "/c.pem", "/k.pem", "/ca.pem", true),
    AcceptTls(R"({"bind_address": "wss://0.0.0.0:8443", "tls_ca": "/ca.pem",
        "tls_verify_peer": false})",
        "", "", "NONE", false),
    AcceptTls(R"({"bind_address": "wss://0.0.0.0:8443", "tls_verify_peer": true})", "", "",
        "SYSTEM", true),
    AcceptTls(R"({"bind_address": "wss://0.0.0.0:8443", "tls_ca": "/ca.pem",
        "tls_verify_peer": "false"})",
        "", "", "/ca.pem", true),
    AcceptTls(R"({"bind_address": "wss://0.0.0.0:8443", "tls_verify_peer": 0})", "", "", "SYSTEM",
        true),
    AcceptTls(R"({"bind_address": "wss://0.0.0.0:8443", "tls_cert": 5, "tls_key": null,
        "tls_ca": ["/ca.pem"]})",
        "", "", "SYSTEM", true),
    AcceptTls(R"({"bind_address": "WSS://0.0.0.0:8443", "TLS_CA": "/ca.pem"})", "", "", "SYSTEM",
        true),
    OverRawTls(AcceptTls(R"({"bind_address": "tls://0.0.0.0:8443"})", "", "", "SYSTEM", true)),
    OverRawTls(AcceptTls(R"({"bind_address": "TLS://0.0.0.0:8443", "tls_cert": "/c.pem",
        "tls_key": "/k.pem", "tls_ca": "/ca.pem"})",
        "/c.pem", "/k.pem", "/ca.pem", true)),
    OverRawTls(AcceptTls(R"({"bind_address": "tls://0.0.0.0:8443", "tls_ca": "/ca.pem",
        "tls_verify_peer": false})",
        "", "", "NONE", false)),
    OverRawTls(AcceptTls(R"({"bind_address": "tls://0.0.0.0:8443", "tls_cert": 5,
        "tls_ca": ["/ca.pem"]})",
        "", "", "SYSTEM", true)),
    Accept(R"({"bind_address": "tcp://h:1", "tls_cert": "/c.pem", "tls_key": "/k.pem",
        "tls_ca": "/ca.pem", "tls_verify_peer": false})",
        TCP, "h", "1"),
    Accept(R"({"bind_address": "ws://h:1", "tls_cert": "/c.pem", "tls_verify_peer": false})", WS,
        "h", "1"),

    // Every string value is expanded, the address before it is parsed.
    Accept(R"({"bind_address": "unix://${RUN}/sink.sock"})", UNIX, "/run/bsk/sink.sock", "1750"),
    Accept(R"({"bind_address": "tcp://${HOST}:${PORT}"})", TCP, "127.0.0.1", "7150"),
    Accept(R"({"bind_address": "${ADDRESS}"})", WS, "127.0.0.2", "9"),
    Accept(R"({"bind_address": "tcp://h:${NOPE}"})", TCP, "h", "${NOPE}"),
    Reject(R"({"bind_address": "${UDP}"})", "feed: invalid bind_proto value: udp"),
    AcceptTls(R"({"bind_address": "wss://0.0.0.0:8443", "tls_cert": "${CERTS}/c.pem",
        "tls_key": "${CERTS}/k.pem", "tls_ca": "${CERTS}/ca.pem"})",
        "/etc/bsk/c.pem", "/etc/bsk/k.pem", "/etc/bsk/ca.pem", true),

    // client_queue_limit: a non-negative integer, read for every type once
    // the address is settled.
    Accept(R"({"bind_address": "tcp://h:1", "client_queue_limit": 0})", TCP, "h", "1", 0),
    Accept(R"({"bind_address": "unix:///s", "client_queue_limit": 4096})", UNIX, "/s", "1750",
        4096),
    Accept(R"({"bind_address": "ws://h:1", "client_queue_limit": 18446744073709551615})", WS, "h",
        "1", std::numeric_limits<size_t>::max()),
    Reject(R"({"bind_address": "tcp://h:1", "client_queue_limit": -1})",
        "feed: invalid client_queue_limit value: -1"),
    Reject(R"({"bind_address": "tcp://h:1", "client_queue_limit": 1.5})",
        "feed: invalid client_queue_limit value: 1.5"),
    Reject(R"({"bind_address": "tcp://h:1", "client_queue_limit": 1e3})",
        "feed: invalid client_queue_limit value: 1000.0"),
    Reject(R"({"bind_address": "tcp://h:1", "client_queue_limit": "4096"})",
        "feed: invalid client_queue_limit value: \"4096\""),
    Reject(R"({"bind_address": "tcp://h:1", "client_queue_limit": true})",
        "feed: invalid client_queue_limit value: true"),
    Reject(R"({"bind_address": "unix:///s", "client_queue_limit": null})",
        "feed: invalid client_queue_limit value: null"),
    Reject(R"({"bind_address": "wss://h:1", "client_queue_limit": [1]})",
        "feed: invalid client_queue_limit value: [1]"),
    Reject(R"({"bind_address": "udp://h:1", "client_queue_limit": -1})",
        "feed: invalid bind_proto value: udp"),
    Reject(R"({"bind_address": "unix://s", "client_queue_limit": -1})", NO_ADDR),

    // allowed_origins: an array of whole origins, "null" or "*", each
    // expanded; read for ws and wss only.
    WithOrigins(Accept(R"({"bind_address": "ws://h:1",
        "allowed_origins": ["https://dash.example.org", "null", "http://[::1]:8000"]})",
                    WS, "h", "1"),
        {"https://dash.example.org", "null", "http://[::1]:8000"}),
    WithOrigins(Accept(R"({"bind_address": "ws://h:1", "allowed_origins": ["*"]})", WS, "h", "1"),
        {"*"}),
    WithOrigins(Accept(R"({"bind_address": "ws://h:1", "allowed_origins": []})", WS, "h", "1"), {}),
    WithOrigins(
        Accept(R"({"bind_address": "ws://h:1", "allowed_origins": ["${SITE}"]})", WS, "h", "1"),
        {"https://dash.example.org"}),
    WithOrigins(AcceptTls(R"({"bind_address": "wss://0.0.0.0:8443",
        "allowed_origins": ["https://dash.example.org:8443"]})",
                    "", "", "SYSTEM", true),
        {"https://dash.example.org:8443"}),
    Accept(R"({"bind_address": "tcp://h:1", "allowed_origins": 5})", TCP, "h", "1"),
    Accept(R"({"bind_address": "unix:///s", "allowed_origins": ["/"]})", UNIX, "/s", "1750"),
    Reject(R"({"bind_address": "ws://h:1", "allowed_origins": "https://dash.example.org"})",
        R"(feed: invalid allowed_origins value: "https://dash.example.org")"),
    Reject(R"({"bind_address": "ws://h:1", "allowed_origins": {"https://a.example": true}})",
        R"(feed: invalid allowed_origins value: {"https://a.example":true})"),
    Reject(R"({"bind_address": "ws://h:1", "allowed_origins": null})",
        "feed: invalid allowed_origins value: null"),
    Reject(R"({"bind_address": "ws://h:1", "allowed_origins": ["null", 7]})",
        "feed: invalid allowed_origins value: 7"),
    Reject(R"({"bind_address": "wss://h:1", "allowed_origins": ["https://dash.example.org/"]})",
        R"(feed: invalid allowed_origins value: "https://dash.example.org/")"),
    Reject(R"({"bind_address": "ws://h:1", "allowed_origins": ["dash.example.org"]})",
        R"(feed: invalid allowed_origins value: "dash.example.org")"),
    Reject(R"({"bind_address": "ws://h:1", "allowed_origins": [""]})",
        R"(feed: invalid allowed_origins value: "")"),
    Reject(R"({"bind_address": "ws://h:1", "allowed_origins": ["${EMPTY}"]})",
        R"(feed: invalid allowed_origins value: "${EMPTY}")"),
    Reject(R"({"bind_address": "ws://h:1", "allowed_origins": [["*"]]})",
        R"(feed: invalid allowed_origins value: ["*"])"),
    Reject(R"({"bind_address": "wss://:1", "allowed_origins": 5})", NO_ADDR),
    // auth_tokens: a non-empty array of tokens, each expanded and not empty;
    // read for ws and wss only.
    WithTokens(Accept(R"({"bind_address": "ws://h:1", "auth_tokens": ["a b", "${SECRET}x"]})", WS,
                   "h", "1"),
        {"a b", "s3cr%t/+x"}),
    WithTokens(AcceptTls(R"({"bind_address": "wss://0.0.0.0:8443", "auth_tokens": ["${SECRET}"]})",
                   "", "", "SYSTEM", true),
        {"s3cr%t/+"}),
    Accept(R"({"bind_address": "tcp://h:1", "auth_tokens": 5})", TCP, "h", "1"),
    Reject(R"({"bind_address": "ws://h:1", "auth_tokens": ["${EMPTY}"]})",
        "feed: invalid auth_tokens value: (hidden)"),
    Reject(R"({"bind_address": "wss://h:1", "auth_tokens": [["a"]]})",
        "feed: invalid auth_tokens value: (hidden)"),
    // max_connections: a positive integer, 128 when absent.
    WithMaxConnections(
        Accept(R"({"bind_address": "ws://h:1", "max_connections": 1})", WS, "h", "1"), 1),
    WithMaxConnections(
        Accept(R"({"bind_address": "ws://h:1", "max_connections": 127})", WS, "h", "1"), 127),
    WithMaxConnections(
        Accept(R"({"bind_address": "ws://h:1", "max_connections": 10000})", WS, "h", "1"), 10000),
    Reject(R"({"bind_address": "ws://h:1", "max_connections": 0})",
        "feed: invalid max_connections value: 0"),
    Reject(R"({"bind_address": "ws://h:1", "max_connections": -5})",
        "feed: invalid max_connections value: -5"),
    Reject(R"({"bind_address": "ws://h:1", "max_connections": "256"})",
        "feed: invalid max_connections value: \"256\""),
    Reject(R"({"bind_address": "ws://h:1", "max_connections": 2.5})",
        "feed: invalid max_connections value: 2.5"),
    // max_connections_per_address: a positive integer, half of max_connections
    // (at least 1) when absent; more than max_connections is no error.
    WithMaxConnections(
        Accept(R"({"bind_address": "ws://h:1", "max_connections": 3})", WS, "h", "1"), 3),
    WithPerAddress(WithMaxConnections(Accept(R"({"bind_address": "ws://h:1",
        "max_connections": 10, "max_connections_per_address": 10})",
                                          WS, "h", "1"),
                       10),
        10),
    WithPerAddress(
        Accept(R"({"bind_address": "ws://h:1", "max_connections_per_address": 3})", WS, "h", "1"),
        3),
    WithPerAddress(
        Accept(R"({"bind_address": "ws://h:1", "max_connections_per_address": 500})", WS, "h", "1"),
        500),
    Reject(R"({"bind_address": "ws://h:1", "max_connections_per_address": 0})",
        "feed: invalid max_connections_per_address value: 0"),
    Reject(R"({"bind_address": "ws://h:1", "max_connections_per_address": -1})",
        "feed: invalid max_connections_per_address value: -1"),
    Reject(R"({"bind_address": "ws://h:1", "max_connections_per_address": "4"})",
        "feed: invalid max_connections_per_address value: \"4\""),
    Reject(R"({"bind_address": "wss://h:1", "max_connections_per_address": 1.5})",
        "feed: invalid max_connections_per_address value: 1.5"),
    Reject(R"({"bind_address": "ws://h:1", "max_connections_per_address": true})",
        "feed: invalid max_connections_per_address value: true"),
    // io_threads: from 1 to MAX_IO_THREADS; from the usable cores when absent.
    WithIoThreads(Accept(R"({"bind_address": "ws://h:1", "io_threads": 1})", WS, "h", "1"), 1),
    WithIoThreads(Accept(R"({"bind_address": "ws://h:1", "io_threads": 32})", WS, "h", "1"), 32),
    Reject(R"({"bind_address": "ws://h:1", "io_threads": 33})",
        "feed: invalid io_threads value: 33"),
    Reject(R"({"bind_address": "wss://h:1", "io_threads": 0})",
        "feed: invalid io_threads value: 0"),
    Reject(R"({"bind_address": "ws://h:1", "io_threads": -2})",
        "feed: invalid io_threads value: -2"),
    Reject(R"({"bind_address": "ws://h:1", "io_threads": 2.5})",
        "feed: invalid io_threads value: 2.5"),
    Reject(R"({"bind_address": "ws://h:1", "io_threads": "4"})",
        "feed: invalid io_threads value: \"4\""),
    Reject(R"({"bind_address": "ws://h:1", "io_threads": 18446744073709551615})",
        "feed: invalid io_threads value: 18446744073709551615"),
};

// Supplies the variables that the rows refer to. They live in a singleton shared by the whole
// process, so they must be set up and removed around each row.
class ChannelConfigTest : public ::testing::TestWithParam<ChannelCase> {
protected:
    void SetUp() override
    {
        bdGlobalConfig::GetInstance().variables = {
            {"RUN", "/run/bsk"},
            {"HOST", "127.0.0.1"},
            {"PORT", "7150"},
            {"ADDRESS", "ws://127.0.0.2:9/x"},
            {"UDP", "UDP://h:1"},
            {"CERTS", "/etc/bsk"},
            {"EMPTY", ""},
            {"SITE", "https://dash.example.org"},
            {"SECRET", "s3cr%t/+"},
        };
    }
    // The singleton outlives the test, and other tests in the same process would otherwise expand
    // these names too. GoogleTest calls this even when an assertion in the test body failed.
    void TearDown() override { bdGlobalConfig::GetInstance().variables.clear(); }
};

// The state of a channel without a transport: no server of either kind, no clients and no buffers.
// It must hold for a newly built channel, for a copy, and again after CloseSockets.
void ExpectOwnsNothing(const bskChannel &channel)
{
    EXPECT_EQ(channel.SocketServer(), nullptr);
    EXPECT_EQ(channel.WebSocketServer(), nullptr);
    EXPECT_TRUE(channel.Clients().empty());
    EXPECT_TRUE(channel.Buffers().empty());
}

// Passes only if the constructor throws the expected kind of exception with the expected text. An
// exception of another type leaves this function and is reported by GoogleTest as a failure of the
// test.
void ExpectRejected(const ChannelCase &c, const nlohmann::json &config)
{
    try {
        bskChannel channel("feed", config, c.default_port);
        // Reached only when the constructor returned. ADD_FAILURE records the failure without
        // throwing, so neither handler below runs.
        ADD_FAILURE() << "accepted, expected: " << c.error;
    }
    catch (const bdException &e) {
        // The text alone would not tell who rejected the value, so each handler also checks that
        // the row expected its kind of exception.
        EXPECT_FALSE(c.json_library_error) << e.what();
        EXPECT_EQ(std::string(e.what()), c.error);
    }
    catch (const nlohmann::json::type_error &e) {
        EXPECT_TRUE(c.json_library_error) << e.what();
        EXPECT_EQ(std::string(e.what()), c.error);
    }
}

// Builds the channel and compares its settings with the row. The checks are EXPECT rather than
// ASSERT, so one run shows all the fields that differ.
void ExpectAccepted(const ChannelCase &c, const nlohmann::json &config)
{
    const bskChannel channel("feed", config, c.default_port);
    EXPECT_EQ(channel.name, "feed");
    EXPECT_EQ(channel.type, c.type);
    EXPECT_EQ(channel.bind_addr, c.bind_addr);
    // The port is compared as text, because it may be a service name such as "http" or an
    // unexpanded "${NOPE}".
    EXPECT_EQ(channel.bind_port, c.bind_port);
    EXPECT_EQ(channel.tls_cert, c.tls_cert);
    EXPECT_EQ(channel.tls_key, c.tls_key);
    // Holds the settled value rather than the configured one, for instance "NONE" once
    // verification is off.
    EXPECT_EQ(channel.tls_ca, c.tls_ca);
    EXPECT_EQ(channel.tls_verify_peer, c.tls_verify_peer);
    EXPECT_EQ(channel.client_queue_limit, c.client_queue_limit);
    EXPECT_EQ(channel.allowed_origins, c.allowed_origins);
    EXPECT_EQ(channel.auth_tokens, c.auth_tokens);
    EXPECT_EQ(channel.max_connections, c.max_connections);
    EXPECT_EQ(channel.max_connections_per_address, c.max_connections_per_address);
    EXPECT_EQ(channel.io_threads, c.io_threads);
    // Even an accepted channel has no server yet; that takes a call to CreateSockets.
    ExpectOwnsNothing(channel);
}

// Runs once per row of CASES, with the fixture's variables in place.
TEST_P(ChannelConfigTest, BuildsOrRejects)
{
    const ChannelCase &c = GetParam();
    const nlohmann::json config = nlohmann::json::parse(c.json);
    // Must exist before the channel is built, so that anything the constructor logs is captured.
    bsktest::LogCapture log;
    const int descriptors = bsktest::CountOpenDescriptors();

    if (c.error.empty())
        ExpectAccepted(c, config);
    else
        ExpectRejected(c, config);

    // Construction only validates: it neither logs nor opens anything.
    EXPECT_TRUE(log.Lines().empty());
    // The channel was local to the function called above and is gone by now, so an equal count
    // means that no descriptor was left behind.
    EXPECT_EQ(bsktest::CountOpenDescriptors(), descriptors);
}

// GoogleTest numbers the cases by their position, so inserting a row in the middle renames the
// cases after it; append or expect shifted numbers in test filters.
INSTANTIATE_TEST_SUITE_P(Table, ChannelConfigTest, ::testing::ValuesIn(CASES));

// The default is one thread per core, never more than 4; the machine's own
// count is one of the table's.
TEST(ChannelIoThreads, TheDefaultFollowsTheUsableCores)
{
    // Pairs of a core count and the expected threads. A count of 0 still gives 1 thread, 1 to 4
    // map to themselves, and from 5 on the limit of 4 applies.
    const size_t threads_by_cores[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {6, 4},
        {64, 4}, {1024, 4}};
    for (const auto &entry : threads_by_cores)
        EXPECT_EQ(bskWebSocketServer::DefaultIoThreads(entry[0]), entry[1]) << entry[0] << " cores";
    // The affinity mask lists the cores this thread may run on, which can be fewer than the
    // machine has, for example under taskset.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The 0 stands for the calling thread. If the call fails, the mask says nothing about the
    // usable cores, so the test stops here.
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // Without an argument the function must find the same count by itself: with 2 usable cores
    // both sides give 2, with 64 both give 4.
    EXPECT_EQ(bskWebSocketServer::DefaultIoThreads(),
        bskWebSocketServer::DefaultIoThreads(static_cast<size_t>(CPU_COUNT(&allowed))));
}

// Uses values that differ from the defaults, so a copy that fell back to a default would show.
TEST(ChannelCopy, CopiesSettingsAndOpensNothing)
{
    const int descriptors = bsktest::CountOpenDescriptors();
    bsktest::LogCapture log;
    {
        // The 7 threads lie above the largest default of 4, so they cannot match the default of
        // any machine by chance.
        bskChannel source("secure",
            nlohmann::json::parse(R"({"bind_address": "wss://127.0.0.1:8443",
                "tls_cert": "/c.pem", "tls_key": "/k.pem", "tls_verify_peer": false,
                "client_queue_limit": 77, "allowed_origins": ["null"], "io_threads": 7})"),
            "1750");
        const bskChannel copy(source);
        EXPECT_EQ(copy.name, "secure");
        EXPECT_EQ(copy.type, bskChannel::TYPE_WSS);
        EXPECT_EQ(copy.bind_addr, "127.0.0.1");
        EXPECT_EQ(copy.bind_port, "8443");
        EXPECT_EQ(copy.tls_cert, "/c.pem");
        EXPECT_EQ(copy.tls_key, "/k.pem");
        // Not in the JSON: it follows from tls_verify_peer being false, and the copy must carry
        // this derived value over.
        EXPECT_EQ(copy.tls_ca, "NONE");
        EXPECT_FALSE(copy.tls_verify_peer);
        EXPECT_EQ(copy.client_queue_limit, 77u);
        EXPECT_EQ(copy.allowed_origins, std::vector<std::string>{"null"});
        EXPECT_EQ(copy.io_threads, 7u);
        ExpectOwnsNothing(copy);
    }
    // Both channels have been destroyed at the end of the block, so this covers building, copying
    // and destroying together.
    EXPECT_EQ(bsktest::CountOpenDescriptors(), descriptors);
    EXPECT_TRUE(log.Lines().empty());
}

// Looks at the hash tables themselves: the containers of a copy must be laid out like those of a
// newly built channel, not merely be empty.
TEST(ChannelCopy, CopyOfFreshChannelKeepsDefaultLayout)
{
    const bskChannel source("feed", nlohmann::json::parse(R"({"bind_address": "tcp://h:1"})"),
        "1750");
    // The copy is what is tested.
    const bskChannel copy(source);  // NOLINT(performance-unnecessary-copy-initialization)
    // Compared with the source instead of a number, because the initial bucket count is up to the
    // standard library. The load factor below can be a constant, as the standard sets its default
    // to 1.0.
    EXPECT_EQ(copy.Clients().bucket_count(), source.Clients().bucket_count());
    EXPECT_EQ(copy.Clients().max_load_factor(), 1.0f);
    EXPECT_EQ(copy.Buffers().bucket_count(), source.Buffers().bucket_count());
    EXPECT_EQ(copy.Buffers().max_load_factor(), 1.0f);
    ExpectOwnsNothing(copy);
}

// A copy has a transport of its own: closing or destroying it leaves the
// source's listener and clients alone.
TEST(ChannelCopy, CopyOfAnOpenChannelLeavesTheSourceServing)
{
    // Declared before the channel and therefore destroyed after it, so the directory is still
    // there while the channel cleans up.
    bsktest::TempDir dir;
    const std::string path = dir.File("feed.sock");
    bskChannel source("feed", nlohmann::json{{"bind_address", "unix://" + path}}, "1750");
    // Opens the listener; the constructor alone does not.
    source.CreateSockets();
    ASSERT_NE(source.SocketServer(), nullptr);
    {
        // Copied while the source is listening, the case in which a shared server pointer or
        // descriptor would matter.
        bskChannel copy(source);
        ExpectOwnsNothing(copy);
        EXPECT_FALSE(copy.Status()["listening"].get<bool>());
        // Closing comes first and destruction follows at the end of the block, so the checks below
        // cover both.
        copy.CloseSockets();
    }
    EXPECT_TRUE(source.Status()["listening"].get<bool>());
    // The status alone is not enough: if the copy had removed the socket file, the source would
    // still hold its listener but nobody could reach it. A new connection through the path shows
    // that the file is still in place.
    bsktest::StreamClient client = bsktest::StreamClient::Unix(path);
    ASSERT_TRUE(client.Connected()) << client.Error();
    // A connect to a Unix socket can succeed while the connection still waits in the listen queue.
    // The source takes it up only when polled, so it is polled until it counts one client.
    EXPECT_TRUE(bsktest::WaitFor([&] {
        source.Poll();
        return source.Clients().size() == 1;
    }));
    // Closed while the client is still connected: the source must drop that client along with its
    // listener.
    source.CloseSockets();
    ExpectOwnsNothing(source);
}

}  // namespace
