#include "updater/install/installation.h"

#include "common/log.h"
#include "common/disk_space.h"
#include "updater/install/journal_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavro::updater {
namespace {

namespace fs = std::filesystem;

const char* JOURNAL = "journal";

// Paths may hold names from a release: control characters are shown as \xNN.
std::string shown(const fs::path& p) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (char ch : p.string()) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err = errno) {
    std::string text = what + " '" + shown(p) + "': " + std::strerror(err);
    if (err == ENOSPC || err == EDQUOT) throw DiskFull(text);
    throw InstallError(text);
}

struct Settings {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    long long sec = 0;
    long nsec = 0;
};

std::string format(const struct stat& st) {
    return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) + " " +
           std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + " " + std::to_string(st.st_mtim.tv_nsec);
}

void apply(const fs::path& p, const Settings& s) {
    if (::geteuid() == 0) (void)::lchown(p.c_str(), s.uid, s.gid);
    if (!S_ISLNK(s.mode)) (void)::chmod(p.c_str(), s.mode & 07777);
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(s.sec), s.nsec}};
    (void)::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void copy_bytes(int from, int to, const fs::path& target) {
#ifdef __linux__
    if (::ioctl(to, FICLONE, from) == 0) return;  // a file system that shares the blocks
    while (true) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0) return;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) fail("無法複製到", target);
        break;  // copied by hand below, from where it stopped
    }
#endif
    std::vector<char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("無法讀取", target);
        if (n == 0) return;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail("無法寫入", target);
            done += w;
        }
    }
}

// Opens `p` for reading without following a link and without waiting on a FIFO.
int open_regular(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail("無法開啟", p);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail("不是一般檔案", p, EINVAL);
    }
    return fd;
}

// Removes whatever stands at `p`; a directory with all it holds.
void remove_entry(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        fail("無法移除", p);
    }
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::remove_all(p, ec);
        if (ec) fail("無法移除", p, ec.value());
    } else if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        fail("無法移除", p);
    }
}

bool present(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

// One journal line: its kind, the numbers before the path, the path.
struct Record {
    char kind = 0;
    std::vector<std::string> fields;
    std::string rel;
};

std::vector<Record> read_journal(const fs::path& file) {
    std::vector<Record> out;
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        fail("無法讀取", file);
    }
    std::string text;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            fail("無法讀取", file, err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short announces nothing that happened
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        Record r;
        size_t pos = 0;
        std::vector<std::string> words;
        while (pos <= line.size()) {
            size_t sp = line.find(' ', pos);
            if (sp == std::string_view::npos) sp = line.size();
            words.emplace_back(line.substr(pos, sp - pos));
            pos = sp + 1;
        }
        if (words.size() < 2 || words[0].size() != 1) continue;
        r.kind = words[0][0];
        r.rel = journal_unescape(words.back());
        r.fields.assign(words.begin() + 1, words.end() - 1);
        out.push_back(std::move(r));
    }
    return out;
}

Settings settings_of(const std::vector<std::string>& f, size_t at) {
    Settings s;
    s.mode = static_cast<mode_t>(std::stoul(f.at(at)));
    s.uid = static_cast<uid_t>(std::stoul(f.at(at + 1)));
    s.gid = static_cast<gid_t>(std::stoul(f.at(at + 2)));
    s.sec = std::stoll(f.at(at + 3));
    s.nsec = std::stol(f.at(at + 4));
    return s;
}

void undo(const fs::path& root, const fs::path& folder, const Record& r) {
    const fs::path p = root / r.rel;
    switch (r.kind) {
    case 'A': remove_entry(p); break;
    case 'M': {
        fs::path copy = folder / r.fields.at(0);
        if (!present(copy)) break;  // never moved, or already moved back
        remove_entry(p);
        if (::rename(copy.c_str(), p.c_str()) != 0) fail("無法還原", p);
        break;
    }
    case 'K': {
        fs::path copy = folder / r.fields.at(0);
        Settings s = settings_of(r.fields, 1);
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Back in place, into the same file.
            int from = open_regular(copy);
            int to = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (to < 0) {
                // Cannot be written in place (a program runs from it): the copy takes its name.
                int err = errno;
                ::close(from);
                if (::rename(copy.c_str(), p.c_str()) != 0) fail("無法還原", p, err);
                apply(p, s);
                break;
            }
            try {
                copy_bytes(from, to, p);
            } catch (...) {
                ::close(from);
                ::close(to);
                throw;
            }
            ::close(from);
            if (::close(to) != 0) fail("無法還原", p);
        } else if (present(copy)) {
            remove_entry(p);
            if (::rename(copy.c_str(), p.c_str()) != 0) fail("無法還原", p);
        }
        apply(p, s);
        break;
    }
    case 'S': {
        Settings s = settings_of(r.fields, 0);
        if (!present(p) && S_ISDIR(s.mode) && ::mkdir(p.c_str(), 0700) != 0) fail("無法還原", p);
        apply(p, s);
        break;
    }
    default: break;
    }
}

// Undoes a journal's records, newest first, then removes the folder. Every step can run
// again after an interruption.
void undo_all(const fs::path& root, const fs::path& folder) {
    auto records = read_journal(folder / JOURNAL);
    std::string first_error;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        try {
            undo(root, folder, *it);
        } catch (const std::exception& e) {
            log_error("無法還原 '" + shown(it->rel) + "': " + describe(e));
            if (first_error.empty()) first_error = describe(e);
        }
    }
    if (!first_error.empty()) throw InstallError("更新無法完全還原: " + first_error);
    if (::unlink((folder / JOURNAL).c_str()) != 0 && errno != ENOENT) fail("無法移除", folder / JOURNAL);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace

Installation::Installation(const fs::path& app_dir)
    : root_(fs::canonical(app_dir)), folder_(root_ / INSTALL_FOLDER) {
    if (present(folder_)) throw InstallError("上次的更新尚未還原: '" + folder_.string() + "'");
    if (::mkdir(folder_.c_str(), 0700) != 0) fail("無法建立目錄", folder_);
    journal_ = ::open((folder_ / JOURNAL).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (journal_ < 0) {
        int err = errno;
        ::rmdir(folder_.c_str());
        fail("無法建立", folder_ / JOURNAL, err);
    }
    open_ = true;
}

Installation::~Installation() {
    if (!open_) return;
    try {
        roll_back();
    } catch (const std::exception& e) {
        log_error("更新還原失敗: " + describe(e));
    }
}

std::string Installation::relative(const fs::path& p, bool root_too) const {
    auto rel = p.lexically_relative(root_);
    std::string s = rel.generic_string();
    if (rel.empty() || (s == "." && !root_too) || s == ".." || s.rfind("../", 0) == 0 || rel.is_absolute()) {
        throw InstallError("'" + p.string() + "' 不在應用程式目錄中");
    }
    return s;
}

std::string Installation::next_copy_name() { return std::to_string(++copies_); }

void Installation::record(const std::string& line) {
    if (!open_) throw InstallError("更新的記錄已結束");
    std::string text = line + "\n";
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(journal_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("無法寫入", folder_ / JOURNAL);
        data += n;
        left -= static_cast<size_t>(n);
    }
}

void Installation::keep(const fs::path& p) {
    std::string rel = relative(p);
    if (touched_.count(rel)) return;
    int from = open_regular(p);
    struct stat st{};
    ::fstat(from, &st);
    std::string name = next_copy_name();
    fs::path copy = folder_ / name;
    int to = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (to < 0) {
        int err = errno;
        ::close(from);
        fail("無法建立備份", copy, err);
    }
    try {
        copy_bytes(from, to, copy);
    } catch (...) {
        ::close(from);
        ::close(to);
        throw;
    }
    ::close(from);
    if (::close(to) != 0) fail("無法寫入", copy);
    // Announced once the copy is whole: an interrupted copy is not used.
    record("K " + name + " " + format(st) + " " + journal_escape(rel));
    touched_.insert(rel);
    saved_bytes_ += static_cast<std::uintmax_t>(st.st_size);
}

void Installation::keep_settings(const fs::path& p) {
    std::string rel = relative(p, true);
    if (touched_.count(rel)) return;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) fail("無法讀取", p);
    record("S " + format(st) + " " + journal_escape(rel));
    touched_.insert(rel);
}

void Installation::replace(const fs::path& p) {
    std::string rel = relative(p);
    if (touched_.count(rel)) {
        remove_entry(p);  // made or saved by this installation already
        return;
    }
    std::string name = next_copy_name();
    fs::path copy = folder_ / name;
    record("M " + name + " " + journal_escape(rel));
    touched_.insert(rel);
    if (::rename(p.c_str(), copy.c_str()) != 0) fail("無法備份", p);
}

void Installation::add(const fs::path& p) {
    std::string rel = relative(p);
    if (touched_.count(rel)) return;
    record("A " + journal_escape(rel));
    touched_.insert(rel);
}

void Installation::before_write(const fs::path& p, bool in_place) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno != ENOENT) fail("無法讀取", p);
        add(p);
    } else if (S_ISREG(st.st_mode) && in_place) {
        keep(p);
    } else {
        replace(p);
    }
}

void Installation::commit() {
    if (!open_) throw InstallError("更新的記錄已結束");
    open_ = false;
    ::close(journal_);
    journal_ = -1;
    // Removing the journal is the moment the update becomes final.
    if (::unlink((folder_ / JOURNAL).c_str()) != 0) fail("無法移除", folder_ / JOURNAL);
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void Installation::keep_for_rollback(const fs::path& destination) {
    if (!open_) throw InstallError("更新的記錄已結束");
    // The journal must survive a power cut once the release counts as installed.
    if (::fsync(journal_) != 0) fail("無法寫入", folder_ / JOURNAL);
    open_ = false;
    ::close(journal_);
    journal_ = -1;
    std::error_code ec;
    fs::remove_all(destination, ec);
    fs::rename(folder_, destination, ec);
    if (ec) throw InstallError("無法保留更新的備份 '" + destination.string() + "': " + ec.message());
}

void Installation::roll_back() {
    if (!open_) return;
    open_ = false;
    ::close(journal_);
    journal_ = -1;
    undo_all(root_, folder_);
}

bool recover_installation(const fs::path& app_dir) {
    const fs::path root = fs::canonical(app_dir);
    const fs::path folder = root / INSTALL_FOLDER;
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        // Not ours (the unpacking refuses to make one): nothing to roll back.
        if (::unlink(folder.c_str()) != 0) fail("無法移除", folder);
        return false;
    }
    undo_all(root, folder);
    return true;
}

}  // namespace tavro::updater
