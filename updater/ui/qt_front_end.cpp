#include "updater/ui/qt_front_end.h"

#include "common/error.h"
#include "common/log.h"
#include "common/ui/app_init.h"
#include "common/ui/error_dialog.h"
#include "updater/ui/updater_ui.h"

#include <cstdio>

namespace tavro::updater {
namespace {

constexpr const char* PROGRAM_NAME = "updater";

// Without a desktop no dialog can be shown; the record takes its place, and standard error
// too, since a dialog may be wanted before the log exists.
void report_unshown_dialog(const std::string& title, const std::string& text) {
    std::string one_line = text;
    for (char& c : one_line) {
        if (c == '\n') c = ' ';
    }
    const std::string record = "無法顯示錯誤對話框 [" + title + "]: " + one_line;
    log_error(record);
    std::fprintf(stderr, "%s\n", record.c_str());
}

// A display lost while the window is built or runs: the window's failure, then its dialog,
// which cannot be shown either.
void report_window_failure(const std::string& message) {
    const std::string error = message.empty() ? std::string("the window system failed") : message;
    log_with_details(LogLevel::Critical, UI_FAILURE_RECORD + error, std::make_exception_ptr(Failure(error)));
    report_unshown_dialog(UI_FAILURE_TITLE, UI_FAILURE_TEXT + error);
}

}  // namespace

void QtFrontEnd::show_error(const std::string& title, const std::string& text) {
    ui::create_application(PROGRAM_NAME, [title, text](const std::string&) { report_unshown_dialog(title, text); });
    ui::show_error_dialog(nullptr, QString::fromStdString(title), QString::fromStdString(text));
}

bool QtFrontEnd::run_update_window(const Settings& settings) {
    ui::create_application(PROGRAM_NAME, report_window_failure);
    bool cancelled = false;
    {
        UpdaterUI window(settings);
        window.start_update_check();
        window.run();
        cancelled = window.exit_requested();
    }
    // From here on a lost display only ends the process (the hand-off needs no window).
    ui::set_fatal_handler([](const std::string& message) {
        log_error("視窗系統發生錯誤: " + message);
    });
    return cancelled;
}

}  // namespace tavro::updater
