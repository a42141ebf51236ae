// The pieces the plugin and bsk-run share: URL redaction, the check's
// problem line and log lines that stay one line.
#include <gtest/gtest.h>

#include <string>

#include "bsk-log.h"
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

// A refused value may be no URL at all, or a JSON text that quotes one.
TEST(Redact, TextHidesWhatAnAtSignFollowsWhenNoUrlShowsIt)
{
    struct Case {
        const char *text;
        const char *shown;
    } cases[] = {
        {"u:secret@h:4222", "***@h:4222"},
        {R"("nats://u:secret@h:4222")", R"("nats://u:***@h:4222")"},
        {R"({"url": "u:secret@h"})", R"(***@h"})"},
        {"nats://h1,nats://u:secret@h2/flows", "***@h2/flows"},
        {"nats://u:p@h:1", "nats://u:***@h:1"},
        {"no secret here", "no secret here"},
    };
    for (const auto &c : cases) EXPECT_EQ(bskRedactText(c.text), c.shown) << c.text;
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

TEST(LogSafe, EscapesEveryControlCharacterButTheClosingLineEnd)
{
    struct Case {
        std::string text;
        bool keep_line_end;
        std::string safe;
    } cases[] = {
        {"feed: listening on tcp://127.0.0.1:7150\n", true,
            "feed: listening on tcp://127.0.0.1:7150\n"},
        {"FAKE\nb: 99 channels\n", true, "FAKE\\nb: 99 channels\n"},
        {"a\rb\tc\x1b[2Jd\x7f\x01", false, "a\\rb\\tc\\x1b[2Jd\\x7f\\x01"},
        {"ends\n", false, "ends\\n"},
        {"\n\n", true, "\\n\n"},
        // C1 controls in their UTF-8 form; other UTF-8 passes as it is.
        {"a\xc2\x85"
         "b \xc2\x9b",
            false, "a\\xc2\\x85b \\xc2\\x9b"},
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x86\x92", false, "caf\xc3\xa9 \xc2\xa0 \xe2\x86\x92"},
        {"\xc2", false, "\xc2"},
        {"", true, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bskLogSafe(c.text, c.keep_line_end), c.safe) << c.text;
        EXPECT_EQ(bskLogUnsafe(c.text), bskLogSafe(c.text) != c.text);
    }
}

TEST(LogSafe, AProblemLineIsOneLineWhateverItsFieldsHold)
{
    EXPECT_EQ(bskProblemLine("f\n.json", "channels.a\nb", false, "bad\r", "fix\x1b"),
        "f\\n.json: channels.a\\nb: bad\\r; fix\\x1b");
}

}  // namespace
