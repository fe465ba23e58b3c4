// Callbacks against the server simulator on loopback: the client's whole transfer (settings,
// head, socket layer, response reader, status texts, log) side by side with a minimal raw client
// that sends the same head and reads the answer to its end. Prints the ratio of the two times per
// request.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/protocol/kxtp_request.h"
#include "client/protocol/transmit.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "platform/system/files.h"

// posix_spawn passes this environment to the simulator, so it inherits the private HOME, XDG and
// TMPDIR values that main sets before spawning it.
extern char** environ;

namespace {

// Stays 0 until the simulator's "listening" line has been parsed. The start-up loop in main polls
// only while it is 0.
int g_port = 0;
// Built once in main by joining the client's own request lines with CRLF. Every raw iteration
// sends these same bytes unchanged.
std::string g_rawRequest;

// The raw client: one connection, the head in one write, read until the server closes, and the
// final status code out of the last status line.
int RawCallback() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(g_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the benchmark
    // process. A failed exchange shows up later, when the status cannot be parsed and -1 is
    // returned.
    send(s, g_rawRequest.data(), g_rawRequest.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        // A return of 0 means the server closed the connection, and a negative return is an error.
        // Both end the read, so the answer is complete only when the server closes.
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(s);
    // rfind takes the last status line, so any earlier status lines in the answer are skipped.
    // atoi starts 9 characters past "KXTP/", so the line must hold a three-character version and
    // one space before the code, as in "KXTP/1.0 200".
    size_t last = got.rfind("KXTP/");
    return last == std::string::npos ? -1 : std::atoi(got.c_str() + last + 9);
}

// Drives the full client path. The document loader always fails with -1, because a callback
// carries no document, and server discovery returns an empty name, so the settings written in main
// decide the target.
void BM_ClientCallback(benchmark::State& state) {
    // Callbacks carry no document, and the simulator is named.
    const std::optional<Transmitter> transmit =
        Transmitter::Make({.loadDocument = [](const char*, bool, std::string*) { return -1; },
                           .discoveredServer = [] { return std::string(); }},
                          nullptr);
    for (auto _ : state) {
        // A fresh request each iteration, so no result from the previous run leaks in. r.from
        // stays empty here, while the raw head in main was built with "0301111", the LocalNr value
        // written to the settings.
        TransferRequest r{};
        r.kind = kKindCallback;
        std::strcpy(r.to, "0409999");
        transmit->Run(r);
        if (r.code != 200) state.SkipWithError("callback failed");
        // Keeps the read of the status text from being optimised away, so the client's status work
        // stays in the measured time.
        benchmark::DoNotOptimize(r.status);
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time is used because most of the cost is socket waits and the server process, which this
// thread's CPU time would miss. Both options also appear in the run name that main looks up.
BENCHMARK(BM_ClientCallback)->UseRealTime()->MinTime(2.0);

void BM_RawCallback(benchmark::State& state) {
    for (auto _ : state) {
        if (RawCallback() != 200) state.SkipWithError("raw callback failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawCallback)->UseRealTime()->MinTime(2.0);

// Keeps the time per request of every run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // The console output is kept unchanged. Each run with iterations is also recorded as seconds
    // per request: the accumulated real time divided by the iterations, keyed by the full run
    // name.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (r.iterations > 0)
                perRequest[r.benchmark_name()] =
                    r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    std::map<std::string, double> perRequest;
};

}  // namespace

int main(int argc, char** argv) {
    // Settings and logs in a private tree, never the user's own.
    char tmpl[] = "/tmp/keldora-transfer-bench.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl becomes the created directory's path.
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    for (const char* sub : {"/home/.config", "/home/.local/share", "/run", "/machine"})
        std::filesystem::create_directories(root + sub);
    // These variables are set before the simulator is spawned and before any Reg* call, so both
    // the simulator and this process's settings live in the private tree.
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    setenv("KELDORA_MACHINE_ROOT", (root + "/machine").c_str(), 1);
    setenv("TMPDIR", root.c_str(), 1);

    // The simulator beside this build's benchmarks.
    std::string server = std::filesystem::path("/proc/self/exe").parent_path().string();
    // canonical resolves /proc/self/exe to the real binary. The simulator is looked up two
    // directory levels above it.
    server = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() +
             "/counterparts/server/keldora-server";
    std::string out = root + "/server.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The simulator's stdout goes to a file so that the chosen port can be read from it. Its
    // stderr is discarded.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // A KXTP port of 0 lets the simulator pick a free port and print it. TLS is off and the delay
    // is 0, so only the exchange itself is timed.
    std::vector<std::string> args = {server, "--kxtp-port", "0", "--tls-port", "off", "--delay-ms",
                                     "0",    "--state-dir", root};
    std::vector<char*> argvv;
    for (auto& a : args) argvv.push_back(a.data());
    argvv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn reports failure through its return value, not through errno.
    if (posix_spawn(&pid, server.c_str(), &fa, nullptr, argvv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", server.c_str());
        return 1;
    }
    std::smatch m;
    const std::regex line(R"(listening kxtp=\S+:(\d+))");
    // At most 200 polls of 50 ms each, so about 10 s, re-reading the whole output file each time
    // until the listening line with the port appears.
    for (int i = 0; i < 200 && g_port == 0; ++i) {
        std::string text;
        kd::sys::ReadWholeFile(out, text);
        if (std::regex_search(text, m, line))
            g_port = std::stoi(m[1]);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (g_port == 0) {
        kill(pid, SIGTERM);
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }

    // Points the client at the simulator's loopback port before any request is built, because
    // LoadRequestSettings below reads these values.
    RegSetString(true, "FaxServerName", "127.0.0.1");
    RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(g_port));
    RegSetNumber(true, "CryptConnection", 2);
    RegSetString(true, "LocalNr", "0301111");
    RegSetNumber(true, "Country", 49);
    RegSetString(true, "AreaCode", "30");

    // The raw client sends what the client sends.
    TransferRequest r{};
    r.kind = kKindCallback;
    std::strcpy(r.from, "0301111");
    std::strcpy(r.to, "0409999");
    RequestWire wire{"0301111", "0409999", nullptr, 0};
    // The raw head comes from the client's own BuildRequestLines with the same settings, so both
    // benchmarks send the same request and differ only in the surrounding client work.
    for (const std::string& l : BuildRequestLines(r, LoadRequestSettings(), wire))
        g_rawRequest += l + "\r\n";

    // Initialize runs only after the simulator is up and the head is built, and it parses the
    // benchmark flags out of argc and argv.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The keys carry the MinTime and UseRealTime suffixes. If a filter excluded a benchmark,
    // operator[] yields 0 and the summary line is skipped. For example, 120e-6 s against 80e-6 s
    // prints 120.0 us, 80.0 us, a ratio of 1.50, and 8333 and 12500 callbacks per second.
    double client = reporter.perRequest["BM_ClientCallback/min_time:2.000/real_time"];
    double raw = reporter.perRequest["BM_RawCallback/min_time:2.000/real_time"];
    if (client > 0 && raw > 0)
        std::printf(
            "time per request: client %.1f us, raw %.1f us, ratio client/raw %.2f; "
            "callbacks per second: client %.0f, raw %.0f\n",
            client * 1e6, raw * 1e6, client / raw, 1.0 / client, 1.0 / raw);
    // The simulator is terminated and reaped before the tree it writes into is removed, which also
    // leaves no zombie behind.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(root);
    return 0;
}
