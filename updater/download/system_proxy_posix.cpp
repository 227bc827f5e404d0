#include "updater/download/system_proxy.h"

namespace tavro::updater {

// libcurl reads the environment itself; nothing else names a proxy here.
std::optional<std::string> user_proxy_for(const std::string&) { return std::nullopt; }

}  // namespace tavro::updater
