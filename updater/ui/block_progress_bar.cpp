#include "updater/ui/block_progress_bar.h"

#include "common/ui/theme.h"

#include <QPainter>

namespace tavro::updater {
namespace {
constexpr int BORDER = 1;
constexpr int BLOCK_FRACTION = 5;  // the block is a fifth of the trough
}  // namespace

BlockProgressBar::BlockProgressBar(int length, QWidget* parent) : QWidget(parent) {
    setFixedSize(length, HEIGHT);
    setAttribute(Qt::WA_OpaquePaintEvent);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { step(); });
}

void BlockProgressBar::start(int interval_ms) {
    timer_.start(interval_ms);
}

void BlockProgressBar::stop() {
    timer_.stop();
    position_ = 0;
    direction_ = 1;
    update();
}

void BlockProgressBar::step() {
    if (position_ + direction_ > STEPS_PER_CROSSING || position_ + direction_ < 0) direction_ = -direction_;
    position_ += direction_;
    update();
}

void BlockProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(ui::BACKGROUND_COLOUR));  // border and highlight edges
    const QRect trough = rect().adjusted(BORDER, BORDER, -BORDER, -BORDER);
    painter.fillRect(trough, QColor(ui::CONTROL_COLOUR));
    const int block_width = trough.width() / BLOCK_FRACTION;
    const int travel = trough.width() - block_width;
    const int x = trough.left() + travel * position_ / STEPS_PER_CROSSING;
    painter.fillRect(QRect(x, trough.top(), block_width, trough.height()), QColor(ui::ACCENT_COLOUR));
}

}  // namespace tavro::updater
