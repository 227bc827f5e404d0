// A small SMTP client for one mail at a time: plain greeting, STARTTLS with a verified
// certificate (required: nothing is sent without TLS), login, envelope, DATA, QUIT.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::watchdog {

struct SmtpAccount {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
};

struct SmtpMail {
    std::string sender;                   // envelope sender
    std::vector<std::string> recipients;  // envelope recipients, in this order
    std::string message;                  // lines ended by CR LF, before dot-stuffing
};

// Sends `mail` through `account` within `time_limit` for the whole exchange, name lookup
// and connection included. Returns only when the server took the message and answered
// QUIT with 221. Throws SmtpError otherwise; after a failure on an open connection QUIT is
// still sent. No description of a failure holds the password or an encoding of it.
void send_mail(const SmtpAccount& account, const SmtpMail& mail, std::chrono::milliseconds time_limit);

// The message as sent after DATA: a "." at the start of a line doubled, ended by ".".
std::string dot_stuffed(std::string_view message);

}  // namespace tavro::watchdog
