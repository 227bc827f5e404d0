// Unpacks one release archive into a directory through the update worker's own path: the
// whole compressed stream verified and every member checked in one pass, then extracted.
// With --journal every change is saved first, as the worker does, and committed at the
// end; with --journal-rollback it is rolled back instead (the old files come back).
// Prints the seconds taken. Usage: extract_tool [--journal | --journal-rollback] ARCHIVE DESTINATION
#include "updater/archive/archive_extract.h"
#include "updater/install/installation.h"

#include "common/error.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

int main(int argc, char** argv) {
    bool journal = argc == 4 && std::strncmp(argv[1], "--journal", 9) == 0;
    bool rollback = journal && std::strcmp(argv[1], "--journal-rollback") == 0;
    if (argc != 3 && !journal) {
        std::fprintf(stderr, "usage: %s [--journal | --journal-rollback] ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    const char* archive = argv[argc - 2];
    const char* destination = argv[argc - 1];
    auto start = std::chrono::steady_clock::now();
    try {
        std::optional<tavro::updater::Installation> install;
        if (journal) install.emplace(destination);
        tavro::updater::unpack_archive(archive, destination, install ? &*install : nullptr);
        if (install && rollback) install->roll_back();
        if (install && !rollback) install->commit();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unpacking failed: %s\n", tavro::describe(e).c_str());
        return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
