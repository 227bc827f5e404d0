// One monitoring round, measured two ways:
//  - the application is running: the round asks only its own handle;
//  - the application is gone, on a machine with 2000 extra processes: the round looks the
//    name up among all processes. Its floor is a plain scan of /proc that reads every
//    process's command name and compares it, written here without any of the handle's work.
// The program prints the lookup's time as a ratio to that floor.
#include "common/process.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<pid_t> extra;

void start_extra_processes(int count) {
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
        extra.push_back(pid);
    }
}

void stop_extra_processes() {
    for (pid_t pid : extra) kill(pid, SIGKILL);
    for (pid_t pid : extra) waitpid(pid, nullptr, 0);
}

// The floor: list /proc, read each stat line, compare the command name.
int plain_scan(const char* name) {
    int found = 0;
    DIR* dir = opendir("/proc");
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        char path[300];
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        FILE* f = std::fopen(path, "re");
        if (!f) continue;
        char buf[512];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        char* open = std::strchr(buf, '(');
        char* close = std::strrchr(buf, ')');
        if (open && close && std::strncmp(open + 1, name, static_cast<size_t>(close - open - 1)) == 0) ++found;
    }
    closedir(dir);
    return found;
}

void BM_round_app_running(benchmark::State& state) {
    auto self = tavro::Process::open(getpid());
    for (auto _ : state) benchmark::DoNotOptimize(self.is_running());
}
BENCHMARK(BM_round_app_running);

void BM_round_lookup_by_name(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(tavro::find_process_by_name("not_running_app.exe"));
}
BENCHMARK(BM_round_lookup_by_name)->Unit(benchmark::kMicrosecond);

void BM_floor_plain_proc_scan(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(plain_scan("not_running_app.exe"));
}
BENCHMARK(BM_floor_plain_proc_scan)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio() const {
        auto lookup = times_.find("BM_round_lookup_by_name");
        auto floor = times_.find("BM_floor_plain_proc_scan");
        if (lookup != times_.end() && floor != times_.end()) {
            std::printf("lookup by name / plain /proc scan: %.2f (1.00 is the floor)\n",
                        lookup->second / floor->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    start_extra_processes(2000);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio();
    stop_extra_processes();
    benchmark::Shutdown();
}
