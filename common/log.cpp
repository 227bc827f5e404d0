#include "common/log.h"

#include "common/error.h"
#include "common/file_io.h"
#include "common/own_file.h"
#include "common/time_text.h"
#include "common/utf8.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace tavro {
namespace {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    return "INFO";
}

// Glob "*<suffix>" on the whole name; on Windows letters compare without case.
bool matches_pattern(const std::string& name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    std::string tail = name.substr(name.size() - suffix.size());
    if constexpr (FILE_NAMES_IGNORE_CASE) {
        for (size_t i = 0; i < tail.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(tail[i])) !=
                std::tolower(static_cast<unsigned char>(suffix[i])))
                return false;
        }
        return true;
    }
    return tail == suffix;
}

// The log is one of the programs' own files: never appended through a link or to a FIFO
// left under its name; such an entry is replaced by a fresh file.
std::FILE* open_log(const fs::path& path) {
    try {
        remove_if_not_regular(path);
        return open_own_file(path, "ab");
    } catch (const Failure&) {
        if (errno == 0) errno = EINVAL;
        return nullptr;
    }
}

class Logger {
public:
    void install(fs::path file) {
        std::lock_guard lock(mutex_);
        close_file();
        path_ = std::move(file);
        file_ = open_log(path_);
        if (file_ == nullptr) {
            int err = errno;
            path_.clear();
            throw Failure("cannot open log file: " + std::string(std::strerror(err)));
        }
        console_ = has_standard_stream(stdout)   ? stdout
                   : has_standard_stream(stderr) ? stderr
                                                 : nullptr;
    }

    void write(std::string_view record) {
        std::lock_guard lock(mutex_);
        if (!path_.empty()) write_file(record);
        if (console_ != nullptr) {
            // One write with its line end, so no other writer to the stream lands between.
            std::string line;
            line.reserve(record.size() + 1);
            line.append(record).push_back('\n');
            std::fwrite(line.data(), 1, line.size(), console_);
            std::fflush(console_);
        }
    }

private:
    void close_file() {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
    }

    void write_file(std::string_view record) {
        if (file_ == nullptr) {
            file_ = open_log(path_);
            if (file_ == nullptr) return;
        }
        std::error_code ec;
        auto size = fs::file_size(path_, ec);
        if (ec) size = 0;
        if (size + count_characters(record) + 1 >= LOG_MAX_BYTES) {
            if (!rotate()) return;  // the record that asked for the rotation is lost
        }
        std::string text;
        text.reserve(record.size() + 8);
        for (char c : record) {
            if (c == '\n') {
                text += LINE_END;
            } else {
                text += c;
            }
        }
        text += LINE_END;
        std::fwrite(text.data(), 1, text.size(), file_);
        std::fflush(file_);
    }

    // .2 -> .3, .1 -> .2, the log -> .1, then a new empty log. On a failure the log stays
    // closed; the next record reopens it and tries again.
    bool rotate() {
        close_file();
        auto backup = [this](int n) { return fs::path(path_.string() + "." + std::to_string(n)); };
        std::error_code ec;
        for (int i = LOG_BACKUP_COUNT - 1; i >= 1; --i) {
            if (fs::exists(backup(i), ec)) {
                if (fs::exists(backup(i + 1), ec) && !fs::remove(backup(i + 1), ec)) return false;
                fs::rename(backup(i), backup(i + 1), ec);
                if (ec) return false;
            }
        }
        if (fs::exists(backup(1), ec) && !fs::remove(backup(1), ec)) return false;
        fs::rename(path_, backup(1), ec);
        if (ec) return false;
        file_ = open_log(path_);
        return file_ != nullptr;
    }

    std::mutex mutex_;
    fs::path path_;
    std::FILE* file_ = nullptr;
    std::FILE* console_ = nullptr;
};

// Never destroyed: background threads may still log while the process ends.
Logger& logger() {
    static Logger* instance = new Logger;
    return *instance;
}

void emit(LogLevel level, std::string_view message, const std::string* details) {
    std::string record = format_log_time(std::chrono::system_clock::now());
    record += " - ";
    record += level_name(level);
    record += " - ";
    append_valid_utf8(record, message);
    if (details != nullptr) {
        record += '\n';
        append_valid_utf8(record, *details);
    }
    logger().write(record);
}

void delete_old_logs(const fs::path& log_dir, std::string_view suffix) {
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(log_dir)) {
        std::string name = entry.path().filename().string();
        if (!matches_pattern(name, suffix)) continue;
        fs::path path = log_dir / entry.path().filename();
        auto modified = fs::last_write_time(path);  // a failure here ends the set-up
        if (now - modified <= LOG_MAX_AGE) continue;
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) {
            std::printf("刪除日誌 '%s' 失敗: %s\n", path.string().c_str(), ec.message().c_str());
        } else {
            std::printf("已刪除舊日誌檔案: %s\n", path.string().c_str());
        }
        std::fflush(stdout);
    }
}

}  // namespace

std::size_t count_characters(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

fs::path setup_logging(const fs::path& log_dir, std::string_view suffix) {
    fs::create_directories(log_dir);
    delete_old_logs(log_dir, suffix);
    auto file = log_dir / (format_local_time(std::chrono::system_clock::now(), "%Y%m%d%H%M%S") +
                           std::string(suffix));
    logger().install(file);
    return file;
}

void log(LogLevel level, std::string_view message) {
    try {
        emit(level, message, nullptr);
    } catch (...) {
    }
}

void log_with_details(LogLevel level, std::string_view message, std::exception_ptr failure,
                      std::source_location where) {
    try {
        std::string details = format_details(failure, where);
        emit(level, message, &details);
    } catch (...) {
    }
}

}  // namespace tavro
