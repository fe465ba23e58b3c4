/*
 * Runs the respawn probe as a child process and checks RespawnProcess from outside. The probe
 * either respawns itself with a write command or first deletes its own executable; it then prints
 * its result and its session. The first test reads the report the started copy writes and compares
 * it line by line. The second checks that the failure reports ENOENT and is logged under the
 * copy's name in the sandbox's log folder.
 */
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/cpp/sysutil.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/sysutil/log_capture.h"

using kd::test::LoggedTest;
using kd::test::SandboxTest;

namespace {
const std::string kProbe = "tests/sysutil/sysutil_respawn_probe";
}

TEST_F(SandboxTest, RespawnStartsTheProgramAgainDetachedInItsFolder) {
    const std::string marker = sandbox.path("with blank/report file");
    std::filesystem::create_directories(sandbox.path("with blank"));
    // The parameter string mixes a double-quoted path with a blank in it, two blanks, a
    // single-quoted pair of words and a tab. The report shows the split: the path becomes argv[2],
    // and "two words" and "third" arrive as the separate arguments that follow it.
    auto r = kd::test::Run(kd::test::BuildPath(kProbe),
                           {"respawn", "write \"" + marker + "\"  'two words'\tthird"},
                           std::chrono::seconds(30));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The probe prints its result line before its session line; "1 0" means success with errno 0.
    ASSERT_EQ(r.out.rfind("result 1 0\nsession=", 0), 0u) << r.out;
    ASSERT_TRUE(
        kd::test::WaitFor([&] { return kd::test::FileExists(marker); }, std::chrono::seconds(20)));
    std::string folder = kd::test::BuildPath("tests/sysutil");
    // A session of its own (not the starter's), the program folder, the words as quoted, and
    // nothing of the starter's open files.
    std::string starterSession = r.out.substr(r.out.find("session="));
    std::string report = kd::test::ReadFile(marker);
    // The copy's session must not equal the starter's.
    EXPECT_EQ(report.find(starterSession), std::string::npos) << report;
    auto session = report.find("session=");
    ASSERT_NE(session, std::string::npos);
    // The session line differs from run to run, so everything from "session=" through its newline
    // is erased before the rest is compared as one fixed string.
    report.erase(session, report.find('\n', session) + 1 - session);
    EXPECT_EQ(report, "cwd=" + folder + "\n" +
                          "arg=two words\n"
                          "arg=third\n"
                          "stdin=/dev/null\n"
                          "files=3\n");
}

TEST_F(SandboxTest, RespawnOfARemovedExecutableFailsAndLogs) {
    const std::string copy = sandbox.path("bin/probe_copy");
    std::filesystem::create_directories(sandbox.path("bin"));
    // A private copy is used because the probe deletes its own executable before respawning.
    std::filesystem::copy_file(kd::test::BuildPath(kProbe), copy);
    chmod(copy.c_str(), 0755);
    const std::string marker = sandbox.path("never");
    auto r =
        kd::test::Run(copy, {"delete-and-respawn", "write " + marker}, std::chrono::seconds(30));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // "result 0" followed by ENOENT's number: the respawn failed and reported the missing file
    // through errno.
    EXPECT_EQ(r.out.rfind("result 0 " + std::to_string(ENOENT) + "\n", 0), 0u) << r.out;
    EXPECT_FALSE(kd::test::FileExists(copy));
    EXPECT_FALSE(kd::test::FileExists(marker));
    std::string log =
        kd::test::ReadFile(sandbox.machineRoot() + "/var/log/keldora/probe_copy.log");
    EXPECT_NE(log.find("] RespawnProcess 2 No such file or directory\r\n"), std::string::npos)
        << log;
}
