// The watch over a release on probation (update_settings.rollback_after_failed_starts):
// when the monitored application's failure streak reaches that count within
// update_settings.probation_seconds (default 300) of the watchdog's start, the release is
// given up: the watchdog asks for the previous release back, sends the alert with the
// reason through every channel (the mail, the webhook) and starts the updater, which
// restores it and hands over to a new watchdog. When the time passes first, the release is
// marked good and its backup removed.
#pragma once

#include "common/config.h"
#include "common/release_state.h"
#include "watchdog/alert/rollback_alert.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tavro::watchdog {

class ProbationWatch {
public:
    using Clock = std::chrono::steady_clock;
    using MailSender = std::function<void(const Settings&, const std::string& subject, const std::string& body)>;
    using RollbackSender = std::function<void(const Settings&, const RollbackFacts&)>;

    // Who hears that the release is given up, before the updater is started: the alert mail,
    // whose texts are made here, and the other channels (send_rollback_webhook in the
    // program). Either may be empty; neither may throw, and each waits a bounded time.
    struct Notifier {
        MailSender mail;
        RollbackSender others;
    };

    // nullptr when the setting is not a positive integer or no release is on probation.
    static std::unique_ptr<ProbationWatch> open(const Settings& settings, const std::filesystem::path& app_dir,
                                                Notifier notify);

    // After each failed start (a crash loop counts as one) with the streak's count. True
    // when the release was given up: the caller stops starting the application.
    bool after_failed_start(int streak, const std::string& error);
    // Called every round with the streak's count; true when probation has ended (the release
    // is good, or given up). The release is good once the time has passed and the
    // application is running (no failed start since its last start).
    bool tick(int streak, Clock::time_point now = Clock::now());

private:
    ProbationWatch(const Settings& settings, std::filesystem::path app_dir, Probation probation, int limit,
                   double seconds, Notifier notify);

    const Settings& settings_;
    Notifier notify_;
    std::filesystem::path app_dir_;
    ReleaseState state_;
    Probation probation_;
    int limit_;
    double seconds_;
    Clock::time_point started_ = Clock::now();
    bool ended_ = false;
};

}  // namespace tavro::watchdog
