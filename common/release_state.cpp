#include "common/release_state.h"

#include "common/error.h"
#include "common/file_io.h"
#include "common/json_text.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace tavro {
namespace {

constexpr const char* PROBATION_FILE = "probation.json";
constexpr const char* ROLLBACK_FILE = "rollback.json";
constexpr const char* BAD_VERSIONS_FILE = "bad_versions.json";

std::optional<Json> read_json(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    try {
        return parse_json_text(read_file_bytes(file));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string text_of(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void write_json(const fs::path& folder, const char* name, const Json& value) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Failure("無法建立 '" + folder.string() + "': " + ec.message());
    write_file_durably(folder / name, dump_pretty(value, false));
}

void remove_file(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw Failure("無法刪除 '" + file.string() + "': " + ec.message());
    sync_path(file.parent_path());
}

}  // namespace

std::optional<Probation> ReleaseState::probation() const {
    auto json = read_json(folder_ / PROBATION_FILE);
    if (!json || !json->is_object()) return std::nullopt;
    Probation p{text_of(*json, "version"), text_of(*json, "previous_version"), text_of(*json, "updater")};
    if (p.version.empty()) return std::nullopt;
    return p;
}

std::optional<RollbackRequest> ReleaseState::rollback_request() const {
    auto json = read_json(folder_ / ROLLBACK_FILE);
    if (!json || !json->is_object()) return std::nullopt;
    return RollbackRequest{text_of(*json, "version"), text_of(*json, "reason")};
}

std::set<std::string> ReleaseState::bad_versions() const {
    std::set<std::string> out;
    auto json = read_json(folder_ / BAD_VERSIONS_FILE);
    if (json && json->is_array()) {
        for (const auto& v : *json) {
            if (v.is_string()) out.insert(v.get<std::string>());
        }
    }
    return out;
}

void ReleaseState::write_probation(const Probation& p) const {
    write_json(folder_, PROBATION_FILE,
               Json{{"version", p.version}, {"previous_version", p.previous_version}, {"updater", p.updater}});
}

void ReleaseState::request_rollback(const RollbackRequest& r) const {
    write_json(folder_, ROLLBACK_FILE, Json{{"version", r.version}, {"reason", r.reason}});
}

void ReleaseState::mark_bad(const std::string& version) const {
    auto versions = bad_versions();
    if (!versions.insert(version).second) return;
    Json list = Json::array();
    for (const auto& v : versions) list.push_back(v);
    write_json(folder_, BAD_VERSIONS_FILE, list);
}

void ReleaseState::end_probation() const {
    remove_file(folder_ / PROBATION_FILE);
    std::error_code ec;
    fs::remove_all(backup(), ec);
    if (ec) throw Failure("無法刪除 '" + backup().string() + "': " + ec.message());
}

void ReleaseState::remove_rollback_request() const { remove_file(folder_ / ROLLBACK_FILE); }

void write_file_durably(const fs::path& file, std::string_view bytes) {
    auto temp = file;
    temp += ".tmp";
    File f(open_file(temp, "wb"));
    if (!f) throw Failure("無法寫入 '" + temp.string() + "': " + std::strerror(errno));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    ok = std::fflush(f.get()) == 0 && ok;
    ok = std::fclose(f.release()) == 0 && ok;
    ok = ok && sync_path(temp);
    std::error_code ec;
    if (!ok) {
        std::string why = std::strerror(errno);
        fs::remove(temp, ec);
        throw Failure("無法寫入 '" + temp.string() + "': " + why);
    }
    fs::rename(temp, file, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw Failure("無法更新 '" + file.string() + "': " + ec.message());
    }
    sync_path(file.parent_path());
}

}  // namespace tavro
