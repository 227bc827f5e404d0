#include "common/utf8.h"

namespace tavro {

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const unsigned char c = byte(0);
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
    }
    if (len > 1) {
        // Overlong forms, surrogates and values beyond U+10FFFF, told by the first two bytes.
        const unsigned char d = byte(1);
        if (c == 0xC0 || c == 0xC1 || (c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) ||
            (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90) || c > 0xF4) {
            return 0;
        }
    }
    return len;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_valid_utf8(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t len = utf8_sequence_length(text, i); len != 0) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
}

}  // namespace tavro
