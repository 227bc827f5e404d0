#include "watchdog/monitor/probation.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tavro::watchdog {
namespace {

namespace fs = std::filesystem;

// An application directory with release 2.0.0 on probation and its backup.
struct OnProbation {
    explicit OnProbation(const char* update_settings) {
        dir = fs::temp_directory_path() / ("probation_test_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        state.emplace(dir);
        // No updater in the directory: starting it fails, which only logs.
        state->write_probation(Probation{"2.0.0", "1.0.0", "updater"});
        fs::create_directories(state->backup());
        settings = Settings(Json::parse(std::string(R"({"main_app_path": "app", "update_settings": )") +
                                        update_settings + "}"));
    }
    ~OnProbation() { fs::remove_all(dir); }

    std::unique_ptr<ProbationWatch> open() {
        return ProbationWatch::open(
            settings, dir,
            {[this](const Settings&, const std::string& subject, const std::string& body) {
                 mails.push_back(subject + "\n" + body);
             },
             [this](const Settings&, const RollbackFacts& facts) { rollbacks.push_back(facts); }});
    }

    fs::path dir;
    std::optional<ReleaseState> state;
    Settings settings;
    std::vector<std::string> mails;
    std::vector<RollbackFacts> rollbacks;  // what the webhook heard
};

TEST(ProbationWatch, OffWithoutAPositiveCountOrARelease) {
    for (const char* off : {R"({})", R"({"rollback_after_failed_starts": 0})", R"({"rollback_after_failed_starts": 2.5})",
                            R"({"rollback_after_failed_starts": "3"})", R"({"rollback_after_failed_starts": true})"}) {
        OnProbation p(off);
        EXPECT_EQ(p.open(), nullptr) << off;
    }
    OnProbation none(R"({"rollback_after_failed_starts": 3})");
    fs::remove(none.state->folder() / "probation.json");
    EXPECT_EQ(none.open(), nullptr);
}

TEST(ProbationWatch, TheStreakReachingTheCountGivesTheReleaseUpOnce) {
    OnProbation p(R"({"rollback_after_failed_starts": 3})");
    auto watch = p.open();
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(watch->after_failed_start(1, "e1"));
    EXPECT_FALSE(watch->after_failed_start(2, "e2"));
    EXPECT_FALSE(p.state->rollback_request());
    EXPECT_TRUE(watch->after_failed_start(3, "Permission denied"));
    auto request = p.state->rollback_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->version, "2.0.0");
    EXPECT_NE(request->reason.find("Permission denied"), std::string::npos) << request->reason;
    ASSERT_EQ(p.mails.size(), 1u);
    EXPECT_NE(p.mails[0].find("回復到 1.0.0"), std::string::npos) << p.mails[0];
    EXPECT_NE(p.mails[0].find("Permission denied"), std::string::npos) << p.mails[0];
    // The webhook hears the same release, count and reason as the mail and the request.
    ASSERT_EQ(p.rollbacks.size(), 1u);
    const RollbackFacts& heard = p.rollbacks[0];
    EXPECT_EQ(std::tie(heard.app_name, heard.bad_version, heard.previous_version, heard.failure_count),
              std::make_tuple("app", "2.0.0", "1.0.0", 3));
    EXPECT_EQ(heard.reason, request->reason);
    EXPECT_NE(p.mails[0].find("原因: " + heard.reason + "\n"), std::string::npos) << p.mails[0];
    // Given up: nothing more happens, and the backup stays for the updater.
    EXPECT_FALSE(watch->after_failed_start(4, "e4"));
    EXPECT_TRUE(watch->tick(0, ProbationWatch::Clock::now() + std::chrono::hours(1)));
    EXPECT_EQ(p.mails.size(), 1u);
    EXPECT_EQ(p.rollbacks.size(), 1u);
    EXPECT_TRUE(fs::exists(p.state->backup()));
    EXPECT_TRUE(p.state->probation());
}

TEST(ProbationWatch, GoodOnlyOnceTheTimeHasPassedWithTheApplicationRunning) {
    OnProbation p(R"({"rollback_after_failed_starts": 3, "probation_seconds": 60})");
    auto watch = p.open();
    ASSERT_NE(watch, nullptr);
    const auto start = ProbationWatch::Clock::now();
    EXPECT_FALSE(watch->tick(0, start + std::chrono::seconds(30)));
    EXPECT_FALSE(watch->tick(2, start + std::chrono::seconds(90)));  // failing still: not proven
    EXPECT_TRUE(p.state->probation());
    EXPECT_TRUE(watch->tick(0, start + std::chrono::seconds(91)));
    EXPECT_FALSE(p.state->probation());
    EXPECT_FALSE(fs::exists(p.state->backup()));
    EXPECT_FALSE(watch->after_failed_start(3, "after probation"));  // a good release is not rolled back
    EXPECT_FALSE(p.state->rollback_request());
    EXPECT_TRUE(p.mails.empty() && p.rollbacks.empty());
}

}  // namespace
}  // namespace tavro::watchdog
