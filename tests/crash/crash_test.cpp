// The crash reporter: exception names, crash file names and pruning, and real crashes of a
// program that installs it as the client does, each checked in its report, its log summary and
// with gdb on its dump.
#include <dirent.h>
#include <gnu/libc-version.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/cpp/crash.h"
#include "common/cpp/log.h"
#include "platform/system/folders.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using namespace std::chrono_literals;
using kd::test::FileExists;
using kd::test::ReadFile;

// The sanitizers of the test build own the fatal signals unless told to leave them alone.
const std::map<std::string, std::string> kHandOverSignals = {
    {"ASAN_OPTIONS",
     "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:"
     "allow_user_segv_handler=1:detect_leaks=0"}};

// Path of the probe program in the build tree. It is also given to gdb so gdb can resolve the
// dump's symbols.
std::string Probe() {
    return kd::test::BuildPath("tests/crash/crash_probe");
}

// Looks through each PATH entry for an executable with this name, or through /usr/bin and /bin
// when PATH is unset. When nothing matches it returns the bare name, so the run fails and its
// output shows why.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return name;
}

// Each test gets a fresh sandbox, so counts of crash files start from nothing.
class CrashTest : public kd::test::SandboxTest {
  protected:
    // The probe writes its log, dumps and reports here, under the sandbox's data home.
    std::string LogFolder() const { return sandbox.dataHome() + "/KELDORA/log/"; }

    // The names in the log folder with the given ending, sorted.
    std::vector<std::string> Files(const std::string& ending) const {
        std::vector<std::string> names;
        if (DIR* d = opendir(LogFolder().c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                // Only names longer than the ending count, so an entry named just ".dmp" is
                // skipped. Entries are not filtered by type, so a folder with the ending is listed
                // too. Sorting lets results be compared with fixed vectors.
                if (n.size() > ending.size() &&
                    n.compare(n.size() - ending.size(), ending.size(), ending) == 0)
                    names.push_back(n);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Creates the folder if needed, writes a short file and backdates it, giving the pruning tests
    // files of chosen ages.
    void MakeFile(const std::string& name, time_t written) const {
        kd::sys::MakeDirs(LogFolder(), 0700);
        kd::test::WriteFile(LogFolder() + name, "old crash file\n");
        SetTime(name, written);
    }
    void SetTime(const std::string& name, time_t written) const {
        // utimes sets both the access time and the modification time to written. An ASSERT inside
        // a void helper ends only the helper, not the calling test.
        timeval tv[2] = {{written, 0}, {written, 0}};
        ASSERT_EQ(utimes((LogFolder() + name).c_str(), tv), 0) << name;
    }

    kd::test::RunResult RunProbe(const std::string& mode) const {
        // The environment hands the fatal signals to the probe's own crash reporter instead of the
        // sanitizer runtime.
        return kd::test::Run(Probe(), {mode}, 90s, kHandOverSignals);
    }

    // gdb's backtrace of the dump, opened together with the program.
    std::string GdbBacktrace(const std::string& dump) const {
        // -nx skips gdb init files and debuginfod is switched off, so the run does not depend on
        // the machine's setup or network. "bt 12" prints at most 12 frames. Both output streams
        // are joined because the checks search the whole text.
        kd::test::RunResult r = kd::test::Run(
            FindProgram("gdb"),
            {"-batch", "-nx", "-ex", "set debuginfod enabled off", "-ex", "bt 12", Probe(), dump},
            120s);
        return r.out + r.err;
    }
};

// ---- Names and files --------------------------------------------------------------------------

TEST(CrashNames, SignalsAreNamedAsExceptions) {
    // A stack pointer used only to place fault addresses. Per the rows, a SEGV_MAPERR 8 or 40000
    // bytes below it counts as stack overflow, while one 200000 bytes below counts as an access
    // violation.
    const uint64_t sp = 0x7ffd12340000;
    // Each row holds a signal, its si_code, the fault address, the expected name, and whether the
    // reporter treats execution as able to continue.
    struct Row {
        int signo, code;
        uint64_t address;
        const char* name;
        bool continuable;
    } rows[] = {
        {SIGSEGV, SEGV_MAPERR, 0, "ACCESS_VIOLATION", true},
        {SIGSEGV, SEGV_ACCERR, 0x401000, "ACCESS_VIOLATION", true},
        {SIGSEGV, SI_KERNEL, 0, "ACCESS_VIOLATION", true},
        {SIGSEGV, SEGV_MAPERR, sp - 8, "STACK_OVERFLOW", true},
        {SIGSEGV, SEGV_MAPERR, sp - 40000, "STACK_OVERFLOW", true},
        {SIGSEGV, SEGV_MAPERR, sp - 200000, "ACCESS_VIOLATION", true},
        {SIGSEGV, SI_USER, 0, "SIGSEGV (Segmentation fault)", false},
        {SIGBUS, BUS_ADRALN, 0x1001, "DATATYPE_MISALIGNMENT", true},
        {SIGBUS, BUS_ADRERR, 0x1000, "IN_PAGE_ERROR", true},
        {SIGILL, ILL_ILLOPN, 0, "ILLEGAL_INSTRUCTION", true},
        {SIGILL, ILL_PRVOPC, 0, "PRIV_INSTRUCTION", true},
        {SIGFPE, FPE_INTDIV, 0, "INT_DIVIDE_BY_ZERO", true},
        {SIGFPE, FPE_INTOVF, 0, "INT_OVERFLOW", true},
        {SIGFPE, FPE_FLTDIV, 0, "FLT_DIVIDE_BY_ZERO", true},
        {SIGFPE, FPE_FLTOVF, 0, "FLT_OVERFLOW", true},
        {SIGFPE, FPE_FLTUND, 0, "FLT_UNDERFLOW", true},
        {SIGFPE, FPE_FLTRES, 0, "FLT_INEXACT_RESULT", true},
        {SIGFPE, FPE_FLTINV, 0, "FLT_INVALID_OPERATION", true},
        {SIGFPE, FPE_FLTSUB, 0, "ARRAY_BOUNDS_EXCEEDED", true},
        {SIGTRAP, TRAP_BRKPT, 0, "BREAKPOINT", true},
        {SIGTRAP, SI_KERNEL, 0, "BREAKPOINT", true},
        {SIGTRAP, TRAP_TRACE, 0, "SINGLE_STEP", true},
        {SIGABRT, SI_TKILL, 0, "SIGABRT (Aborted)", false},
        {SIGSYS, 1, 0, "SIGSYS (Bad system call)", true},
    };
    // Signals sent by a process rather than raised by an instruction (SI_USER, SI_TKILL) get the
    // signal's own description and are non-continuable.
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "signal " << r.signo << " code " << r.code);
        // ExceptionCode maps signal, code and address to a number, and ExceptionName turns that
        // number back into text. Checking the name therefore tests both functions together.
        uint32_t code = kd::crash::ExceptionCode(r.signo, r.code, r.address, sp);
        EXPECT_EQ(kd::crash::ExceptionName(code), r.name);
        EXPECT_EQ(kd::crash::IsContinuable(r.signo, r.code), r.continuable);
    }
    // Two raw values are pinned so the numbers written into reports stay fixed.
    EXPECT_EQ(kd::crash::ExceptionCode(SIGSEGV, SEGV_MAPERR, 0, sp), 0xC0000005u);
    EXPECT_EQ(kd::crash::ExceptionCode(SIGABRT, SI_TKILL, 0, sp), 0xE0000006u);
    // A code with no known name is printed in hex after "unknown exception".
    EXPECT_EQ(kd::crash::ExceptionName(0x12345678), "unknown exception 0x12345678");
}

TEST_F(CrashTest, DumpNameTakesTheNextFreeValue) {
    kd::sys::MakeDirs(LogFolder(), 0700);
    std::string first, second, third;
    // Each call uses the same base value. The first takes 6b1e2400, and the second finds it taken
    // and takes 6b1e2401. With 6b1e2402 made by hand, the third skips it and gets 6b1e2403.
    int a = kd::crash::CreateDumpFile(LogFolder(), "zorvclient", 0x6b1e2400, &first);
    int b = kd::crash::CreateDumpFile(LogFolder(), "zorvclient", 0x6b1e2400, &second);
    MakeFile("_zorvclient.6b1e2402.dmp", time(nullptr));
    int c = kd::crash::CreateDumpFile(LogFolder(), "zorvclient", 0x6b1e2400, &third);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    close(a);
    close(b);
    close(c);
    EXPECT_EQ(first, LogFolder() + "_zorvclient.6b1e2400.dmp");
    EXPECT_EQ(second, LogFolder() + "_zorvclient.6b1e2401.dmp");
    EXPECT_EQ(third, LogFolder() + "_zorvclient.6b1e2403.dmp");
    // The report path keeps the dump's folder and stem and swaps the extension.
    EXPECT_EQ(kd::crash::ReportPathFor(third), LogFolder() + "_zorvclient.6b1e2403.report");
    struct stat st {};
    ASSERT_EQ(stat(first.c_str(), &st), 0);
    // A dump is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A folder that does not exist gives a negative descriptor rather than being created.
    EXPECT_LT(kd::crash::CreateDumpFile(sandbox.path("missing/"), "zorvclient", 1, &first), 0);
}

TEST(CrashModules, ModuleOfAddressNamesFileSectionAndOffset) {
    char path[4096];
    uint32_t section = 0;
    uint64_t offset = 0;
    // The function's own address resolves to the test program itself, with a section number above
    // 0.
    ASSERT_TRUE(ModuleOfAddress(reinterpret_cast<const void*>(&ModuleOfAddress), path, sizeof path,
                                &section, &offset));
    EXPECT_EQ(std::string(path), kd::sys::ProgramPath());
    EXPECT_GT(section, 0u);
    uint32_t section2 = 0;
    uint64_t offset2 = 0;
    // A later address of the same function: same section, a larger offset.
    ASSERT_TRUE(ModuleOfAddress(reinterpret_cast<const char*>(&ModuleOfAddress) + 4, path,
                                sizeof path, &section2, &offset2));
    EXPECT_EQ(section2, section);
    // The offset moves by exactly the 4 bytes the address moved.
    EXPECT_EQ(offset2, offset + 4);

    // A C library function resolves to a file whose name contains libc.so.
    ASSERT_TRUE(ModuleOfAddress(reinterpret_cast<const void*>(&gnu_get_libc_version), path,
                                sizeof path, &section, &offset));
    EXPECT_NE(std::string(path).find("libc.so"), std::string::npos) << path;

    // 0x10 lies in no mapped module, so the call fails and leaves path as an empty string.
    EXPECT_FALSE(
        ModuleOfAddress(reinterpret_cast<const void*>(0x10), path, sizeof path, &section, &offset));
    EXPECT_STREQ(path, "");
}

// ---- Crashes ----------------------------------------------------------------------------------

struct CrashCase {
    // The mode is passed to the probe as its argument and also names the test instance.
    const char* mode;
    int signo;
    const char* codeLine;  // in the report and the log
    const char* module;    // of the faulting instruction: the probe or the C library
    const char* function;  // on the stack of the report and in gdb's backtrace
    const char* extra;     // one more text the report must hold
};

// gtest prints a parameter through this function, so failure messages show the mode instead of raw
// struct bytes.
void PrintTo(const CrashCase& c, std::ostream* os) {
    *os << c.mode;
}

// In abort mode the faulting instruction is inside the C library, so its module is libc and its
// extra check is the non-continuable flag. In thread mode the extra text is WaitThread, the call
// the main thread is blocked in.
const CrashCase kCrashes[] = {
    {"null", SIGSEGV, "  code: 0xc0000005 (ACCESS_VIOLATION)", "probe", "CrashNullWrite",
     "    op: write at 0x00000000\n"},
    {"abort", SIGABRT, "  code: 0xe0000006 (SIGABRT (Aborted))", "libc", "CrashAbort",
     "  flag: non-continuable\n"},
    {"stack", SIGSEGV, "  code: 0xc00000fd (STACK_OVERFLOW)", "probe", "CrashRecurse", "    op: "},
    // The other thread (the main thread waiting for it) has its own stack in the report.
    {"thread", SIGSEGV, "  code: 0xc0000005 (ACCESS_VIOLATION)", "probe", "CrashThreadBody",
     "WaitThread"},
    {"divide", SIGFPE, "  code: 0xc0000094 (INT_DIVIDE_BY_ZERO)", "probe", "CrashDivide",
     "  flag: continuable\n"},
};

class CrashKinds : public CrashTest, public testing::WithParamInterface<CrashCase> {};

TEST_P(CrashKinds, LeaveReportLogSummaryAndDump) {
    {
        const CrashCase& c = GetParam();
        kd::test::RunResult r = RunProbe(c.mode);
        ASSERT_FALSE(r.timedOut);
        // The process ends as killed by its signal, not as a success.
        EXPECT_EQ(r.exitCode, 128 + c.signo) << r.err;
        EXPECT_NE(r.out.find("ready"), std::string::npos);

        // The sandbox starts empty, so exactly one dump and one report must come from this crash,
        // and the report must pair with the dump.
        std::vector<std::string> dumps = Files(".dmp"), reports = Files(".report");
        ASSERT_EQ(dumps.size(), 1u);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(kd::crash::ReportPathFor(dumps[0]), reports[0]);
        // The dump name starts with the program name after an underscore, in the same form
        // CreateDumpFile gives "_zorvclient." names above.
        EXPECT_EQ(dumps[0].rfind("_crash_probe.", 0), 0u) << dumps[0];

        std::string report = ReadFile(LogFolder() + reports[0]);
        // The report must open with a line of 70 '=' characters followed by "Error report ".
        EXPECT_EQ(report.rfind(std::string(70, '=') + "\nError report ", 0), 0u) << report;
        EXPECT_NE(report.find("ZORV Parlomat 3.0.22.30 "), std::string::npos);
        // The expected module is either the probe binary or libc at its x86_64 multiarch path, so
        // the libc case depends on the machine's library layout.
        const std::string module =
            c.module == std::string("probe") ? Probe() : "/usr/lib/x86_64-linux-gnu/libc.so.6";
        EXPECT_NE(report.find("module: " + module + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find(std::string(c.codeLine) + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find(c.extra), std::string::npos) << report;
        EXPECT_NE(report.find(" rip:"), std::string::npos);
        // The crashing thread's stack comes first, from the faulting function on.
        size_t stack = report.find("Address          Stack            Location\n");
        ASSERT_NE(stack, std::string::npos) << report;
        // The search starts at the stack header, so the function must appear as "name+0x..."
        // inside a stack line.
        size_t fn = report.find(std::string(" ") + c.function + "+0x", stack);
        EXPECT_NE(fn, std::string::npos) << report;
        // In every mode but thread, no "thread 0x" section follows the stack header. Thread mode
        // is allowed one, for the waiting main thread.
        EXPECT_EQ(report.find("\nthread 0x", stack), c.mode == std::string("thread")
                                                         ? report.find("\nthread 0x", stack)
                                                         : std::string::npos);
        size_t modules = report.find("Address          Module\n");
        ASSERT_NE(modules, std::string::npos);
        // The module list must name the probe, libc and the vdso, and must leave out any /dev/zero
        // mapping.
        EXPECT_NE(report.find(" " + Probe() + "\n", modules), std::string::npos);
        EXPECT_NE(report.find("/libc.so.6\n", modules), std::string::npos);
        EXPECT_NE(report.find(" [vdso]\n", modules), std::string::npos);
        EXPECT_EQ(report.find("/dev/zero", modules), std::string::npos);

        std::string log = ReadFile(LogFolder() + "crash_probe.log");
        // Summary lines in the log end in CRLF, and each text follows a "] " that closes the log
        // line's prefix.
        EXPECT_NE(log.find("] =====================\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("]  error: exception raised\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("] module: " + module + "\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("] ") + c.codeLine + "\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("]   flag: "), std::string::npos) << log;
        // Neither write-failure message may appear, so both the report and the dump were written
        // completely.
        EXPECT_EQ(log.find("error writing"), std::string::npos) << log;
        EXPECT_EQ(log.find("can't write dump"), std::string::npos) << log;

        std::string bt = GdbBacktrace(LogFolder() + dumps[0]);
        EXPECT_NE(bt.find("Program terminated with signal"), std::string::npos) << bt;
        EXPECT_NE(bt.find(std::string(" ") + c.function + " ("), std::string::npos) << bt;
        // In abort mode frame 0 lies inside the C library, and in thread mode the dump's current
        // thread need not be the faulting one. Only the other modes therefore check that the
        // function stands at the fault.
        if (c.mode != std::string("abort") && c.mode != std::string("thread")) {
            // The dump's current thread stands at the fault itself.
            EXPECT_NE(bt.find(std::string("#0  ")), std::string::npos);
            EXPECT_NE(bt.find(std::string(" in ") + c.function + " ("), std::string::npos) << bt;
        }
    }
}

// The mode names each instance, for example Crashes/CrashKinds.LeaveReportLogSummaryAndDump/null.
INSTANTIATE_TEST_SUITE_P(Crashes, CrashKinds, testing::ValuesIn(kCrashes),
                         [](const testing::TestParamInfo<CrashCase>& p) {
                             return std::string(p.param.mode);
                         });

// The bridge guards its mapping with a handler of its own that jumps back into the guarded code:
// installed before the reporter, it gets the fault first, and nothing is reported.
TEST_F(CrashTest, EarlierGuardTakesItsOwnFault) {
    // The probe installs its SIGBUS guard before the reporter. Exit code 0 and "recovered" show
    // that the guard's jump ran. No crash files and no "exception raised" in the log show that the
    // reporter did not handle the fault.
    kd::test::RunResult r = RunProbe("guarded");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("recovered"), std::string::npos) << r.out;
    EXPECT_TRUE(Files(".dmp").empty());
    EXPECT_TRUE(Files(".report").empty());
    EXPECT_EQ(ReadFile(LogFolder() + "crash_probe.log").find("exception raised"),
              std::string::npos);
}

// A normal end leaves no crash files and no helper process behind.
TEST_F(CrashTest, NormalEndLeavesNothing) {
    kd::test::RunResult r = RunProbe("none");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Files(".dmp").empty());
    auto helperLeft = [&] {
        // Scans /proc for a process whose comm is "zorv-crash" and whose environment contains this
        // sandbox's root, so helpers started by other tests do not count. An entry whose comm
        // cannot be read is skipped.
        DIR* d = opendir("/proc");
        bool found = false;
        while (dirent* e = d ? readdir(d) : nullptr) {
            std::string dir = std::string("/proc/") + e->d_name;
            std::ifstream comm(dir + "/comm");
            std::string name;
            if (!std::getline(comm, name) || name != "zorv-crash") continue;
            std::ifstream env(dir + "/environ", std::ios::binary);
            std::stringstream ss;
            ss << env.rdbuf();
            if (ss.str().find(sandbox.root()) != std::string::npos) found = true;
        }
        if (d) closedir(d);
        return found;
    };
    // Retries for up to 10 seconds, because the helper can still be exiting after the probe has
    // returned.
    EXPECT_TRUE(kd::test::WaitFor([&] { return !helperLeft(); }, 10s));
}

TEST_F(CrashTest, StartKeepsTheNewestSixteenOfTheLastFortnight) {
    // Twenty crash files alternate between .dmp and .report. i = 0 is the newest at one hour old
    // and i = 19 the oldest at twenty hours, all well inside fourteen days.
    const time_t now = time(nullptr);
    // 20 files of the last week (dumps and reports), an hour apart.
    for (int i = 0; i < 20; ++i)
        MakeFile("_zorvclient." + std::to_string(100 + i) + (i % 2 ? ".report" : ".dmp"),
                 now - 3600 * (i + 1));
    // At 30 days old, notes.txt would be past the age limit if its name counted as a crash file.
    MakeFile("notes.txt", now - 30 * 86400);  // not a crash file
    kd::sys::MakeDirs(LogFolder() + "folder.dmp", 0700);
    SetTime("folder.dmp", now - 30 * 86400);  // a folder is never deleted

    // The probe calls PruneCrashFiles(14, 16) at start. Only the count limit applies here, so the
    // 16 newest files (i = 0 to 15) stay and the four oldest go.
    kd::test::RunResult r = RunProbe("none");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> left = Files(".dmp"), reports = Files(".report");
    left.insert(left.end(), reports.begin(), reports.end());
    // Files lists folders too, so the kept folder is removed from the list before comparing.
    left.erase(std::remove(left.begin(), left.end(), "folder.dmp"), left.end());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected;
    for (int i = 0; i < 16; ++i)
        expected.push_back("_zorvclient." + std::to_string(100 + i) + (i % 2 ? ".report" : ".dmp"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    // The non-crash file and the folder both survive despite being 30 days old.
    EXPECT_TRUE(FileExists(LogFolder() + "notes.txt"));
    EXPECT_TRUE(FileExists(LogFolder() + "folder.dmp"));
}

TEST_F(CrashTest, StartDeletesCrashFilesOlderThanAFortnight) {
    const time_t now = time(nullptr);
    // At 15 days these two are past the 14-day limit and go, the report included. The 13-day dump
    // stays.
    MakeFile("_zorvclient.1.dmp", now - 15 * 86400);
    MakeFile("_zorvclient.1.report", now - 15 * 86400);
    MakeFile("_zorvclient.2.dmp", now - 13 * 86400);
    kd::test::RunResult r = RunProbe("none");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Files(".dmp"), std::vector<std::string>{"_zorvclient.2.dmp"});
    EXPECT_TRUE(Files(".report").empty());
}

}  // namespace
