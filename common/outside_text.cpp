#include "common/outside_text.h"

namespace tavro {
namespace {

void append_escape(std::string& out, unsigned code) {
    static const char* HEX = "0123456789abcdef";
    out += "\\x";
    out += HEX[code >> 4];
    out += HEX[code & 15];
}

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            append_escape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            append_escape(out, static_cast<unsigned char>(text[++i]));  // a C1 control, U+0080-U+009F
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string hide_passwords(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t done = 0;
    for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
        if (at == 0 || !is_scheme_char(text[at - 1])) continue;
        // The authority ends at the first "/", "?" or "#" (not at white space: a password
        // may hold any byte, and hiding too much is better than showing a part); its user
        // part ends at the last "@" inside it, the password begins after the first ":".
        size_t start = at + 3;
        size_t end = start;
        while (end < text.size() && std::string_view("/?#").find(text[end]) == std::string_view::npos) ++end;
        auto authority = text.substr(start, end - start);
        size_t at_sign = authority.rfind('@');
        if (at_sign == std::string_view::npos) continue;
        size_t colon = authority.substr(0, at_sign).find(':');
        if (colon == std::string_view::npos) continue;
        out.append(text.substr(done, start + colon + 1 - done));
        out += "***";
        done = start + at_sign;
    }
    out.append(text.substr(done));
    return out;
}

std::string outside_text(std::string_view text) { return escape_controls(hide_passwords(text)); }

}  // namespace tavro
