// The machine's name as operators know it, for the `instance` of an alert.
#pragma once

#include <string>

namespace tavro::watchdog {

// The host name (not resolved to a fully qualified one); "localhost" when it cannot be read.
std::string host_name();

}  // namespace tavro::watchdog
