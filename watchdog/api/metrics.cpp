#include "watchdog/api/metrics.h"

#include "common/app_dir.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "watchdog/alert/streak_alert.h"
#include "watchdog/monitor/state.h"

#include <charconv>
#include <chrono>
#include <cstdint>

namespace tavro::watchdog {
namespace {

constexpr std::size_t MOST_VERSION_BYTES = 128;

struct NamedReason {
    RestartReason reason;
    const char* name;
};
constexpr NamedReason RESTART_REASONS[] = {{RestartReason::Exited, "exited"},
                                           {RestartReason::Api, "api"},
                                           {RestartReason::Tray, "tray"},
                                           {RestartReason::Hung, "hung"},
                                           {RestartReason::CrashLoop, "crash_loop"}};

void append_number(std::string& out, std::uint64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// Unix milliseconds as seconds with three decimals ("1766538123.045").
void append_seconds(std::string& out, std::int64_t unix_ms) {
    if (unix_ms < 0) unix_ms = 0;
    append_number(out, static_cast<std::uint64_t>(unix_ms / 1000));
    const auto ms = static_cast<unsigned>(unix_ms % 1000);
    const char fraction[] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                             static_cast<char>('0' + ms % 10)};
    out.append(fraction, sizeof fraction);
}

std::int64_t unix_ms(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::uint64_t value) {
    out.append(name).append(" ");
    append_number(out, value);
    out.append("\n");
}

void labelled(std::string& out, std::string_view name, std::string_view label, std::string_view label_value,
              std::uint64_t value) {
    out.append(name).append("{").append(label).append("=\"");
    append_label_value(out, label_value);
    out.append("\"} ");
    append_number(out, value);
    out.append("\n");
}

// The first line of version.txt without surrounding blanks, into `buffer`; empty when
// the file is missing or unreadable.
std::string_view installed_version(char (&buffer)[MOST_VERSION_BYTES + 1]) {
    static const std::filesystem::path file = get_application_path() / "version.txt";
    std::FILE* f = open_file(file, "rb");
    if (f == nullptr) return {};
    const std::size_t n = std::fread(buffer, 1, MOST_VERSION_BYTES, f);
    std::fclose(f);
    std::string_view text(buffer, n);
    text = text.substr(0, text.find_first_of("\r\n"));
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

void append_label_value(std::string& out, std::string_view value) {
    while (!value.empty()) {
        const char c = value.front();
        if (c == '\\') {
            out.append("\\\\");
        } else if (c == '"') {
            out.append("\\\"");
        } else if (c == '\n') {
            out.append("\\n");
        } else if (std::size_t n = utf8_sequence_length(value, 0); n > 0) {
            out.append(value.substr(0, n));
            value.remove_prefix(n);
            continue;
        } else {
            out.append("\xef\xbf\xbd");
        }
        value.remove_prefix(1);
    }
}

void render_metrics(std::string& out) {
    WatchdogState& st = state();
    MonitorCounters& c = st.counters;
    out.clear();

    bool running = false;
    int failures = 0;
    try {
        // The handle is copied under the lock; whether it runs is asked outside it.
        const MonitoredRecord record = st.snapshot();
        running = record.app_process && record.app_process->is_running();
    } catch (...) {
        running = false;  // gone, or no longer ours to look at, while it was asked
    }
    failures = st.failure_count();

    head(out, "tavro_app_running", "gauge", "Whether the monitored application is running (1) or not (0).");
    sample(out, "tavro_app_running", running ? 1 : 0);
    head(out, "tavro_app_starts_total", "counter", "Starts of the monitored application that succeeded.");
    sample(out, "tavro_app_starts_total", c.starts.load());
    head(out, "tavro_app_failed_starts_total", "counter", "Starts of the monitored application that failed.");
    sample(out, "tavro_app_failed_starts_total", c.failed_starts.load());
    head(out, "tavro_app_restarts_total", "counter",
         "Restarts of the monitored application by what ended its previous run.");
    for (const NamedReason& r : RESTART_REASONS) {
        labelled(out, "tavro_app_restarts_total", "reason", r.name, c.restarts(r.reason).load());
    }
    head(out, "tavro_app_consecutive_failures", "gauge", "Failed starts in a row (the current failure streak).");
    sample(out, "tavro_app_consecutive_failures", static_cast<std::uint64_t>(failures < 0 ? 0 : failures));
    head(out, "tavro_app_last_start_timestamp_seconds", "gauge",
         "When the watchdog last launched the application, in seconds since the Unix epoch (0: not yet).");
    out.append("tavro_app_last_start_timestamp_seconds ");
    append_seconds(out, c.last_start_unix_ms.load());
    out.append("\n");

    const AlertCounters& alerts = alert_counters();
    head(out, "tavro_alerts_sent_total", "counter", "Alert and recovery notices delivered, by channel.");
    for (std::size_t i = 0; i < ALERT_CHANNEL_NAMES.size(); ++i) {
        labelled(out, "tavro_alerts_sent_total", "channel", ALERT_CHANNEL_NAMES[i], alerts.sent[i].load());
    }
    head(out, "tavro_alerts_failed_total", "counter", "Alert and recovery notices that could not be delivered, by channel.");
    for (std::size_t i = 0; i < ALERT_CHANNEL_NAMES.size(); ++i) {
        labelled(out, "tavro_alerts_failed_total", "channel", ALERT_CHANNEL_NAMES[i], alerts.failed[i].load());
    }

    head(out, "tavro_installed_version_info", "gauge", "The installed version as version.txt records it.");
    char buffer[MOST_VERSION_BYTES + 1];
    if (std::string_view version = installed_version(buffer); !version.empty()) {
        labelled(out, "tavro_installed_version_info", "version", version, 1);
    }
    head(out, "tavro_watchdog_start_timestamp_seconds", "gauge",
         "When this watchdog started, in seconds since the Unix epoch.");
    out.append("tavro_watchdog_start_timestamp_seconds ");
    append_seconds(out, unix_ms(st.watchdog_start_time));
    out.append("\n");
}

}  // namespace tavro::watchdog
