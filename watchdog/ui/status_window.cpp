#include "watchdog/ui/status_window.h"

#include "common/ui/close_button.h"
#include "common/ui/theme.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>

namespace tavro::watchdog {
namespace {

constexpr int WINDOW_WIDTH = 320;
constexpr int WINDOW_HEIGHT = 140;

void paint_background(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(ui::BACKGROUND_COLOUR));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

QLabel* themed_label(const QString& text, QWidget* parent, const QFont& font, const char* colour) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background-color: %2; }")
                             .arg(QLatin1String(colour), QLatin1String(ui::BACKGROUND_COLOUR)));
    label->setTextFormat(Qt::PlainText);
    return label;
}

}  // namespace

std::string status_lines(const MonitoredRecord& record) {
    const bool running = record.app_process && record.app_process->is_running();
    std::string text = "主程式: " + (running ? record.app_process->name() : std::string("未執行"));
    text += "\nPID: " + (running ? std::to_string(record.app_process->pid()) : std::string("N/A"));
    text += "\n上次啟動: " + (record.last_start_time ? format_display_time(*record.last_start_time) : std::string("N/A"));
    return text;
}

void show_status_window(QWidget* root) {
    const QString lines = QString::fromStdString(status_lines(state().snapshot()));

    auto* window = new QWidget(root, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("Watchdog 狀態"));
    window->setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize screen_size = screen != nullptr ? screen->size() : QSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    window->move(ui::centred_origin(screen_size.width(), WINDOW_WIDTH), ui::centred_origin(screen_size.height(), WINDOW_HEIGHT));
    paint_background(window);

    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QWidget(window);
    paint_background(frame);
    outer->addWidget(frame);

    auto* column = new QVBoxLayout(frame);
    // The bottom padding is the one space that yields when the fonts at hand draw the
    // lines taller than the fixed window allows: the lines and the button stay whole.
    column->setContentsMargins(20, 15, 20, 0);
    column->setSpacing(0);
    column->addWidget(themed_label(QStringLiteral("Watchdog 狀態"), frame, ui::theme_font(12, true), ui::ACCENT_COLOUR),
                      0, Qt::AlignHCenter);
    column->addSpacing(10);
    QLabel* status = themed_label(lines, frame, ui::theme_font(10), ui::TEXT_COLOUR);
    status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    status->setMinimumHeight(status->sizeHint().height());
    column->addWidget(status, 0, Qt::AlignHCenter);
    column->addSpacing(10 + 5);
    const ui::CloseButtonTexts texts{QStringLiteral("Close"), "無法載入關閉圖示，將使用文字按鈕替代。", ""};
    column->addWidget(ui::create_close_button(frame, texts, [window] { window->close(); }), 0, Qt::AlignHCenter);
    column->addSpacerItem(new QSpacerItem(0, 15, QSizePolicy::Minimum, QSizePolicy::Preferred));
    column->addStretch(1);

    window->show();
}

}  // namespace tavro::watchdog
