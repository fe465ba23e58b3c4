// Cost of one log line: format, stamp, open, append, close (and the writer lock).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/cpp/log.h"

namespace {

void BM_LogPrintf(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) LogPrintf("benchmark line %d with a little text %s", ++i, "payload");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintf);

void BM_LogPrintfLongMessage(benchmark::State& state) {
    std::string text(1000, 'x');  // cut to 223 characters
    for (auto _ : state) LogPrintf("%s", text.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintfLongMessage);

void BM_LogPrintfThreads(benchmark::State& state) {
    for (auto _ : state) LogPrintf("thread %d", state.thread_index());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPrintfThreads)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
    // Write into a private machine tree, never into the machine's own log folder.
    char tmpl[] = "/tmp/keldora-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("KELDORA_MACHINE_ROOT", tmpl, 1);
    setenv("XDG_RUNTIME_DIR", tmpl, 1);
    setenv("TMPDIR", tmpl, 1);
    // A large limit so no archive is made while the benchmark runs.
    std::filesystem::create_directories(std::string(tmpl) + "/var/lib/KELDORA");
    FILE* ini = fopen((std::string(tmpl) + "/var/lib/KELDORA/zorv.kdp").c_str(), "w");
    if (ini) {
        fputs("[main]\nmaxlogfilesize=-1\n", ini);
        fclose(ini);
    }
    LogPrintf("benchmark start");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
