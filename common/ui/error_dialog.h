// The modal error message box: a title, a text and an OK button.
#pragma once

#include <QString>
#include <QWidget>

namespace tavro::ui {

// Shows the box in front of every other window and returns once it is dismissed. Where no
// one can see it (no application, or a platform without a real screen, see
// has_visible_desktop) it logs the title and the text as an ERROR and returns at once.
void show_error_dialog(QWidget* parent, const QString& title, const QString& text);

}  // namespace tavro::ui
