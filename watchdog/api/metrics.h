// GET /metrics: the watchdog's counters in the Prometheus text exposition format 0.0.4.
#pragma once

#include <string>
#include <string_view>

namespace tavro::watchdog {

inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Writes the whole document into `out` (cleared first). Its capacity is kept, so a buffer
// used again allocates nothing once it has held one document; the only outside read is
// the first line of version.txt (at most 128 bytes are used).
void render_metrics(std::string& out);

// A label value as the format wants it: backslash, double quote and line feed escaped;
// bytes that are not UTF-8 replaced by U+FFFD.
void append_label_value(std::string& out, std::string_view value);

}  // namespace tavro::watchdog
