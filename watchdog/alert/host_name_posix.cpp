#include "watchdog/alert/host_name.h"

#include <unistd.h>

namespace tavro::watchdog {

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace tavro::watchdog
