#include "watchdog/mail/smtp_client.h"

#include "watchdog/mail/mail_encoding.h"
#include "watchdog/mail/smtp_auth.h"
#include "watchdog/mail/smtp_connection.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace tavro::watchdog {
namespace {

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The service extensions of an EHLO reply (all lines after the first), by keyword in
// upper case, with their parameters. The old form "AUTH=LOGIN PLAIN" counts as AUTH.
std::map<std::string, std::string> extensions_of(const SmtpReply& reply) {
    std::map<std::string, std::string> out;
    for (std::size_t i = 1; i < reply.lines.size(); ++i) {
        std::string_view line = reply.lines[i];
        auto space = line.find(' ');
        std::string keyword = upper(line.substr(0, space));
        std::string params = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
        if (keyword.rfind("AUTH=", 0) == 0) {
            params = keyword.substr(5) + (params.empty() ? "" : " " + params);
            keyword = "AUTH";
        }
        // Mechanisms announced on two lines (both forms) add up.
        if (keyword == "AUTH" && out.count(keyword)) params = out[keyword] + " " + params;
        out[keyword] = params;
    }
    return out;
}

bool offers_mechanism(const std::string& auth_params, std::string_view mechanism) {
    std::string all = " " + upper(auth_params) + " ";
    return all.find(" " + std::string(mechanism) + " ") != std::string::npos;
}

// Addresses and the login travel inside command lines: only printable ASCII may go there.
void check_command_text(std::string_view text, const std::string& what) {
    if (!is_ascii(text)) throw SmtpError(what + " holds a character outside ASCII");
    if (has_control(text)) throw SmtpError(what + " holds a line break or another control character");
}

class Exchange {
public:
    Exchange(const SmtpAccount& account, SmtpConnection& connection) : account_(account), c_(connection) {
        if (!account.password.empty()) {
            secrets_ = {account.password, base64_encode(account.password),
                        base64_encode(std::string(1, '\0') + account.user + '\0' + account.password)};
        }
    }

    void run(const SmtpMail& mail) {
        expect(c_.read_reply("the greeting"), 220, "greeted with");
        hello();
        if (!extensions_.count("STARTTLS")) {
            throw SmtpError("the mail server does not offer STARTTLS; the mail is not sent without TLS");
        }
        expect(command("STARTTLS"), 220, "refused STARTTLS:");
        c_.start_tls(account_.host);
        hello();
        login();
        send_envelope(mail);
        quit_sent_ = true;
        expect(command("QUIT"), 221, "answered QUIT with");
    }

    bool quit_sent() const { return quit_sent_; }

private:
    SmtpReply command(const std::string& line) {
        c_.send_line(line);
        return c_.read_reply("the reply to " + line.substr(0, line.find(' ')));
    }

    // Server text without anything that could be the password.
    std::string redacted(std::string words) const {
        for (const auto& secret : secrets_) {
            for (auto at = words.find(secret); at != std::string::npos; at = words.find(secret, at)) {
                words.replace(at, secret.size(), "***");
            }
        }
        return words;
    }

    std::string shown(const SmtpReply& reply) const {
        std::string words = redacted(reply.text());
        return std::to_string(reply.code) + (words.empty() ? "" : " " + words);
    }

    void expect(const SmtpReply& reply, int code, const std::string& what) {
        if (reply.code != code) throw SmtpError("the mail server " + what + " " + shown(reply));
    }

    void hello() {
        const std::string& name = c_.greeting_name();
        SmtpReply reply = command("EHLO " + name);
        if (reply.code == 250) {
            extensions_ = extensions_of(reply);
            return;
        }
        extensions_.clear();
        expect(command("HELO " + name), 250, "refused EHLO and HELO:");
    }

    void login() {
        auto auth = extensions_.find("AUTH");
        if (auth != extensions_.end() && auth->second.find_first_not_of(' ') == std::string::npos) {
            auth = extensions_.end();
        }
        std::string tried;
        bool offered = false;
        for (std::string_view mechanism : SMTP_LOGIN_MECHANISMS) {
            if (auth == extensions_.end() || !offers_mechanism(auth->second, mechanism)) continue;
            offered = true;
            SmtpReply reply = command(auth_command(mechanism, account_.user, account_.password));
            for (int step = 0; reply.code == 334; ++step) {
                auto answer = auth_answer(mechanism, step, reply.text(), account_.user, account_.password);
                c_.send_line(answer ? *answer : "*");
                reply = c_.read_reply("the reply to the login");
                if (!answer) break;
            }
            if (reply.code == 235) return;
            // Only the code: a server may repeat what it was sent.
            tried += (tried.empty() ? "" : ", ") + std::string(mechanism) + " " + std::to_string(reply.code);
        }
        if (!offered) {
            throw SmtpError(auth == extensions_.end()
                                ? std::string("the mail server offers no login")
                                : "the mail server offers no login this client knows (AUTH " +
                                      redacted(auth->second) + ")");
        }
        throw SmtpError("the mail server refused the login (" + tried + ")");
    }

    void send_envelope(const SmtpMail& mail) {
        std::string from = "MAIL FROM:<" + mail.sender + ">";
        if (extensions_.count("SIZE")) from += " SIZE=" + std::to_string(mail.message.size());
        expect(command(from), 250, "refused the sender:");

        std::string refused;
        std::size_t accepted = 0;
        for (const auto& r : mail.recipients) {
            SmtpReply reply = command("RCPT TO:<" + r + ">");
            if (reply.code == 250 || reply.code == 251) {
                ++accepted;
            } else {
                refused += (refused.empty() ? "" : "; ") + r + ": " + shown(reply);
            }
        }
        if (accepted == 0) {
            throw SmtpError(mail.recipients.empty() ? "the mail has no recipients"
                                                    : "the mail server refused every recipient (" + refused + ")");
        }
        expect(command("DATA"), 354, "refused DATA:");
        c_.send_bytes(dot_stuffed(mail.message));
        expect(c_.read_reply("the reply to the message"), 250, "refused the message:");
    }

    const SmtpAccount& account_;
    SmtpConnection& c_;
    std::vector<std::string> secrets_;
    std::map<std::string, std::string> extensions_;
    bool quit_sent_ = false;
};

}  // namespace

std::string dot_stuffed(std::string_view message) {
    std::string out;
    out.reserve(message.size() + 8);
    bool line_start = true;
    for (char c : message) {
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = c == '\n';
    }
    if (!message.empty() && message.back() != '\n') out += "\r\n";
    out += ".\r\n";
    return out;
}

void send_mail(const SmtpAccount& account, const SmtpMail& mail, std::chrono::milliseconds time_limit) {
    try {
        check_command_text(account.user, "the login name");
        if (!is_ascii(account.password)) throw SmtpError("the password holds a character outside ASCII");
        check_command_text(mail.sender, "the sender address");
        for (std::size_t i = 0; i < mail.recipients.size(); ++i) {
            check_command_text(mail.recipients[i], "recipient " + std::to_string(i + 1));
        }

        SmtpConnection connection(account.host, account.port, std::chrono::steady_clock::now() + time_limit);
        Exchange exchange(account, connection);
        try {
            exchange.run(mail);
        } catch (...) {
            if (!exchange.quit_sent()) connection.quit_quietly();
            throw;
        }
    } catch (...) {
        rethrow_with_context();
    }
}

}  // namespace tavro::watchdog
