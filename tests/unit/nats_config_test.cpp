// The keys of a nats channel: servers, subject, credentials and TLS files,
// and the errors that name what to fix.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "brellind.h"
#include "bsk-channel.h"
#include "test-support.h"

namespace {

// Builds channels from JSON texts and compares either the settings they end up with or the exact
// error text. A table of cases drives one parameterized test: each row goes through Accept or
// Reject, and the error field it leaves empty or filled picks the branch the test takes. The
// fixture puts substitution variables into the global configuration before each row and restores
// them afterwards. A separate plain test checks that credentials, TLS files and the queue limit
// survive a copy of the channel.
struct NatsCase {
    std::string json;
    // This field alone selects the branch, so a rejection with an empty message cannot be written
    // as a row.
    std::string error;  // empty: accepted with the settings below
    std::vector<std::string> servers;
    std::string subject;
    std::string bind_addr, bind_port;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NatsCase; a failing row is then shown as its JSON.
std::ostream &operator<<(std::ostream &out, const NatsCase &c) { return out << c.json; }

NatsCase Accept(const std::string &json, const std::vector<std::string> &servers,
    const std::string &subject, const std::string &addr, const std::string &port)
{
    return {json, "", servers, subject, addr, port};
}

// The settings stay blank because the rejecting branch does not read them.
NatsCase Reject(const std::string &json, const std::string &error)
{
    return {json, error, {}, "", "", ""};
}

// Rows are numbered by position in the test names, so a row inserted in the middle renumbers those
// after it.
const NatsCase CASES[] = {
    Accept(R"({"bind_address": "nats://127.0.0.1:4300", "subject": "flows.sensor1"})",
        {"nats://127.0.0.1:4300"}, "flows.sensor1", "127.0.0.1", "4300"),
    // NATS's own port when the URL names none, not the plugin's default.
    Accept(R"({"bind_address": "NATS://bus.example", "subject": "f"})", {"nats://bus.example:4222"},
        "f", "bus.example", "4222"),
    Accept(R"({"bind_address": "nats://a:1", "subject": "f",
        "servers": ["nats://b:2", "nats://a:1", "nats://c", "nats://u:p@d:4/x"]})",
        {"nats://a:1", "nats://b:2", "nats://c:4222", "nats://u:p@d:4"}, "f", "a", "1"),
    Accept(R"({"bind_address": "nats://${NATS_HOST}:1", "subject": "${SUBJECT}.x",
        "servers": ["nats://${NATS_HOST}:2"]})",
        {"nats://n1:1", "nats://n1:2"}, "flows.x", "n1", "1"),
    Accept(R"({"bind_address": "nats://a:1", "subject": "a-b_c.$d.0~"})", {"nats://a:1"},
        "a-b_c.$d.0~", "a", "1"),

    Reject(R"({"bind_address": "nats://a:1"})", "bus: required parameter missing: subject"),
    Reject(R"({"bind_address": "nats://a:1", "subject": ""})",
        "bus: required parameter missing: subject"),
    Reject(R"({"bind_address": "nats://a:1", "subject": 5})", "bus: invalid subject value: 5"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "a..b"})",
        "bus: invalid subject value: a..b"),
    Reject(R"({"bind_address": "nats://a:1", "subject": ".a"})", "bus: invalid subject value: .a"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "a."})", "bus: invalid subject value: a."),
    Reject(R"({"bind_address": "nats://a:1", "subject": "a.*"})",
        "bus: invalid subject value: a.*"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "a.>"})",
        "bus: invalid subject value: a.>"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "a b"})",
        "bus: invalid subject value: a b"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "servers": "nats://b:2"})",
        "bus: invalid servers value: \"nats://b:2\""),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "servers": ["tcp://b:2"]})",
        "bus: invalid servers value: tcp://b:2"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "servers": [7]})",
        "bus: invalid servers value: 7"),
    // A password in a rejected URL is not repeated.
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "servers": ["nats://u:secret@"]})",
        "bus: invalid servers value: nats://u:***@"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "servers": ["u:secret@b:2"]})",
        "bus: invalid servers value: ***@b:2"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "servers": "nats://u:secret@b:2"})",
        "bus: invalid servers value: \"nats://u:***@b:2\""),
    Reject(R"({"bind_address": "nats://", "subject": "f"})", "bus: no bind_addr value set."),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "user": 1})",
        "bus: invalid user value: 1"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "user": "u", "password": 12345})",
        "bus: invalid password value: (hidden)"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "token": ["t0ken"]})",
        "bus: invalid token value: (hidden)"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "password": "p"})",
        "bus: required parameter missing: user"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "tls_cert": "/c.pem"})",
        "bus: required parameter missing: tls_key"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "tls_key": "/k.pem"})",
        "bus: required parameter missing: tls_cert"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "tls_ca": false})",
        "bus: invalid tls_ca value: false"),
    Reject(R"({"bind_address": "nats://a:1", "subject": "f", "client_queue_limit": -1})",
        "bus: invalid client_queue_limit value: -1"),
};

// The variables are process-wide state, hence a fixture that saves and restores them around each
// row.
class NatsConfigTest : public ::testing::TestWithParam<NatsCase> {
protected:
    void SetUp() override
    {
        // A reference, so the assignments below change the global map itself, while saved takes a
        // full copy first. With these values ${SUBJECT}.x becomes flows.x.
        auto &variables = bdGlobalConfig::GetInstance().variables;
        saved = variables;
        variables["NATS_HOST"] = "n1";
        variables["SUBJECT"] = "flows";
    }
    // Putting the whole map back also removes the two names if they were not there before.
    void TearDown() override { bdGlobalConfig::GetInstance().variables = saved; }

    std::map<std::string, std::string> saved;
};

TEST_P(NatsConfigTest, BuildsOrRejects)
{
    const NatsCase &c = GetParam();
    // Counted before the channel exists, to be matched at the end whether the constructor threw or
    // the channel was destroyed with its block.
    const int descriptors = bsktest::CountOpenDescriptors();
    bsktest::LogCapture log;
    // Parsed outside BdError, so malformed JSON in a row fails the test instead of passing for a
    // rejection.
    const auto config = nlohmann::json::parse(c.json);
    if (! c.error.empty()) {
        // The full text is compared, which also proves that a password is masked in it.
        EXPECT_EQ(bsktest::BdError([&] { bskChannel("bus", config, "1750"); }), c.error);
    }
    else {
        bskChannel channel("bus", config, "1750");
        EXPECT_EQ(channel.type, bskChannel::TYPE_NATS);
        EXPECT_EQ(channel.nats.servers, c.servers);
        EXPECT_EQ(channel.nats.subject, c.subject);
        EXPECT_EQ(channel.bind_addr, c.bind_addr);
        EXPECT_EQ(channel.bind_port, c.bind_port);
        // Construction alone creates no publisher.
        EXPECT_EQ(channel.NatsPublisher(), nullptr);
    }
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(bsktest::CountOpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Table, NatsConfigTest, ::testing::ValuesIn(CASES));

TEST(NatsConfig, CredentialsTlsAndLimitAreKeptAndCopied)
{
    // Each key has a value of its own, so two settings swapped on the way would show.
    const bskChannel source("bus", nlohmann::json::parse(R"({"bind_address": "nats://a:1",
        "subject": "f", "user": "relay", "password": "pw", "token": "tk", "tls_ca": "/ca.pem",
        "tls_cert": "/c.pem", "tls_key": "/k.pem", "client_queue_limit": 4096})"),
        "1750");
    const bskChannel copy(source);
    // The source is checked after the copy was made, so a copy that took its values away would
    // fail too.
    for (const bskChannel *channel : {&source, &copy}) {
        EXPECT_EQ(channel->nats.user, "relay");
        EXPECT_EQ(channel->nats.password, "pw");
        EXPECT_EQ(channel->nats.token, "tk");
        EXPECT_EQ(channel->nats.tls_ca, "/ca.pem");
        EXPECT_EQ(channel->nats.tls_cert, "/c.pem");
        EXPECT_EQ(channel->nats.tls_key, "/k.pem");
        EXPECT_EQ(channel->client_queue_limit, 4096u);
        // The channel's own TLS members belong to wss.
        EXPECT_EQ(channel->tls_ca, "");
        EXPECT_EQ(channel->NatsPublisher(), nullptr);
    }
}

}  // namespace
