// Opening a file with the desktop's default application.
#pragma once

#include <filesystem>

namespace tavro::watchdog {

// Hands `file` to the desktop's opener (the shell's default action on Windows, `open` on
// macOS, `xdg-open` elsewhere) and returns at once; the opener is waited for on a thread
// of its own, so a slow or hanging opener holds up nothing. A missing opener, or one that
// fails, is neither reported nor logged.
void open_with_desktop(const std::filesystem::path& file);

}  // namespace tavro::watchdog
