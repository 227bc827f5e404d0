// Decoding bytes of a charset that the update worker does not decode itself (everything
// but UTF-8, UTF-16, UTF-32, ISO-8859-1 and ASCII): iconv on POSIX systems, the code pages
// of Windows there.
#pragma once

#include <optional>
#include <string>

namespace tavro::updater {

// `body` decoded from `charset` into UTF-8, undecodable bytes replaced by U+FFFD;
// nullopt when the charset is unknown here.
std::optional<std::string> decode_other_charset(const std::string& body, const std::string& charset);

// Appends code point `cp` as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tavro::updater
