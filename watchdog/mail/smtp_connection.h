// One connection to a mail server: SMTP lines in and out, first in plain text and after
// STARTTLS through a verified TLS session. Every wait ends at the one deadline given
// when connecting.
#pragma once

#include "common/socket.h"
#include "watchdog/mail/smtp_error.h"
#include "watchdog/mail/smtp_reply.h"

#include <memory>
#include <string>
#include <string_view>

namespace tavro::watchdog {

class SmtpConnection {
public:
    // Resolves `host` and connects to `port`; throws SmtpError (also at the deadline).
    SmtpConnection(const std::string& host, int port, Deadline deadline);
    ~SmtpConnection();
    SmtpConnection(const SmtpConnection&) = delete;
    SmtpConnection& operator=(const SmtpConnection&) = delete;

    // The name this machine gives in EHLO, looked up while connecting.
    const std::string& greeting_name() const { return greeting_name_; }

    // Reads one whole reply; `waiting_for` names it in a failure ("the greeting").
    SmtpReply read_reply(std::string_view waiting_for);
    // Sends `line` followed by CR LF.
    void send_line(std::string_view line);
    // Sends bytes as they are.
    void send_bytes(std::string_view bytes);

    // Runs the TLS handshake over the connection, verifying the server's certificate
    // against the system's trusted authorities and against `host` (a DNS name or an IP
    // address). Throws SmtpError when the server sent anything after its STARTTLS reply
    // (that text would pass as if it had come through TLS) or when the handshake or the
    // verification fails.
    void start_tls(const std::string& host);

    // A last "QUIT" that never throws: nothing after a failed TLS handshake (the stream
    // is neither plain SMTP nor TLS then); otherwise waits for its reply at most until the deadline
    // (or a few seconds, whichever is sooner), and when the time is already up only
    // hands the command to the system without waiting.
    void quit_quietly() noexcept;


private:
    struct Tls;
    std::size_t read_some(char* buffer, std::size_t size, std::string_view waiting_for);
    void wait(Direction direction, std::string_view doing);
    // Waits for the socket as an OpenSSL call that must be repeated asks; false when
    // `ssl_error` is no such request.
    bool wait_for_tls(int ssl_error, std::string_view doing);

    Socket socket_;
    std::unique_ptr<Tls> tls_;
    Deadline deadline_;
    std::string greeting_name_;
    std::string input_;  // received bytes not yet taken as lines
    bool tls_failed_ = false;
};

}  // namespace tavro::watchdog
