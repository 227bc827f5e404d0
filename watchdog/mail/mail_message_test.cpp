#include "watchdog/mail/mail_message.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

TEST(BuildMailMessage, HeadersInOrderAndBodyInBase64Lines) {
    MailHeaders h{"[Watchdog Alert] 主程式 app.exe 連續啟動失敗", "Tavro Watchdog", "alert@example.test",
                  {"a@example.test", "b@example.test"}};
    std::string body = "你好,\n\n- Watchdog";
    EXPECT_EQ(build_mail_message(h, body),
              "Content-Type: text/plain; charset=\"utf-8\"\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Subject: =?utf-8?b?W1dhdGNoZG9nIEFsZXJ0XSDkuLvnqIvlvI8gYXBwLmV4ZSDpgKPnuozllZ/li5XlpLHmlZc=?=\r\n"
              "From: Tavro Watchdog <alert@example.test>\r\n"
              "To: a@example.test, b@example.test\r\n"
              "\r\n"
              "5L2g5aW9LAoKLSBXYXRjaGRvZw==\r\n");
}

TEST(BuildMailMessage, LongBodyWrapsAndLongHeadersStayOnOneLine) {
    MailHeaders h{std::string(300, 'x') + " 主程式", "n", "u@example.test", {"r@example.test"}};
    std::string message = build_mail_message(h, std::string(1000, 'y'));
    auto head_end = message.find("\r\n\r\n");
    std::string head = message.substr(0, head_end + 2);
    std::size_t lines = 0;
    for (auto at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, 6u);
    std::string body = message.substr(head_end + 4);
    // 1000 bytes give 1336 base64 characters: 17 lines of 76 and one of 44.
    EXPECT_EQ(body.size(), 1336u + 18 * 2);
    EXPECT_EQ(body.substr(76, 2), "\r\n");
    EXPECT_EQ(body.substr(body.size() - 48, 2), "\r\n");
    EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
}

TEST(FormatMailbox, NameFormsAndAddressUntouched) {
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"Tavro Watchdog", "Tavro Watchdog <u@example.test>"},
        {"監控中心", "=?utf-8?b?55uj5o6n5Lit5b+D?= <u@example.test>"},
        // Specials would change what the header means: the name is quoted.
        {"Ops, Night Shift", "\"Ops, Night Shift\" <u@example.test>"},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\" <u@example.test>"},
        {"Watchdog v1.2", "\"Watchdog v1.2\" <u@example.test>"},
        // A line break in the name cannot start a header of its own.
        {"x\r\nBcc: evil@example.test", "=?utf-8?q?x=0D=0ABcc=3A_evil=40example=2Etest?= <u@example.test>"},
        {"", "<u@example.test>"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_mailbox(c.name, "u@example.test"), c.text) << c.name;
}

}  // namespace
}  // namespace tavro::watchdog
