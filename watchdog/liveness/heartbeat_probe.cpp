#include "watchdog/liveness/probe.h"

#include <chrono>
#include <cstdio>

namespace fs = std::filesystem;

namespace tavro::watchdog {
namespace {

std::string seconds_text(const char* format, double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, format, seconds);
    return buf;
}

class HeartbeatProbe final : public Probe {
public:
    HeartbeatProbe(fs::path file, double max_age_seconds) : file_(std::move(file)), max_age_(max_age_seconds) {}

    std::string_view name() const override { return "heartbeat_file"; }

    ProbeOutcome check(int) override {
        std::error_code ec;
        const fs::file_time_type changed = fs::last_write_time(file_, ec);
        if (ec) return ProbeOutcome::failed("heartbeat file '" + file_.string() + "': " + ec.message());
        // A time in the future (a clock set back) counts as fresh.
        const double age = std::chrono::duration<double>(fs::file_time_type::clock::now() - changed).count();
        if (age <= max_age_) return ProbeOutcome::ok();
        return ProbeOutcome::failed("heartbeat file '" + file_.string() + "' last changed " + seconds_text("%.1f", age) +
                                    " s ago (limit " + seconds_text("%g", max_age_) + " s)");
    }

private:
    fs::path file_;
    double max_age_;
};

}  // namespace

std::unique_ptr<Probe> make_heartbeat_probe(fs::path file, double max_age_seconds) {
    return std::make_unique<HeartbeatProbe>(std::move(file), max_age_seconds);
}

}  // namespace tavro::watchdog
