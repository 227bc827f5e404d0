#include "watchdog/mail/smtp_auth.h"

#include "watchdog/mail/mail_encoding.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

TEST(SmtpAuth, CramMd5MatchesTheRfcExample) {
    // RFC 2195, section 2.
    EXPECT_EQ(cram_md5_answer("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "tim b913a602c7eda7a495b4e6e7334d3890");
    std::string challenge = base64_encode("<1896.697170952@postoffice.reston.mci.net>");
    EXPECT_EQ(auth_answer("CRAM-MD5", 0, challenge, "tim", "tanstaaftanstaaf"),
              base64_encode("tim b913a602c7eda7a495b4e6e7334d3890"));
}

TEST(SmtpAuth, CommandsAndAnswersPerMechanism) {
    EXPECT_EQ(auth_command("CRAM-MD5", "u", "p"), "AUTH CRAM-MD5");
    EXPECT_EQ(auth_command("LOGIN", "u", "p"), "AUTH LOGIN");
    EXPECT_EQ(auth_command("PLAIN", "u", "p"), "AUTH PLAIN " + base64_encode(std::string("\0u\0p", 4)));

    EXPECT_EQ(auth_answer("LOGIN", 0, "VXNlcm5hbWU6", "u", "p"), base64_encode("u"));
    EXPECT_EQ(auth_answer("LOGIN", 1, "UGFzc3dvcmQ6", "u", "p"), base64_encode("p"));
    EXPECT_EQ(auth_answer("PLAIN", 0, "", "u", "p"), base64_encode(std::string("\0u\0p", 4)));
}

TEST(SmtpAuth, NoAnswerCancelsTheExchange) {
    // A challenge that is no base64, or more challenges than the mechanism has, get "*".
    EXPECT_EQ(auth_answer("CRAM-MD5", 0, "not base64!", "u", "p"), std::nullopt);
    EXPECT_EQ(auth_answer("CRAM-MD5", 1, "", "u", "p"), std::nullopt);
    EXPECT_EQ(auth_answer("PLAIN", 1, "", "u", "p"), std::nullopt);
    EXPECT_EQ(auth_answer("LOGIN", 2, "", "u", "p"), std::nullopt);
}

}  // namespace
}  // namespace tavro::watchdog
