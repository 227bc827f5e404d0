#include "updater/text_decode.h"

#include <iconv.h>

#include <cerrno>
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

struct Iconv {
    iconv_t cd;
    explicit Iconv(const char* from) : cd(iconv_open("UTF-8", from)) {}
    ~Iconv() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

std::string convert(const std::string& body, const char* from) {
    Iconv conv(from);
    if (!conv.ok()) return convert(body, "UTF-8");
    std::string out;
    out.reserve(body.size());
    char buffer[4096];
    char* in = const_cast<char*>(body.data());
    size_t in_left = body.size();
    while (true) {
        char* o = buffer;
        size_t o_left = sizeof buffer;
        size_t r = iconv(conv.cd, in_left ? &in : nullptr, &in_left, &o, &o_left);
        out.append(buffer, o - buffer);
        if (r != static_cast<size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL (a sequence cut short at the end): one replacement character
        // per undecodable byte, then go on after it.
        out += "\xEF\xBF\xBD";
        ++in;
        --in_left;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
        if (in_left == 0) break;
    }
    return out;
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

std::string decode_to_utf8(const std::string& body, const std::string& charset) {
    std::string name = lower(charset);
    if (name == "utf-8-sig") {
        bool bom = body.rfind("\xEF\xBB\xBF", 0) == 0;
        return convert(bom ? body.substr(3) : body, "UTF-8");
    }
    // Python-style names ("utf-16-le") in the spelling iconv knows ("UTF-16LE").
    for (const char* wide : {"utf-16-", "utf-32-"}) {
        if (name.rfind(wide, 0) == 0 && (name.substr(7) == "le" || name.substr(7) == "be")) {
            name.erase(6, 1);
        }
    }
    return convert(body, name.c_str());
}

}  // namespace tavro::updater
