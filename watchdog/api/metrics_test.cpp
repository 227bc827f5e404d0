#include "watchdog/api/metrics.h"

#include "watchdog/monitor/state.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

TEST(Metrics, LabelValuesAreEscaped) {
    struct Case {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"2.4.0", "2.4.0"},
        {"a\"b", "a\\\"b"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines"},
        {"tab\tstays", "tab\tstays"},
        {"\xe7\x89\x88\xe6\x9c\xac", "\xe7\x89\x88\xe6\x9c\xac"},      // UTF-8 is kept
        {"bad\xff", "bad\xef\xbf\xbd"},                                // a stray byte is replaced
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                      // an overlong form too
        {"cut\xe7\x89", "cut\xef\xbf\xbd\xef\xbf\xbd"},                // and a cut sequence
    };
    for (const Case& c : cases) {
        std::string out;
        append_label_value(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

TEST(Metrics, DocumentFollowsTheCountersAndKeepsItsBuffer) {
    WatchdogState& st = state();
    st.counters.starts = 7;
    st.counters.restarts(RestartReason::Api) = 2;
    st.counters.last_start_unix_ms = 1766538123045;
    std::string doc;
    render_metrics(doc);
    EXPECT_NE(doc.find("\ntavro_app_starts_total 7\n"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\ntavro_app_restarts_total{reason=\"api\"} 2\n"), std::string::npos);
    EXPECT_NE(doc.find("\ntavro_app_restarts_total{reason=\"crash_loop\"} 0\n"), std::string::npos);
    EXPECT_NE(doc.find("\ntavro_app_last_start_timestamp_seconds 1766538123.045\n"), std::string::npos);
    EXPECT_NE(doc.find("\ntavro_app_running 0\n"), std::string::npos);
    EXPECT_EQ(doc.back(), '\n');

    const char* data = doc.data();
    const std::size_t capacity = doc.capacity();
    for (int i = 0; i < 100; ++i) render_metrics(doc);
    EXPECT_EQ(doc.data(), data);
    EXPECT_EQ(doc.capacity(), capacity);
}

}  // namespace
}  // namespace tavro::watchdog
