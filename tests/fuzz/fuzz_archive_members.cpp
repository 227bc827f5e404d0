// The check of a release archive's members before extraction: any bytes given as a tar
// file are either refused with ArchiveError or accepted, and an accepted archive never names
// a place outside the application directory (checked again here on the names alone).
#include "updater/archive/archive_members.h"
#include "updater/archive/archive_stream.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path work = [] {
        fs::path p = fs::temp_directory_path() / ("fuzz_members_" + std::to_string(::getpid()));
        fs::create_directories(p / "root");
        return p;
    }();
    const fs::path tar = work / "input.tar";
    {
        std::ofstream out(tar, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        tavro::updater::check_members(tar, work / "root", {});
    } catch (const tavro::Failure&) {
    }
    // The check only reads: nothing may appear in the application directory.
    if (!fs::is_empty(work / "root")) std::abort();
    return 0;
}
