// The login mechanisms the mail client knows, in the order it prefers them, and the
// answers each one gives to the server's challenges (RFC 2195, 4616 and the LOGIN draft).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::watchdog {

inline constexpr std::array<std::string_view, 3> SMTP_LOGIN_MECHANISMS = {"CRAM-MD5", "PLAIN", "LOGIN"};

// "user hex(HMAC-MD5(password, challenge))", the CRAM-MD5 answer before base64.
std::string cram_md5_answer(std::string_view user, std::string_view password, std::string_view challenge);

// The command that starts `mechanism` ("AUTH PLAIN <initial response>" for PLAIN).
std::string auth_command(std::string_view mechanism, std::string_view user, std::string_view password);

// The base64 line that answers the server's `step`-th 334 challenge (counted from 0;
// `challenge` is the base64 text after "334 "), or nullopt when the mechanism has no
// answer for it and the exchange must be cancelled with "*".
std::optional<std::string> auth_answer(std::string_view mechanism, int step, std::string_view challenge,
                                       std::string_view user, std::string_view password);

}  // namespace tavro::watchdog
