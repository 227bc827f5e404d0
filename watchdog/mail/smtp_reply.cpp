#include "watchdog/mail/smtp_reply.h"

#include "watchdog/mail/smtp_error.h"

namespace tavro::watchdog {

std::string SmtpReply::text() const {
    std::string out;
    for (const auto& l : lines) {
        if (l.empty()) continue;
        if (!out.empty()) out += ' ';
        out += l;
    }
    return out;
}

std::optional<SmtpReply> SmtpReplyParser::add_line(std::string_view line) {
    auto digit = [&](std::size_t i) { return line.size() > i && line[i] >= '0' && line[i] <= '9'; };
    bool last = line.size() == 3 || (line.size() > 3 && line[3] == ' ');
    bool more = line.size() > 3 && line[3] == '-';
    // The server's text is not quoted here: it may hold what the client sent.
    if (!digit(0) || !digit(1) || !digit(2) || line[0] < '2' || line[0] > '5' || !(last || more)) {
        throw SmtpError("the mail server sent a line that is no SMTP reply");
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (!reply_.lines.empty() && code != reply_.code) {
        throw SmtpError("the mail server changed the reply code inside one reply");
    }
    if (reply_.lines.size() >= SMTP_MAX_REPLY_LINES) {
        throw SmtpError("the mail server's reply has more than " + std::to_string(SMTP_MAX_REPLY_LINES) + " lines");
    }
    reply_.code = code;
    reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
    if (!last) return std::nullopt;
    SmtpReply done = std::move(reply_);
    reply_ = {};
    return done;
}

}  // namespace tavro::watchdog
