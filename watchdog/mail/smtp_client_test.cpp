#include "watchdog/mail/smtp_client.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

TEST(DotStuffed, LeadingDotsDoubledAndEndMarkAdded) {
    struct Case {
        const char* message;
        const char* sent;
    } cases[] = {
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {".\r\n", "..\r\n.\r\n"},
        {"a\r\n.b\r\n..c\r\n", "a\r\n..b\r\n...c\r\n.\r\n"},
        {"a.b\r\n", "a.b\r\n.\r\n"},        // only at the start of a line
        {"no line end", "no line end\r\n.\r\n"},
        {"", ".\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(dot_stuffed(c.message), c.sent) << c.message;
}

}  // namespace
}  // namespace tavro::watchdog
