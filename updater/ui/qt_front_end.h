// The updater's window toolkit layer: the QApplication, created only when a window or a
// dialog is first needed, the update window and the error dialog.
#pragma once

#include "updater/startup/startup.h"

namespace tavro::updater {

class QtFrontEnd : public UpdaterFrontEnd {
public:
    void show_error(const std::string& title, const std::string& text) override;
    bool run_update_window(const Settings& settings) override;
};

}  // namespace tavro::updater
