// The pieces the plugin and bsk-run share: URL redaction and the check's
// problem line.
#include <gtest/gtest.h>

#include <string>

#include "bsk-problem-line.h"
#include "bsk-redact.h"

namespace {

TEST(Redact, HidesPasswordsAndTokensOnly)
{
    struct Case {
        const char *url;
        const char *redacted;
    } cases[] = {
        {"nats://u:p@h:1", "nats://u:***@h:1"},
        {"nats://TOKEN@h:1", "nats://***@h:1"},
        {"nats://TOKEN@h:1/flows.>", "nats://***@h:1/flows.>"},
        {"nats://u:p:q@h:1", "nats://u:***@h:1"},
        // A raw '@' in the secret: everything up to the last one is hidden.
        {"nats://u:p@ss@h:1", "nats://u:***@h:1"},
        {"nats://to@ken@h:1", "nats://***@h:1"},
        {"nats://u:@h:1", "nats://u:***@h:1"},
        {"nats://@h:1", "nats://***@h:1"},
        // bsk-run's input lists servers with commas.
        {"nats://u:p@a:1,TOKEN@b:2,c:3/s", "nats://u:***@a:1,***@b:2,c:3/s"},
        {"nats://a:1,b:2/s", "nats://a:1,b:2/s"},
        // An '@' past the authority is no user information.
        {"nats://h:1/a@b", "nats://h:1/a@b"},
        {"nats://h:1?x=a@b", "nats://h:1?x=a@b"},
        {"nats://h:1", "nats://h:1"},
        {"nats://", "nats://"},
        {"tls://u:p@h:1", "tls://u:***@h:1"},
        {"not a url u:p@h", "not a url u:p@h"},
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(bskRedactUrl(c.url), c.redacted) << c.url;
}

TEST(ProblemLine, ErrorsAndWarningsFromFieldsAndFromTheCheck)
{
    EXPECT_EQ(bskProblemLine("f.json", "channels.a", false, "bad", "fix it"),
        "f.json: channels.a: bad; fix it");
    EXPECT_EQ(bskProblemLine("f.json", "channels.a", true, "odd", "look"),
        "f.json: channels.a: warning: odd; look");
    const nlohmann::json warning = {{"severity", "warning"}, {"where", "w"}, {"what", "x"},
        {"todo", "y"}};
    EXPECT_EQ(bskProblemLine("f", warning), "f: w: warning: x; y");
    const nlohmann::json error = {{"severity", "error"}, {"where", "w"}, {"what", 3}};
    EXPECT_EQ(bskProblemLine("f", error), "f: w: ; ");
}

}  // namespace
