// Encodings of a text mail: base64 for the body and for login exchanges, and RFC 2047
// encoded words for header texts outside ASCII.
#pragma once

#include <string>
#include <string_view>

namespace tavro::watchdog {

bool is_ascii(std::string_view text);
// A line break or another control character (below U+0020, or DEL) anywhere in the text.
bool has_control(std::string_view text);

std::string base64_encode(std::string_view bytes);
// Strict decoding: whitespace, characters outside the alphabet or bad padding throw Failure.
std::string base64_decode(std::string_view text);
// base64 in lines of 76 characters (the last one may be shorter), each followed by
// `line_end`; nothing at all for empty input.
std::string base64_lines(std::string_view bytes, std::string_view line_end);

// The whole of `utf8` as one RFC 2047 encoded word with the charset utf-8: the Q form
// ("=?utf-8?q?...?=") when it is not longer than the B form ("=?utf-8?b?...?="), the B
// form otherwise. Never split into several words, however long.
std::string encoded_word(std::string_view utf8);

}  // namespace tavro::watchdog
