// The close icon of the status window and the updater window: a 16 x 16 GIF, a white
// cross with a grey rim on a transparent background (drawn by make_close_icon.py).
#pragma once

#include <QPixmap>
#include <string_view>

namespace tavro::ui {

extern const char* const CLOSE_ICON_B64;

// Decodes base64 GIF text; a null pixmap when the text or the image is not valid.
QPixmap pixmap_from_base64_gif(std::string_view base64);

}  // namespace tavro::ui
