#include "watchdog/ui/ui_queue.h"

#include "watchdog/ui/status_window.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

namespace tavro::watchdog {

void UiQueue::push(std::string text) {
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(text));
        resume = std::move(resume_);
        resume_ = nullptr;
    }
    if (resume) resume();
}

bool UiQueue::park_if_empty(std::function<void()> resume) {
    std::lock_guard lock(mutex_);
    if (!items_.empty()) return false;
    resume_ = std::move(resume);
    return true;
}

std::optional<std::string> UiQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    std::string text = std::move(items_.front());
    items_.pop_front();
    return text;
}

void process_ui_queue(QWidget* root, UiQueue& queue) {
    const std::optional<std::string> message = queue.try_pop();
    if (message == "exit") {
        // Queued, so that a quit before the loop runs is not lost; exit() rather than quit(),
        // which would first ask every window to close and could be refused.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        return;
    }
    if (message == "show_status") {
        try {
            show_status_window(root);
        } catch (...) {
            // The process ended or refused access while its name was read: no window.
        }
    }
    auto poll = [root, &queue] { process_ui_queue(root, queue); };
    if (!message && queue.park_if_empty([root, poll] { QMetaObject::invokeMethod(root, poll, Qt::QueuedConnection); })) {
        return;
    }
    QTimer::singleShot(UI_QUEUE_POLL_MS, root, poll);
}

}  // namespace tavro::watchdog
