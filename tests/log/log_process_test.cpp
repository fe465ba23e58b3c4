// The log across processes: several writers on one file, rotation at process start, the
// session-wide "MutexNoLog", and the fallback folders.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
    std::string logDir() const { return sandbox.machineRoot() + "/var/lib/KELDORA/log"; }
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
    struct Case {
        const char* name;
        const char* ini;  // content of the profile, nullptr: none
        size_t size;      // of the old log
        bool archived;
    };
    const Case cases[] = {
        {"default limit exceeded by one byte", nullptr, 2097153, true},
        {"exactly the default limit", nullptr, 2097152, false},
        {"empty key means the default", "[main]\nmaxlogfilesize=\n", 2097153, true},
        {"limit from the profile", "[main]\nmaxlogfilesize=1000\n", 1001, true},
        {"at the limit from the profile", "[main]\nmaxlogfilesize=1000\n", 1000, false},
        {"negative disables", "[main]\nmaxlogfilesize=-1\n", 10u << 20, false},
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
        if (!c.archived) {
            EXPECT_TRUE(archives.empty());
            std::string text = ReadFile(logPath());
            EXPECT_EQ(text.size(), c.size + 32);
            EXPECT_EQ(text.compare(0, c.size, old), 0);
            continue;
        }
        ASSERT_EQ(archives.size(), 1u);
        EXPECT_EQ(LogMessages(logPath()), std::vector<std::string>{"new line"});
        EXPECT_TRUE(std::regex_match(archives[0],
                                     std::regex(".*/log_writer\\.log\\.\\d{4}_\\d\\d_\\d\\d_\\d\\d_"
                                                "\\d\\d\\.zip")))
            << archives[0];
        RunResult test = kd::test::Run("/usr/bin/unzip", {"-t", archives[0]});
        EXPECT_EQ(test.exitCode, 0) << test.out;
        RunResult list = kd::test::Run("/usr/bin/unzip", {"-Z1", archives[0]});
        EXPECT_EQ(list.out, "log_writer.log\n");  // bare file name
        RunResult content = kd::test::Run("/usr/bin/unzip", {"-p", archives[0], "log_writer.log"});
        EXPECT_TRUE(content.out == old) << "archived content differs";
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
    // Just below the limit: the writer starts without rotating and pushes the log past it.
    WriteFile(logPath(), OldLog(2097152 - 2000));
    ChildProcess writer(Writer(), {"repeat=20000:W"});
    ASSERT_TRUE(WaitFor(
        [&] {
            struct stat st {};
            return stat(logPath().c_str(), &st) == 0 && st.st_size > 2097152;
        },
        30s));
    RunWriter({"rotator"});
    ASSERT_TRUE(writer.Wait(120s));
    ASSERT_EQ(writer.exitCode(), 0);

    auto archives = Archives();
    ASSERT_EQ(archives.size(), 1u);
    RunResult content = kd::test::Run("/usr/bin/unzip", {"-p", archives[0]});
    ASSERT_EQ(content.exitCode, 0);
    std::string all = content.out + ReadFile(logPath());
    std::set<int> numbers;
    std::regex line(R"(\] W (\d+)\r\n)");
    for (auto it = std::sregex_iterator(all.begin(), all.end(), line); it != std::sregex_iterator();
         ++it)
        EXPECT_TRUE(numbers.insert(std::stoi((*it)[1])).second) << "twice: " << (*it)[1];
    EXPECT_EQ(numbers.size(), 20000u);
    // The writer was still at work on both sides of the rotation.
    std::string fresh = ReadFile(logPath());
    EXPECT_NE(fresh.find("] rotator\r\n"), std::string::npos);
    EXPECT_NE(fresh.find("] W "), std::string::npos);
    EXPECT_NE(content.out.find("] W "), std::string::npos);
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

    // No data folder: the folder "log" beside the program.
    std::filesystem::remove_all(sandbox.machineRoot() + "/var/lib");
    WriteFile(sandbox.machineRoot() + "/var/lib", "not a folder");
    r = kd::test::Run(copy, {"beside the program"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_TRUE(HasMessage(bin + "/log/log_writer.log", "beside the program"));

    // Not that either: the temporary folder.
    std::filesystem::remove_all(bin + "/log");
    WriteFile(bin + "/log", "not a folder");
    r = kd::test::Run(copy, {"in the temporary folder"});
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_TRUE(HasMessage(sandbox.tempDir() + "/log_writer.log", "in the temporary folder"));
}

}  // namespace
}  // namespace kd::test
