// The close (or cancel) button of the windows: the close icon on the window's background,
// or a text button when the icon cannot be shown.
#pragma once

#include "common/ui/close_icon.h"

#include <QPushButton>
#include <QString>
#include <functional>
#include <string>
#include <string_view>

namespace tavro::ui {

struct CloseButtonTexts {
    QString fallback_text;           // "Cancel", "Close"
    std::string icon_failed_warning;  // WARNING logged when the icon image or its button fails
    // ERROR prefix for any other failure while the icon button is built, followed by the
    // failure's description; that case then gets a text button in the toolkit's default
    // look. Empty: such failures take the themed text fallback like an icon failure.
    std::string unexpected_failure_prefix;
};

// Builds the button as a child of `parent`; every variant calls `on_click` when clicked.
// `icon_base64` is the GIF text to show (the close icon unless a caller needs another).
// Never throws for a bad icon: the fallbacks are logged and used instead.
QPushButton* create_close_button(QWidget* parent, const CloseButtonTexts& texts, std::function<void()> on_click,
                                 std::string_view icon_base64 = CLOSE_ICON_B64);

// The style sheets of the two themed variants, shared so that windows look alike.
QString icon_button_style();
QString text_button_style();

}  // namespace tavro::ui
