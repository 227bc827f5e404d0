#include "updater/worker/update_worker.h"

#include "common/app_dir.h"
#include "common/file_io.h"
#include "common/error.h"
#include "common/json_text.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "common/outside_text.h"
#include "common/own_file.h"
#include "common/release_state.h"
#include "common/utf8.h"
#include "updater/download/archive_download.h"
#include "updater/archive/archive_extract.h"
#include "updater/archive/archive_members.h"
#include "updater/download/download_record.h"
#include "common/disk_space.h"
#include "updater/install/installation.h"
#include "updater/text/text_decode.h"
#include "updater/worker/release_rollback.h"
#include "updater/worker/signed_release.h"
#include "updater/worker/update_run.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

namespace tavro::updater {
namespace {

// The largest version_info.json the worker reads; a server sending more is refused
// instead of filling the memory.
constexpr size_t MAX_VERSION_INFO_BYTES = 1 << 20;
constexpr auto FAILURE_PAUSE = std::chrono::seconds(5);

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); }

std::string strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// One part of a version, read like a decimal integer with optional sign and surrounding
// white space; the digits are kept as text so that any length compares correctly.
struct VersionPart {
    bool negative = false;
    std::string digits;  // without leading zeros; empty for zero
};

std::optional<VersionPart> parse_part(std::string_view text) {
    std::string s = strip(text);
    VersionPart p;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) p.negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (size_t k = i; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
    }
    size_t first = s.find_first_not_of('0', i);
    p.digits = first == std::string::npos ? "" : s.substr(first);
    if (p.digits.empty()) p.negative = false;
    return p;
}

int compare_parts(const VersionPart& a, const VersionPart& b) {
    if (a.negative != b.negative) return a.negative ? -1 : 1;
    int magnitude = a.digits.size() != b.digits.size() ? (a.digits.size() < b.digits.size() ? -1 : 1)
                                                        : a.digits.compare(b.digits) < 0   ? -1
                                                        : a.digits == b.digits             ? 0
                                                                                           : 1;
    return a.negative ? -magnitude : magnitude;
}

std::optional<std::vector<VersionPart>> parse_version(const std::string& v) {
    std::vector<VersionPart> parts;
    size_t start = 0;
    while (true) {
        size_t dot = v.find('.', start);
        auto part = parse_part(std::string_view(v).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!part) return std::nullopt;
        parts.push_back(std::move(*part));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

std::string read_local_version(const std::filesystem::path& file) {
    std::string bytes;
    try {
        bytes = read_own_file(file);
    } catch (const NotRegularFile&) {
        throw Failure("'" + file.string() + "' 不是一般檔案，拒絕讀取。");
    }
    if (!is_valid_utf8(bytes)) throw Failure("'" + file.string() + "' 不是有效的 UTF-8 文字");
    return strip(bytes);
}

Json fetch_version_info(const std::string& url, const HttpLimits& limits, std::optional<SignedRelease>& signed_release) {
    std::string body;
    HttpRequest request;
    request.url = url;
    request.limits = limits;
    request.on_body = [&](const char* data, size_t n, long long) {
        if (body.size() + n > MAX_VERSION_INFO_BYTES) {
            throw Failure("遠端版本資訊超過 " + std::to_string(MAX_VERSION_INFO_BYTES) + " bytes (url: " +
                          outside_text(url) + ")");
        }
        body.append(data, n);
    };
    HttpResult result = http_get(request);
    if (result.cut_short) throw HttpError("伺服器的回應在內容結束前中斷 (url: " + outside_text(url) + ")");
    if (signed_release) signed_release->check_version_info(body);
    const std::string* type = result.head.header("content-type");
    std::string charset = json_charset(type ? *type : std::string(), body);
    return parse_json_text(decode_to_utf8(body, charset));
}

void write_version_file(const std::filesystem::path& file, const std::string& version) {
    // Written beside, synced and renamed over, so that a failure or a power cut leaves the
    // old version whole.
    try {
        replace_own_file(file, version);
    } catch (const Failure& e) {
        throw Failure("無法更新 '" + file.string() + "': " + e.what());
    }
}

// The files the programs keep in the application directory for themselves: an archive
// under one of these names would be deleted once it is installed.
bool is_own_file(const PathParts& parts, const Settings& settings) {
    auto same = [](std::string a, std::string b) {
        if (FILE_NAMES_IGNORE_CASE) {
            for (auto* s : {&a, &b}) {
                for (char& c : *s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            }
        }
        return a == b;
    };
    if (same(parts.front(), "logs")) return true;
    if (parts.size() != 1) return false;
    std::vector<std::string> own = {CONFIG_FILENAME, LOCAL_VERSION_FILENAME, LOCK_FILENAME,
                                    std::string(LOCAL_VERSION_FILENAME) + ".tmp",
                                    own_executable_name()};
    if (const Json* wd = settings.get("watchdog_settings", "watchdog_app_name"); wd && wd->is_string()) {
        own.push_back(wd->get<std::string>());
    }
    for (const auto& name : own) {
        if (same(parts.front(), name)) return true;
    }
    return false;
}

class Worker {
public:
    Worker(const Settings& settings, TextQueue& queue, const Event& exit_event, const UpdateOptions& options)
        : settings_(settings), queue_(queue), exit_(exit_event), options_(options) {}

    void run();

private:
    const Settings& settings_;
    TextQueue& queue_;
    const Event& exit_;
    const UpdateOptions& options_;
};

void Worker::run() {
    const std::filesystem::path app_dir = get_application_path();

    // 1-2. The installed version.
    queue_.push("讀取本地版本...");
    std::string local = "0.0.0";
    cancel_check(exit_);
    std::error_code ec;
    auto version_file = app_dir / LOCAL_VERSION_FILENAME;
    // Files that earlier runs moved aside go first (before this run moves any); then a
    // rollback the watchdog asked for, and an update that a killed run left half done, are
    // completed (version.txt with them).
    clear_retired(app_dir);
    resolve_release_state(app_dir, settings_);
    if (recover_installation(app_dir)) log_warning("上次未完成的更新已還原。");
    // Whatever stands at the name counts, also a link that leads nowhere.
    if (std::filesystem::exists(std::filesystem::symlink_status(version_file, ec))) {
        local = read_local_version(version_file);
        log_info("本地版本: " + outside_text(local));
    }
    cancel_check(exit_);

    // 3-4. The server's version information.
    queue_.push("正在從伺服器獲取版本資訊...");
    auto base = settings_.text("version_path");
    if (!base) throw ConfigError("設定檔中找不到文字型態的 'version_path' 設定。");
    auto signed_release = SignedRelease::from_settings(settings_, *base, options_.version_info);
    std::string info_url = *base + REMOTE_VERSION_FILENAME;
    log_info("正在請求: " + outside_text(info_url));
    cancel_check(exit_);
    Json info = fetch_version_info(info_url, options_.version_info, signed_release);
    if (!info.is_object()) throw Failure(std::string("遠端版本資訊不是 JSON 物件 (而是 ") + info.type_name() + ")。");
    auto version_it = info.find("version");
    if (version_it == info.end()) throw Failure("遠端版本資訊中缺少 'version'。");
    const Json& version_value = *version_it;
    log_info("遠端版本: " + outside_text(version_value.is_string() ? version_value.get<std::string>()
                                                                   : format_value(version_value)));
    cancel_check(exit_);

    // 5. Is it newer?
    if (!version_value.is_string()) {
        throw Failure("遠端版本資訊的 'version' 不是文字: " + outside_text(format_value(version_value)));
    }
    const std::string version = version_value.get<std::string>();
    if (signed_release) signed_release->check_version_info_release(version);
    if (!is_version_greater(version, local)) {
        log_info("本地已是最新版本。");
        queue_.push("UPDATE_NOT_NEEDED");
        return;
    }
    if (ReleaseState(app_dir).bad_versions().count(version)) {
        log_warning("版本 " + version + " 曾因無法啟動而被回復，不再安裝，直到發佈更新的版本。");
        queue_.push("UPDATE_NOT_NEEDED");
        return;
    }

    // 6. Which archive, and where it goes.
    auto files_it = info.find("files");
    if (files_it == info.end() || !is_set(&*files_it)) throw Failure("遠端版本資訊中未指定任何檔案。");
    if (!files_it->is_array()) throw Failure(std::string("遠端版本資訊的 'files' 不是陣列 (而是 ") + files_it->type_name() + ")。");
    const Json& first = files_it->front();
    if (!first.is_string()) throw Failure("遠端版本資訊的 'files' 第一項不是文字: " + outside_text(format_value(first)));
    const std::string name = first.get<std::string>();
    const std::string shown_name = outside_text(name);
    auto parts = relative_parts(name);
    if (!parts) throw Failure("壓縮檔名稱 '" + shown_name + "' 使用絕對路徑或含有 '..'，拒絕下載。");
    if (parts->empty() || name.back() == '/' || name.back() == '\\') throw Failure("壓縮檔名稱 '" + shown_name + "' 不是檔案名稱。");
    if (is_own_file(*parts, settings_)) throw Failure("壓縮檔名稱 '" + shown_name + "' 是本程式自己的檔案，拒絕下載。");
    {
        // The directories of the name must not lead out through a link (a link at the name
        // itself is removed by the download, never written through).
        const PathParts directories(parts->begin(), parts->end() - 1);
        if (!stays_inside(std::filesystem::canonical(app_dir), directories)) throw Failure("壓縮檔名稱 '" + shown_name + "' 會經由連結寫到應用程式目錄之外，拒絕下載。");
    }
    const std::string archive_url = *base + name;
    const std::filesystem::path archive_path = app_dir / name;
    log_info("準備下載新版本: " + outside_text(archive_url));
    queue_.push("發現新版 v" + outside_text(version) + "，下載中...");
    if (signed_release) signed_release->fetch_archive_signature(name, version);

    // 7-10. The archive.
    download_archive(ArchiveSource{archive_url, name, version}, archive_path, options_.archive, queue_, exit_);
    if (signed_release) signed_release->check_archive(archive_path);

    // 11. Unpacking.
    queue_.push("下載完成，正在解壓縮...");
    log_info("正在解壓縮 '" + outside_text(archive_path.string()) + "' 到 '" + app_dir.string() + "'");
    // Every change is saved first; until commit, a failure or a kill rolls all back.
    Installation install(app_dir);
    try {
        const std::set<std::string> own = {CONFIG_FILENAME, LOCK_FILENAME, LOCAL_VERSION_FILENAME, "logs",
                                           name + ".download"};
        unpack_archive(archive_path, app_dir, &install, own);
    } catch (const DiskFull&) {
        // What this update wrote goes again, the archive too, so that the disk has room.
        install.roll_back();
        std::filesystem::remove(archive_path, ec);
        remove_download_record(archive_path);
        throw;
    }
    log_info("解壓縮完成。");
    cancel_check(exit_);

    // 12. The new version.
    const auto real_version_file = std::filesystem::canonical(app_dir) / LOCAL_VERSION_FILENAME;
    install.before_write(real_version_file, true);
    install.add(real_version_file.string() + ".tmp");  // the file written beside it, should it stay
    write_version_file(version_file, version);
    if (rollback_enabled(settings_)) {
        start_probation(install, app_dir, version, local);
    } else {
        install.commit();
        end_earlier_probation(app_dir);
    }
    log_info("本地版本檔案已更新為: " + outside_text(version));
    queue_.push("UPDATE_COMPLETE");
    cancel_check(exit_);

    // 13. Clean-up.
    std::filesystem::remove(archive_path, ec);
    if (ec) throw Failure("無法刪除暫存壓縮檔 '" + outside_text(archive_path.string()) + "': " + ec.message());
    remove_download_record(archive_path);
    log_info("已刪除暫存壓縮檔: " + outside_text(archive_path.string()));
}

}  // namespace

bool is_version_greater(const std::string& remote, const std::string& local) {
    auto r = parse_version(remote);
    auto l = parse_version(local);
    if (!r || !l) {
        log_warning("版本號格式錯誤，無法比較: remote='" + outside_text(remote) + "', local='" + outside_text(local) + "'");
        return false;
    }
    for (size_t i = 0; i < r->size() && i < l->size(); ++i) {
        int c = compare_parts((*r)[i], (*l)[i]);
        if (c != 0) return c > 0;
    }
    return r->size() > l->size();
}

void run_update_logic(const Settings& settings, TextQueue& msg_queue, const Event& exit_event,
                      const UpdateOptions& options) {
    auto fail = [&](const std::string& what) {
        // Descriptions quote what servers and archives sent; the window shows them as the log does.
        const std::string description = outside_text(what);
        log_with_details(LogLevel::Error, "更新流程失敗: " + description);
        msg_queue.push("錯誤: " + description);
        std::this_thread::sleep_for(FAILURE_PAUSE);
        msg_queue.push("UPDATE_NOT_NEEDED");
    };
    try {
        Worker(settings, msg_queue, exit_event, options).run();
    } catch (const Cancelled&) {
    } catch (const DownloadCancelled& e) {
        log_warning("更新流程被使用者中斷: " + describe(e));
    } catch (const std::exception& e) {
        fail(describe(e));
    } catch (...) {
        fail("未知的錯誤");
    }
}

void run_update_logic(const Settings& settings, TextQueue& msg_queue, const Event& exit_event) {
    run_update_logic(settings, msg_queue, exit_event, UpdateOptions{});
}

}  // namespace tavro::updater
