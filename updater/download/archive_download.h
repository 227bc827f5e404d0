// Fetching the release archive into the application directory, continuing what an earlier
// run left, in blocks of at most 8192 bytes with a progress message for each.
#pragma once

#include "common/error.h"
#include "common/sync.h"
#include "updater/download/http_client.h"

#include <filesystem>
#include <string>

namespace tavro::updater {

// The window asked to stop between two steps: the worker ends at once, quietly.
struct Cancelled {};

inline void cancel_check(const Event& exit_event) {
    if (exit_event.is_set()) throw Cancelled{};
}

// The window asked to stop while the archive was being written.
class DownloadCancelled : public Failure {
public:
    DownloadCancelled() : Failure("使用者取消下載") {}
    const char* kind() const noexcept override { return "DownloadCancelled"; }
};

struct ArchiveSource {
    std::string url;
    std::string name;     // as listed by the server, for the log
    std::string version;  // the release the bytes belong to
};

// Downloads `source` into `local`. A leftover of the same release and server copy is
// continued with Range (and If-Range when the server named a validator); a leftover of
// another release is replaced; a 416 to a resumed request starts afresh once. Posts
// "下載中... {percent}%" after each block when the total is known. Throws on failure,
// DownloadCancelled when `exit_event` is set during the transfer and Cancelled at the
// cancel check after it; what was written stays on disk, with its record beside it.
void download_archive(const ArchiveSource& source, const std::filesystem::path& local, const HttpLimits& limits,
                      TextQueue& queue, const Event& exit_event);

}  // namespace tavro::updater
