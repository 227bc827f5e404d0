// SMTP replies: one or more lines "ddd-text" ended by "ddd text" (RFC 5321, 4.2).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::watchdog {

// A reply line longer than this, or a reply of more lines, fails the exchange: a server
// cannot make the client buffer without bound. RFC 5321 allows 512 bytes per line.
inline constexpr std::size_t SMTP_MAX_REPLY_LINE = 4096;
inline constexpr std::size_t SMTP_MAX_REPLY_LINES = 128;

struct SmtpReply {
    int code = 0;
    std::vector<std::string> lines;  // the texts after the code, one per line

    // The texts joined by blanks ("250 ok" gives "ok").
    std::string text() const;
};

// Collects the lines of one reply. Throws SmtpError on a line that is no reply line or
// when the reply grows beyond SMTP_MAX_REPLY_LINES.
class SmtpReplyParser {
public:
    // Takes one line without its line end; returns the reply once its last line came.
    std::optional<SmtpReply> add_line(std::string_view line);

private:
    SmtpReply reply_;
};

}  // namespace tavro::watchdog
