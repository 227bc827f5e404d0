#include "watchdog/liveness/liveness.h"

#include <gtest/gtest.h>

#include <deque>

namespace tavro::watchdog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Settings with_liveness(const char* liveness_json) {
    return Settings(Json::parse(std::string(R"({"watchdog_settings": {"liveness": )") + liveness_json + "}}"));
}

TEST(LivenessSettings, OffUnlessAProbeIsNamed) {
    for (const char* off : {"null", "true", "[]", "{}", R"({"http_url": ""})", R"({"window_ping": false})",
                            R"({"timeout_seconds": 2, "grace_seconds": 1})", R"({"heartbeat_file": 5})"}) {
        EXPECT_FALSE(read_liveness_settings(with_liveness(off), "/app")) << off;
    }
    EXPECT_FALSE(read_liveness_settings(Settings(), "/app"));
}

TEST(LivenessSettings, DefaultsAndValues) {
    auto defaults = read_liveness_settings(with_liveness(R"({"window_ping": true})"), "/app");
    ASSERT_TRUE(defaults);
    EXPECT_TRUE(defaults->window_ping);
    EXPECT_EQ(defaults->timeout_seconds, 5);
    EXPECT_EQ(defaults->failures_before_restart, 3);
    EXPECT_EQ(defaults->grace_seconds, 30);

    auto set = read_liveness_settings(
        with_liveness(R"({"http_url": "http://127.0.0.1:1/h", "heartbeat_file": "beat", "max_age_seconds": 2.5,
                          "timeout_seconds": 0.25, "failures_before_restart": 2, "grace_seconds": 0})"),
        "/app");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->http_url, "http://127.0.0.1:1/h");
    EXPECT_EQ(set->heartbeat_file, fs::path("/app/beat"));
    EXPECT_EQ(set->max_age_seconds, 2.5);
    EXPECT_EQ(set->timeout_seconds, 0.25);
    EXPECT_EQ(set->failures_before_restart, 2);
    EXPECT_EQ(set->grace_seconds, 0);
}

TEST(LivenessSettings, BadNumbersTakeTheDefaults) {
    // Each bad value would otherwise mean an endless or a zero wait, or a restart at the
    // first failure.
    for (const char* bad : {"-1", "\"5\"", "true", "null", "{}"}) {
        std::string json = std::string(R"({"window_ping": 1, "timeout_seconds": )") + bad +
                           R"(, "failures_before_restart": )" + bad + R"(, "grace_seconds": )" + bad + "}";
        auto s = read_liveness_settings(with_liveness(json.c_str()), "/app");
        ASSERT_TRUE(s) << bad;
        EXPECT_EQ(s->timeout_seconds, 5) << bad;
        EXPECT_EQ(s->failures_before_restart, 3) << bad;
        EXPECT_EQ(s->grace_seconds, 30) << bad;
    }
    auto zero = read_liveness_settings(with_liveness(R"({"window_ping": 1, "timeout_seconds": 0, "failures_before_restart": 0.5})"), "/app");
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->timeout_seconds, 5);
    EXPECT_EQ(zero->failures_before_restart, 3);
}

// A probe that answers from a script, one outcome per check.
class ScriptedProbe final : public Probe {
public:
    ScriptedProbe(std::string name, std::deque<bool> script, int* checks)
        : name_(std::move(name)), script_(std::move(script)), checks_(checks) {}
    std::string_view name() const override { return name_; }
    ProbeOutcome check(int) override {
        ++*checks_;
        bool passed = script_.empty() ? true : script_.front();
        if (!script_.empty()) script_.pop_front();
        return passed ? ProbeOutcome::ok() : ProbeOutcome::failed(name_ + " failure " + std::to_string(*checks_));
    }

private:
    std::string name_;
    std::deque<bool> script_;
    int* checks_;
};

struct WatchCase {
    const char* what;
    std::deque<bool> a;  // outcomes of probe "a", one per round
    std::deque<bool> b;  // outcomes of probe "b"
    int hung_round;      // first round (from 1) with a verdict, 0 for none
    const char* hung_probe;
};

TEST(LivenessWatch, FailuresInARowDeclareTheApplicationHung) {
    const WatchCase cases[] = {
        {"three failures in a row", {false, false, false}, {}, 3, "a"},
        {"a pass in between starts the count afresh", {false, false, true, false, false}, {}, 0, ""},
        {"failures of different probes do not add up", {false, true, false}, {true, false, true}, 0, ""},
        {"the second probe's streak counts alone", {true, true, true, true}, {false, false, false}, 3, "b"},
        {"after a verdict the counts start afresh", {false, false, false, false, false, false}, {}, 3, "a"},
    };
    for (const auto& c : cases) {
        int checks_a = 0, checks_b = 0;
        std::vector<std::unique_ptr<Probe>> probes;
        probes.push_back(std::make_unique<ScriptedProbe>("a", c.a, &checks_a));
        probes.push_back(std::make_unique<ScriptedProbe>("b", c.b, &checks_b));
        LivenessSettings settings;
        settings.grace_seconds = 0;
        LivenessWatch watch(settings, std::move(probes));
        auto t = LivenessWatch::Clock::now();
        watch.started(t);
        int first_hung = 0, verdicts = 0;
        for (int round = 1; round <= 6; ++round) {
            LivenessRound r = watch.check(1, t + round * 1s);
            if (r.hung) {
                ++verdicts;
                if (first_hung == 0) {
                    first_hung = round;
                    EXPECT_EQ(r.hung->probe, c.hung_probe) << c.what;
                    EXPECT_EQ(r.hung->in_a_row, 3) << c.what;
                    EXPECT_NE(r.hung->error.find(c.hung_probe), std::string::npos) << c.what;
                }
            }
        }
        EXPECT_EQ(first_hung, c.hung_round) << c.what;
        // Six failures in a row make exactly two verdicts, not four.
        if (std::string(c.what) == "after a verdict the counts start afresh") {
            EXPECT_EQ(verdicts, 2);
        }
    }
}

TEST(LivenessWatch, NoProbeRunsDuringTheGracePeriodAndEachStartRestartsIt) {
    int checks = 0;
    std::vector<std::unique_ptr<Probe>> probes;
    probes.push_back(std::make_unique<ScriptedProbe>("a", std::deque<bool>(10, false), &checks));
    LivenessSettings settings;
    settings.grace_seconds = 30;
    settings.failures_before_restart = 2;
    LivenessWatch watch(settings, std::move(probes));
    auto t0 = LivenessWatch::Clock::now();
    watch.started(t0);
    EXPECT_FALSE(watch.check(1, t0 + 29s).hung);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(watch.check(1, t0 + 30s).failures.size(), 1u);
    // A new start in the middle of a streak: the old failure is forgotten.
    watch.started(t0 + 31s);
    EXPECT_TRUE(watch.check(1, t0 + 40s).failures.size() == 0);
    EXPECT_FALSE(watch.check(1, t0 + 61s).hung);
    EXPECT_TRUE(watch.check(1, t0 + 62s).hung);
    EXPECT_EQ(checks, 3);
}

}  // namespace
}  // namespace tavro::watchdog
