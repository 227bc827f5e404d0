// Creating the process's QApplication without the risk of an abort. Without a display Qt's
// platform start-up reports a fatal message and calls abort(); here a fatal message from Qt
// goes to the program's own handler instead, and the process ends with status 1.
#pragma once

#include <QApplication>
#include <functional>
#include <string>

namespace tavro::ui {

// Called with a description of a fatal Qt message (the platform's first warning, such as
// "could not connect to display :9", then the first sentence of the fatal text), on whatever
// thread Qt raised it. It may log
// and show nothing; when it returns the process ends with status 1.
using FatalHandler = std::function<void(const std::string& message)>;

// Creates the QApplication on the first call and returns it on every later one. From the
// first call until the process ends, a fatal Qt message calls the current fatal handler and
// then ends the process with std::_Exit(1); other Qt messages go to standard error as
// before. Closing the last window does not quit the application: each program ends its
// own event loops.
QApplication& create_application(const char* program_name, FatalHandler on_fatal);

// Replaces the fatal handler, so that each phase of a program reports a lost display its
// own way.
void set_fatal_handler(FatalHandler on_fatal);

// The application once created, else nullptr.
QApplication* application();

// True when a person can see windows: an application exists and its platform has a real
// screen (not "offscreen" or "minimal"). A modal dialog on such a platform would wait for
// a click that can never come.
bool has_visible_desktop();

}  // namespace tavro::ui
