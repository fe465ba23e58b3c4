// "zorvclient -spool" as a user meets it: the fax administration as a process of its own on a
// virtual X display with a tray host, next to the running client.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cpp/settings.h"
#include "platform/ipc/ipc.h"
#include "platform/system/folders.h"
#include "tests/harness/cupsd.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/xdisplay.h"

namespace {

using namespace std::chrono_literals;
using kd::test::ChildProcess;
using kd::test::WaitFor;

constexpr char kAdminTitle[] = "^ZORV-Client Faxverwaltung$";

std::string ClientProgram() {
    return kd::test::BuildPath("client/app/zorvclient");
}

class FaxAdminProcessTest : public kd::test::SandboxTest {
  protected:
    void SetUp() override { ASSERT_TRUE(display.ok()) << display.why(); }
    void TearDown() override {
        admin.reset();
        if (client && client->started() && !client->Wait(0ms)) {
            kd::test::Run(ClientProgram(), {"-e"}, 20s, Env());
            client->Wait(10s);
        }
    }
    std::map<std::string, std::string> Env() const {
        auto env = display.env();
        env["CUPS_SERVER"] = cupsSocket.empty()
                                 ? kd::sys::JoinPath(kd::sys::RuntimeDir(), "no-cups.sock")
                                 : cupsSocket;
        env["LSAN_OPTIONS"] = "suppressions=" + kd::test::SourcePath("tests/client/lsan.supp");
        return env;
    }
    std::string LogPath() const {
        return kd::sys::JoinPath(sandbox.dataHome(), "KELDORA/log/zorvclient.log");
    }
    std::string Log() const {
        return kd::test::FileExists(LogPath()) ? kd::test::ReadFile(LogPath()) : "(no log)";
    }
    void StartClient() {
        client = std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{}, Env());
        ASSERT_TRUE(
            WaitFor([] { return kd::ipc::EndpointExists(kd::ipc::kClientWindowClass); }, 20s, 50ms))
            << client->Stderr() << Log();
    }
    std::vector<std::string> Windows(const std::string& title) const {
        std::vector<std::string> ids;
        std::string out = display.Xdotool({"search", "--onlyvisible", "--name", title});
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            if (end == std::string::npos) end = out.size();
            if (end > start) ids.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        return ids;
    }
    void Screenshot(const std::string& name) {
        kd::sys::MakeDirs(kd::test::BuildPath("screenshots"));
        auto r = kd::test::Run(kd::test::BuildPath("tests/client/screen_grab"),
                               {kd::test::BuildPath("screenshots/" + name)}, 20s, Env());
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    kd::test::VirtualDisplay display;
    std::string cupsSocket;
    std::unique_ptr<ChildProcess> client;
    std::unique_ptr<ChildProcess> admin;
};

TEST_F(FaxAdminProcessTest, OneWindowPerSessionASecondStartBringsItToTheFront) {
    StartClient();
    admin =
        std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{"-spool"}, Env());
    const std::string window = display.WaitForWindow(kAdminTitle, 20s);
    ASSERT_FALSE(window.empty()) << admin->Stderr() << Log();
    ASSERT_TRUE(kd::test::WaitForLine(LogPath(), "fax administration started", 10s));
    // Its own spool watch has made the folder.
    EXPECT_TRUE(kd::test::FileExists(sandbox.dataHome() + "/KELDORA/spool"));

    // Something else takes the keyboard; a second start gives it back to the window.
    const std::string panel = display.WaitForWindow("^panel$", 5s);
    ASSERT_FALSE(panel.empty());
    display.Xdotool({"windowfocus", "--sync", panel});
    ASSERT_NE(display.Xdotool({"getwindowfocus"}), window);
    kd::test::RunResult second = kd::test::Run(ClientProgram(), {"-spool"}, 30s, Env());
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(kd::test::WaitForLine(
        LogPath(), "fax administration is open already, brought to the front", 5s));
    EXPECT_TRUE(WaitFor([&] { return display.Xdotool({"getwindowfocus"}) == window; }, 10s, 50ms))
        << display.Xdotool({"getwindowfocus"}) << " window " << window << " panel " << panel;
    EXPECT_EQ(Windows(kAdminTitle).size(), 1u);
    EXPECT_FALSE(admin->Wait(0ms)) << "the first window runs on";

    // The keyboard reaches the toolbar: with no jobs only "Einstellungen" takes the focus, and
    // the running client opens its settings window.
    display.Xdotool({"windowfocus", "--sync", window});
    display.Xdotool({"key", "--clearmodifiers", "Tab", "space"});
    EXPECT_FALSE(display.WaitForWindow("^Einstellungen für ZORV-Client$", 10s).empty()) << Log();
    Screenshot("fax_admin_xvfb.png");
}

TEST_F(FaxAdminProcessTest, SettingsWithoutARunningClientSaySo) {
    admin =
        std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{"-spool"}, Env());
    const std::string window = display.WaitForWindow(kAdminTitle, 20s);
    ASSERT_FALSE(window.empty()) << admin->Stderr() << Log();
    display.Xdotool({"windowfocus", "--sync", window});
    display.Xdotool({"key", "--clearmodifiers", "Tab", "space"});
    const std::string box = display.WaitForWindow("^ZORV-Client Fehler$", 10s);
    ASSERT_FALSE(box.empty());
    display.Xdotool({"windowfocus", "--sync", box});
    display.Xdotool({"key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(display.WaitForWindowGone("^ZORV-Client Fehler$", 10s));
    EXPECT_FALSE(admin->Wait(0ms));
}

// With the fax printer installed, the tray's "Faxverwaltung" starts the window as its own
// process (the entry's command, posted as the menu posts it).
TEST_F(FaxAdminProcessTest, TheTrayEntryStartsTheAdministration) {
    if (geteuid() != 0) GTEST_SKIP() << "the private print server with the fax printer needs root";
    kd::test::PrivateCupsd cupsd{sandbox.path("cups")};
    ASSERT_TRUE(cupsd.Start()) << cupsd.error();
    kd::test::RunResult install =
        kd::test::Run(kd::test::BuildPath("counterparts/faxprinter/zorvfax-install"),
                      {"--cups-root", cupsd.serverBin(), "--server", cupsd.socket()}, 60s);
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err << cupsd.LogTail();
    cupsSocket = cupsd.socket();
    StartClient();
    ASSERT_TRUE(kd::test::WaitForLine(LogPath(), "print spooler started", 20s)) << Log();
    kd::test::RunResult post =
        kd::test::Run(kd::test::BuildPath("tests/client/ipc_peer"), {"command", "1027"}, 20s);
    ASSERT_EQ(post.exitCode, 0) << post.err;
    const std::string window = display.WaitForWindow(kAdminTitle, 20s);
    ASSERT_FALSE(window.empty()) << Log();
    EXPECT_TRUE(kd::test::WaitForLine(LogPath(), "fax administration started", 10s));
    const pid_t pid =
        static_cast<pid_t>(std::stol("0" + display.Xdotool({"getwindowpid", window})));
    ASSERT_GT(pid, 0);
    EXPECT_NE(pid, client->pid());
    // The window is a process of its own: ending the tray leaves it open.
    kd::test::Run(ClientProgram(), {"-e"}, 20s, Env());
    ASSERT_TRUE(client->Wait(20s));
    EXPECT_EQ(Windows(kAdminTitle).size(), 1u);
    // Not our child: ended here, so it does not outlive the test.
    kill(pid, SIGTERM);
    EXPECT_TRUE(display.WaitForWindowGone(kAdminTitle, 10s));
}

}  // namespace
