// The key table of every kind of channel: a bad value of each key is refused
// (or ignored) under that key, by the constructor and by the configuration
// check alike, with that key's advice; and a key a kind does not read is
// neither read by its constructor nor taken by the check.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brellind.h"
#include "bsk-channel-keys.h"
#include "bsk-channel.h"
#include "bsk-config-check.h"
#include "stream-client.h"
#include "test-support.h"
#include "tls-support.h"

namespace {

// One bad value of one key of one kind. `refused`: the constructor throws,
// naming `key`; otherwise the value is read leniently and ignored.
struct KeyCase {
    // Matches the scheme of a bskChannelKind, such as "unix" or "wss": one test compares the built
    // channel's scheme with it, the other uses it to find the kind in the table.
    std::string kind;
    // The key that gets reported, which need not be the one written in `json`. A nats object with
    // "password" but no "user" is filed under "user", as the text is "feed: required parameter
    // missing: user".
    std::string key;
    std::string json;  // the channel's object; ${DIR} is the test's folder
    bool refused;
    std::string error;  // the constructor's text, when refused
};

// GoogleTest prints a failing row through this operator; without it the row would show as raw
// bytes. The JSON appears as written, with ${DIR} not expanded.
std::ostream &operator<<(std::ostream &out, const KeyCase &c)
{
    return out << c.kind << "." << c.key << ": " << c.json;
}

// `error` is compared in full, not searched for, so it has to carry the "feed: " prefix where the
// constructor puts one: both tests name their channel "feed".
KeyCase Refused(const std::string &kind, const std::string &key, const std::string &json,
    const std::string &error)
{
    return {kind, key, json, true, error};
}

// There is no constructor text to compare here. The row promises instead that the channel is built
// and that the check reports the key without calling it an error.
KeyCase Ignored(const std::string &kind, const std::string &key, const std::string &json)
{
    return {kind, key, json, false, ""};
}

// Settings that a wss or tls channel needs to serve, so that only the key at stake
// is at fault.
#define WSS                                                                                        \
    R"("bind_address": "wss://127.0.0.1:0", "tls_cert": "${DIR}/c.pem", )"                         \
    R"("tls_key": "${DIR}/c.pem", "tls_ca": "NONE")"
// These are only the members of the object, without its braces. A case writes "{" TLS R"(,
// "enable": 1})" and the compiler joins the literals into one JSON text. A case that spoils one of
// these very keys spells out the whole object instead, so that no key appears twice.
#define TLS                                                                                        \
    R"("bind_address": "tls://127.0.0.1:0", "tls_cert": "${DIR}/c.pem", )"                         \
    R"("tls_key": "${DIR}/c.pem", "tls_ca": "NONE")"
// A nats channel without a subject is refused, so the subject stands beside the address here.
// Otherwise every nats case would fail under "subject" and never reach its own key.
#define NATS R"("bind_address": "nats://127.0.0.1:4222", "subject": "flows")"

// Each row runs through both parameterized tests, so a new one needs a text that the constructor
// and the check share. A key may have several rows, and their order does not matter. A key added
// to a kind's table needs at least one row here, or EveryKeyOfEveryKindHasACase fails.
const KeyCase CASES[] = {
    Refused("unix", "bind_address", R"({"bind_address": "unix://s"})",
        "feed: no bind_addr value set."),
    Ignored("unix", "enable", R"({"bind_address": "unix://${DIR}/s", "enable": "no"})"),
    Refused("unix", "client_queue_limit",
        R"({"bind_address": "unix://${DIR}/s", "client_queue_limit": -1})",
        "feed: invalid client_queue_limit value: -1"),
    Refused("unix", "socket_mode", R"({"bind_address": "unix://${DIR}/s", "socket_mode": 660})",
        "feed: invalid socket_mode value: 660"),
    Refused("unix", "socket_mode", R"({"bind_address": "unix://${DIR}/s", "socket_mode": "rw"})",
        R"(feed: invalid socket_mode value: "rw")"),
    Refused("unix", "socket_mode", R"({"bind_address": "unix://${DIR}/s", "socket_mode": "0999"})",
        R"(feed: invalid socket_mode value: "0999")"),
    Refused("unix", "socket_mode", R"({"bind_address": "unix://${DIR}/s", "socket_mode": "01777"})",
        R"(feed: invalid socket_mode value: "01777")"),
    Refused("unix", "socket_mode",
        R"({"bind_address": "unix://${DIR}/s", "socket_mode": "4000000000000000000000660"})",
        R"(feed: invalid socket_mode value: "4000000000000000000000660")"),
    Refused("unix", "socket_mode", R"({"bind_address": "unix://${DIR}/s", "socket_mode": "0o660"})",
        R"(feed: invalid socket_mode value: "0o660")"),
    Refused("unix", "socket_mode", R"({"bind_address": "unix://${DIR}/s", "socket_mode": " 660"})",
        R"(feed: invalid socket_mode value: " 660")"),
    Refused("unix", "socket_mode", R"({"bind_address": "unix://${DIR}/s", "socket_mode": ""})",
        R"(feed: invalid socket_mode value: "")"),
    Refused("unix", "socket_mode",
        R"({"bind_address": "unix://${DIR}/s", "socket_mode": ["0660"]})",
        R"(feed: invalid socket_mode value: ["0660"])"),
    Refused("unix", "socket_group",
        R"({"bind_address": "unix://${DIR}/s", "socket_group": "no-such-group-here"})",
        R"(feed: invalid socket_group value: "no-such-group-here")"),
    Refused("unix", "socket_group", R"({"bind_address": "unix://${DIR}/s", "socket_group": -1})",
        "feed: invalid socket_group value: -1"),
    Refused("unix", "socket_group",
        R"({"bind_address": "unix://${DIR}/s", "socket_group": 4294967295})",
        "feed: invalid socket_group value: 4294967295"),
    Refused("unix", "socket_group",
        R"({"bind_address": "unix://${DIR}/s", "socket_group": "99999999999"})",
        R"(feed: invalid socket_group value: "99999999999")"),
    Refused("unix", "socket_group", R"({"bind_address": "unix://${DIR}/s", "socket_group": 1.5})",
        "feed: invalid socket_group value: 1.5"),
    Refused("unix", "socket_group", R"({"bind_address": "unix://${DIR}/s", "socket_group": ""})",
        R"(feed: invalid socket_group value: "")"),
    Refused("unix", "socket_group", R"({"bind_address": "unix://${DIR}/s", "socket_group": true})",
        "feed: invalid socket_group value: true"),
    Refused("unix", "connect", R"({"bind_address": "unix://${DIR}/s", "connect": 1})",
        "feed: invalid connect value: 1"),
    Refused("unix", "servers",
        R"({"bind_address": "unix://${DIR}/s", "connect": true, "servers": ["tcp://h:1"]})",
        R"(feed: invalid servers value: "tcp://h:1")"),

    Refused("tcp", "bind_address", R"({"bind_address": 7150})",
        "[json.exception.type_error.302] type must be string, but is number"),
    Ignored("tcp", "enable", R"({"bind_address": "tcp://127.0.0.1:0", "enable": 0})"),
    Refused("tcp", "client_queue_limit",
        R"({"bind_address": "tcp://127.0.0.1:0", "client_queue_limit": "4096"})",
        R"(feed: invalid client_queue_limit value: "4096")"),
    Refused("tcp", "connect", R"({"bind_address": "tcp://127.0.0.1:0", "connect": "yes"})",
        R"(feed: invalid connect value: "yes")"),
    // Without "connect", a tcp channel listens and has no servers.
    Refused("tcp", "servers",
        R"({"bind_address": "tcp://127.0.0.1:0", "servers": ["tcp://127.0.0.1:1"]})",
        R"(feed: invalid servers value: ["tcp://127.0.0.1:1"])"),

    Refused("tls", "bind_address", R"({"bind_address": "tls://:7150"})",
        "feed: no bind_addr value set."),
    Ignored("tls", "enable", "{" TLS R"(, "enable": 1})"),
    Refused("tls", "client_queue_limit", "{" TLS R"(, "client_queue_limit": -4096})",
        "feed: invalid client_queue_limit value: -4096"),
    Ignored("tls", "tls_cert",
        R"({"bind_address": "tls://127.0.0.1:0", "tls_cert": {}, "tls_key": "${DIR}/c.pem",
            "tls_ca": "NONE"})"),
    Ignored("tls", "tls_key",
        R"({"bind_address": "tls://127.0.0.1:0", "tls_cert": "${DIR}/c.pem", "tls_key": 7,
            "tls_ca": "NONE"})"),
    Ignored("tls", "tls_ca",
        R"({"bind_address": "tls://127.0.0.1:0", "tls_cert": "${DIR}/c.pem",
            "tls_key": "${DIR}/c.pem", "tls_ca": ["NONE"], "tls_verify_peer": false})"),
    Ignored("tls", "tls_verify_peer", "{" TLS R"(, "tls_verify_peer": 0})"),
    Refused("tls", "connect", "{" TLS R"(, "connect": "true"})",
        R"(feed: invalid connect value: "true")"),
    // A tls channel's collectors speak TLS too.
    Refused("tls", "servers",
        R"({"bind_address": "tls://127.0.0.1:1", "connect": true, "servers": ["tcp://h:1"]})",
        R"(feed: invalid servers value: "tcp://h:1")"),
    // A listening tls channel names no peer.
    Refused("tls", "tls_server_name", "{" TLS R"(, "tls_server_name": "collector.example"})",
        R"(feed: invalid tls_server_name value: "collector.example")"),

    Refused("ws", "bind_address", R"({"bind_address": "ws://[::1]x"})",
        "feed: invalid parameter: bind_addr"),
    Ignored("ws", "enable", R"({"bind_address": "ws://127.0.0.1:0", "enable": null})"),
    Refused("ws", "client_queue_limit",
        R"({"bind_address": "ws://127.0.0.1:0", "client_queue_limit": 1.5})",
        "feed: invalid client_queue_limit value: 1.5"),
    Refused("ws", "allowed_origins",
        R"({"bind_address": "ws://127.0.0.1:0", "allowed_origins": ["https://a.example/"]})",
        R"(feed: invalid allowed_origins value: "https://a.example/")"),
    // Tokens are secrets: no refused value is ever repeated, "t0ken" included.
    Refused("ws", "auth_tokens", R"({"bind_address": "ws://127.0.0.1:0", "auth_tokens": "t0ken"})",
        "feed: invalid auth_tokens value: (hidden)"),
    Refused("ws", "auth_tokens",
        R"({"bind_address": "ws://127.0.0.1:0", "auth_tokens": ["t0ken", 5]})",
        "feed: invalid auth_tokens value: (hidden)"),
    Refused("ws", "auth_tokens",
        R"({"bind_address": "ws://127.0.0.1:0", "auth_tokens": ["t0ken", ""]})",
        "feed: invalid auth_tokens value: (hidden)"),
    Refused("ws", "auth_tokens", R"({"bind_address": "ws://127.0.0.1:0", "auth_tokens": []})",
        "feed: invalid auth_tokens value: (hidden)"),
    // A variable that is not defined would leave a token anyone could guess.
    Refused("ws", "auth_tokens",
        R"({"bind_address": "ws://127.0.0.1:0", "auth_tokens": ["t0ken-${NO_SUCH_TOKEN}"]})",
        "feed: invalid auth_tokens value: (hidden)"),
    Refused("ws", "max_connections",
        R"({"bind_address": "ws://127.0.0.1:0", "max_connections": 0})",
        "feed: invalid max_connections value: 0"),
    Refused("ws", "max_connections_per_address",
        R"({"bind_address": "ws://127.0.0.1:0", "max_connections_per_address": 0})",
        "feed: invalid max_connections_per_address value: 0"),
    Refused("ws", "viewer", R"({"bind_address": "ws://127.0.0.1:0", "viewer": "false"})",
        R"(feed: invalid viewer value: "false")"),
    Refused("ws", "io_threads", R"({"bind_address": "ws://127.0.0.1:0", "io_threads": 33})",
        "feed: invalid io_threads value: 33"),

    Refused("unix", "history", R"({"bind_address": "unix://${DIR}/s", "history": -1})",
        "feed: invalid history value: -1"),
    Refused("unix", "history",
        R"({"bind_address": "unix://${DIR}/s", "connect": true, "history": 5})",
        "feed: invalid history value: 5"),
    Refused("unix", "history_bytes", R"({"bind_address": "unix://${DIR}/s", "history_bytes": 0})",
        "feed: invalid history_bytes value: 0"),
    Refused("tcp", "history", R"({"bind_address": "tcp://127.0.0.1:0", "history": 1000001})",
        "feed: invalid history value: 1000001"),
    Refused("tcp", "history_bytes",
        R"({"bind_address": "tcp://127.0.0.1:0", "history_bytes": "4096"})",
        R"(feed: invalid history_bytes value: "4096")"),
    Refused("tls", "history", "{" TLS R"(, "history": 2.5})", "feed: invalid history value: 2.5"),
    Refused("tls", "history_bytes", "{" TLS R"(, "history_bytes": -4096})",
        "feed: invalid history_bytes value: -4096"),
    Refused("ws", "history", R"({"bind_address": "ws://127.0.0.1:0", "history": "10"})",
        R"(feed: invalid history value: "10")"),
    Refused("ws", "history_bytes", R"({"bind_address": "ws://127.0.0.1:0", "history_bytes": [1]})",
        "feed: invalid history_bytes value: [1]"),
    Refused("wss", "history", "{" WSS R"(, "history": true})", "feed: invalid history value: true"),
    Refused("wss", "history_bytes", "{" WSS R"(, "history_bytes": null})",
        "feed: invalid history_bytes value: null"),

    Refused("wss", "bind_address", R"({"bind_address": "wss://:1"})",
        "feed: no bind_addr value set."),
    Ignored("wss", "enable", "{" WSS R"(, "enable": "false"})"),
    Refused("wss", "client_queue_limit", "{" WSS R"(, "client_queue_limit": [1]})",
        "feed: invalid client_queue_limit value: [1]"),
    Refused("wss", "allowed_origins", "{" WSS R"(, "allowed_origins": "*"})",
        R"(feed: invalid allowed_origins value: "*")"),
    Refused("wss", "auth_tokens", "{" WSS R"(, "auth_tokens": {"t0ken": true}})",
        "feed: invalid auth_tokens value: (hidden)"),
    Refused("wss", "auth_tokens", "{" WSS R"(, "auth_tokens": ["${EMPTY}"]})",
        "feed: invalid auth_tokens value: (hidden)"),
    Refused("wss", "max_connections", "{" WSS R"(, "max_connections": "256"})",
        R"(feed: invalid max_connections value: "256")"),
    Refused("wss", "max_connections_per_address", "{" WSS R"(, "max_connections_per_address": -8})",
        "feed: invalid max_connections_per_address value: -8"),
    Refused("wss", "viewer", "{" WSS R"(, "viewer": 0})", "feed: invalid viewer value: 0"),
    Refused("wss", "io_threads", "{" WSS R"(, "io_threads": 0})",
        "feed: invalid io_threads value: 0"),
    Ignored("wss", "tls_cert",
        R"({"bind_address": "wss://127.0.0.1:0", "tls_cert": 5, "tls_key": "${DIR}/c.pem",
            "tls_ca": "NONE"})"),
    Ignored("wss", "tls_key",
        R"({"bind_address": "wss://127.0.0.1:0", "tls_cert": "${DIR}/c.pem", "tls_key": [],
            "tls_ca": "NONE"})"),
    Ignored("wss", "tls_ca",
        R"({"bind_address": "wss://127.0.0.1:0", "tls_cert": "${DIR}/c.pem",
            "tls_key": "${DIR}/c.pem", "tls_ca": false, "tls_verify_peer": false})"),
    Ignored("wss", "tls_verify_peer", "{" WSS R"(, "tls_verify_peer": "false"})"),

    Refused("nats", "bind_address", R"({"bind_address": "nats://", "subject": "flows"})",
        "feed: no bind_addr value set."),
    Ignored("nats", "enable", "{" NATS R"(, "enable": "off"})"),
    Refused("nats", "client_queue_limit", "{" NATS R"(, "client_queue_limit": -1})",
        "feed: invalid client_queue_limit value: -1"),
    Refused("nats", "servers", "{" NATS R"(, "servers": ["tcp://b:2"]})",
        "feed: invalid servers value: tcp://b:2"),
    Refused("nats", "subject", R"({"bind_address": "nats://127.0.0.1:4222", "subject": "a.>"})",
        "feed: invalid subject value: a.>"),
    Refused("nats", "subject", R"({"bind_address": "nats://127.0.0.1:4222"})",
        "feed: required parameter missing: subject"),
    Refused("nats", "user", "{" NATS R"(, "user": 1})", "feed: invalid user value: 1"),
    Refused("nats", "user", "{" NATS R"(, "password": "pw"})",
        "feed: required parameter missing: user"),
    Refused("nats", "password", "{" NATS R"(, "user": "u", "password": 12345})",
        "feed: invalid password value: (hidden)"),
    Refused("nats", "token", "{" NATS R"(, "token": ["t0ken"]})",
        "feed: invalid token value: (hidden)"),
    Refused("nats", "tls_ca", "{" NATS R"(, "tls_ca": false})",
        "feed: invalid tls_ca value: false"),
    Refused("nats", "tls_cert", "{" NATS R"(, "tls_cert": 5})", "feed: invalid tls_cert value: 5"),
    Refused("nats", "tls_cert", "{" NATS R"(, "tls_key": "/k.pem"})",
        "feed: required parameter missing: tls_cert"),
    Refused("nats", "tls_key", "{" NATS R"(, "tls_key": {}})", "feed: invalid tls_key value: {}"),
    Refused("nats", "tls_key", "{" NATS R"(, "tls_cert": "/c.pem"})",
        "feed: required parameter missing: tls_key"),
};

// GoogleTest makes a new fixture for each row and each test, so rows share no folder. What they do
// share is the global configuration, which has to be put back after each one.
class ChannelKeysTest : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override
    {
        // The tls and wss rows that are only ignored must still build a listening channel with
        // this text as both certificate and key. The file therefore has to be readable, but need
        // not hold a real certificate.
        bsktest::WriteFile(dir.File("c.pem"), "a readable file\n");
        // The copy must be taken before DIR and EMPTY are set below, or TearDown would put the
        // test's own values back.
        saved = bdGlobalConfig::GetInstance().variables;
        bdGlobalConfig::GetInstance().variables["DIR"] = dir.Path();
        // Defined here, unlike NO_SUCH_TOKEN, which SetUp leaves alone. The auth_tokens rows thus
        // cover both a variable that exists and one that does not.
        bdGlobalConfig::GetInstance().variables["EMPTY"] = "";
    }
    // Runs after a failed assertion too, so a broken row does not leave its DIR to the tests that
    // follow in the same process.
    void TearDown() override { bdGlobalConfig::GetInstance().variables = saved; }

    // ${DIR} is still in the parsed object: expanding it is left to the constructor under test. A
    // malformed row throws here and fails its test.
    nlohmann::json Config() const { return nlohmann::json::parse(GetParam().json); }

    bsktest::TempDir dir;
    // The whole map is kept rather than single values, so restoring it also removes names that
    // were not there before.
    std::map<std::string, std::string> saved;
};

// The key an exception of the constructor names; empty when it names none.
std::string KeyOf(const std::function<void()> &build, std::string &text)
{
    // Only the two exception types that carry a key are caught. Anything else passes through and
    // GoogleTest reports it as a failure of the test, so a wrong exception type cannot be taken
    // for a refusal.
    try {
        build();
    }
    catch (const bskChannelConfigError &e) {
        text = e.what();
        return e.Key();
    }
    catch (const bskChannelConfigTypeError &e) {
        text = e.what();
        return e.Key();
    }
    // Reached when `build` returned without throwing. `text` is then untouched, and since no row
    // has an empty key, a refused row that builds after all fails the comparison with its key.
    return "";
}

// An ignored row and a refused row take separate paths: the first has to yield a channel of the
// right kind, the second has to throw with the right key and text.
TEST_P(ChannelKeysTest, TheConstructorNamesTheKeyAtFault)
{
    const KeyCase &c = GetParam();
    const nlohmann::json config = Config();
    if (! c.refused) {
        // "enable" is the plugin's to read; the channel is built regardless.
        const bskChannel channel("feed", config, "1750");
        // Goes back from the built channel's type to its scheme. A "wss" row that came out as a
        // plain "ws" channel would fail here, although nothing was thrown.
        EXPECT_EQ(bskChannelKindOf(channel.type)->scheme, c.kind);
        return;
    }
    std::string text;
    // KeyOf() fills `text` while this line is evaluated, so the comparison of the text has to come
    // after it.
    EXPECT_EQ(KeyOf([&] { bskChannel("feed", config, "1750"); }, text), c.key);
    EXPECT_EQ(text, c.error);
}

TEST_P(ChannelKeysTest, TheCheckReportsItUnderTheKeyWithTheKeysAdvice)
{
    const KeyCase &c = GetParam();
    const std::string path = dir.File("sink.json");
    bsktest::WriteFile(path, R"({"channels": {"feed": )" + c.json + "}}");
    const bskConfigCheck check = bskCheckConfiguration(path);
    // The expected advice comes from the key table itself, so rewording it there needs no change
    // in the rows. A row whose key its kind does not read gives a null pointer and stops at the
    // assertion below.
    const bskChannelKey *key = bskChannelKeyOf(bskChannelKindOf(c.kind), c.key);
    ASSERT_NE(key, nullptr);
    const std::string where = "channels.feed." + c.key;
    // Place and advice must match in the same problem. For an ignored row other problems may stand
    // beside it; only a refused row is held to exactly one, further down.
    auto found = std::find_if(check.problems.begin(), check.problems.end(),
        [&](const bskConfigProblem &problem) {
            return problem.where == where && problem.todo == key->advice;
        });
    ASSERT_NE(found, check.problems.end()) << check.ToJson().dump(1);
    // The severity follows the constructor: what it throws on is an error in the check, what it
    // passes over is a warning.
    EXPECT_EQ(found->error, c.refused);
    if (c.refused) {
        // The constructor's text; a refused bind_address is shown as read
        // after it, since that text does not hold it.
        std::string what = c.error;
        const nlohmann::json value = nlohmann::json::parse(c.json).value(c.key, nlohmann::json());
        if (c.key == "bind_address" && value.is_string())
            what += " (read as " +
                    nlohmann::json(bskChannel_ExpandVariables(value.get<std::string>())).dump() +
                    ")";
        EXPECT_EQ(found->what, what);
        // Nothing else, under another key.
        EXPECT_EQ(check.problems.size(), 1u) << check.ToJson().dump(1);
        // A configuration with a refused channel must not count as loadable. Ignored rows are not
        // asked this question.
        EXPECT_FALSE(check.Loads());
    }
    // A secret is never repeated.
    for (const bskConfigProblem &problem : check.problems) {
        // 12345 is the nats password row's value, and "t0ken" stands in the rows for auth_tokens
        // and for the nats token. Looking for both in every row's problems spares the secret rows
        // a test of their own. A new secret row should reuse one of these values, or this loop
        // will not notice it.
        EXPECT_EQ(problem.what.find("12345"), std::string::npos) << problem.what;
        EXPECT_EQ(problem.what.find("t0ken"), std::string::npos) << problem.what;
    }
}

// Runs both TEST_P bodies once per row. The rows are named by their index, so one inserted in the
// middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, ChannelKeysTest, ::testing::ValuesIn(CASES));

// Goes from the kinds' tables to the rows only. The opposite slip, a row for a key its kind does
// not have, is caught by the ASSERT_NE in the check's test.
TEST(ChannelKeys, EveryKeyOfEveryKindHasACase)
{
    // A set of pairs, so the several "auth_tokens" rows of a ws channel count once, and count()
    // below gives 1 for a covered key and 0 for one without a row.
    std::set<std::pair<std::string, std::string>> covered;
    for (const KeyCase &c : CASES) covered.insert({c.kind, c.key});
    for (const bskChannelKind &kind : bskChannelKinds())
        for (const bskChannelKey &key : kind.keys)
            EXPECT_EQ(covered.count({kind.scheme, key.name}), 1u) << kind.scheme << "." << key.name;
}

// A good value of every key of every kind, for the checks below.
nlohmann::json GoodValue(const std::string &key, const std::string &dir)
{
    // The braces build JSON: a key with its value becomes a member, while an inner pair such as
    // {"tk-a", "tk-b"} becomes an array of two strings. The values have to suit each other, as one
    // channel gets them together. "servers" suits nats only; the caller replaces it for the other
    // kinds that connect.
    const nlohmann::json values = {{"enable", true}, {"client_queue_limit", 4096},
        {"allowed_origins", {"https://a.example"}}, {"viewer", false}, {"max_connections", 5},
        {"auth_tokens", {"tk-a", "tk-b"}}, {"max_connections_per_address", 2}, {"io_threads", 3},
        {"tls_cert", dir + "/c.pem"}, {"tls_key", dir + "/c.pem"}, {"tls_ca", "NONE"},
        {"tls_verify_peer", false}, {"connect", true}, {"servers", {"nats://127.0.0.2:4222"}},
        {"subject", "flows.sensor1"}, {"user", "relay"}, {"password", "pw"}, {"token", "tk"},
        {"socket_mode", "0660"}, {"socket_group", "nogroup"},
        {"tls_server_name", "collector.example"},
        // Beside "connect": true only none is kept.
        {"history", 0}, {"history_bytes", 65536}};
    // A key without a value here comes back as null. The caller expects no null, so a key newly
    // added to a kind is noticed instead of being tested with nothing.
    return values.value(key, nlohmann::json());
}

// One working address for each scheme. They are kept out of GoodValue() because a single
// "bind_address" could not serve all the kinds. ${DIR} is resolved through the variable that
// ChannelKindTest sets.
const char *const ADDRESSES[][2] = {{"unix", "unix://${DIR}/feed.sock"},
    {"tcp", "tcp://127.0.0.1:0"}, {"tls", "tls://127.0.0.1:0"}, {"ws", "ws://127.0.0.1:0"},
    {"wss", "wss://127.0.0.1:0"}, {"nats", "nats://127.0.0.1:4222"}};

// For tests that walk through all the kinds in one body. Their channels share one folder, unlike
// the rows of ChannelKeysTest.
class ChannelKindTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bsktest::WriteFile(dir.File("c.pem"), "a readable file\n");
        saved = bdGlobalConfig::GetInstance().variables;
        bdGlobalConfig::GetInstance().variables["DIR"] = dir.Path();
    }
    void TearDown() override { bdGlobalConfig::GetInstance().variables = saved; }

    bskConfigCheck Check(const nlohmann::json &channel)
    {
        const std::string path = dir.File("sink.json");
        // The nested braces give {"channels": {"feed": channel}}. Each call writes over the same
        // file, so a test can check one channel after another in a loop.
        bsktest::WriteFile(path, nlohmann::json({{"channels", {{"feed", channel}}}}).dump());
        return bskCheckConfiguration(path);
    }

    bsktest::TempDir dir;
    std::map<std::string, std::string> saved;
};

// Every key a kind reads, each with a good value, is taken by the check
// without a word: client_queue_limit on a nats channel included.
TEST_F(ChannelKindTest, EveryKeyOfAKindIsTakenByTheCheck)
{
    // The loop below visits ADDRESSES, not the kinds, so a kind without an address there would be
    // passed over silently. The equal sizes rule that out.
    ASSERT_EQ(std::size(ADDRESSES), bskChannelKinds().size());
    for (const auto &address : ADDRESSES) {
        const bskChannelKind *kind = bskChannelKindOf(address[0]);
        ASSERT_NE(kind, nullptr) << address[0];
        nlohmann::json config = {{"bind_address", address[1]}};
        for (const bskChannelKey &key : kind->keys) {
            // "bind_address" is already set and has no entry in GoodValue(), which would put null
            // in its place.
            if (config.contains(key.name)) continue;
            config[key.name] = GoodValue(key.name, dir.Path());
            EXPECT_FALSE(config[key.name].is_null()) << key.name;
        }
        // A connect channel's servers are of its own scheme.
        if (kind->type == bskChannel::TYPE_UNIX) config["servers"] = {"unix:///run/b.sock"};
        // "connect" is true by now, and such a channel refuses servers of another scheme, so the
        // nats address from GoodValue() cannot stay.
        if (kind->type == bskChannel::TYPE_TCP) config["servers"] = {"tcp://127.0.0.1:1"};
        if (kind->type == bskChannel::TYPE_TLS) {
            // Since this channel connects out, it may also keep "tls_server_name", which the case
            // table shows refused on a listening one.
            config["servers"] = {"tls://127.0.0.1:1"};
            // One that connects out loads its files, and is told when it
            // does not verify its collector.
            bsktest::MakeCertificates(dir.Path(), "", {"client"});
            // Replaces c.pem, whose plain text would not load as a certificate now that the files
            // are really read.
            config["tls_cert"] = dir.File("client.pem");
            config["tls_key"] = dir.File("client.key");
            config["tls_ca"] = dir.File("ca.pem");
            // GoodValue() gives false, which would bring that notice, and this test accepts no
            // problem of either severity.
            config["tls_verify_peer"] = true;
        }
        // Placed after the last change to `config`, so a failure shows the object that was really
        // checked.
        SCOPED_TRACE(config.dump());
        const bskConfigCheck check = Check(config);
        EXPECT_TRUE(check.problems.empty()) << check.ToJson().dump(1);
        EXPECT_EQ(check.channels, std::set<std::string>{"feed"});
        // The same object goes to the constructor, so the check cannot approve something that the
        // constructor then throws on.
        const bskChannel channel("feed", config, "1750");
        EXPECT_EQ(channel.type, kind->type);
    }
}

// A key of another kind, with a value no kind would take, is not read: the
// channel is built as if it were absent, and the check says it is ignored.
TEST_F(ChannelKindTest, AKindReadsNoKeyOutsideItsTable)
{
    for (const auto &address : ADDRESSES) {
        const bskChannelKind *kind = bskChannelKindOf(address[0]);
        ASSERT_NE(kind, nullptr) << address[0];
        nlohmann::json config = {{"bind_address", address[1]}};
        // Without it the nats channel would be refused for its missing subject. The other kinds go
        // without, and "subject" becomes one of their foreign keys.
        if (kind->type == bskChannel::TYPE_NATS) config["subject"] = "flows";
        std::vector<std::string> foreign;
        for (const bskChannelKind &other : bskChannelKinds()) {
            for (const bskChannelKey &key : other.keys) {
                // Skips what this kind reads itself, and what an earlier kind in the inner loop
                // has already added. Kinds share many keys, and the second condition keeps
                // `foreign` free of duplicates.
                if (bskChannelKeyOf(kind, key.name) != nullptr || config.contains(key.name))
                    continue;
                // "history" on a nats channel is one example: the table above has a unix channel
                // refuse -1 for it, so a constructor that read it here would throw.
                config[key.name] = -1;
                foreign.emplace_back(key.name);
            }
        }
        SCOPED_TRACE(config.dump());
        const bskChannel channel("feed", config, "1750");
        EXPECT_EQ(channel.type, kind->type);
        // For a kind that does not read "max_connections" the object holds -1, which must not
        // reach the field. For ws and wss the key is absent, so the default is right there too.
        EXPECT_EQ(channel.max_connections, bskChannel::DEFAULT_MAX_CONNECTIONS);
        EXPECT_EQ(channel.allowed_origins, std::vector<std::string>{"*"});

        const bskConfigCheck check = Check(config);
        for (const std::string &key : foreign) {
            const std::string where = "channels.feed." + key;
            // For "viewer" on a tcp channel this gives: "viewer" is not read by a tcp channel and
            // is ignored. The quotes are part of the text.
            const std::string what =
                "\"" + key + "\" is not read by a " + kind->scheme + " channel and is ignored";
            EXPECT_TRUE(std::any_of(check.problems.begin(), check.problems.end(),
                [&](const bskConfigProblem &problem) {
                    return problem.where == where && ! problem.error && problem.what == what;
                }))
                << where << "\n"
                << check.ToJson().dump(1);
        }
        // A lower bound, because the check may have more to say about a channel that has little
        // besides its address, such as a tls one that names no certificate.
        EXPECT_GE(check.problems.size(), foreign.size());
    }
}

// Octal text for the mode; a group by name, by number as text or as a JSON
// number; both expanded; each unset when absent, and kept by a copy.
TEST_F(ChannelKindTest, TheSocketKeysReadOctalTextAndAGroupByNameOrNumber)
{
    // `extra` is merged into a plain unix channel. An empty optional means that the field must
    // stay unset, which differs from a mode or group of 0.
    struct Case {
        nlohmann::json extra;
        std::optional<mode_t> mode;
        std::optional<gid_t> group;
    };
    // TearDown drops these two again, since it restores the whole map.
    bdGlobalConfig::GetInstance().variables["MODE"] = "0640";
    bdGlobalConfig::GetInstance().variables["READERS"] = "nogroup";
    // The number of this group differs between systems, so it is looked up once and then used as
    // the expected value, as text and as a JSON number.
    const gid_t nogroup = bsktest::NogroupGid();
    // The expected modes are C++ octal literals. Text "600" without a leading zero must give 0600
    // as well, which is 384 in decimal and not 600. "0" must give a mode that is set and equal to
    // 0, and group "root" a group that is set and equal to 0.
    const std::vector<Case> cases = {
        {nlohmann::json::object(), std::nullopt, std::nullopt},
        {{{"socket_mode", "0660"}}, 0660, std::nullopt},
        {{{"socket_mode", "600"}}, 0600, std::nullopt},
        {{{"socket_mode", "0777"}}, 0777, std::nullopt},
        {{{"socket_mode", "0"}}, 0, std::nullopt},
        {{{"socket_mode", "${MODE}"}}, 0640, std::nullopt},
        {{{"socket_group", "nogroup"}}, std::nullopt, nogroup},
        {{{"socket_group", "${READERS}"}}, std::nullopt, nogroup},
        {{{"socket_group", "root"}}, std::nullopt, 0},
        {{{"socket_group", std::to_string(nogroup)}}, std::nullopt, nogroup},
        {{{"socket_group", nogroup}}, std::nullopt, nogroup},
        {{{"socket_group", 0}}, std::nullopt, 0},
        {{{"socket_mode", "0660"}, {"socket_group", "nogroup"}}, 0660, nogroup},
    };
    for (const Case &c : cases) {
        nlohmann::json config = {{"bind_address", "unix://${DIR}/feed.sock"}};
        // Adds the case's members to a fresh object, so no key is left over from the case before.
        config.update(c.extra);
        SCOPED_TRACE(config.dump());
        const bskChannel channel("feed", config, "1750");
        EXPECT_EQ(channel.socket_mode, c.mode);
        EXPECT_EQ(channel.socket_group, c.group);
        // Compared with the case's values and not with `channel`, so a field that the copy
        // constructor leaves out shows up as unset wherever the case sets it.
        const bskChannel copy(channel);
        EXPECT_EQ(copy.socket_mode, c.mode);
        EXPECT_EQ(copy.socket_group, c.group);
        const bskConfigCheck check = Check(config);
        EXPECT_TRUE(check.problems.empty()) << check.ToJson().dump(1);
    }
}

TEST(ChannelKeys, TheAddressAdviceNamesEveryScheme)
{
    // Takes the first key of each kind, so it relies on "bind_address" leading every table. A new
    // scheme has to be added to the advice and to the text expected here.
    for (const bskChannelKind &kind : bskChannelKinds()) {
        EXPECT_EQ(kind.keys.front().advice,
            "write unix:///path/to.sock, tcp://host:port, tls://host:port, ws://address:port, "
            "wss://address:port or nats://host:port");
    }
}

}  // namespace
