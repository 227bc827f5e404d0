#include "watchdog/mail/smtp_auth.h"

#include "watchdog/mail/mail_encoding.h"
#include "watchdog/mail/smtp_error.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tavro::watchdog {
namespace {

std::string plain_blob(std::string_view user, std::string_view password) {
    std::string blob;
    blob += '\0';
    blob += user;
    blob += '\0';
    blob += password;
    return blob;
}

}  // namespace

std::string cram_md5_answer(std::string_view user, std::string_view password, std::string_view challenge) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_md5(), password.data(), static_cast<int>(password.size()),
             reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), digest, &length) == nullptr) {
        throw SmtpError("cannot compute the CRAM-MD5 answer");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(user);
    out += ' ';
    for (unsigned int i = 0; i < length; ++i) {
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

std::string auth_command(std::string_view mechanism, std::string_view user, std::string_view password) {
    if (mechanism == "PLAIN") return "AUTH PLAIN " + base64_encode(plain_blob(user, password));
    return "AUTH " + std::string(mechanism);
}

std::optional<std::string> auth_answer(std::string_view mechanism, int step, std::string_view challenge,
                                       std::string_view user, std::string_view password) {
    if (mechanism == "CRAM-MD5" && step == 0) {
        std::string decoded;
        try {
            decoded = base64_decode(challenge);
        } catch (const Failure&) {
            return std::nullopt;
        }
        return base64_encode(cram_md5_answer(user, password, decoded));
    }
    // A server that asks again after the initial response gets it once more.
    if (mechanism == "PLAIN" && step == 0) return base64_encode(plain_blob(user, password));
    if (mechanism == "LOGIN" && step == 0) return base64_encode(user);
    if (mechanism == "LOGIN" && step == 1) return base64_encode(password);
    return std::nullopt;
}

}  // namespace tavro::watchdog
