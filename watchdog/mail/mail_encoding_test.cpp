#include "watchdog/mail/mail_encoding.h"

#include "common/error.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

TEST(Base64, KnownVectorsBothWays) {
    const char* cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c[0]), c[1]);
        EXPECT_EQ(base64_decode(c[1]), c[0]);
    }
    std::string binary("\0\xff\x10 \r\n", 6);
    EXPECT_EQ(base64_decode(base64_encode(binary)), binary);
}

TEST(Base64, DecodingIsStrict) {
    // A server challenge is decoded with this; anything but clean base64 is refused.
    for (const char* bad : {"Zg=", "Zg===", "Z===", "====", "Zm9v\n", "Zm 9v", "Zg==Zg==", "Zm9*"}) {
        EXPECT_THROW(base64_decode(bad), Failure) << bad;
    }
}

TEST(Base64Lines, SeventySixCharactersPerLine) {
    EXPECT_EQ(base64_lines("", "\r\n"), "");
    std::string line = base64_lines(std::string(57, 'a'), "\r\n");
    EXPECT_EQ(line.size(), 76u + 2);
    EXPECT_EQ(line.substr(76), "\r\n");
    std::string two = base64_lines(std::string(58, 'a'), "\n");
    EXPECT_EQ(two.size(), 76u + 1 + 4 + 1);
    EXPECT_EQ(two.substr(76, 1), "\n");
    EXPECT_EQ(two.substr(77), "YQ==\n");
}

TEST(EncodedWord, ShortestFormWithQWhenNotLonger) {
    struct Case {
        const char* text;
        const char* word;
    } cases[] = {
        // Chinese text is shorter in base64.
        {"監控", "=?utf-8?b?55uj5o6n?="},
        // Mostly ASCII is shorter in Q; a blank becomes "_", other bytes "=XX".
        {"Caf\xc3\xa9 Watchdog", "=?utf-8?q?Caf=C3=A9_Watchdog?="},
        // Equal lengths (8 and 8) choose Q.
        {"abcde=", "=?utf-8?q?abcde=3D?="},
        {"a?b_cdefgh", "=?utf-8?q?a=3Fb=5Fcdefgh?="},
        {"", "=?utf-8?q?" "?="},
    };
    for (const auto& c : cases) EXPECT_EQ(encoded_word(c.text), c.word) << c.text;
}

TEST(EncodedWord, NeverSplitOrFolded) {
    std::string subject = "[Watchdog Alert] 主程式 " + std::string(200, 'x') + ".exe 連續啟動失敗";
    std::string word = encoded_word(subject);
    EXPECT_EQ(word.find_first_of(" \r\n\t"), std::string::npos);
    EXPECT_EQ(word.rfind("=?utf-8?", 0), 0u);
    EXPECT_EQ(word.find("?=", 10), word.size() - 2);
}

}  // namespace
}  // namespace tavro::watchdog
