#include "common/outside_text.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(OutsideText, ControlCharactersAreWrittenAsEscapes) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"2.0.0\n2026-01-01 00:00:00,000 - ERROR - forged", "2.0.0\\x0a2026-01-01 00:00:00,000 - ERROR - forged"},
        {"a\rb\x1b[2J\x7f", "a\\x0db\\x1b[2J\\x7f"},
        {std::string("\0\t", 2), "\\x00\\x09"},
        {"\xc2\x85\xc2\x9b" "x", "\\x85\\x9bx"},           // C1 controls, as UTF-8
        {"\xc2\xa0 版本 \xff\xfe", "\xc2\xa0 版本 \xff\xfe"},  // other text, also broken UTF-8, stays
        {"trailing \xc2", "trailing \xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

TEST(OutsideText, PasswordsInUrlsAreHidden) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"http://user:pw@host/a", "http://user:***@host/a"},
        {"get https://u:p%40ss:x@h:8080/v?x=a@b failed", "get https://u:***@h:8080/v?x=a@b failed"},
        {"https://user@host/", "https://user@host/"},          // no password
        {"http://host/a:b@c", "http://host/a:b@c"},            // '@' after the authority
        {"two: http://a:1@x/ and ftp://b:2@y", "two: http://a:***@x/ and ftp://b:***@y"},
        {"://a:b@c", "://a:b@c"},
        {"http://a:b@", "http://a:***@"},
    };
    for (const auto& c : cases) EXPECT_EQ(hide_passwords(c.in), c.out) << c.in;
    EXPECT_EQ(outside_text("http://u:p\n@h/\n"), "http://u:***@h/\\x0a");
}

}  // namespace
}  // namespace tavro
