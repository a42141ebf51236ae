// The UTF-8 check that decides whether a text message may be sent.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "bsk-websocket-server.h"

namespace {

// `what` serves twice, as the message of a failed expectation and, with its punctuation replaced,
// as the test's name, so two cases must not differ in punctuation alone.
struct Utf8Case {
    const char *what;
    // A literal converts only up to its first NUL, so a case that contains one also gives its
    // length.
    std::string bytes;
    bool valid;
};

class WebSocketUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(WebSocketUtf8, AcceptsExactlyWellFormedText)
{
    const Utf8Case &c = GetParam();
    EXPECT_EQ(bskWebSocketValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.what;
    // The same bytes after a long ASCII run take the word-at-a-time path first.
    std::string padded = std::string(13, 'a') + c.bytes + std::string(9, 'z');
    // Thirteen letters are one eight-byte word and five bytes more, so the case's bytes begin
    // inside a word. The verdict must stay the same: a truncated sequence now meets 'z' instead of
    // the end of the buffer.
    EXPECT_EQ(bskWebSocketValidUtf8(padded.data(), padded.size()), c.valid) << c.what;
}

// The invalid cases sit right beside valid limits: ed 9f bf is U+D7FF and passes, while ed a0 80
// would be U+D800, the first surrogate; f4 8f bf bf is U+10FFFF, while f4 90 80 80 would be
// U+110000.
INSTANTIATE_TEST_SUITE_P(Cases, WebSocketUtf8,
    ::testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ascii", "plain {\"json\": 1}", true},
        Utf8Case{"NUL byte", std::string("a\0b", 3), true}, Utf8Case{"two bytes", "\xc3\xa9", true},
        Utf8Case{"three bytes", "\xe2\x9c\x93", true},
        Utf8Case{"four bytes", "\xf0\x9d\x84\x9e", true},
        Utf8Case{"lowest of each length",
            std::string("\x00", 1) + "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80", true},
        Utf8Case{"highest of each length", "\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf", true},
        Utf8Case{"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", true},
        Utf8Case{"lone continuation byte", "\x80", false}, Utf8Case{"byte 0xff", "\xff", false},
        Utf8Case{"byte 0xfe", "\xfe", false}, Utf8Case{"overlong two bytes", "\xc0\xaf", false},
        Utf8Case{"overlong two bytes (c1)", "\xc1\xbf", false},
        Utf8Case{"overlong three bytes", "\xe0\x80\xaf", false},
        Utf8Case{"overlong four bytes", "\xf0\x80\x80\xaf", false},
        Utf8Case{"high surrogate", "\xed\xa0\x80", false},
        Utf8Case{"low surrogate", "\xed\xbf\xbf", false},
        Utf8Case{"past U+10FFFF", "\xf4\x90\x80\x80", false},
        Utf8Case{"five-byte lead", "\xf8\x88\x80\x80\x80", false},
        Utf8Case{"truncated two bytes", "\xc3", false},
        Utf8Case{"truncated three bytes", "\xe2\x9c", false},
        Utf8Case{"truncated four bytes", "\xf0\x9d\x84", false},
        Utf8Case{"ascii where a continuation belongs", "\xe2\x41\x93", false},
        Utf8Case{"lead where a continuation belongs", "\xe2\x9c\xc3\xa9", false}),
    [](const ::testing::TestParamInfo<Utf8Case> &info) {
        std::string name = info.param.what;
        // GoogleTest takes only letters, digits and underscores here: "overlong two bytes (c1)"
        // becomes "overlong_two_bytes__c1_".
        for (char &c : name)
            if (! std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
