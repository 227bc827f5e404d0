#include "watchdog/app/exit_signal.h"

#include <windows.h>

namespace tavro::watchdog {
namespace {

std::function<void()>* handler = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        if (handler) (*handler)();
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void handle_exit_requests(std::function<void()> on_request) {
    handler = new std::function<void()>(std::move(on_request));
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace tavro::watchdog
