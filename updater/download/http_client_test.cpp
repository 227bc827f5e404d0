#include "updater/download/http_client.h"
#include "updater/text/text_decode.h"

#include <gtest/gtest.h>

namespace tavro::updater {
namespace {

TEST(EncodeUrl, EscapesWhatMayNotStandInAUrlAndKeepsEscapes) {
    EXPECT_EQ(encode_url("http://h/a b/é.tar?x=1 2#f"), "http://h/a%20b/%C3%A9.tar?x=1%202#f");
    EXPECT_EQ(encode_url("http://h/already%20done%2f"), "http://h/already%20done%2f");
    EXPECT_EQ(encode_url("http://h/100%/x%2"), "http://h/100%25/x%252");
    EXPECT_EQ(encode_url("http://h/{a}|\"<>^`\\"), "http://h/%7Ba%7D%7C%22%3C%3E%5E%60%5C");
}

TEST(JsonText, CharsetFromContentTypeOrFirstBytes) {
    struct Case {
        const char* content_type;
        std::string body;
        const char* charset;
    };
    using namespace std::string_literals;
    const Case cases[] = {
        {"application/json; charset=\"UTF-16\"", "{}", "UTF-16"},
        {"text/plain", "{}", "ISO-8859-1"},
        {"application/json", "{}", "utf-8"},
        {"application/octet-stream", "{\"a\"", "utf-8"},
        {"", "\xEF\xBB\xBF{}", "utf-8-sig"},
        {"", "{\0\"\0"s, "utf-16-le"},
        {"", "\0{\0\""s, "utf-16-be"},
        {"", "\xFF\xFE{\0"s, "utf-16"},
        {"", "{\0\0\0"s, "utf-32-le"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_charset(c.content_type, c.body), c.charset) << c.content_type;
}

TEST(JsonText, DecodesAndReplacesWhatTheCharsetCannotRead) {
    using namespace std::string_literals;
    EXPECT_EQ(decode_to_utf8("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(decode_to_utf8("ok\xFF!", "utf-8"), "ok\xEF\xBF\xBD!");
    EXPECT_EQ(decode_to_utf8("{\0}\0"s, "utf-16-le"), "{}");
    EXPECT_EQ(decode_to_utf8("\xEF\xBB\xBF{}", "utf-8-sig"), "{}");
    EXPECT_EQ(decode_to_utf8("{}", "no-such-charset"), "{}");
    EXPECT_EQ(decode_to_utf8("\xFE\xFF\0{\xD8\x3D\xDE\x00"s, "UTF-16"), "{\xF0\x9F\x98\x80");  // mark, pair
    EXPECT_EQ(decode_to_utf8("\xFF\xFE\0\0{\0\0\0"s, "utf_32"), "{");
    EXPECT_EQ(decode_to_utf8("{\0\0"s, "UTF-16LE"), "{\xEF\xBF\xBD");  // a unit cut short
    std::string five;  // an overlong "/" and an encoded surrogate: one per byte
    for (int i = 0; i < 5; ++i) five += "\xEF\xBF\xBD";
    EXPECT_EQ(decode_to_utf8("\xC0\xAF\xED\xA0\x80", "utf8"), five);
    EXPECT_EQ(decode_to_utf8("a\x80", "US-ASCII"), "a\xEF\xBF\xBD");
    EXPECT_EQ(decode_to_utf8("\xA4\xA4", "big5"), "\xE4\xB8\xAD");  // through the system's converter
}

}  // namespace
}  // namespace tavro::updater
