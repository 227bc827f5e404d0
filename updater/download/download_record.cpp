#include "updater/download/download_record.h"

#include "common/file_io.h"
#include "common/config.h"
#include "common/error.h"
#include "common/json_text.h"
#include "common/own_file.h"
#include "common/utf8.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavro::updater {

std::filesystem::path record_path_for(const std::filesystem::path& archive) {
    auto record = archive;
    record += ".download";
    return record;
}

namespace {

// A validator is any bytes the server sent; JSON text holds only UTF-8. One that is not
// UTF-8 is kept as hex under a key of its own, so the record stays what it was for all
// others and no byte is lost.
constexpr const char* HEX_KEY = "validator_hex";

std::string to_hex(std::string_view bytes) {
    static const char* HEX = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

std::optional<std::string> from_hex(const std::string& hex) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

}  // namespace

std::optional<DownloadRecord> read_download_record(const std::filesystem::path& archive) {
    try {
        auto path = record_path_for(archive);
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
        Json j = parse_json_text(read_own_file(path));
        DownloadRecord r;
        r.version = j.at("version").get<std::string>();
        r.url = j.at("url").get<std::string>();
        if (j.contains(HEX_KEY)) {
            auto bytes = from_hex(j.at(HEX_KEY).get<std::string>());
            if (!bytes) return std::nullopt;
            r.validator = *bytes;
        } else {
            r.validator = j.value("validator", std::string());
        }
        return r;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_download_record(const std::filesystem::path& archive, const DownloadRecord& record) {
    auto path = record_path_for(archive);
    Json j = Json::object();
    j["version"] = record.version;
    j["url"] = record.url;
    if (is_valid_utf8(record.validator)) {
        j["validator"] = record.validator;
    } else {
        j[HEX_KEY] = to_hex(record.validator);
    }
    try {
        replace_own_file(path, j.dump());
    } catch (const Failure& e) {
        throw Failure("無法寫入下載紀錄 '" + path.string() + "': " + e.what());
    }
}

void remove_download_record(const std::filesystem::path& archive) noexcept {
    std::error_code ec;
    std::filesystem::remove(record_path_for(archive), ec);
}

}  // namespace tavro::updater
