#include "common/ui/app_init.h"

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tavro::ui {
namespace {

std::mutex handler_mutex;
FatalHandler fatal_handler;
QtMessageHandler previous_handler = nullptr;
// The platform's own words for what went wrong ("could not connect to display :9") come as the
// first of its warnings before the fatal message, which only says that no platform could start.
QString first_platform_warning;
// Never destroyed: destroying it among the static destructors, after Qt's own, crashes;
// the process ends with it.
QApplication* the_application = nullptr;

// Qt keeps references to argc and argv for the application's whole life.
int app_argc = 1;
char app_name_storage[64] = "tavro";
char* app_argv[] = {app_name_storage, nullptr};

void message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (context.category != nullptr && QLatin1String(context.category).startsWith(QLatin1String("qt.qpa"))) {
            std::lock_guard lock(handler_mutex);
            if (first_platform_warning.isEmpty()) first_platform_warning = message;
        }
        if (previous_handler != nullptr) {
            previous_handler(type, context, message);
        } else {
            std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
        }
        return;
    }
    FatalHandler handler;
    QString description = message.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (const qsizetype end = description.indexOf(QLatin1String(". ")); end > 0) description.truncate(end + 1);
    {
        std::lock_guard lock(handler_mutex);
        handler = fatal_handler;
        if (!first_platform_warning.isEmpty()) description = first_platform_warning + QStringLiteral(": ") + description;
    }
    if (handler) {
        try {
            handler(description.toStdString());
        } catch (...) {
            // The process ends below whatever the handler ran into.
        }
    } else {
        std::fprintf(stderr, "%s\n", qPrintable(message));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Returning would let Qt call abort(); static destructors must not run under the
    // half-built application either.
    std::_Exit(1);
}

}  // namespace

void set_fatal_handler(FatalHandler on_fatal) {
    std::lock_guard lock(handler_mutex);
    fatal_handler = std::move(on_fatal);
}

QApplication& create_application(const char* program_name, FatalHandler on_fatal) {
    set_fatal_handler(std::move(on_fatal));
    if (the_application) return *the_application;
    std::snprintf(app_name_storage, sizeof app_name_storage, "%s", program_name);
    QtMessageHandler previous = qInstallMessageHandler(message_handler);
    if (previous != message_handler) previous_handler = previous;
    the_application = new QApplication(app_argc, app_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return *the_application;
}

QApplication* application() { return the_application; }

bool has_visible_desktop() {
    if (!the_application) return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

}  // namespace tavro::ui
