// The program that bench/restart_downtime.py keeps killing. As its first act it appends
// "<pid> <CLOCK_MONOTONIC in ns>" to "<own path>.started", then sleeps until it is killed.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int, char** argv) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv[0]);
    if (FILE* f = std::fopen((self + ".started").c_str(), "a")) {
        std::fprintf(f, "%d %lld\n", static_cast<int>(getpid()),
                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fclose(f);
    }
    for (;;) pause();
}
