#include "common/process.h"
#include "watchdog/ui/latest_log.h"
#include "watchdog/ui/status_window.h"
#include "watchdog/ui/tray_icon.h"
#include "watchdog/ui/tray_loop.h"
#include "watchdog/ui/ui_queue.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tavro;
using namespace tavro::watchdog;

namespace {

QApplication& offscreen_application() {
    static int argc = 1;
    static char name[] = "watchdog_ui_test";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

class LatestLog : public ::testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("latest_log_" + std::to_string(current_pid()));
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    void touch(const std::string& name, int age_seconds = 0) {
        std::ofstream(dir / name) << "x";
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
    }
};

TEST_F(LatestLog, NoneWithoutADirectoryOrACandidate) {
    EXPECT_EQ(get_latest_log_file(dir / "missing"), std::nullopt);
    touch("plain_file");
    EXPECT_EQ(get_latest_log_file(dir / "plain_file"), std::nullopt);
    EXPECT_EQ(get_latest_log_file(dir), std::nullopt);  // only a file of another kind
    // Backups, the updater's log, a hidden name and a directory are never candidates.
    touch("29990101000000_watchdog.log.1");
    touch("29990101000000_updater.log");
    touch(".29990101000000_watchdog.log");
    fs::create_directory(dir / "29990101000000_watchdog.log.d");
    fs::create_directory(dir / "39990101000000_watchdog.log");
    EXPECT_EQ(get_latest_log_file(dir), std::nullopt);
}

TEST_F(LatestLog, GreatestNameWinsWhateverTheFileTimes) {
    touch("20261224010000_watchdog.log", 0);     // newest file
    touch("20261224020000_watchdog.log", 3600);  // later run, older file
    touch("20261224030000_watchdog.log.3");
    touch("20261224015959_watchdog.log");
    EXPECT_EQ(get_latest_log_file(dir), dir / "20261224020000_watchdog.log");
}

TEST_F(LatestLog, NamesThatAreNotUtf8CompareAsBytes) {
    touch("20261224010000_watchdog.log");
    touch("\xff\xfe_watchdog.log");
    EXPECT_EQ(get_latest_log_file(dir), dir / "\xff\xfe_watchdog.log");
}

TEST(TrayIcon, WhiteSquareWithADarkGreenW) {
    const QImage image = create_tray_icon();
    ASSERT_EQ(image.size(), QSize(64, 64));
    EXPECT_FALSE(image.hasAlphaChannel());
    const QRgb green = qRgb(0, 100, 0);
    const QRgb white = qRgb(255, 255, 255);
    struct Case {
        int x, y;
        QRgb colour;
    } cases[] = {
        {0, 0, white},   {63, 63, white}, {5, 40, white},   // outside the letter
        {32, 20, white},                                    // between the inner arms
        {32, 50, white}, {27, 44, white},                   // below the middle peak
        {16, 20, green}, {48, 20, green},                   // the outer strokes
        {32, 30, green}, {22, 43, green}, {42, 43, green},  // the middle and the two feet
    };
    for (const Case& c : cases) {
        EXPECT_EQ(image.pixel(c.x, c.y), c.colour) << c.x << "," << c.y;
    }
}

TEST(StatusWindow, LinesForEachStateOfTheRecord) {
    EXPECT_EQ(status_lines({}), "主程式: 未執行\nPID: N/A\n上次啟動: N/A");

    MonitoredRecord running;
    running.app_process = Process::open(current_pid());
    const std::string self = running.app_process->name();
    EXPECT_EQ(status_lines(running), "主程式: " + self + "\nPID: " + std::to_string(current_pid()) + "\n上次啟動: N/A");

#ifndef _WIN32  // the ended child below is a POSIX one; the Windows process tests cover ending
    // A process that has ended reads as not running; the start time is shown either way.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        char byte;
        ::close(gate[1]);
        (void)!::read(gate[0], &byte, 1);
        ::_exit(0);
    }
    ::close(gate[0]);
    MonitoredRecord ended;
    ended.app_process = Process::open(child);
    ended.last_start_time = SystemTime{};
    ::close(gate[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(status_lines(ended), "主程式: 未執行\nPID: N/A\n上次啟動: " + format_display_time(SystemTime{}));
#endif
}

int status_windows(QWidget* root) {
    int n = 0;
    for (QWidget* w : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) n += w->isWindow() && w->isVisible();
    return n;
}

TEST(UiQueue, OneMessagePerPollAndExitEndsTheLoop) {
    QApplication& app = offscreen_application();
    QWidget root;
    UiQueue queue;
    for (const char* m : {"show_status", "bogus", "show_status", "show_status", "exit", "show_status"}) queue.push(m);
    QElapsedTimer clock;
    clock.start();
    process_ui_queue(&root, queue);
    EXPECT_EQ(status_windows(&root), 1);  // the first poll runs at once
    app.exec();
    // Five messages were taken, one per poll, so four pauses lie between the first and "exit".
    EXPECT_GE(clock.elapsed(), 4 * UI_QUEUE_POLL_MS);
    EXPECT_EQ(status_windows(&root), 3);
    EXPECT_EQ(queue.try_pop(), "show_status");  // left behind: polling ended with "exit"
}

TEST(UiQueue, ExitBeforeTheLoopRunsIsNotLost) {
    QApplication& app = offscreen_application();
    QWidget root;
    UiQueue queue;
    queue.push("exit");
    process_ui_queue(&root, queue);
    QElapsedTimer clock;
    clock.start();
    app.exec();
    EXPECT_LT(clock.elapsed(), 5000);
}

TEST(UiQueue, AnIdlePollWaitsForThePushAndTheRestKeepTheirPace) {
    QApplication& app = offscreen_application();
    QWidget root;
    UiQueue queue;
    process_ui_queue(&root, queue);  // empty: parked, no timer
    QElapsedTimer clock;
    clock.start();
    std::thread tray([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        for (const char* m : {"show_status", "show_status", "show_status", "exit"}) queue.push(m);
    });
    app.exec();
    tray.join();
    EXPECT_EQ(status_windows(&root), 3);
    // Pushed together, the four still came one poll apart.
    EXPECT_GE(clock.elapsed(), 150 + 3 * UI_QUEUE_POLL_MS);
}

TEST(TrayLoop, RunsCommandsInOrderUntilStopped) {
    TrayLoop tray;
    std::vector<int> done;
    std::thread loop([&] { tray.run(); });
    tray.post([&] { done.push_back(1); });
    tray.post([] { throw std::runtime_error("a failing command ends only itself"); });
    tray.post([&] { done.push_back(2); });
    tray.post([&] {
        done.push_back(3);
        tray.stop();
    });
    tray.post([&] { done.push_back(4); });  // may already be dropped by the stop above
    loop.join();
    ASSERT_GE(done.size(), 3u);
    EXPECT_EQ(std::vector<int>(done.begin(), done.begin() + 3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(done.size(), 3u);

    TrayLoop stopped_early;
    stopped_early.stop();
    stopped_early.post([&] { done.push_back(5); });
    stopped_early.run();  // returns at once
    EXPECT_EQ(done.size(), 3u);
}

}  // namespace
