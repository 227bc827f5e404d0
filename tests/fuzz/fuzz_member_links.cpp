// The member check against the shapes that once made it slow: deep names and chains of
// links. The input is read as a small program that writes a tar archive (up to 1 MiB of
// names and link targets): directories that go ever deeper, names that repeat a part
// thousands of times, links to links, links up and back, hard links to what came before.
// The check must refuse or accept each archive well within the fuzzer's time limit per
// input (seconds for a 1 MiB archive of names: linear in the names), and never write.
#include "updater/archive/archive_members.h"
#include "updater/archive/archive_stream.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_NAME_TOTAL = 1 << 20;

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    unsigned byte() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Writer {
    explicit Writer(const fs::path& file) : a(archive_write_new()) {
        archive_write_set_format_pax(a);
        archive_write_open_filename(a, file.c_str());
        e = archive_entry_new();
    }
    ~Writer() {
        archive_entry_free(e);
        archive_write_close(a);
        archive_write_free(a);
    }
    void add(const std::string& name, mode_t type, const std::string& target = {}, bool hard = false) {
        archive_entry_clear(e);
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, type);
        archive_entry_set_perm(e, 0644);
        if (hard) archive_entry_set_hardlink(e, target.c_str());
        else if (type == AE_IFLNK) archive_entry_set_symlink(e, target.c_str());
        archive_entry_set_size(e, type == AE_IFREG && !hard ? 1 : 0);
        archive_write_header(a, e);
        if (type == AE_IFREG && !hard) archive_write_data(a, "x", 1);
        total += name.size() + target.size();
    }
    archive* a;
    archive_entry* e;
    size_t total = 0;
};

std::string part(unsigned b) { return std::string(1, static_cast<char>('a' + b % 4)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path work = [] {
        fs::path p = fs::temp_directory_path() / ("fuzz_member_links_" + std::to_string(::getpid()));
        fs::create_directories(p / "root");
        return p;
    }();
    const fs::path tar = work / "input.tar";
    {
        Writer w(tar);
        Input in(data, size);
        std::string dir;                // where the next member goes
        std::vector<std::string> names;  // every member so far
        while (!in.empty() && w.total < MAX_NAME_TOTAL) {
            unsigned op = in.byte();
            unsigned arg = in.byte();
            std::string here = dir.empty() ? part(arg) : dir + "/" + part(arg);
            std::string earlier = names.empty() ? "." : names[arg % names.size()];
            switch (op % 8) {
            case 0: w.add(here, AE_IFDIR); dir = here; break;
            case 1: w.add(here, AE_IFREG); break;
            case 2: {  // a part repeated up to 2000 times: one very deep name
                std::string deep = dir;
                for (unsigned i = 0; i < arg * 8; ++i) deep += (deep.empty() ? "" : "/") + part(op >> 3);
                w.add(deep.empty() ? "d" : deep, op & 8 ? AE_IFDIR : AE_IFREG);
                break;
            }
            case 3: w.add(here, AE_IFLNK, earlier); break;       // a link to a link to ...
            case 4: {  // a link up a few levels
                std::string target;
                for (unsigned i = 0; i < arg % 5; ++i) target += "../";
                w.add(here, AE_IFLNK, target + part(op));
                break;
            }
            case 5: {  // a target that goes up and down through links many times
                std::string target;
                for (unsigned i = 0; i < arg * 4; ++i) target += part(i + op) + "/../";
                w.add(here, AE_IFLNK, target + earlier);
                break;
            }
            case 6: w.add(here, AE_IFREG, earlier, true); break;  // a hard link
            case 7: dir = arg % 3 == 0 ? "" : earlier; break;     // go on through what came before
            }
            names.push_back(here);
        }
    }
    try {
        tavro::updater::check_members(tar, work / "root", {});
    } catch (const tavro::Failure&) {
    }
    if (!fs::is_empty(work / "root")) std::abort();
    return 0;
}
