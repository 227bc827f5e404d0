// The proxy the user has configured for the system, for requests when the environment
// names none (http_proxy, https_proxy, all_proxy and their upper-case forms).
#pragma once

#include <optional>
#include <string>

namespace tavro::updater {

// The proxy ("host:port" or a URL) for `url`, or nullopt for a direct connection. On
// Windows these are the current user's proxy settings; elsewhere there are none beyond
// the environment.
std::optional<std::string> user_proxy_for(const std::string& url);

}  // namespace tavro::updater
