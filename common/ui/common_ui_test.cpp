#include "common/ui/app_init.h"
#include "common/ui/close_button.h"
#include "common/ui/close_icon.h"
#include "common/ui/theme.h"

#include <gtest/gtest.h>

#include <QImage>
#include <cstdlib>
#include <set>

namespace tavro::ui {
namespace {

QApplication& offscreen_app() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return create_application("common_ui_test", nullptr);
}

TEST(CloseIcon, IsA16x16GreyAndWhiteGifWithTransparency) {
    offscreen_app();
    const QImage image = pixmap_from_base64_gif(CLOSE_ICON_B64).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(image.size(), QSize(16, 16));
    int transparent = 0;
    std::set<QRgb> opaque;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (qAlpha(pixel) == 0) {
                ++transparent;
                continue;
            }
            EXPECT_EQ(qAlpha(pixel), 255);
            EXPECT_TRUE(qRed(pixel) == qGreen(pixel) && qGreen(pixel) == qBlue(pixel)) << "not grey at " << x << "," << y;
            opaque.insert(pixel & 0xFFFFFF);
        }
    }
    EXPECT_GT(transparent, 100);  // the corners and the background
    EXPECT_TRUE(opaque.count(0xFFFFFF)) << "no white pixel";
    EXPECT_GE(opaque.size(), 2u) << "white only, no grey";
}

TEST(CloseIcon, BadTextGivesANullPixmap) {
    offscreen_app();
    for (const char* text : {"", "not base64 !", "aGVsbG8=" /* "hello": not a GIF */}) {
        EXPECT_TRUE(pixmap_from_base64_gif(text).isNull()) << text;
    }
}

TEST(CloseButton, ShowsTheIconAndCallsBack) {
    offscreen_app();
    QWidget parent;
    int clicks = 0;
    QPushButton* button = create_close_button(&parent, {"Close", "icon failed", ""}, [&] { ++clicks; });
    EXPECT_TRUE(button->text().isEmpty());
    EXPECT_FALSE(button->icon().isNull());
    EXPECT_EQ(button->iconSize(), QSize(16, 16));
    button->click();
    EXPECT_EQ(clicks, 1);
}

TEST(CloseButton, FallsBackToAThemedTextButton) {
    offscreen_app();
    QWidget parent;
    int clicks = 0;
    QPushButton* button = create_close_button(&parent, {"Cancel", "icon failed", "unexpected: "}, [&] { ++clicks; },
                                              "aGVsbG8=");
    EXPECT_EQ(button->text(), QStringLiteral("Cancel"));
    EXPECT_TRUE(button->icon().isNull());
    EXPECT_EQ(button->styleSheet(), text_button_style());
    EXPECT_TRUE(button->styleSheet().contains("#333333"));
    EXPECT_TRUE(button->styleSheet().contains("#555555"));
    button->click();
    EXPECT_EQ(clicks, 1);
}

TEST(Theme, FontListStartsWithConsolasAndHasTraditionalChinese) {
    const QStringList families = font_families();
    ASSERT_FALSE(families.isEmpty());
    EXPECT_EQ(families.front(), QStringLiteral("Consolas"));
    EXPECT_TRUE(families.contains(QStringLiteral("Noto Sans Mono CJK TC")));
    EXPECT_EQ(theme_font(11).pointSize(), 11);
    EXPECT_TRUE(theme_font(12, true).bold());
}

TEST(AppInit, OffscreenIsNoVisibleDesktop) {
    offscreen_app();
    EXPECT_EQ(application(), &offscreen_app());
    EXPECT_FALSE(has_visible_desktop());
}

// Without a display Qt reports a fatal message; the process must end with status 1 after
// the handler ran, never with SIGABRT.
TEST(AppInitDeathTest, NoDisplayEndsWithStatusOneAfterTheHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            qputenv("QT_QPA_PLATFORM", "xcb");
            qputenv("DISPLAY", ":9999");
            qunsetenv("WAYLAND_DISPLAY");
            create_application("common_ui_test", [](const std::string& message) {
                std::fprintf(stderr, "HANDLED: %s\n", message.c_str());
            });
            std::fprintf(stderr, "CREATED\n");
            std::_Exit(7);
        },
        testing::ExitedWithCode(1), "HANDLED: .*platform plugin");
}

TEST(Theme, CentredOriginRoundsTowardZero) {
    struct Case {
        int screen, extent, origin;
    } cases[] = {{1024, 320, 352}, {768, 140, 314}, {1023, 320, 351}, {767, 140, 313},
                 {101, 320, -109}, {0, 140, -70}};
    for (const Case& c : cases) EXPECT_EQ(centred_origin(c.screen, c.extent), c.origin) << c.screen;
}

}  // namespace
}  // namespace tavro::ui
