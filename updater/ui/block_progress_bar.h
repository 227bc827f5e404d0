// An indeterminate progress bar: a block that moves back and forth along a trough, one
// step per tick, crossing the bar in STEPS_PER_CROSSING steps.
#pragma once

#include <QTimer>
#include <QWidget>

namespace tavro::updater {

class BlockProgressBar : public QWidget {
public:
    static constexpr int STEPS_PER_CROSSING = 100;
    static constexpr int HEIGHT = 15;

    BlockProgressBar(int length, QWidget* parent);

    // Moves the block one step every `interval_ms` milliseconds.
    void start(int interval_ms);
    // Stops the movement and returns the block to the start, where it stays.
    void stop();
    void step();
    // 0 (start) to STEPS_PER_CROSSING (end).
    int position() const { return position_; }
    bool is_moving() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    int position_ = 0;
    int direction_ = 1;
};

}  // namespace tavro::updater
