// The fax spooler: the folder scan of 10,000 job files when nothing changed (no file may be
// opened), the same scan reading the whole folder, the first scan of 10,000 new ones with the job
// list's memory, and the time from a job file's rename in the spool folder to the fax's connection
// at the server simulator, through the real spool watch, send scheduler, headline copy and
// transfer.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/faxdoc/headline.h"
#include "client/faxdoc/loaders.h"
#include "client/protocol/protocol_state.h"
#include "client/spool/job_list.h"
#include "client/spool/send_scheduler.h"
#include "client/spool/spool_watch.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "platform/system/files.h"

extern char** environ;

namespace {

constexpr int kManyJobs = 10000;

std::string g_root;
std::string g_journal;

std::string JobText(const std::string& guid, const std::string& image) {
    return "GUID: " + guid + "\r\nDCNR: 1\r\nDCNM: Angebot.pdf\r\nFILE: " + image +
           "\r\nNMBR: 0409999\r\nNAME: Erika Mustermann\r\nDATE: 1700000000\r\nPGNM: 1\r\n";
}

// A folder of `n` job files as the port monitor leaves them.
std::string ManyJobsFolder() {
    static std::string folder;
    if (!folder.empty()) return folder;
    folder = g_root + "/many";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kManyJobs; ++i) {
        const std::string name = "fx_" + std::to_string(100000 + i);
        std::ofstream(folder + "/" + name + ".kdj", std::ios::binary)
            << JobText("guid-" + std::to_string(i), name + ".tif");
    }
    return folder;
}

// Files (not folders) opened in `folder` while `work` runs, seen by inotify.
int FilesOpenedDuring(const std::string& folder, const std::function<void()>& work) {
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, folder.c_str(), IN_OPEN) < 0) return -1;
    work();
    int opened = 0;
    alignas(struct inotify_event) char buf[65536];
    for (ssize_t got; (got = read(in, buf, sizeof buf)) > 0;)
        for (char* p = buf; p < buf + got;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            if (!(ev->mask & IN_ISDIR)) ++opened;
            p += sizeof(struct inotify_event) + ev->len;
        }
    close(in);
    return opened;
}

// What any scan that looks at every file costs at least: the folder read and one stat per file.
void BM_StatOnly10000(benchmark::State& state) {
    const std::string folder = ManyJobsFolder();
    for (auto _ : state) {
        DIR* dir = opendir(folder.c_str());
        size_t n = 0;
        while (struct dirent* de = readdir(dir)) {
            struct stat st {};
            if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode))
                ++n;
        }
        closedir(dir);
        if (n != kManyJobs) state.SkipWithError("files missing");
    }
}
BENCHMARK(BM_StatOnly10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ScanUnchanged10000(benchmark::State& state) {
    const std::string folder = ManyJobsFolder();
    kd::spool::JobList list(folder);
    if (list.Scan().added != kManyJobs) state.SkipWithError("first scan did not take every job");
    const int opened = FilesOpenedDuring(folder, [&] { list.Scan(); });
    for (auto _ : state) {
        kd::spool::ScanResult r = list.Scan();
        if (r.jobFiles != kManyJobs || r.added + r.changed != 0)
            state.SkipWithError("an unchanged folder looked changed");
        benchmark::DoNotOptimize(r);
    }
    state.counters["files_opened"] = opened;
}
BENCHMARK(BM_ScanUnchanged10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same folder read in full, as after an overflowed event queue or a lost watch, and once a
// minute as a backstop: the folder read and one stat per file are its floor (BM_StatOnly10000).
void BM_FullReadUnchanged10000(benchmark::State& state) {
    const std::string folder = ManyJobsFolder();
    kd::spool::JobList list(folder);
    if (list.Scan().added != kManyJobs) state.SkipWithError("first scan did not take every job");
    for (auto _ : state) {
        list.changes().MarkAll();
        kd::spool::ScanResult r = list.Scan();
        if (r.jobFiles != kManyJobs || r.added + r.changed != 0)
            state.SkipWithError("an unchanged folder looked changed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_FullReadUnchanged10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The first scan of 10,000 new job files, and the heap the job list then holds.
void BM_FirstScan10000(benchmark::State& state) {
    const std::string folder = ManyJobsFolder();
    size_t heap = 0, capacity = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = mallinfo2().uordblks;
        auto list = std::make_unique<kd::spool::JobList>(folder);
        state.ResumeTiming();
        if (list->Scan().added != kManyJobs) state.SkipWithError("not every job was taken");
        state.PauseTiming();
        heap = mallinfo2().uordblks - before;
        capacity = list->Capacity();
        list.reset();
        state.ResumeTiming();
    }
    state.counters["list_heap_MiB"] = static_cast<double>(heap) / (1024.0 * 1024.0);
    state.counters["heap_bytes_per_job"] = static_cast<double>(heap) / kManyJobs;
    state.counters["entries_reserved"] = static_cast<double>(capacity);
}
BENCHMARK(BM_FirstScan10000)->Unit(benchmark::kMillisecond)->Iterations(5);

int64_t WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The connection time (ms since 1970) of the simulator's journal line for `guid`, 0 until the
// line is there.
int64_t ConnectionOf(const std::string& guid) {
    std::string text;
    if (!kd::sys::ReadWholeFile(g_journal, text)) return 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // a line still being written
        auto line = nlohmann::json::parse(text.substr(pos, nl - pos), nullptr, false);
        pos = nl + 1;
        if (!line.is_object() || !line.contains("headers")) continue;
        for (const auto& h : line["headers"])
            if (h[0] == "Job-GUID" && h[1] == guid) return line["start"].get<int64_t>();
    }
    return 0;
}

// A one-page fax image.
std::string FaxImage() {
    const std::string path = g_root + "/image.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return {};
    const int width = 1728, height = 400;
    std::vector<uint8_t> row(width / 8);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    for (int y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), y % 50 < 10 ? 0xF0 : 0x00);
        TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(t);
    std::string data;
    kd::sys::ReadWholeFile(path, data);
    return data;
}

// From the rename that puts a job file into the spool folder to the fax's connection at the
// server: the watch's quiet second, the scheduler's three seconds of settling after a new job
// and the pass it then waits for are all in it. The job is listed after the first part.
void BM_RenameToWire(benchmark::State& state) {
    const std::string folder = kd::spool::GetSpoolFolder();
    // The spooler's parts as the client makes them: the fax documents library's loader and
    // headline; no discovery, the simulator is named.
    std::optional<Transmitter> transmit = Transmitter::Make(
        {.loadDocument = LoadFaxDocument, .discoveredServer = [] { return std::string(); }},
        nullptr);
    if (!transmit || !kd::spool::StartFaxSpooler(
                         {.transmit = *transmit, .copyWithHeadline = CopyTIFFWithHeadline})) {
        state.SkipWithError("the spooler did not start");
        return;
    }
    const std::string image = FaxImage();
    double listedSum = 0, worst = 0, best = 1e9;
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> phase(0, 999);
    int n = 0;
    for (auto _ : state) {
        const std::string name = "bench-" + std::to_string(n);
        const std::string guid = "rename-to-wire-" + std::to_string(n);
        kd::sys::WriteFileAtomic(folder + "/" + name + ".tif", image, 0600);
        const size_t known = kd::spool::GetJobCount();
        // Renames fall at any moment of the scheduler's pass rhythm, not right after a pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
        // The port monitor's way: the whole file under a name the scan ignores, then the rename.
        const std::string temp = folder + "/." + name + ".part";
        kd::sys::WriteFileAtomic(temp, JobText(guid, name + ".tif"), 0600);
        const int64_t renamed = WallMs();
        const auto renamedAt = std::chrono::steady_clock::now();
        std::rename(temp.c_str(), (folder + "/" + name + ".kdj").c_str());
        double listed = -1;
        int64_t wire = 0;
        for (int waited = 0; waited < 20000 && wire == 0; ++waited) {
            if (listed < 0 && kd::spool::GetJobCount() > known)
                listed = std::chrono::duration<double>(std::chrono::steady_clock::now() - renamedAt)
                             .count();
            wire = ConnectionOf(guid);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (wire == 0) {
            state.SkipWithError("the fax did not reach the server");
            break;
        }
        const double seconds = static_cast<double>(wire - renamed) / 1000.0;
        state.SetIterationTime(seconds);
        listedSum += listed;
        worst = std::max(worst, seconds);
        best = std::min(best, seconds);
        ++n;
        // The next job comes to a quiet spooler: this one's result is in its file.
        for (int waited = 0; waited < 1000; ++waited) {
            kd::spool::SpoolJob j;
            kd::spool::FileStamp stamp;
            if (kd::spool::ReadJobFile(folder, name + ".kdj", j, stamp) ==
                    kd::spool::ReadOutcome::kValid &&
                (j.tcnt & kd::spool::kJobClosed))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    kd::spool::StopFaxSpooler();
    if (n > 0) {
        state.counters["listed_after_s"] = listedSum / n;
        state.counters["fastest_s"] = best;
        state.counters["slowest_s"] = worst;
    }
}
BENCHMARK(BM_RenameToWire)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
    // Settings, logs and spool folder in a private tree, never the user's own.
    char tmpl[] = "/tmp/keldora-spool-bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    g_root = tmpl;
    for (const char* sub : {"/home/.config", "/home/.local/share", "/run", "/machine", "/tmp"})
        std::filesystem::create_directories(g_root + sub);
    setenv("HOME", (g_root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root + "/home/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_root + "/home/.local/share").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (g_root + "/run").c_str(), 1);
    setenv("KELDORA_MACHINE_ROOT", (g_root + "/machine").c_str(), 1);
    setenv("TMPDIR", (g_root + "/tmp").c_str(), 1);

    // The simulator beside this build's benchmarks.
    const std::string server =
        std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string() +
        "/counterparts/server/keldora-server";
    const std::string out = g_root + "/server.out";
    g_journal = g_root + "/journal.jsonl";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {server, "--kxtp-port", "0",      "--tls-port",
                                     "off",  "--delay-ms",  "0",      "--state-dir",
                                     g_root, "--journal",   g_journal};
    std::vector<char*> argvv;
    for (auto& a : args) argvv.push_back(a.data());
    argvv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, server.c_str(), &fa, nullptr, argvv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", server.c_str());
        return 1;
    }
    int port = 0;
    std::smatch m;
    const std::regex line(R"(listening kxtp=\S+:(\d+))");
    for (int i = 0; i < 200 && port == 0; ++i) {
        std::string text;
        kd::sys::ReadWholeFile(out, text);
        if (std::regex_search(text, m, line))
            port = std::stoi(m[1]);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port == 0) {
        kill(pid, SIGTERM);
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    RegSetString(true, "FaxServerName", "127.0.0.1");
    RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(port));
    RegSetNumber(true, "CryptConnection", 2);
    RegSetString(true, "Name", "Firma Muster");
    RegSetString(true, "TSID", "+49 30 1111");
    // As in the tray once its server test has asked the server.
    SetServerProtocolVersion(0x20);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(g_root);
    return 0;
}
