#include "watchdog/alert/alert_mail.h"

#include "common/log.h"
#include "watchdog/mail/mail_message.h"
#include "watchdog/mail/smtp_client.h"

#include <chrono>

namespace tavro::watchdog {
namespace {

// The whole exchange, name lookup included; the monitoring loop waits for it.
constexpr std::chrono::seconds SMTP_TIME_LIMIT{30};

const Json& member(const Json& email, const char* key) {
    auto it = email.find(key);
    if (it == email.end() || it->is_null()) {
        throw ConfigError(std::string("alert_settings.email.") + key + " is missing");
    }
    return *it;
}

std::string text_member(const Json& email, const char* key) {
    const Json& value = member(email, key);
    if (!value.is_string()) throw ConfigError(std::string("alert_settings.email.") + key + " is not a text");
    return value.get<std::string>();
}

std::vector<std::string> text_list_member(const Json& email, const char* key) {
    const Json& value = member(email, key);
    if (!value.is_array()) throw ConfigError(std::string("alert_settings.email.") + key + " is not a list");
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) {
            throw ConfigError(std::string("alert_settings.email.") + key + " holds an entry that is not a text");
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

int port_member(const Json& email, const char* key) {
    const Json& value = member(email, key);
    bool integer = value.is_number_integer() || value.is_number_unsigned();
    if (!integer || value.get<std::int64_t>() < 1 || value.get<std::int64_t>() > 65535) {
        throw ConfigError(std::string("alert_settings.email.") + key + " is not a port number (1 to 65535)");
    }
    return static_cast<int>(value.get<std::int64_t>());
}

}  // namespace

void send_email_alert(const Settings& settings, const std::string& subject, const std::string& body) {
    send_email_notice(settings, subject, body, "警報");
}

NoticeOutcome send_email_notice(const Settings& settings, const std::string& subject, const std::string& body,
                                const std::string& what) {
    const Json* email = nullptr;
    try {
        if (!is_set(settings.get("alert_settings", "enabled"))) return NoticeOutcome::NotConfigured;
        email = settings.get("alert_settings", "email");
    } catch (...) {
        return NoticeOutcome::NotConfigured;  // a configuration without a top-level object has no alert settings
    }
    if (email == nullptr || !email->is_object() || email->empty()) return NoticeOutcome::NotConfigured;

    try {
        MailHeaders headers{subject, text_member(*email, "sender_name"), text_member(*email, "smtp_user"),
                            text_list_member(*email, "recipient_emails")};
        SmtpMail mail{headers.sender_address, headers.recipients, build_mail_message(headers, body)};
        SmtpAccount account;
        account.host = text_member(*email, "smtp_server");
        log_info("正在透過 " + account.host + " 發送 Email " + what + "...");
        account.port = port_member(*email, "smtp_port");
        account.user = headers.sender_address;
        account.password = text_member(*email, "smtp_password");
        send_mail(account, mail, SMTP_TIME_LIMIT);
        log_info("Email " + what + "發送成功。");
        return NoticeOutcome::Sent;
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Error, "發送 Email " + what + "失敗: " + describe(e));
    } catch (...) {
        log_with_details(LogLevel::Error, "發送 Email " + what + "失敗: unknown failure");
    }
    return NoticeOutcome::Failed;
}

}  // namespace tavro::watchdog
