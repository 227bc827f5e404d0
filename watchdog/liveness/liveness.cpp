#include "watchdog/liveness/liveness.h"

#include <cmath>

namespace fs = std::filesystem;

namespace tavro::watchdog {
namespace {

bool is_number(const Json* value) { return value != nullptr && value->is_number(); }

// A positive finite number, or `fallback`.
double positive_or(const Json& section, const char* key, double fallback) {
    const Json* value = section.contains(key) ? &section.at(key) : nullptr;
    if (!is_number(value)) return fallback;
    double number = value->get<double>();
    return std::isfinite(number) && number > 0 ? number : fallback;
}

}  // namespace

std::optional<LivenessSettings> read_liveness_settings(const Settings& settings, const fs::path& app_dir) {
    const Json* section = settings.get("watchdog_settings", "liveness");
    if (section == nullptr || !section->is_object()) return std::nullopt;

    LivenessSettings out;
    if (auto it = section->find("http_url"); it != section->end() && it->is_string() && !it->get<std::string>().empty()) {
        out.http_url = it->get<std::string>();
    }
    if (auto it = section->find("heartbeat_file");
        it != section->end() && it->is_string() && !it->get<std::string>().empty()) {
        out.heartbeat_file = app_dir / fs::path(it->get<std::string>());
    }
    out.window_ping = is_set(section->contains("window_ping") ? &section->at("window_ping") : nullptr);
    if (!out.http_url && !out.heartbeat_file && !out.window_ping) return std::nullopt;

    out.max_age_seconds = positive_or(*section, "max_age_seconds", out.max_age_seconds);
    out.timeout_seconds = positive_or(*section, "timeout_seconds", out.timeout_seconds);
    // A fraction of a failure means nothing; 1.5 counts as 1, and anything below 1 as the default.
    double failures = positive_or(*section, "failures_before_restart", out.failures_before_restart);
    out.failures_before_restart = failures >= 1 && failures < 1e6 ? static_cast<int>(failures) : 3;
    // No grace at all is a choice an operator may make: 0 is kept, negatives are not.
    const Json* grace = section->contains("grace_seconds") ? &section->at("grace_seconds") : nullptr;
    if (is_number(grace) && std::isfinite(grace->get<double>()) && grace->get<double>() >= 0) {
        out.grace_seconds = grace->get<double>();
    }
    return out;
}

std::vector<std::unique_ptr<Probe>> make_probes(const LivenessSettings& settings) {
    std::vector<std::unique_ptr<Probe>> probes;
    if (settings.http_url) probes.push_back(make_http_probe(*settings.http_url, settings.timeout_seconds));
    if (settings.heartbeat_file) {
        probes.push_back(make_heartbeat_probe(*settings.heartbeat_file, settings.max_age_seconds));
    }
    if (settings.window_ping) probes.push_back(make_window_ping_probe(settings.timeout_seconds));
    return probes;
}

LivenessWatch::LivenessWatch(LivenessSettings settings, std::vector<std::unique_ptr<Probe>> probes)
    : settings_(std::move(settings)), probes_(std::move(probes)), failures_(probes_.size(), 0) {}

void LivenessWatch::started(Clock::time_point now) {
    std::fill(failures_.begin(), failures_.end(), 0);
    grace_end_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings_.grace_seconds));
}

LivenessRound LivenessWatch::check(int pid, Clock::time_point now) {
    LivenessRound round;
    if (now < grace_end_) return round;
    for (size_t i = 0; i < probes_.size(); ++i) {
        ProbeOutcome outcome = probes_[i]->check(pid);
        if (outcome.passed) {
            failures_[i] = 0;
            continue;
        }
        round.failures.push_back({std::string(probes_[i]->name()), outcome.error, ++failures_[i]});
        if (failures_[i] >= settings_.failures_before_restart && !round.hung) round.hung = round.failures.back();
    }
    if (round.hung) std::fill(failures_.begin(), failures_.end(), 0);
    return round;
}

}  // namespace tavro::watchdog
