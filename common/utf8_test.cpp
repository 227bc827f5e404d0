#include "common/utf8.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(Utf8, TellsWellFormedFromIllFormed) {
    struct Case {
        std::string_view text;
        bool valid;
        std::string_view repaired;
    };
    const Case cases[] = {
        {"", true, ""},
        {"ascii \x7f", true, "ascii \x7f"},
        {"\xe5\x95\x9f\xe5\x8b\x95 \xf0\x9f\x98\x80", true, "\xe5\x95\x9f\xe5\x8b\x95 \xf0\x9f\x98\x80"},
        {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},              // overlong '/'
        {"\xe0\x80\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong, three bytes
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate U+D800
        {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
        {"a\xe5\x95", false, "a\xef\xbf\xbd\xef\xbf\xbd"},           // cut short at the end
        {"\x80z", false, "\xef\xbf\xbdz"},                           // a lone continuation byte
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
        std::string out;
        append_valid_utf8(out, c.text);
        EXPECT_EQ(out, c.repaired) << testing::PrintToString(std::string(c.text));
    }
}

}  // namespace
}  // namespace tavro
