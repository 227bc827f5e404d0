// A small record beside a partial download that says which release and which copy on the
// server its bytes belong to, so that a leftover of another release is never continued
// and a changed server file comes back whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavro::updater {

struct DownloadRecord {
    std::string version;
    std::string url;
    std::string validator;  // a strong ETag or a Last-Modified date, for If-Range; may be empty
};

std::filesystem::path record_path_for(const std::filesystem::path& archive);

// nullopt when there is no record or it cannot be read as one.
std::optional<DownloadRecord> read_download_record(const std::filesystem::path& archive);
// Replaces the record as a whole (written beside it, then renamed). Throws on failure.
void write_download_record(const std::filesystem::path& archive, const DownloadRecord& record);
void remove_download_record(const std::filesystem::path& archive) noexcept;

}  // namespace tavro::updater
