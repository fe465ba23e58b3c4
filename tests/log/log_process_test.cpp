// The log across processes: several writers on one file, rotation at process start, the
// session-wide "MutexNoLog", and the fallback folders.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "common/cpp/textutil.h"
#include "platform/system/folders.h"
#include "platform/system/session_lock.h"
#include "tests/harness/process.h"
#include "tests/log/log_fixture.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

std::string Writer() {
    return BuildPath("tests/log/log_writer");
}

class LogProcessTest : public LogTest {
  protected:
    std::string logDir() const { return sandbox.machineRoot() + "/var/log/keldora"; }
    std::string logPath() const { return logDir() + "/log_writer.log"; }
    std::string iniPath() const { return sandbox.machineRoot() + "/var/lib/KELDORA/zorv.kdp"; }

    void RunWriter(const std::vector<std::string>& args) {
        RunResult r = kd::test::Run(Writer(), args, 60s);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::vector<std::string> Archives() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(logDir(), ec)) {
            std::string name = e.path().filename().string();
            if (EndsWithNoCase(name, ".zip")) out.push_back(e.path().string());
        }
        return out;
    }
};

// `size` bytes of log lines, the last one cut to fit.
std::string OldLog(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i)
        text += StrFormat("[01.01.2020 00:00:00] old %d\r\n", i);
    text.resize(size);
    return text;
}

std::string ArchiveName(const std::string& log, time_t t) {
    struct tm tmv {};
    localtime_r(&t, &tmv);
    return StrFormat("%s.%04d_%02d_%02d_%02d_%02d.zip", log.c_str(), tmv.tm_year + 1900,
                     tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
}

TEST_F(LogProcessTest, TwoProcessesWritingAtOnceLoseNoLine) {
    ChildProcess a(Writer(), {"repeat=2000:A"});
    ChildProcess b(Writer(), {"repeat=2000:B"});
    ASSERT_TRUE(a.Wait(60s));
    ASSERT_TRUE(b.Wait(60s));
    ASSERT_EQ(a.exitCode(), 0);
    ASSERT_EQ(b.exitCode(), 0);
    std::set<std::string> seen;
    std::regex format(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] ([AB] \d+))");
    for (const auto& line : LogLines(logPath())) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, format)) << line;
        EXPECT_TRUE(seen.insert(m[1]).second) << "twice: " << line;
    }
    EXPECT_EQ(seen.size(), 4000u);
}

TEST_F(LogProcessTest, RotationAtProcessStart) {
    enum Archived {
        kNever,
        kAtStart,   // the old log alone is archived, the new line begins a fresh log
        kByTheLine  // not at start; the new line takes the log past its limit and both go
    };
    struct Case {
        const char* name;
        const char* ini;  // content of the profile, nullptr: none
        size_t size;      // of the old log
        Archived archived;
    };
    const Case cases[] = {
        {"default limit exceeded by one byte", nullptr, 2097153, kAtStart},
        {"exactly the default limit", nullptr, 2097152, kByTheLine},
        {"empty key means the default", "[main]\nmaxlogfilesize=\n", 2097153, kAtStart},
        {"limit from the profile", "[main]\nmaxlogfilesize=1000\n", 1001, kAtStart},
        {"at the limit from the profile", "[main]\nmaxlogfilesize=1000\n", 1000, kByTheLine},
        {"below the limit after the line", "[main]\nmaxlogfilesize=1000\n", 1000 - 32, kNever},
        {"negative disables", "[main]\nmaxlogfilesize=-1\n", 10u << 20, kNever},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(logDir());
        std::filesystem::remove(iniPath());
        if (c.ini) WriteFile(iniPath(), c.ini);
        std::string old = OldLog(c.size);
        WriteFile(logPath(), old);

        RunWriter({"new line"});

        auto archives = Archives();
        if (c.archived == kNever) {
            EXPECT_TRUE(archives.empty());
            std::string text = ReadFile(logPath());
            EXPECT_EQ(text.size(), c.size + 32);
            EXPECT_EQ(text.compare(0, c.size, old), 0);
            continue;
        }
        ASSERT_EQ(archives.size(), 1u);
        EXPECT_TRUE(std::regex_match(archives[0],
                                     std::regex(".*/log_writer\\.log\\.\\d{4}_\\d\\d_\\d\\d_\\d\\d_"
                                                "\\d\\d\\.zip")))
            << archives[0];
        RunResult test = kd::test::Run("/usr/bin/unzip", {"-t", archives[0]});
        EXPECT_EQ(test.exitCode, 0) << test.out;
        RunResult list = kd::test::Run("/usr/bin/unzip", {"-Z1", archives[0]});
        EXPECT_EQ(list.out, "log_writer.log\n");  // bare file name
        RunResult content = kd::test::Run("/usr/bin/unzip", {"-p", archives[0], "log_writer.log"});
        if (c.archived == kAtStart) {
            EXPECT_TRUE(content.out == old) << "archived content differs";
            EXPECT_EQ(LogMessages(logPath()), std::vector<std::string>{"new line"});
        } else {
            EXPECT_EQ(content.out.size(), c.size + 32);
            EXPECT_TRUE(content.out.compare(0, c.size, old) == 0) << "archived content differs";
            EXPECT_NE(content.out.find("] new line\r\n", c.size), std::string::npos);
            EXPECT_FALSE(FileExists(logPath()));  // the next line begins a fresh one
        }
    }
    // The profile documents the key after the first run without one.
    WriteFile(iniPath(), "[main]\n");
    std::filesystem::remove_all(logDir());
    RunWriter({"x"});
    EXPECT_EQ(ReadFile(iniPath()), "[main]\nmaxlogfilesize=\n");
}

TEST_F(LogProcessTest, ArchiveNameOfThisMinuteTakenMeansNoArchive) {
    std::string old = OldLog(2097153);
    WriteFile(logPath(), old);
    // This minute and the next, so the test does not depend on the clock's second.
    time_t now = time(nullptr);
    WriteFile(ArchiveName(logPath(), now), "earlier archive");
    WriteFile(ArchiveName(logPath(), now + 60), "earlier archive");

    RunWriter({"appended"});

    EXPECT_EQ(Archives().size(), 2u);
    EXPECT_EQ(ReadFile(ArchiveName(logPath(), now)), "earlier archive");
    std::string text = ReadFile(logPath());
    ASSERT_GT(text.size(), old.size());
    EXPECT_EQ(text.compare(0, old.size(), old), 0);
    EXPECT_NE(text.find("] appended\r\n", old.size()), std::string::npos);
}

TEST_F(LogProcessTest, RotationWhileAnotherProcessWritesLosesNoLine) {
    // Below the limit: two writers start without rotating, and whichever pushes the log past
    // it archives the log while the other goes on writing.
    WriteFile(logPath(), OldLog(2097152 - 64000));
    std::string go = sandbox.path("go");
    ChildProcess w(Writer(), {"wait=" + go, "repeat=3000:W"});
    ChildProcess v(Writer(), {"wait=" + go, "repeat=3000:V"});
    WriteFile(go, "");
    ASSERT_TRUE(w.Wait(120s));
    ASSERT_TRUE(v.Wait(120s));
    ASSERT_EQ(w.exitCode(), 0);
    ASSERT_EQ(v.exitCode(), 0);

    auto archives = Archives();
    ASSERT_GE(archives.size(), 1u);  // two when the run crosses a minute
    ASSERT_LE(archives.size(), 2u);
    std::sort(archives.begin(), archives.end());
    std::string archived;
    for (const auto& a : archives) {
        RunResult content = kd::test::Run("/usr/bin/unzip", {"-p", a});
        ASSERT_EQ(content.exitCode, 0);
        archived += content.out;
    }
    std::string fresh = ReadFile(logPath());
    std::string all = archived + fresh;
    // The old log ends in a cut line, so the first new line may follow it on the same line.
    std::map<char, std::set<int>> numbers;
    for (size_t pos = 0, nl; (nl = all.find("\r\n", pos)) != std::string::npos; pos = nl + 2) {
        std::string line = all.substr(pos, nl - pos);
        size_t at = line.rfind("] ");
        if (at == std::string::npos || at + 4 >= line.size() || line[at + 3] != ' ') continue;
        char who = line[at + 2];
        if (who == 'W' || who == 'V') {
            EXPECT_TRUE(numbers[who].insert(std::stoi(line.substr(at + 4))).second)
                << "twice: " << line;
        }
    }
    EXPECT_EQ(numbers['W'].size(), 3000u);
    EXPECT_EQ(numbers['V'].size(), 3000u);
    // The rotation came in the middle of the writing, not before or after it.
    auto writers = [](const std::string& text) {
        return text.find("] W ") != std::string::npos || text.find("] V ") != std::string::npos;
    };
    EXPECT_TRUE(writers(archived));
    EXPECT_TRUE(writers(fresh));
}

TEST_F(LogProcessTest, MutexNoLogSilencesProcessesThatStartWhileItIsHeld) {
    std::string go = sandbox.path("go");
    std::string goSilent = sandbox.path("go-silent");
    ChildProcess holder(Writer(), {"mode=off", "print=holding", "wait=" + go, "never logged"});
    ASSERT_TRUE(holder.WaitForOutput("holding", 30s));
    EXPECT_TRUE(kd::sys::SessionLock::IsHeld("MutexNoLog"));

    // Its first line comes while the lock is held: silent for the rest of its life.
    ChildProcess silent(Writer(), {"first", "print=started", "wait=" + goSilent, "second"});
    ASSERT_TRUE(silent.WaitForOutput("started", 30s));

    WriteFile(go, "");
    ASSERT_TRUE(holder.Wait(30s));
    EXPECT_EQ(holder.exitCode(), 0);
    EXPECT_FALSE(kd::sys::SessionLock::IsHeld("MutexNoLog"));  // gone with its process

    WriteFile(goSilent, "");
    ASSERT_TRUE(silent.Wait(30s));
    EXPECT_EQ(silent.exitCode(), 0);
    EXPECT_FALSE(FileExists(logPath()));

    // A process whose first line comes after the lock is gone logs normally.
    RunWriter({"third"});
    EXPECT_EQ(LogMessages(logPath()), std::vector<std::string>{"third"});
}

TEST_F(LogProcessTest, FallbackFolders) {
    // A copy of the program in the sandbox, so its folder's "log" is the sandbox's too.
    std::string bin = sandbox.path("bin");
    ASSERT_TRUE(kd::sys::MakeDirs(bin));
    std::string copy = bin + "/log_writer";
    std::filesystem::copy_file(Writer(), copy);

    RunResult r = kd::test::Run(copy, {"mode=user", "to user data"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_TRUE(HasMessage(sandbox.dataHome() + "/KELDORA/log/log_writer.log", "to user data"));

    // No log folder of the machine (nor, for another user than root, the user's own): the
    // folder "log" beside the program.
    std::filesystem::remove_all(sandbox.machineRoot() + "/var/log");
    WriteFile(sandbox.machineRoot() + "/var/log", "not a folder");
    std::filesystem::remove_all(sandbox.dataHome() + "/KELDORA/log");
    WriteFile(sandbox.dataHome() + "/KELDORA/log", "not a folder");
    r = kd::test::Run(copy, {"beside the program"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_TRUE(HasMessage(bin + "/log/log_writer.log", "beside the program"));

    // Not that either: the temporary folder.
    std::filesystem::remove_all(bin + "/log");
    WriteFile(bin + "/log", "not a folder");
    r = kd::test::Run(copy, {"in the temporary folder"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_TRUE(HasMessage(sandbox.tempDir() + "/log_writer.log", "in the temporary folder"));

    // A temporary folder that everyone may write is no place for a log either: the lines go to
    // standard error, with the reason.
    struct stat tmp {};
    ASSERT_EQ(stat(sandbox.tempDir().c_str(), &tmp), 0);
    ASSERT_EQ(chmod(sandbox.tempDir().c_str(), 01777), 0);
    r = kd::test::Run(copy, {"nowhere 555-0100"});
    ASSERT_EQ(chmod(sandbox.tempDir().c_str(), tmp.st_mode & 07777), 0);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find("] nowhere 555-0100\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] log not written: log folder '" + sandbox.machineRoot() +
                         "/var/log/keldora' refused: "),
              std::string::npos)
        << r.err;
}

TEST_F(LogProcessTest, LinesGoToStandardErrorOnlyWhenAsked) {
    struct Case {
        const char* value;  // of KELDORA_LOG_STDERR; nullptr: not set
        bool echoed;
    };
    const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        std::map<std::string, std::string> env;
        if (c.value)
            env["KELDORA_LOG_STDERR"] = c.value;
        else
            unsetenv("KELDORA_LOG_STDERR");
        RunResult r = kd::test::Run(Writer(), {"print=out", "a line 555-0100"}, 30s, env);
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "out\n");  // standard output is open, which used to be enough
        EXPECT_EQ(r.err.find("] a line 555-0100") != std::string::npos, c.echoed) << r.err;
        EXPECT_TRUE(HasMessage(logPath(), "a line 555-0100"));
    }
}

TEST_F(LogProcessTest, RotationWhileRunning) {
    // A user's log that passes its limit while the process runs is archived then, not only at
    // the next start; nothing is lost, and the archive and the fresh log stay private.
    WriteFile(iniPath(), "[main]\nmaxlogfilesize=3000\n");
    std::string log = sandbox.dataHome() + "/KELDORA/log/log_writer.log";
    RunWriter({"mode=user", "repeat=400:R"});

    std::vector<std::string> archives;
    for (const auto& e : std::filesystem::directory_iterator(sandbox.dataHome() + "/KELDORA/log"))
        if (EndsWithNoCase(e.path().string(), ".zip")) archives.push_back(e.path().string());
    ASSERT_FALSE(archives.empty());  // one a minute at most: two when the run crosses a minute
    EXPECT_LE(archives.size(), 2u);
    std::sort(archives.begin(), archives.end());
    std::string all;
    for (const auto& a : archives) {
        RunResult content = kd::test::Run("/usr/bin/unzip", {"-p", a});
        ASSERT_EQ(content.exitCode, 0) << a;
        all += content.out;
        struct stat st {};
        ASSERT_EQ(stat(a.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << a;
    }
    std::string fresh = ReadFile(log);
    EXPECT_LT(fresh.size(), 400u * 32);
    all += fresh;
    std::regex line(R"(\] R (\d+)\r\n)");
    int expected = 0;
    for (auto it = std::sregex_iterator(all.begin(), all.end(), line); it != std::sregex_iterator();
         ++it)
        EXPECT_EQ(std::stoi((*it)[1]), expected++);
    EXPECT_EQ(expected, 400);
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace kd::test
