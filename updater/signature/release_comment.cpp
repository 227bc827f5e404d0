#include "updater/signature/release_comment.h"

namespace tavro::updater {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// Whether `field` stands in `text` with a separator or an end of the text on both sides.
bool has_field(std::string_view text, std::string_view field) {
    for (size_t at = text.find(field); at != std::string_view::npos; at = text.find(field, at + 1)) {
        size_t end = at + field.size();
        if ((at == 0 || is_separator(text[at - 1])) && (end == text.size() || is_separator(text[end]))) return true;
    }
    return false;
}

}  // namespace

Verification check_release_comment(std::string_view comment, std::string_view file, std::string_view version) {
    if (has_field(comment, "file:" + std::string(file)) && has_field(comment, "version:" + std::string(version))) {
        return Verification{Verdict::Verified, {}};
    }
    return Verification{Verdict::OtherRelease, "簽章的可信註解 '" + printable(comment) + "' 不是 '" +
                                                   printable(release_comment(file, version)) + "'，屬於其他版本或檔案"};
}

std::string release_comment(std::string_view file, std::string_view version) {
    return "file:" + std::string(file) + " version:" + std::string(version);
}

std::string printable(std::string_view text) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace tavro::updater
