#include "watchdog/mail/mail_message.h"

#include "watchdog/mail/mail_encoding.h"

#include <algorithm>

namespace tavro::watchdog {
namespace {

constexpr std::string_view CRLF = "\r\n";

bool has_special(std::string_view text) {
    return text.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::string format_mailbox(std::string_view display_name, std::string_view address) {
    std::string angle = "<" + std::string(address) + ">";
    if (display_name.empty()) return angle;
    // A line break in a plain name would end the header and let the name write headers
    // of its own; as an encoded word it is only text.
    if (!is_ascii(display_name) || has_control(display_name)) return encoded_word(display_name) + " " + angle;
    if (has_special(display_name)) return quoted(display_name) + " " + angle;
    return std::string(display_name) + " " + angle;
}

std::string build_mail_message(const MailHeaders& headers, std::string_view body) {
    std::string to;
    for (const auto& r : headers.recipients) {
        if (!to.empty()) to += ", ";
        to += r;
    }
    std::string out;
    out += "Content-Type: text/plain; charset=\"utf-8\"";
    out += CRLF;
    out += "MIME-Version: 1.0";
    out += CRLF;
    out += "Content-Transfer-Encoding: base64";
    out += CRLF;
    out += "Subject: " + encoded_word(headers.subject);
    out += CRLF;
    out += "From: " + format_mailbox(headers.sender_name, headers.sender_address);
    out += CRLF;
    out += "To: " + to;
    out += CRLF;
    out += CRLF;
    out += base64_lines(body, CRLF);
    return out;
}

}  // namespace tavro::watchdog
