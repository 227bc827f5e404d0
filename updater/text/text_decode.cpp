#include "updater/text/text_decode.h"

#include "updater/text/charset.h"

#include <optional>
#include <string_view>

namespace tavro::updater {
namespace {

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string trim(std::string_view s, std::string_view chars = " \t") {
    auto b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(chars);
    return std::string(s.substr(b, e - b + 1));
}

// The first four bytes tell UTF-8, -16 and -32 apart: by a byte-order mark, else by where
// the zero bytes of ASCII text fall.
std::string guess_json_utf(const std::string& body) {
    std::string_view s(body.data(), body.size() < 4 ? body.size() : 4);
    using namespace std::string_view_literals;
    if (s == "\xFF\xFE\0\0"sv || s == "\0\0\xFE\xFF"sv) return "utf-32";
    if (s.substr(0, 3) == "\xEF\xBB\xBF"sv) return "utf-8-sig";
    if (s.substr(0, 2) == "\xFF\xFE"sv || s.substr(0, 2) == "\xFE\xFF"sv) return "utf-16";
    if (s.size() < 4) return "utf-8";
    int zeros = 0;
    for (char c : s) zeros += c == '\0';
    if (zeros == 2 && s[0] == '\0' && s[2] == '\0') return "utf-16-be";
    if (zeros == 2 && s[1] == '\0' && s[3] == '\0') return "utf-16-le";
    if (zeros == 3 && s.substr(0, 3) == "\0\0\0"sv) return "utf-32-be";
    if (zeros == 3 && s.substr(1, 3) == "\0\0\0"sv) return "utf-32-le";
    return "utf-8";
}

// Charset names compare without case, "-" or "_" ("UTF_8", "utf8", "UTF-8").
std::string key(std::string_view name) {
    std::string k;
    for (char c : name) {
        if (c == '-' || c == '_' || c == ' ') continue;
        k += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return k;
}

constexpr char32_t REPLACEMENT = 0xFFFD;

std::string decode_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        bool ok = len != 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            ok = (d >> 6) == 2;
            cp = (cp << 6) | (d & 0x3F);
        }
        ok = ok && !(len == 2 && cp < 0x80) && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
             !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
        if (!ok) {
            append_utf8(out, REPLACEMENT);  // one per undecodable byte
            ++i;
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// UTF-16 or UTF-32 in the given byte order; "utf-16" and "utf-32" read a byte-order mark
// and default to little-endian without one.
std::string decode_wide(std::string_view s, size_t unit, int big_endian) {
    auto read = [&](size_t at) {
        char32_t v = 0;
        for (size_t k = 0; k < unit; ++k) {
            auto b = static_cast<unsigned char>(s[at + (big_endian == 1 ? k : unit - 1 - k)]);
            v = (v << 8) | b;
        }
        return v;
    };
    size_t i = 0;
    if (big_endian < 0) {
        using namespace std::string_view_literals;
        std::string_view head = s.substr(0, unit);
        big_endian = 0;  // little-endian without a mark
        if (head == (unit == 2 ? "\xFF\xFE"sv : "\xFF\xFE\0\0"sv)) {
            i = unit;
        } else if (head == (unit == 2 ? "\xFE\xFF"sv : "\0\0\xFE\xFF"sv)) {
            big_endian = 1;
            i = unit;
        }
    }
    std::string out;
    for (; i + unit <= s.size(); i += unit) {
        char32_t c = read(i);
        if (unit == 2 && c >= 0xD800 && c <= 0xDBFF && i + 2 * unit <= s.size()) {
            char32_t low = read(i + unit);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                i += unit;
                continue;
            }
        }
        bool bad = (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
        append_utf8(out, bad ? REPLACEMENT : c);
    }
    if (i < s.size()) append_utf8(out, REPLACEMENT);  // a unit cut short at the end
    return out;
}

std::optional<std::string> decode_builtin(const std::string& body, const std::string& k) {
    if (k == "utf8") return decode_utf8(body);
    if (k == "utf8sig") {
        bool bom = body.rfind("\xEF\xBB\xBF", 0) == 0;
        return decode_utf8(std::string_view(body).substr(bom ? 3 : 0));
    }
    if (k == "utf16") return decode_wide(body, 2, -1);
    if (k == "utf16le") return decode_wide(body, 2, 0);
    if (k == "utf16be") return decode_wide(body, 2, 1);
    if (k == "utf32") return decode_wide(body, 4, -1);
    if (k == "utf32le") return decode_wide(body, 4, 0);
    if (k == "utf32be") return decode_wide(body, 4, 1);
    if (k == "iso88591" || k == "latin1" || k == "l1" || k == "iso885911987") {
        std::string out;
        for (unsigned char c : body) append_utf8(out, c);
        return out;
    }
    if (k == "ascii" || k == "usascii") {
        std::string out;
        for (unsigned char c : body) append_utf8(out, c < 0x80 ? c : REPLACEMENT);
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::string json_charset(const std::string& content_type, const std::string& body) {
    std::string media;
    std::string charset;
    size_t start = 0;
    bool first = true;
    while (start <= content_type.size()) {
        size_t semi = content_type.find(';', start);
        std::string part = trim(std::string_view(content_type).substr(
            start, semi == std::string::npos ? std::string::npos : semi - start));
        if (first) {
            media = lower(part);
            first = false;
        } else if (auto eq = part.find('='); eq != std::string::npos &&
                                               lower(trim(std::string_view(part).substr(0, eq))) == "charset") {
            charset = trim(std::string_view(part).substr(eq + 1), " \t\"'");
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    if (!charset.empty()) return charset;
    if (media.find("text") != std::string::npos) return "ISO-8859-1";
    if (media.find("application/json") != std::string::npos) return "utf-8";
    return guess_json_utf(body);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string decode_to_utf8(const std::string& body, const std::string& charset) {
    if (auto text = decode_builtin(body, key(charset))) return *text;
    if (auto text = decode_other_charset(body, charset)) return *text;
    return decode_utf8(body);  // an unknown charset reads as UTF-8
}

}  // namespace tavro::updater
