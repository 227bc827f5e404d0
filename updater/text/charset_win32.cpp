#include "updater/text/charset.h"

#include <windows.h>

#include <string_view>
#include <vector>

namespace tavro::updater {
namespace {

std::string key(std::string_view name) {
    std::string k;
    for (char c : name) {
        if (c == '-' || c == '_' || c == ' ') continue;
        k += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return k;
}

// The charsets a server is likely to name, by their Windows code page.
UINT code_page(std::string_view name) {
    static const struct {
        const char* key;
        UINT page;
    } TABLE[] = {
        {"big5", 950},        {"big5hkscs", 951},   {"gbk", 936},         {"gb2312", 936},
        {"gb18030", 54936},   {"shiftjis", 932},    {"sjis", 932},        {"cp932", 932},
        {"eucjp", 20932},     {"euckr", 949},       {"cp949", 949},       {"koi8r", 20866},
        {"koi8u", 21866},     {"iso88592", 28592},  {"iso88595", 28595},  {"iso88597", 28597},
        {"iso885915", 28605}, {"windows1250", 1250}, {"windows1251", 1251}, {"windows1252", 1252},
        {"windows1253", 1253}, {"windows1254", 1254}, {"windows1255", 1255}, {"windows1256", 1256},
        {"windows1257", 1257}, {"windows1258", 1258}, {"cp1252", 1252},    {"cp950", 950},
    };
    std::string k = key(name);
    for (const auto& row : TABLE) {
        if (k == row.key) return row.page;
    }
    return 0;
}

}  // namespace

std::optional<std::string> decode_other_charset(const std::string& body, const std::string& charset) {
    UINT page = code_page(charset);
    if (page == 0) return std::nullopt;
    if (body.empty()) return std::string();
    // Without MB_ERR_INVALID_CHARS the system puts a replacement character in place of
    // what it cannot decode.
    int n = ::MultiByteToWideChar(page, 0, body.data(), static_cast<int>(body.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::vector<wchar_t> wide(static_cast<size_t>(n));
    ::MultiByteToWideChar(page, 0, body.data(), static_cast<int>(body.size()), wide.data(), n);
    std::string out;
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t c = static_cast<char16_t>(wide[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(wide[++i]) - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

}  // namespace tavro::updater
