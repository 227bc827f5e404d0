// The alert mail as a MIME text message: a plain-text UTF-8 body in base64 under six
// unfolded headers, no Date and no Message-ID of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavro::watchdog {

struct MailHeaders {
    std::string subject;
    std::string sender_name;
    std::string sender_address;
    std::vector<std::string> recipients;
};

// "name <address>". A name outside ASCII, or one holding control characters, becomes an
// encoded word; an ASCII name with RFC 5322 specials becomes a quoted string; an empty
// name leaves "<address>". The address is written as it is.
std::string format_mailbox(std::string_view display_name, std::string_view address);

// The message as it goes after DATA, before dot-stuffing: Content-Type, MIME-Version,
// Content-Transfer-Encoding, Subject (always one encoded word), From, To, an empty line
// and the body's UTF-8 bytes in base64 lines of 76 characters; every line ends in CR LF.
std::string build_mail_message(const MailHeaders& headers, std::string_view body);

}  // namespace tavro::watchdog
