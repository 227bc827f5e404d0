// Writing the metrics document against writing the status document, both for a running
// application (this process stands in for it, so that the same /proc reads happen): the
// metrics' cost per scrape as a ratio to the status answer that the API has always given.
#include "common/json_text.h"
#include "common/process.h"
#include "watchdog/api/metrics.h"
#include "watchdog/api/status_api.h"
#include "watchdog/monitor/state.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

void watch_this_process() {
    using namespace tavro;
    using namespace tavro::watchdog;
    static bool done = false;
    if (done) return;
    state().settings = Settings(Json{{"main_app_path", "bench.bin"}});
    state().set_app_process(Process::open(static_cast<int>(getpid())));
    state().counters.starts = 12;
    done = true;
}

void BM_MetricsDocument(benchmark::State& s) {
    watch_this_process();
    std::string document;
    for (auto _ : s) {
        tavro::watchdog::render_metrics(document);
        benchmark::DoNotOptimize(document.data());
    }
    s.counters["bytes"] = static_cast<double>(document.size());
}
BENCHMARK(BM_MetricsDocument);

void BM_StatusDocument(benchmark::State& s) {
    watch_this_process();
    std::string document;
    for (auto _ : s) {
        document = tavro::dump_pretty(tavro::watchdog::status_document(), true);
        benchmark::DoNotOptimize(document.data());
    }
    s.counters["bytes"] = static_cast<double>(document.size());
}
BENCHMARK(BM_StatusDocument);

}  // namespace

BENCHMARK_MAIN();
