#include "watchdog/ui/ui_queue.h"

#include "watchdog/ui/status_window.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

namespace tavro::watchdog {

void process_ui_queue(QWidget* root, TextQueue& queue) {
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
    QTimer::singleShot(UI_QUEUE_POLL_MS, root, [root, &queue] { process_ui_queue(root, queue); });
}

}  // namespace tavro::watchdog
