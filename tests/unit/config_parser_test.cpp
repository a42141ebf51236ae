// The configuration parser: the same values as the JSON library's own parser
// for what it accepts, and refusals instead of unbounded depth or size.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bsk-config-parser.h"

namespace {

// The full length is reserved before the loop, so even the million-character inputs are built
// without regrowing the string. A count of 0 gives an empty string.
std::string Repeat(const std::string &part, size_t count)
{
    std::string text;
    text.reserve(part.size() * count);
    for (size_t i = 0; i < count; i++) text += part;
    return text;
}

// `depth` nested arrays around 1.
std::string NestedArrays(size_t depth) { return Repeat("[", depth) + "1" + Repeat("]", depth); }

// The reason bskParseConfig gives for `text`; empty when it parses.
std::string Refusal(const std::string &text)
{
    // Only std::runtime_error is caught. The JSON library's exceptions derive from std::exception
    // instead, so one that left bskParseConfig unconverted would pass this handler and fail the
    // calling test.
    try {
        bskParseConfig(text);
        return "";
    }
    catch (const std::runtime_error &e) {
        return e.what();
    }
}

const std::string TOO_DEEP = "nesting deeper than 64 arrays or objects";

TEST(ConfigParser, AcceptedDocumentsEqualTheLibrarysParse)
{
    // Edge values on purpose: the key "a" given twice, the largest unsigned and smallest signed
    // 64-bit integers, and 1e400000000000000000, which no double can hold and which therefore
    // leads to the catch branch below.
    const char *texts[] = {
        R"({"channels": {"feed": {"bind_address": "unix:///tmp/x", "enable": false}}})",
        R"({"default_port": 8080, "channels": {}, "x": [1, -2, 3.5, 1e400000000000000000, null]})",
        R"({"a": {"b": [[], {}, [{"c": "\u00e9\ud83d\ude00"}]]}, "a": 2})",
        R"({"big": 18446744073709551615, "neg": -9223372036854775808, "f": -0.0e-5})",
        R"("only a string")",
        R"([true, false, null, "", {"": ""}])",
        "  \t\r\n{}  ",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        const std::string refused = Refusal(text);
        nlohmann::json expected;
        try {
            expected = nlohmann::json::parse(text);
        }
        catch (const nlohmann::json::exception &e) {
            // Where the library refuses, the reason is the library's own.
            EXPECT_EQ(refused, e.what());
            continue;
        }
        // Must stop the test here on a refusal, because the next line calls bskParseConfig with no
        // handler around it.
        ASSERT_EQ(refused, "");
        EXPECT_EQ(bskParseConfig(text), expected);
    }
}

TEST(ConfigParser, TextAfterTheFirstValueIsNotExamined)
{
    // The library's parse would refuse the trailing text, so the expected value is parsed from the
    // first value alone.
    EXPECT_EQ(bskParseConfig(R"({"channels": {}} trailing { text)"),
        nlohmann::json::parse(R"({"channels": {}})"));
    EXPECT_EQ(bskParseConfig("[1]]]]"), nlohmann::json::parse("[1]"));
}

TEST(ConfigParser, SyntaxErrorsCarryTheLibrarysReason)
{
    // The last text is well-formed JSON; it fails because 1e400 is out of range for a double.
    for (const char *text : {"", "{", R"({"a": 1,})", "{'a': 1}", "/* c */ {}", "nul", "[1e400]"}) {
        SCOPED_TRACE(text);
        std::string expected;
        try {
            const nlohmann::json parsed = nlohmann::json::parse(text);
            ADD_FAILURE() << "parsed: " << parsed.dump();
        }
        catch (const nlohmann::json::exception &e) {
            expected = e.what();
        }
        // Still empty only if the library accepted the text, in which case there is no reason to
        // compare with.
        ASSERT_NE(expected, "");
        EXPECT_EQ(Refusal(text), expected);
    }
}

TEST(ConfigParser, NestingIsBoundedWhileParsing)
{
    // The outer object, "channels" and "feed" are three levels, so 61 arrays inside them reach 64
    // and 62 arrays reach 65.
    const std::string channel_at_depth_64 =
        R"({"channels": {"feed": {"deep": )" + NestedArrays(61) + "}}}";
    const std::string channel_at_depth_65 =
        R"({"channels": {"feed": {"deep": )" + NestedArrays(62) + "}}}";
    const struct {
        const char *what;
        std::string text;
        bool refused;
    } cases[] = {
        {"64 arrays", NestedArrays(64), false},
        {"65 arrays", NestedArrays(65), true},
        {"a channel value at depth 64", channel_at_depth_64, false},
        {"a channel value at depth 65", channel_at_depth_65, true},
        {"100000 objects in a channel value",
            R"({"channels": {"feed": )" + Repeat(R"({"a": )", 100000) + "1" + Repeat("}", 100000) +
                "}}",
            true},
        {"100000 arrays in a channel value",
            R"({"channels": {"feed": )" + NestedArrays(100000) + "}}", true},
        {"a million arrays never closed", Repeat("[", 1000000), true},
        {"siblings do not add up", "[" + Repeat(NestedArrays(63) + ",", 1000) + "1]", false},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.what);
        // The whole text is compared, so the unclosed arrays must be refused for their depth and
        // not for the missing brackets. In the sibling case, one outer array plus 63 inner ones
        // stays at 64 however many siblings follow.
        EXPECT_EQ(Refusal(test.text), test.refused ? TOO_DEEP : "");
    }
}

}  // namespace
