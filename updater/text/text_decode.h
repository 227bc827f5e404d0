// Turning a response body into UTF-8 text the way the server's Content-Type asks.
#pragma once

#include <string>

namespace tavro::updater {

// The charset a JSON body is decoded with: the `charset` parameter of `content_type` when
// it names one; ISO-8859-1 for a text media type; UTF-8 for application/json; otherwise
// UTF-8, UTF-16 or UTF-32 as the body's first bytes show (a byte-order mark included).
std::string json_charset(const std::string& content_type, const std::string& body);

// Decodes `body` from `charset` into UTF-8. Bytes the charset cannot decode become U+FFFD;
// an unknown charset is read as UTF-8. A byte-order mark of the named charset is removed.
std::string decode_to_utf8(const std::string& body, const std::string& charset);

}  // namespace tavro::updater
