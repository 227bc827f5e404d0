#include "updater/ui/updater_ui.h"

#include "common/ui/app_init.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QImage>
#include <QLabel>
#include <QTimer>
#include <chrono>
#include <cstdlib>

namespace tavro::updater {
namespace {

class UpdaterUITest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        ui::create_application("updater_ui_test", nullptr);
    }

    // Runs the event loop for `ms` milliseconds or until the window is gone.
    static void spin(UpdaterUI& window, int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        if (window.window() != nullptr) QObject::connect(window.window(), &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
    }

    static QString status(const UpdaterUI& window) { return window.status_label()->text(); }
    static BlockProgressBar* bar(const UpdaterUI& window) { return window.progress_bar(); }
};

TEST_F(UpdaterUITest, BuildsTheBorderlessWindowCentredOnTheScreen) {
    UpdaterUI window(Settings{});
    QWidget* root = window.window();
    EXPECT_EQ(root->windowTitle(), QStringLiteral("應用程式更新"));
    EXPECT_EQ(root->size(), QSize(400, 130));
    EXPECT_EQ(root->minimumSize(), root->maximumSize());  // not resizable
    EXPECT_TRUE(root->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(root->windowFlags() & Qt::WindowStaysOnTopHint);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(root->pos(), QPoint(screen.width() / 2 - 200, screen.height() / 2 - 65));
    EXPECT_EQ(status(window), QStringLiteral("正在初始化..."));
    EXPECT_FALSE(bar(window)->is_moving());
    EXPECT_EQ(bar(window)->width(), 360);
    EXPECT_FALSE(window.exit_requested());
}

TEST_F(UpdaterUITest, ALongStatusStaysOneCentredLine) {
    UpdaterUI window(Settings{});
    QLabel* label = window.status_label();
    const int height = label->height();
    window.update_status(std::string(20, 'x') + "錯誤: 一段非常非常長的錯誤描述，遠遠超過視窗的寬度，不能換行也不能撐開視窗");
    EXPECT_FALSE(label->wordWrap());
    EXPECT_EQ(label->width(), 360);
    EXPECT_GT(QFontMetrics(label->font()).horizontalAdvance(label->text()), 360);
    EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
    EXPECT_EQ(label->height(), height);
    EXPECT_EQ(window.window()->size(), QSize(400, 130));
    // Cut off at both ends: the text reaches both edges of the label.
    const QImage image = label->grab().toImage();
    auto ink_in_columns = [&](int from, int to) {
        int ink = 0;
        for (int x = from; x < to; ++x) {
            for (int y = 0; y < image.height(); ++y) ink += qGreen(image.pixel(x, y)) > 0x80;
        }
        return ink;
    };
    EXPECT_GT(ink_in_columns(0, 12), 0);
    EXPECT_GT(ink_in_columns(image.width() - 12, image.width()), 0);
}

TEST_F(UpdaterUITest, OnlyTheNewestMessageOfAPollIsShown) {
    UpdaterUI window(Settings{});
    struct Case {
        std::vector<std::string> queued;
        QString shown;
    };
    const Case cases[] = {
        {{"讀取本地版本...", "正在從伺服器獲取版本資訊..."}, QStringLiteral("正在從伺服器獲取版本資訊...")},
        {{"下載中... 10.0%", "下載中... 20.0%", "下載中... 30.5%"}, QStringLiteral("下載中... 30.5%")},
        // An empty newest text changes nothing.
        {{"錯誤: x", ""}, QStringLiteral("下載中... 30.5%")},
        {{}, QStringLiteral("下載中... 30.5%")},
    };
    for (const Case& c : cases) {
        for (const auto& m : c.queued) window.queue().push(m);
        window.process_queue();
        EXPECT_EQ(status(window), c.shown);
        EXPECT_FALSE(window.queue().try_pop().has_value());
    }
}

TEST_F(UpdaterUITest, CompletionStopsTheBarAndClosesAfterTwoSeconds) {
    UpdaterUI window(Settings{});
    bar(window)->start(BAR_STEP_MS);
    spin(window, 100);
    EXPECT_GT(bar(window)->position(), 0);
    window.queue().push("下載完成，正在解壓縮...");
    window.queue().push("UPDATE_COMPLETE");
    const auto start = std::chrono::steady_clock::now();
    window.process_queue();
    EXPECT_EQ(status(window), QStringLiteral("更新完成。正在啟動 Watchdog..."));
    EXPECT_FALSE(bar(window)->is_moving());
    EXPECT_EQ(bar(window)->position(), 0);
    // An error that follows in a later poll is shown, but the close stays on time.
    window.queue().push("錯誤: cannot delete");
    spin(window, 300);
    EXPECT_EQ(status(window), QStringLiteral("錯誤: cannot delete"));
    spin(window, 5000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(window.window(), nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
    EXPECT_FALSE(window.exit_requested());
}

TEST_F(UpdaterUITest, NotNeededClosesAfterOneSecond) {
    UpdaterUI window(Settings{});
    window.queue().push("UPDATE_NOT_NEEDED");
    const auto start = std::chrono::steady_clock::now();
    window.process_queue();
    EXPECT_EQ(status(window), QStringLiteral("已是最新版本。正在啟動 Watchdog..."));
    spin(window, 5000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(window.window(), nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

TEST_F(UpdaterUITest, TheCancelButtonSetsTheFlagAndEndsRun) {
    UpdaterUI window(Settings{});
    QPushButton* button = window.cancel_button();
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->icon().isNull());
    QTimer::singleShot(50, button, &QPushButton::click);
    window.run();
    EXPECT_TRUE(window.exit_requested());
    EXPECT_EQ(window.window(), nullptr);
}

TEST_F(UpdaterUITest, TheBlockCrossesInOneHundredStepsAndComesBack) {
    BlockProgressBar bar_widget(360, nullptr);
    for (int i = 0; i < 100; ++i) bar_widget.step();
    EXPECT_EQ(bar_widget.position(), 100);
    bar_widget.step();
    EXPECT_EQ(bar_widget.position(), 99);
    for (int i = 0; i < 99; ++i) bar_widget.step();
    EXPECT_EQ(bar_widget.position(), 0);
    bar_widget.step();
    EXPECT_EQ(bar_widget.position(), 1);
    bar_widget.stop();
    EXPECT_EQ(bar_widget.position(), 0);
}

}  // namespace
}  // namespace tavro::updater
