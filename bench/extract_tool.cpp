// Unpacks one release archive into a directory through the update worker's own path: the
// whole compressed stream verified, every member checked, then extracted.
// Prints the seconds taken. Usage: extract_tool ARCHIVE DESTINATION
#include "updater/archive/archive_extract.h"

#include "common/error.h"

#include <chrono>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    try {
        tavro::updater::unpack_archive(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unpacking failed: %s\n", tavro::describe(e).c_str());
        return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
