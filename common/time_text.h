// Local-time texts shown to people and used in file names.
#pragma once

#include <chrono>
#include <string>

namespace tavro {

using SystemTime = std::chrono::system_clock::time_point;

// strftime-style formatting of a moment in local time ("%Y-%m-%d %H:%M:%S").
std::string format_local_time(SystemTime t, const char* format);
// "2026-12-24 01:02:03" — the form used in log texts, mails and the status document.
std::string format_display_time(SystemTime t);
// "2026-12-24 01:02:03,045" — the log line's time stamp, milliseconds truncated.
std::string format_log_time(SystemTime t);
// "2026-12-24T01:02:03.045123", the fraction left out when it is zero microseconds.
std::string format_iso_local(SystemTime t);
// "Thu, 24 Dec 2026 01:02:03 GMT"
std::string format_http_date(SystemTime t);

}  // namespace tavro
