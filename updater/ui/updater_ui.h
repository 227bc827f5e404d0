// UpdaterUI: the borderless update window with a status line, a moving bar and a cancel
// button. It owns the worker's message queue and the cancel flag, starts the worker, shows
// its newest message every 100 ms and closes itself when the worker reports the end.
#pragma once

#include "common/config.h"
#include "common/sync.h"
#include "updater/ui/block_progress_bar.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tavro::updater {

inline constexpr int WINDOW_WIDTH = 400;
inline constexpr int WINDOW_HEIGHT = 130;
inline constexpr int WINDOW_PADDING = 20;
inline constexpr int POLL_INTERVAL_MS = 100;
inline constexpr int BAR_STEP_MS = 15;
inline constexpr int CLOSE_DELAY_COMPLETE_MS = 2000;
inline constexpr int CLOSE_DELAY_NOT_NEEDED_MS = 1000;

class UpdaterUI {
public:
    // Builds the window (not yet polling, no worker). Throws when it cannot be built.
    explicit UpdaterUI(const Settings& settings);
    ~UpdaterUI();
    UpdaterUI(const UpdaterUI&) = delete;
    UpdaterUI& operator=(const UpdaterUI&) = delete;

    void update_status(const std::string& message);
    // Starts the bar, the worker on a detached thread, and the polling.
    void start_update_check();
    // One poll of the queue: the newest message only.
    void process_queue();
    // Destroys the window, which ends run().
    void close_and_exit();
    // The cancel: logged, exit_requested set, window destroyed.
    void force_exit();
    // Runs the event loop until the window has been destroyed. A failure inside one of the
    // window's handlers closes the window and is rethrown here.
    void run();

    bool exit_requested() const { return exit_requested_->is_set(); }
    TextQueue& queue() { return *queue_; }
    // The window and its parts; the window is nullptr once destroyed.
    QWidget* window() const { return root_; }
    QLabel* status_label() const { return status_label_; }
    BlockProgressBar* progress_bar() const { return progress_bar_; }
    QPushButton* cancel_button() const { return cancel_button_; }

private:
    void show_newest_message();

    QPointer<QWidget> root_;
    QLabel* status_label_ = nullptr;
    BlockProgressBar* progress_bar_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
    // Shared with the worker, which is never joined and may outlive the window.
    std::shared_ptr<const Settings> settings_;
    std::shared_ptr<TextQueue> queue_;
    std::shared_ptr<Event> exit_requested_;
    std::optional<std::thread::id> thread_;
    std::exception_ptr failure_;
};

}  // namespace tavro::updater
