// Downloads one URL into a file through the update worker's own download path (blocks of
// at most 8192 bytes, a progress message for each, a window-like reader draining the queue
// every 100 ms). Prints the seconds taken and the peak resident memory in KiB.
// Usage: download_tool URL OUTPUT
#include "updater/download/archive_download.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

int main(int argc, char** argv) {
    using namespace tavro;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL OUTPUT\n", argv[0]);
        return 2;
    }
    TextQueue queue;
    Event exit_event;
    std::atomic<bool> done{false};
    std::thread window([&] {
        while (!done) {
            queue.take_newest();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    try {
        updater::download_archive({argv[1], "bench", "1.0"}, argv[2], updater::HttpLimits{15, 300}, queue, exit_event);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "download failed: %s\n", describe(e).c_str());
        status = 1;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    window.join();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
    return status;
}
