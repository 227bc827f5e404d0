#include "updater/download/download_record.h"

#include "common/file_io.h"
#include "common/config.h"
#include "common/error.h"
#include "common/json_text.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavro::updater {

std::filesystem::path record_path_for(const std::filesystem::path& archive) {
    auto record = archive;
    record += ".download";
    return record;
}

std::optional<DownloadRecord> read_download_record(const std::filesystem::path& archive) {
    try {
        auto path = record_path_for(archive);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
        Json j = parse_json_text(read_file_bytes(path));
        DownloadRecord r;
        r.version = j.at("version").get<std::string>();
        r.url = j.at("url").get<std::string>();
        r.validator = j.value("validator", std::string());
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_download_record(const std::filesystem::path& archive, const DownloadRecord& record) {
    auto path = record_path_for(archive);
    auto temp = path;
    temp += ".tmp";
    Json j = Json::object();
    j["version"] = record.version;
    j["url"] = record.url;
    j["validator"] = record.validator;
    std::string text = j.dump();
    std::FILE* f = open_file(temp, "wb");
    if (!f) throw Failure("無法寫入下載紀錄 '" + temp.string() + "': " + std::strerror(errno));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok) std::filesystem::rename(temp, path, ec);
    if (!ok || ec) {
        std::filesystem::remove(temp, ec);
        throw Failure("無法寫入下載紀錄 '" + path.string() + "'");
    }
}

void remove_download_record(const std::filesystem::path& archive) noexcept {
    std::error_code ec;
    std::filesystem::remove(record_path_for(archive), ec);
}

}  // namespace tavro::updater
