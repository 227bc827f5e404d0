#include "updater/text/charset.h"

#include <iconv.h>

#include <cerrno>

namespace tavro::updater {

std::optional<std::string> decode_other_charset(const std::string& body, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(body.size());
    char buffer[4096];
    char* in = const_cast<char*>(body.data());
    size_t in_left = body.size();
    while (true) {
        char* o = buffer;
        size_t o_left = sizeof buffer;
        size_t r = iconv(cd, in_left ? &in : nullptr, &in_left, &o, &o_left);
        out.append(buffer, static_cast<size_t>(o - buffer));
        if (r != static_cast<size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        if (errno == E2BIG) continue;
        // EILSEQ, or EINVAL for a sequence cut short at the end: one replacement character
        // per undecodable byte, then on after it.
        append_utf8(out, 0xFFFD);
        ++in;
        --in_left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (in_left == 0) break;
    }
    iconv_close(cd);
    return out;
}

}  // namespace tavro::updater
