// The alert mail's reply reader: any lines a server sends either make replies with a
// three-digit code or fail with SmtpError; nothing grows without bound.
#include "watchdog/mail/smtp_error.h"
#include "watchdog/mail/smtp_reply.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavro::watchdog;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    SmtpReplyParser parser;
    try {
        while (!text.empty()) {
            size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (auto reply = parser.add_line(line)) {
                if (reply->code < 100 || reply->code > 999) std::abort();
                if (reply->lines.size() > SMTP_MAX_REPLY_LINES) std::abort();
                (void)reply->text();
                parser = SmtpReplyParser();
            }
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
    } catch (const SmtpError&) {
    }
    return 0;
}
