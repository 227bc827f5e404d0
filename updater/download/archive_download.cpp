#include "updater/download/archive_download.h"

#include "common/disk_space.h"
#include "common/file_io.h"
#include "common/log.h"
#include "common/outside_text.h"
#include "common/own_file.h"
#include "updater/download/block_writer.h"
#include "updater/download/download_record.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

namespace tavro::updater {
namespace {

// A 416 answer to a ranged request, which the download answers by starting afresh once.
struct RangeRefused {};

// Free space is asked again after this many bytes have been written.
constexpr long long SPACE_CHECK_BYTES = 1 << 20;

std::string percent_text(long long so_far, long long total) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(so_far) / static_cast<double>(total) * 100.0);
    return buf;
}

long long content_length(const HttpHead& head) {
    const std::string* v = head.header("content-length");
    if (v == nullptr) return 0;
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    return end != v->c_str() && n > 0 ? n : 0;
}

std::string validator_of(const HttpHead& head) {
    // If-Range takes only a strong entity tag; a weak one falls back to the date.
    if (const std::string* etag = head.header("etag"); etag && !etag->empty() && etag->rfind("W/", 0) != 0) {
        return *etag;
    }
    if (const std::string* date = head.header("last-modified")) return *date;
    return {};
}

// One request for the archive, appending to or replacing what is on disk.
struct Download {
    const std::string& url;
    const std::filesystem::path& local;
    const std::string& version;
    const HttpLimits& limits;
    TextQueue& queue;
    const Event& exit_event;

    // Throws RangeRefused for a 416 to a ranged request.
    void request(long long on_disk, const std::string& if_range);
};

void Download::request(long long on_disk, const std::string& if_range) {
    File file;
    long long total = 0;
    long long so_far = 0;
    long long base = 0;   // bytes on disk before this answer's body
    bool coded = false;   // a content coding: counts follow the bytes on the wire
    long long unchecked = 0;  // bytes written since free space was last asked
    std::error_code ec;
    const bool ranged = on_disk > 0 || std::filesystem::exists(std::filesystem::symlink_status(local, ec));

    HttpRequest request;
    request.url = url;
    request.limits = limits;
    if (ranged) {
        request.headers.push_back("Range: bytes=" + std::to_string(on_disk) + "-");
        if (!if_range.empty()) request.headers.push_back("If-Range: " + if_range);
        request.passed_statuses.push_back(416);
    }
    request.on_head = [&](const HttpHead& head) {
        const char* mode = nullptr;
        if (head.status == 206) {
            log_info("伺服器支援續傳 (206 Partial Content)。");
            base = on_disk;
            total = on_disk + content_length(head);
            mode = "ab";
        } else if (head.status == 200) {
            log_warning("伺服器不支援續傳 (200 OK)，將從頭開始下載。");
            base = 0;
            total = content_length(head);
            mode = "wb";
        } else if (head.status == 416 && ranged) {
            throw RangeRefused{};
        } else {
            throw Failure("預期狀態碼為 200 或 206，但收到 " + std::to_string(head.status));
        }
        so_far = base;
        const std::string* coding = head.header("content-encoding");
        coded = coding && !coding->empty() && *coding != "identity";
        // Refused before anything is written when the announced body does not fit (with a
        // content coding, the announced length is only the least it takes).
        require_room(local, static_cast<std::uintmax_t>(std::max(0LL, total - base - (head.status == 200 ? on_disk : 0))));
        write_download_record(local, DownloadRecord{version, url, validator_of(head)});
        try {
            file.reset(open_own_file(local, mode));
        } catch (const Failure& e) {
            throw Failure("無法開啟 '" + outside_text(local.string()) + "' 以寫入: " + e.what());
        }
        // Unbuffered: every block reaches the file as it is written, so that whatever ends
        // the process leaves a prefix of the archive that the next run continues.
        std::setvbuf(file.get(), nullptr, _IONBF, 0);
    };
    // The body reaches the file on the writer's thread; the counts are the writer's until
    // it has finished.
    BlockWriter::Hooks hooks;
    hooks.before_block = [&] {
        if (exit_event.is_set()) throw DownloadCancelled();
    };
    hooks.after_block = [&](size_t block, long long raw) {
        so_far = coded ? base + raw : so_far + static_cast<long long>(block);
        unchecked += static_cast<long long>(block);
        if (unchecked >= SPACE_CHECK_BYTES) {
            unchecked = 0;
            check_room(local);
        }
        if (total > 0) queue.push("下載中... " + percent_text(so_far, total) + "%");
    };
    std::optional<BlockWriter> writer;
    request.on_body = [&](const char* data, size_t n, long long raw) {
        if (!writer) writer.emplace(file.get(), outside_text(local.string()), hooks);
        writer->push(data, n, raw);
    };
    request.poll = [&] {
        if (exit_event.is_set()) throw DownloadCancelled();
    };

    HttpResult result = http_get(request);
    if (writer) writer->finish();
    writer.reset();
    if (coded) so_far = base + result.received;
    if (file && std::fclose(file.release()) != 0) {
        throw Failure("無法寫入 '" + outside_text(local.string()) + "': " + std::strerror(errno));
    }
    if (result.cut_short && total == 0) {
        throw HttpError("連線在內容結束前中斷，已下載 " + std::to_string(so_far) + " bytes (url: " + outside_text(url) +
                        ")");
    }
    cancel_check(exit_event);
    if (total != 0 && so_far != total) {
        throw Failure("下載不完整: 預期 " + std::to_string(total) + " bytes, 實際下載 " + std::to_string(so_far) +
                      " bytes。");
    }
}

}  // namespace

void download_archive(const ArchiveSource& source, const std::filesystem::path& local, const HttpLimits& limits,
                      TextQueue& queue, const Event& exit_event) {
    const std::string& url = source.url;
    const std::string& version = source.version;
    Download download{url, local, version, limits, queue, exit_event};
    std::error_code ec;
    long long on_disk = 0;
    std::string if_range;
    auto record = read_download_record(local);
    // A link, FIFO or device left under the archive's name is never written through or
    // waited on: it goes, and the download starts afresh.
    if (remove_if_not_regular(local)) {
        log_warning("'" + outside_text(local.filename().string()) + "' 不是一般檔案，已刪除並重新下載。");
    }
    if (std::filesystem::exists(local, ec)) {
        if (record && (record->version != version || record->url != url)) {
            log_warning("部分下載的檔案 '" + outside_text(local.filename().string()) + "' 屬於其他版本 (v" +
                        outside_text(record->version) + ")，將重新下載。");
            std::filesystem::remove(local, ec);
            if (ec) throw Failure("無法刪除舊的部分下載檔案 '" + outside_text(local.string()) + "': " + ec.message());
            remove_download_record(local);
        } else {
            on_disk = static_cast<long long>(std::filesystem::file_size(local));
            log_info("偵測到部分下載的檔案 '" + outside_text(local.filename().string()) + "' (" + std::to_string(on_disk) +
                     " bytes)，嘗試續傳。");
            if (record) if_range = record->validator;
        }
    } else if (record) {
        remove_download_record(local);
    }

    try {
        try {
            download.request(on_disk, if_range);
        } catch (const RangeRefused&) {
            // The server has nothing beyond what is on disk: the file is complete, or belongs
            // to a copy the server no longer has. Start afresh once instead of failing forever.
            log_warning("伺服器拒絕續傳範圍 (416 Range Not Satisfiable)，將重新下載完整檔案。");
            std::filesystem::remove(local, ec);
            remove_download_record(local);
            download.request(0, {});
        }
    } catch (const DownloadCancelled&) {
        throw;
    } catch (...) {
        // With the disk left under the reserve, whatever the failure was, the partial
        // download goes: kept, it would fail every later run and keep the disk full.
        bool full = false;
        if (auto free = free_disk_bytes(local)) full = *free < disk_reserve(local);
        if (full) {
            std::filesystem::remove(local, ec);
            remove_download_record(local);
            log_warning("磁碟空間不足，已刪除未完成的下載 '" + outside_text(local.filename().string()) + "'。");
        }
        throw;
    }
    log_info("檔案 '" + outside_text(source.name) + "' 下載完成。");
    cancel_check(exit_event);
}

}  // namespace tavro::updater
