#include "watchdog/ui/latest_log.h"

#include "common/file_io.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace tavro::watchdog {
namespace {

constexpr std::string_view SUFFIX = "_watchdog.log";

bool ends_with_suffix(const fs::path::string_type& name) {
    if (name.size() < SUFFIX.size()) return false;
    const auto tail = name.substr(name.size() - SUFFIX.size());
    return std::equal(tail.begin(), tail.end(), SUFFIX.begin(), [](auto a, char b) {
        if (FILE_NAMES_IGNORE_CASE && a >= 'A' && a <= 'Z') a = a - 'A' + 'a';
        return a == static_cast<decltype(a)>(b);
    });
}

}  // namespace

std::optional<fs::path> get_latest_log_file(const fs::path& log_dir) {
    std::error_code ec;
    if (!fs::is_directory(log_dir, ec)) return std::nullopt;
    fs::directory_iterator it(log_dir, ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> latest;
    fs::path::string_type latest_name;
    for (const fs::directory_iterator end; it != end;) {
        const fs::path::string_type name = it->path().filename().native();
        std::error_code type_ec;
        if (!name.empty() && name[0] != '.' && ends_with_suffix(name) && !it->is_directory(type_ec) &&
            (!latest || name > latest_name)) {
            latest = it->path();
            latest_name = name;
        }
        it.increment(ec);
        if (ec) return std::nullopt;
    }
    return latest;
}

}  // namespace tavro::watchdog
