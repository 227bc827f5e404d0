// The shared configuration file, read once at start and read-only afterwards.
#pragma once

#include "common/error.h"
#include "common/json_text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

inline constexpr const char* CONFIG_FILENAME = "Tavro_config.json";

class ConfigError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "ConfigError"; }
};

// The truth rule for switches and names: a value is set when it is present and is not
// false, null, 0, an empty string, an empty array or an empty object.
bool is_set(const Json* value);

// The parsed configuration. Sections (api_settings, watchdog_settings, alert_settings and
// alert_settings.email) that are absent, null or of another type read as empty objects.
// When the top level is not an object, every lookup throws ConfigError.
class Settings {
public:
    Settings() : root_(Json::object()) {}
    explicit Settings(Json root) : root_(std::move(root)) {}

    const Json& root() const { return root_; }

    // A top-level member, or nullptr when absent.
    const Json* get(std::string_view key) const;
    // A member of a section ("api_settings") or of a nested section ("alert_settings.email").
    const Json* get(std::string_view section, std::string_view key) const;

    // A member given as a string; nullopt when absent or of another type.
    std::optional<std::string> text(std::string_view key) const;
    std::optional<std::string> text(std::string_view section, std::string_view key) const;
    // A member given as a JSON number (booleans are not numbers here), else `fallback`.
    // The JSON value is kept so that texts show it as configured ("15", "0.5", "1e-05").
    Json number_or(std::string_view section, std::string_view key, Json fallback) const;

private:
    const Json& object_root() const;
    const Json* section(std::string_view dotted) const;

    Json root_;
};

// Reads and parses the file. Throws ConfigError when it is missing, unreadable or not JSON;
// when require_object is true, also when the top level is not an object.
Settings load_settings(const std::filesystem::path& file, bool require_object);

}  // namespace tavro
