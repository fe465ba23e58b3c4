// portlinker against a private cupsd: the fax printer's backend added, found by the scheduler,
// added again, removed; the exact lines the tool prints; and the elevation through pkexec of a
// user without root rights.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "tests/harness/cupsd.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tools/portlinker/port_monitor.h"

namespace {

using kd::test::FileExists;
using kd::test::RunResult;
using namespace std::chrono_literals;

const char* const kMonitor = "ZORVClient-Port";

std::string Portlinker() {
    return kd::test::BuildPath("tools/portlinker/portlinker");
}

class PortlinkerTest : public kd::test::SandboxTest {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "registering a backend needs root";
        ASSERT_TRUE(cupsd_.Start()) << cupsd_.error();
        // The backend as setup finds it in its own folder.
        source_ = sandbox.path("setup/zorvfax");
        kd::test::WriteFile(source_, kd::test::ReadFile(kd::test::BuildPath("faxprinter/zorvfax")));
        chmod(source_.c_str(), 0755);
        SetTime(source_, time(nullptr) - 3600);
    }

    std::string Target() const { return cupsd_.serverBin() + "/backend/zorvfax"; }

    static void SetTime(const std::string& path, time_t t) {
        timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
    }

    std::map<std::string, std::string> Env() const {
        return {{"CUPS_SERVER", cupsd_.socket()}, {"CUPS_SERVERBIN", cupsd_.serverBin()}};
    }
    RunResult Tool(const std::vector<std::string>& args) const {
        return kd::test::Run(Portlinker(), args, 60s, Env());
    }
    bool Listed() const {
        return cupsd_.Client("lpinfo", {"-v"}).out.find("zorvfax:/") != std::string::npos;
    }
    bool Recorded() const {
        return kd::reg::KeyExists(kd::reg::Root::LocalMachine,
                                  kd::portlinker::MonitorKey(kMonitor));
    }

    kd::test::PrivateCupsd cupsd_{sandbox.path("c")};
    std::string source_;
};

TEST(PortlinkerUsage, ShortOrUnknownCommandLinesPrintTheSyntax) {
    const std::string usage =
        "syntax:\n add port monitor:\n  portlinker add <monitor.dll> <monitor name>\n"
        " remove port monitor:\n  portlinker del <monitor.dll> <monitor name>\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"add", "x"}, {"list", "x", "y"}}) {
        RunResult r = kd::test::Run(Portlinker(), args);
        EXPECT_EQ(r.out, usage);
        EXPECT_EQ(r.exitCode, 2);  // a wrong call is no success
    }
}

TEST_F(PortlinkerTest, AddCopiesRegistersAndAddAgainFindsItPresent) {
    RunResult r = Tool({"add", source_, kMonitor});
    EXPECT_EQ(r.out,
              "add port monitor 'ZORVClient-Port'\n"
              "copy '" +
                  source_ + "' to '" + Target() +
                  "'\n"
                  "register port monitor 'ZORVClient-Port'\n")
        << r.err;
    EXPECT_EQ(r.exitCode, 0);
    struct stat st {};
    ASSERT_EQ(stat(Target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(Listed()) << cupsd_.LogTail();
    EXPECT_TRUE(Recorded());

    // The same file in place: no copy, and the monitor is there already.
    r = Tool({"ADD", source_, kMonitor});
    EXPECT_EQ(r.out,
              "add port monitor 'ZORVClient-Port'\n"
              "register port monitor 'ZORVClient-Port'\n"
              "add port monitor: already present\n");
    EXPECT_EQ(r.exitCode, 0);

    // A newer source replaces the copy; the monitor stays registered.
    SetTime(source_, time(nullptr) - 60);
    r = Tool({"add", source_, kMonitor});
    EXPECT_NE(r.out.find("copy '"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("add port monitor: already present\n"), std::string::npos) << r.out;
    EXPECT_TRUE(FileExists(Target()));
}

TEST_F(PortlinkerTest, AnOlderSourceRegistersTheCopyInPlace) {
    kd::test::WriteFile(Target(), kd::test::ReadFile(source_));
    SetTime(source_, time(nullptr) - 7200);  // older than the copy in the backend folder
    RunResult r = Tool({"add", source_, kMonitor});
    EXPECT_EQ(r.out,
              "add port monitor 'ZORVClient-Port'\n"
              "register port monitor 'ZORVClient-Port'\n");
    EXPECT_EQ(r.exitCode, 0);
    // Put in place as the server requires it, which the plain copy was not.
    struct stat st {};
    ASSERT_EQ(stat(Target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(Listed());

    // Without a source the copy in place is used as well.
    r = Tool({"add", sandbox.path("setup/missing/zorvfax"), kMonitor});
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST_F(PortlinkerTest, FailuresAreReportedAndEndWithAnErrorCode) {
    // Neither source nor copy.
    RunResult r = Tool({"add", sandbox.path("nothing/zorvfax"), kMonitor});
    EXPECT_EQ(r.out,
              "add port monitor 'ZORVClient-Port'\n"
              "add port monitor: file '" +
                  sandbox.path("nothing/zorvfax") + "' not found\n");
    EXPECT_EQ(r.exitCode, 1);

    // A program the scheduler does not take for a backend (it names no device): not
    // registered, and the copy goes again.
    std::string bogus = sandbox.path("setup/notabackend");
    kd::test::WriteFile(bogus, "#!/bin/sh\nexit 1\n");
    chmod(bogus.c_str(), 0755);
    r = Tool({"add", bogus, "Bogus"});
    EXPECT_EQ(r.out,
              "add port monitor 'Bogus'\n"
              "copy '" +
                  bogus + "' to '" + cupsd_.serverBin() +
                  "/backend/notabackend'\n"
                  "register port monitor 'Bogus'\n"
                  "register failed: error code 2\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_FALSE(FileExists(cupsd_.serverBin() + "/backend/notabackend"));

    // Removing a monitor that is not registered: the file stays.
    kd::test::WriteFile(Target(), "#!/bin/sh\n");
    r = Tool({"del", source_, kMonitor});
    EXPECT_EQ(r.out, "remove port monitor 'ZORVClient-Port'\nremoving failed: error code 2\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(FileExists(Target()));
}

TEST_F(PortlinkerTest, DelRemovesTheMonitorUnlessAQueuePrintsThroughIt) {
    ASSERT_EQ(Tool({"add", source_, kMonitor}).exitCode, 0);
    ASSERT_TRUE(cupsd_.Lpadmin({"-p", "fax", "-E", "-v", "zorvfax:/"}));
    RunResult r = Tool({"del", source_, kMonitor});
    EXPECT_EQ(r.out, "remove port monitor 'ZORVClient-Port'\nremoving failed: error code 16\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(FileExists(Target()));

    ASSERT_TRUE(cupsd_.Lpadmin({"-x", "fax"}));
    r = Tool({"del", source_, kMonitor});
    EXPECT_EQ(r.out, "remove port monitor 'ZORVClient-Port'\ndelete file '" + Target() + "'\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(FileExists(Target()));
    EXPECT_FALSE(Listed());
    EXPECT_FALSE(Recorded());
}

// A user without root rights: the tool runs itself again through pkexec (here a stand-in found
// first in PATH, which records how it was called) and ends with that run's exit code.
TEST(PortlinkerElevation, WithoutRootItAsksPkexecWithTheSameArguments) {
    if (!kd::test::ReachableByOthers(kd::test::BuildPath("")))
        GTEST_SKIP() << "the build folder " << kd::test::BuildPath("")
                     << " is not reachable by other users (a private home folder on the way); "
                        "this test runs the build's programs as a second user";

    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    // Outside the sandbox, which only root may enter.
    char dirTemplate[] = "/tmp/portlinker-pkexec-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    chmod(dir.c_str(), 0777);
    const std::string record = dir + "/record";
    struct Row {
        const char* standIn;  // what the stand-in does after recording
        int exitCode;
    } rows[] = {
        {"exit 0", 0},
        {"exit 126", 126},  // the user did not allow it
        // A stand-in that gives no rights: the second run does not ask again.
        {"exec \"$@\"", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.standIn);
        unlink(record.c_str());
        kd::test::WriteFile(dir + "/pkexec", std::string("#!/bin/sh\necho \"$(id -u) $*\" >>") +
                                                 record + "\n" + row.standIn + "\n");
        chmod((dir + "/pkexec").c_str(), 0755);
        RunResult r = kd::test::Run(
            "/usr/bin/setpriv",
            {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
             "PATH=" + dir + ":/usr/bin:/bin", Portlinker(), "add", "/opt/x/zorvfax", "Fax Port"},
            30s);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
        EXPECT_EQ(kd::test::ReadFile(record),
                  "65534 " + Portlinker() + " add /opt/x/zorvfax Fax Port\n");
    }
    unlink(record.c_str());
    unlink((dir + "/pkexec").c_str());
    rmdir(dir.c_str());
}

}  // namespace
