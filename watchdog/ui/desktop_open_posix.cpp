#include "watchdog/ui/desktop_open.h"

#include "common/process.h"

namespace tavro::watchdog {
namespace {

#ifdef __APPLE__
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif

}  // namespace

void open_with_desktop(const std::filesystem::path& file) {
    // The path is one argument of its own; no shell ever sees it. The opener and what it
    // starts may outlive the watchdog; it is reaped on a thread of its own.
    try {
        start_command({OPENER, file.string()});
    } catch (const Failure&) {
    }
}

}  // namespace tavro::watchdog
