// Cost of the printer detection where no print server answers (the client's start waits for
// it), and of reading the driver version out of a PPD as it arrives.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/print/ppd_scan.h"
#include "platform/print/printers.h"

namespace {

std::string gDir;

void BM_DetectionWithoutServer(benchmark::State& state) {
    std::string missing = gDir + "/missing.sock";
    for (auto _ : state) benchmark::DoNotOptimize(kd::print::FindPrinterDriver(missing).version);
}
BENCHMARK(BM_DetectionWithoutServer)->Unit(benchmark::kMillisecond);

// A server that takes the connection and never answers: the detection ends at its timeout.
void BM_DetectionSilentServer(benchmark::State& state) {
    std::string path = gDir + "/silent.sock";
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
        state.SkipWithError("cannot listen");
        close(fd);
        return;
    }
    std::chrono::milliseconds timeout(state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(kd::print::FindPrinterDriver(path, timeout).version);
    close(fd);
}
BENCHMARK(BM_DetectionSilentServer)
    ->Arg(100)
    ->Arg(500)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_PpdVersionScan(benchmark::State& state) {
    std::string ppd = "*PPD-Adobe: \"4.3\"\n";
    while (ppd.size() < 256 * 1024)
        ppd += "*Font Courier-Bold: Standard \"(002.004S)\" Standard ROM\n";
    ppd += "*ZORVDriverVersion: \"3\"\n";
    const size_t piece = 8192;
    for (auto _ : state) {
        kd::print::PpdValueScanner scanner("*ZORVDriverVersion");
        for (size_t pos = 0; pos < ppd.size() && !scanner.done(); pos += piece)
            scanner.Feed(std::string_view(ppd).substr(pos, piece));
        scanner.Finish();
        benchmark::DoNotOptimize(scanner.value());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ppd.size()));
}
BENCHMARK(BM_PpdVersionScan);

}  // namespace

int main(int argc, char** argv) {
    // The detection logs its failures: into a private machine tree, never the machine's own.
    char tmpl[] = "/tmp/keldora-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    gDir = tmpl;
    setenv("KELDORA_MACHINE_ROOT", tmpl, 1);
    setenv("XDG_RUNTIME_DIR", tmpl, 1);
    setenv("TMPDIR", tmpl, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return 0;
}
