#include "common/time_text.h"

#include <cstdio>
#include <ctime>

namespace tavro {
namespace {

#ifdef _WIN32
std::tm to_tm(std::time_t secs, bool utc) {
    std::tm tm{};
    utc ? gmtime_s(&tm, &secs) : localtime_s(&tm, &secs);
    return tm;
}
#else
std::tm to_tm(std::time_t secs, bool utc) {
    std::tm tm{};
    utc ? gmtime_r(&secs, &tm) : localtime_r(&secs, &tm);
    return tm;
}
#endif

// Whole seconds and the microseconds within them, also for moments before 1970.
std::pair<std::time_t, long> split(SystemTime t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    auto secs = us / 1000000;
    auto frac = us % 1000000;
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    return {static_cast<std::time_t>(secs), static_cast<long>(frac)};
}

}  // namespace

std::string format_local_time(SystemTime t, const char* format) {
    auto tm = to_tm(split(t).first, false);
    char buf[128];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

std::string format_display_time(SystemTime t) { return format_local_time(t, "%Y-%m-%d %H:%M:%S"); }

std::string format_log_time(SystemTime t) {
    char ms[24];
    std::snprintf(ms, sizeof ms, ",%03ld", split(t).second / 1000);
    return format_display_time(t) + ms;
}

std::string format_iso_local(SystemTime t) {
    auto [secs, us] = split(t);
    std::string text = format_local_time(t, "%Y-%m-%dT%H:%M:%S");
    if (us != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%06ld", us);
        text += frac;
    }
    return text;
}

std::string format_http_date(SystemTime t) {
    static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto tm = to_tm(split(t).first, true);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday], tm.tm_mday,
                  MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

}  // namespace tavro
