#include "watchdog/mail/smtp_reply.h"

#include "watchdog/mail/smtp_error.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

SmtpReply parse(std::initializer_list<std::string_view> lines) {
    SmtpReplyParser parser;
    std::optional<SmtpReply> reply;
    for (auto l : lines) {
        EXPECT_FALSE(reply) << "reply ended before " << l;
        reply = parser.add_line(l);
    }
    EXPECT_TRUE(reply);
    return reply.value_or(SmtpReply{});
}

TEST(SmtpReplyParser, SingleAndMultiLineReplies) {
    SmtpReply greeting = parse({"220 mail.test ESMTP ready"});
    EXPECT_EQ(greeting.code, 220);
    EXPECT_EQ(greeting.text(), "mail.test ESMTP ready");

    SmtpReply ehlo = parse({"250-mail.test", "250-SIZE 1000", "250-STARTTLS", "250 AUTH PLAIN LOGIN"});
    EXPECT_EQ(ehlo.code, 250);
    EXPECT_EQ(ehlo.lines, (std::vector<std::string>{"mail.test", "SIZE 1000", "STARTTLS", "AUTH PLAIN LOGIN"}));

    // A bare code is a whole reply; an empty challenge keeps its line.
    EXPECT_EQ(parse({"354"}).code, 354);
    EXPECT_EQ(parse({"334 "}).lines, std::vector<std::string>{""});
}

TEST(SmtpReplyParser, RefusesWhatIsNoReply) {
    const char* bad[] = {
        "",              // empty line
        "hello",         // no code
        "22 short",      // two digits
        "2200 long",     // no separator after three digits
        "220x text",     // wrong separator
        "120 too low",   // SMTP codes begin with 2 to 5
        "620 too high",
    };
    for (const char* line : bad) {
        SmtpReplyParser parser;
        EXPECT_THROW(parser.add_line(line), SmtpError) << line;
    }
    SmtpReplyParser mixed;
    mixed.add_line("250-first");
    EXPECT_THROW(mixed.add_line("550 second"), SmtpError);
}

TEST(SmtpReplyParser, BoundsTheNumberOfLines) {
    SmtpReplyParser parser;
    for (std::size_t i = 0; i < SMTP_MAX_REPLY_LINES; ++i) EXPECT_FALSE(parser.add_line("250-more"));
    EXPECT_THROW(parser.add_line("250 last"), SmtpError);
}

}  // namespace
}  // namespace tavro::watchdog
