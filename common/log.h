// The process-wide log: one file destination with size rotation and one console copy.
// Every thread may write; records are written whole and handed to the OS at once.
#pragma once

#include "common/error.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavro {

enum class LogLevel { Info, Warning, Error, Critical };

// A file that reaches this many bytes (with the next record counted in characters) is
// rotated to .1, .2, .3 before the record is written.
inline constexpr std::uintmax_t LOG_MAX_BYTES = 2097152;
inline constexpr int LOG_BACKUP_COUNT = 3;
// Logs of the same program untouched for longer than this are deleted at start.
inline constexpr auto LOG_MAX_AGE = std::chrono::seconds(864000);

// Creates `log_dir`, deletes this program's logs older than ten days (reporting each on
// standard output), opens "<start time><suffix>" for appending and installs it together
// with the console copy, replacing what was installed before. Returns the log file's path.
// Throws on a failure to create the directory, read a log's time or open the file.
std::filesystem::path setup_logging(const std::filesystem::path& log_dir, std::string_view suffix);

// Writes one record. Never throws; a failure to write is dropped.
void log(LogLevel level, std::string_view message);
inline void log_info(std::string_view m) { log(LogLevel::Info, m); }
inline void log_warning(std::string_view m) { log(LogLevel::Warning, m); }
inline void log_error(std::string_view m) { log(LogLevel::Error, m); }
inline void log_critical(std::string_view m) { log(LogLevel::Critical, m); }

// Writes one record followed by the details of `failure` (by default the exception being
// handled): the call levels from this call's site down to where the failure arose.
void log_with_details(LogLevel level, std::string_view message,
                      std::exception_ptr failure = std::current_exception(),
                      std::source_location where = std::source_location::current());

// Number of characters (Unicode code points) in UTF-8 text; continuation bytes are not counted.
std::size_t count_characters(std::string_view utf8);

}  // namespace tavro
