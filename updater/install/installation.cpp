#include "updater/install/installation.h"

#include "common/log.h"
#include "updater/install/install_files.h"
#include "updater/install/journal_text.h"

#include <string_view>
#include <vector>

namespace tavro::updater {
namespace {

namespace fs = std::filesystem;
using namespace install_files;

const char* JOURNAL = "journal";

std::string joined(const std::vector<std::string>& fields) {
    std::string out;
    for (const auto& f : fields) {
        if (!out.empty()) out += ' ';
        out += f;
    }
    return out;
}

// One journal line: its kind, the fields before the path, the path.
struct Record {
    char kind = 0;
    std::vector<std::string> fields;
    std::string rel;
};

std::vector<Record> read_journal(const fs::path& file) {
    const std::string text = read_all(file);
    std::vector<Record> out;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short announces nothing that happened
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        std::vector<std::string> words;
        for (size_t pos = 0; pos <= line.size();) {
            size_t sp = line.find(' ', pos);
            if (sp == std::string_view::npos) sp = line.size();
            words.emplace_back(line.substr(pos, sp - pos));
            pos = sp + 1;
        }
        if (words.size() < 2 || words[0].size() != 1) continue;
        Record r;
        r.kind = words[0][0];
        r.rel = journal_unescape(words.back());
        r.fields.assign(words.begin() + 1, words.end() - 1);
        out.push_back(std::move(r));
    }
    return out;
}

// A file in use (a running program) can be renamed but not replaced or removed: it moves
// into the folder of such files, which the next start empties.
void retire(const fs::path& root, const fs::path& p) {
    const fs::path dir = root / RETIRED_FOLDER;
    Kind kind = kind_of(dir);
    if (kind != Kind::Directory) {
        if (kind != Kind::None) remove_entry(dir);
        make_directory(dir);
    }
    const std::string name = p.filename().string();
    for (unsigned n = 1;; ++n) {
        fs::path aside = dir / (name + "." + std::to_string(n));
        if (kind_of(aside) != Kind::None) continue;
        rename_to_free_name(p, aside);
        return;
    }
}

void put_over(const fs::path& root, const fs::path& from, const fs::path& to) {
    if (rename_over(from, to)) return;
    retire(root, to);
    if (!rename_over(from, to)) fail("無法取代", to);
}

void remove_or_retire(const fs::path& root, const fs::path& p) {
    if (!remove_entry(p)) retire(root, p);
}

void undo(const fs::path& root, const fs::path& folder, const Record& r) {
    const fs::path p = root / from_journal_path(r.rel);
    switch (r.kind) {
    case 'A': remove_or_retire(root, p); break;
    case 'M': {
        fs::path copy = folder / r.fields.at(0);
        if (kind_of(copy) == Kind::None) break;  // never moved, or already moved back
        remove_or_retire(root, p);
        rename_to_free_name(copy, p);
        break;
    }
    case 'K': {
        fs::path copy = folder / r.fields.at(0);
        std::vector<std::string> settings(r.fields.begin() + 1, r.fields.end());
        const bool saved = kind_of(copy) != Kind::None;  // gone once it took the name back
        if (saved && kind_of(p) == Kind::Regular) {
            // Back in place, into the same file; one that cannot be written (a program runs
            // from it) gives its name to the copy.
            if (!restore_in_place(copy, p)) put_over(root, copy, p);
        } else if (saved) {
            remove_or_retire(root, p);
            rename_to_free_name(copy, p);
        }
        apply_settings(p, settings);
        break;
    }
    case 'S': {
        if (kind_of(p) == Kind::None && names_directory(r.fields)) make_directory(p);
        apply_settings(p, r.fields);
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
            log_error("無法還原 '" + shown(from_journal_path(it->rel)) + "': " + describe(e));
            if (first_error.empty()) first_error = describe(e);
        }
    }
    if (!first_error.empty()) throw InstallError("更新無法完全還原: " + first_error);
    remove_entry(folder / JOURNAL);
    // Without its journal the folder is nothing to undo: what is left of it goes at the next start.
    try {
        remove_entry(folder);
    } catch (const std::exception& e) {
        log_warning("無法移除更新的備份: " + describe(e));
    }
}

}  // namespace

Installation::Installation(const fs::path& app_dir)
    : root_(fs::canonical(app_dir)), folder_(root_ / INSTALL_FOLDER) {
    if (kind_of(folder_) != Kind::None) throw InstallError("上次的更新尚未還原: '" + shown(folder_) + "'");
    make_directory(folder_);
    try {
        journal_ = std::make_unique<JournalFile>(folder_ / JOURNAL);
    } catch (...) {
        remove_entry(folder_);
        throw;
    }
}

Installation::~Installation() {
    if (!journal_) return;
    try {
        roll_back();
    } catch (const std::exception& e) {
        log_error("更新還原失敗: " + describe(e));
    }
}

std::string Installation::relative(const fs::path& p, bool root_too) const {
    auto rel = p.lexically_relative(root_);
    std::string s = journal_path(rel);
    if (rel.empty() || (s == "." && !root_too) || s == ".." || s.rfind("../", 0) == 0 || rel.is_absolute() ||
        rel.has_root_name()) {
        throw InstallError("'" + shown(p) + "' 不在應用程式目錄中");
    }
    return s;
}

std::string Installation::next_copy_name() { return std::to_string(++copies_); }

void Installation::record(const std::string& line) {
    if (!journal_) throw InstallError("更新的記錄已結束");
    journal_->append(line + "\n");
}

void Installation::keep(const fs::path& p) {
    std::string rel = relative(p);
    if (touched_.count(rel)) return;
    if (kind_of(p) != Kind::Regular) fail("不是一般檔案", p);
    auto settings = settings_of(p);
    std::string name = next_copy_name();
    auto bytes = save_copy(p, folder_ / name);
    // Announced once the copy is whole: an interrupted copy is not used.
    record("K " + name + " " + joined(settings) + " " + journal_escape(rel));
    touched_.insert(rel);
    saved_bytes_ += bytes;
}

void Installation::keep_settings(const fs::path& p) {
    std::string rel = relative(p, true);
    if (touched_.count(rel)) return;
    record("S " + joined(settings_of(p)) + " " + journal_escape(rel));
    touched_.insert(rel);
}

void Installation::replace(const fs::path& p) {
    std::string rel = relative(p);
    if (touched_.count(rel)) {
        remove_or_retire(root_, p);  // made or saved by this installation already
        return;
    }
    std::string name = next_copy_name();
    record("M " + name + " " + journal_escape(rel));
    touched_.insert(rel);
    rename_to_free_name(p, folder_ / name);
}

void Installation::add(const fs::path& p) {
    std::string rel = relative(p);
    if (touched_.count(rel)) return;
    record("A " + journal_escape(rel));
    touched_.insert(rel);
}

void Installation::before_write(const fs::path& p, bool in_place) {
    Kind kind = kind_of(p);
    if (kind == Kind::None) {
        add(p);
    } else if (kind == Kind::Regular && in_place) {
        keep(p);
    } else {
        replace(p);
    }
}

void Installation::put_in_place(const fs::path& staged, const fs::path& p) {
    relative(p);
    put_over(root_, staged, p);
}

void Installation::commit() {
    if (!journal_) throw InstallError("更新的記錄已結束");
    journal_.reset();
    // Removing the journal is the moment the update becomes final.
    remove_entry(folder_ / JOURNAL);
    try {
        remove_entry(folder_);
    } catch (const std::exception& e) {
        log_warning("無法移除更新的備份: " + describe(e));
    }
}

void Installation::keep_for_rollback(const fs::path& destination) {
    if (!journal_) throw InstallError("更新的記錄已結束");
    // The journal must survive a power cut once the release counts as installed.
    journal_->sync();
    journal_.reset();
    try {
        remove_entry(destination);
        rename_to_free_name(folder_, destination);
    } catch (const std::exception& e) {
        throw InstallError("無法保留更新的備份 '" + shown(destination) + "': " + describe(e));
    }
}

void Installation::roll_back() {
    if (!journal_) return;
    journal_.reset();
    undo_all(root_, folder_);
}

bool recover_installation(const fs::path& app_dir) {
    const fs::path root = fs::canonical(app_dir);
    const fs::path folder = root / INSTALL_FOLDER;
    Kind kind = kind_of(folder);
    if (kind == Kind::None) return false;
    if (kind != Kind::Directory) {
        // Not ours (the unpacking refuses to make one): nothing to roll back.
        remove_entry(folder);
        return false;
    }
    undo_all(root, folder);
    return true;
}

void clear_retired(const fs::path& app_dir) {
    if (!RETIRES_FILES_IN_USE) return;
    const fs::path folder = fs::canonical(app_dir) / RETIRED_FOLDER;
    if (kind_of(folder) == Kind::None) return;
    try {
        if (remove_entry(folder)) return;
    } catch (const std::exception&) {
    }
    // A program that still runs from there: removed at a later start.
    log_warning("無法移除已被取代的舊檔案: '" + shown(folder) + "'");
}

}  // namespace tavro::updater
