// Finding the newest watchdog log for the "查看日誌" command.
#pragma once

#include <filesystem>
#include <optional>

namespace tavro::watchdog {

// Among the files of `log_dir` whose names end in "_watchdog.log" (hidden names left out,
// as a shell pattern would), the one with the greatest name in plain byte order: names
// begin with the run's start time, so that is the newest run whatever the files' times.
// Rotated backups ("….log.1") are never candidates. None when `log_dir` is not a readable
// directory or holds no such file. Never throws.
std::optional<std::filesystem::path> get_latest_log_file(const std::filesystem::path& log_dir);

}  // namespace tavro::watchdog
