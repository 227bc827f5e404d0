#include "updater/archive/archive_extract.h"
#include "updater/archive/archive_members.h"
#include "updater/archive/archive_stream.h"

#include <optional>
#include <set>
#include <system_error>

namespace tavro::updater {
namespace {

// A file that exists only for the length of one unpacking.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path p) : path_(std::move(p)) {
        std::error_code ec;
        std::filesystem::remove(path_, ec);  // a leftover of an interrupted run
    }
    ~TemporaryFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string relative_to(const std::filesystem::path& p, const std::filesystem::path& root) {
    return std::filesystem::weakly_canonical(p).lexically_relative(root).generic_string();
}

}  // namespace

void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& app_dir) {
    const auto root = std::filesystem::canonical(app_dir);
    Compression kind = detect_compression(archive);
    std::filesystem::path plain = archive;
    std::set<std::string> kept = {relative_to(archive, root)};
    std::optional<TemporaryFile> decoded;
    if (kind != Compression::None) {
        auto temp = archive;
        temp += ".unpacked.tmp";
        decoded.emplace(std::move(temp));
        kept.insert(relative_to(decoded->path(), root));
        decode_verified(archive, kind, decoded->path());
        plain = decoded->path();
    }
    check_members(plain, root, kept);
    extract_members(plain, root);
}

}  // namespace tavro::updater
