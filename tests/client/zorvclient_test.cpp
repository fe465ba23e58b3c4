// zorvclient as a user meets it: real processes on a virtual X display with a tray host.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "platform/ipc/ipc.h"
#include "platform/system/folders.h"
#include "platform/system/session_lock.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/cupsd.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/session_keyring.h"
#include "tests/harness/xdisplay.h"

namespace {

using namespace std::chrono_literals;
using kd::test::ChildProcess;
using kd::test::FileExists;
using kd::test::WaitFor;

std::string ClientProgram() {
    return kd::test::BuildPath("client/app/zorvclient");
}

// The display's environment, and the leak checker told about system libraries' own leaks.
std::map<std::string, std::string> GuiEnv(const kd::test::VirtualDisplay& display) {
    auto env = display.env();
    // The machine's print server and its printers stay out of the tests.
    if (!std::getenv("CUPS_SERVER"))
        env["CUPS_SERVER"] = kd::sys::JoinPath(kd::sys::RuntimeDir(), "no-cups.sock");
    env["LSAN_OPTIONS"] = "suppressions=" + kd::test::SourcePath("tests/client/lsan.supp");
    return env;
}

class ZorvClientTest : public kd::test::SandboxTest {
  protected:
    void SetUp() override { ASSERT_TRUE(display.ok()) << display.why(); }
    void TearDown() override {
        if (client && client->started() && !client->Wait(0ms)) {
            kd::test::Run(ClientProgram(), {"-e"}, 20s, GuiEnv(display));
            client->Wait(10s);
        }
    }

    std::string LogPath() const {
        return kd::sys::JoinPath(sandbox.dataHome(), "KELDORA/log/zorvclient.log");
    }
    // The messages of the log, without their time stamps.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        if (!FileExists(LogPath())) return lines;
        std::istringstream in(kd::test::ReadFile(LogPath()));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t p = line.find("] ");
            lines.push_back(p == std::string::npos ? line : line.substr(p + 2));
        }
        return lines;
    }
    bool Logged(const std::string& message, std::chrono::milliseconds wait = 0ms) const {
        return WaitFor(
            [&] {
                for (const std::string& l : LogLines())
                    if (l == message) return true;
                return false;
            },
            wait, 50ms);
    }

    // The tray host's panel grows when an icon docks into it.
    int PanelWidth() const {
        std::string id = display.WaitForWindow("^panel$", 2s);
        std::string geo = display.Xdotool({"getwindowgeometry", id});
        size_t p = geo.find("Geometry: ");
        return p == std::string::npos ? 0
                                      : static_cast<int>(ParseDecimalPrefix(geo.substr(p + 10)));
    }
    void StartClient(const std::vector<std::string>& args = {}) {
        client = std::make_unique<ChildProcess>(ClientProgram(), args, GuiEnv(display));
        ASSERT_TRUE(WaitFor([&] { return PanelWidth() >= 16; }, 20s, 100ms))
            << "no icon in the tray; client output:\n"
            << client->Stdout() << client->Stderr();
        ASSERT_TRUE(
            WaitFor([] { return kd::ipc::EndpointExists(kd::ipc::kClientWindowClass); }, 10s));
    }
    // A tool run of zorvclient that may show windows.
    std::unique_ptr<ChildProcess> StartTool(const std::vector<std::string>& args) {
        return std::make_unique<ChildProcess>(ClientProgram(), args, GuiEnv(display));
    }
    // Presses Return in the window with that title.
    void PressReturnIn(const std::string& windowId) {
        display.Xdotool({"windowfocus", "--sync", windowId});
        display.Xdotool({"key", "--clearmodifiers", "Return"});
    }
    // The simulator as the client's server, plain KXTP, with an own number for callbacks.
    void UseServer(const simtest::SimServer& server) {
        ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
        ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server.port())));
        ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
        ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
    }
    void Screenshot(const std::string& name) {
        kd::sys::MakeDirs(kd::test::BuildPath("screenshots"));
        auto r = kd::test::Run(kd::test::BuildPath("tests/client/screen_grab"),
                               {kd::test::BuildPath("screenshots/" + name)}, 20s, GuiEnv(display));
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }

    kd::test::VirtualDisplay display;
    std::unique_ptr<ChildProcess> client;
};

TEST_F(ZorvClientTest, StartsIntoTheTrayLogsItsStartAndStopsWithE) {
    kd::test::WriteFile(kd::sys::JoinPath(sandbox.machineRoot(), "etc/os-release"),
                        "NAME=Test\nPRETTY_NAME=\"Testsystem 1\"\n");
    ASSERT_TRUE(RegSetNumber(false, "TSP_Installed", 1));
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "kx.example"));
    // A location that is already set keeps the start quiet about the locale.
    ASSERT_TRUE(RegSetNumber(true, "Country", 49));
    // A print server of our own with the fax printer on it.
    kd::test::PrivateCupsd cupsd(sandbox.path("cups"));
    kd::test::PrivateCupsd::Options options;
    options.fileDevice = true;
    ASSERT_TRUE(cupsd.Start(options)) << cupsd.error();
    ASSERT_TRUE(cupsd.Lpadmin({"-p", "zorvfax", "-E", "-v", "file:///dev/null", "-P",
                               kd::test::SourcePath("tests/print/fixtures/zorv-printer.ppd")}));
    setenv("CUPS_SERVER", cupsd.socket().c_str(), 1);
    StartClient();
    unsetenv("CUPS_SERVER");
    EXPECT_TRUE(kd::sys::SessionLock::IsHeld("zorv_provider_mutex"));

    std::vector<std::string> want = {"---",
                                     "start ZORV-Client 3.0.13 (15) x86_64",
                                     "running on Testsystem 1",
                                     "fax API driver not installed",
                                     "TAPI driver installed",
                                     "printer driver version 3",
                                     "Server: kx.example"};
    std::vector<std::string> started = LogLines();
    ASSERT_GE(started.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + want.size()), want);
    // The background server test probes at once and finds nobody at the made-up name.
    EXPECT_TRUE(Logged("connect to server, status 0", 20s));
    EXPECT_EQ(RegGetNumber("ClientOptions"), 3u);
    char defaultValue[64];
    EXPECT_TRUE(RegGetString("", defaultValue, sizeof defaultValue));
    EXPECT_STREQ(defaultValue, "ZORV Client");

    auto stop = kd::test::Run(ClientProgram(), {"-e"}, 20s);
    EXPECT_EQ(stop.exitCode, 0);
    ASSERT_TRUE(client->Wait(10s));
    EXPECT_EQ(client->exitCode(), 0);
    EXPECT_FALSE(kd::sys::SessionLock::IsHeld("zorv_provider_mutex"));
    std::vector<std::string> lines = LogLines();
    ASSERT_GE(lines.size(), want.size() + 3);
    // The stopping tool and the client each write their line; which comes first is up to them.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stop ZORV-Client"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ZORV-Client stopped"), 1);
    EXPECT_FALSE(kd::ipc::EndpointExists(kd::ipc::kClientWindowClass));
}

TEST_F(ZorvClientTest, SecondStartOpensTheSettingsOfTheFirstAndEnds) {
    StartClient();
    EXPECT_TRUE(display.Xdotool({"search", "--onlyvisible", "--name", "Einstellungen"}).empty());
    auto second = kd::test::Run(ClientProgram(), {}, 20s, GuiEnv(display));
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(Logged("someone tried to start me again, opening config instead"));
    EXPECT_FALSE(display.WaitForWindow("^Einstellungen für ZORV-Client$", 10s).empty());
    EXPECT_FALSE(client->Wait(0ms));  // the first one runs on
    // Only the first start went as far as the tray.
    std::vector<std::string> lines = LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "---"), 2);
    // The printer detection says in the client's log why it found no printer.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("printer detection: cannot reach the print server ",
                                               0) == 0;
                            }),
              2);
    Screenshot("settings_window.png");
}

TEST_F(ZorvClientTest, InstallGoesOnIntoTheTrayAndAFileSendWithoutTheFaxProviderSaysSo) {
    // Without the fax service's library the fax half of the installation says so in a box;
    // answered, the start goes on into the tray. Installing writes the machine-wide log.
    client = std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{"-i"},
                                            GuiEnv(display));
    std::string faxBox = display.WaitForWindow("^ZORV-Client$", 30s);
    ASSERT_FALSE(faxBox.empty()) << client->Stderr();
    PressReturnIn(faxBox);
    ASSERT_TRUE(WaitFor([&] { return PanelWidth() >= 16; }, 20s, 100ms)) << client->Stderr();
    ASSERT_TRUE(WaitFor([] { return kd::ipc::EndpointExists(kd::ipc::kClientWindowClass); }, 10s));
    const std::string machineLog = kd::sys::MachinePath("/var/log/keldora/zorvclient.log");
    EXPECT_TRUE(WaitFor(
        [&] {
            std::string log =
                FileExists(machineLog) ? kd::test::ReadFile(machineLog) : std::string();
            return log.find("libkeldora-fax.so not found") != std::string::npos &&
                   log.find("start ZORV-Client 3.0.13 (15) x86_64") != std::string::npos;
        },
        20s));
    EXPECT_TRUE(kd::sys::SessionLock::IsHeld("zorv_provider_mutex"));
    // The file-send forms check for the fax provider first; the usage text itself is shown once
    // the provider is there (the fax service's own tests).
    const std::vector<std::vector<std::string>> forms = {{"-s"}, {"-x", "/y"}};
    for (const auto& args : forms) {
        auto tool = StartTool(args);
        std::string box = display.WaitForWindow("^Faxversand-Fehler$", 20s);
        ASSERT_FALSE(box.empty()) << args[0] << ": " << tool->Stderr();
        PressReturnIn(box);
        ASSERT_TRUE(tool->Wait(20s)) << args[0];
        EXPECT_EQ(tool->exitCode(), 1) << args[0];
        EXPECT_EQ(tool->Stderr().find("not available"), std::string::npos) << tool->Stderr();
    }
    EXPECT_FALSE(client->Wait(0ms));  // the tray runs on
}

TEST_F(ZorvClientTest, AnUnreachableDisplayEndsTheStartWithAMessageAndTheStopLine) {
    // A display that is set but has no server behind it: a stale one in a remote shell.
    std::string unused;
    for (int n = 4000; n < 4100 && unused.empty(); ++n)
        if (!FileExists("/tmp/.X11-unix/X" + std::to_string(n)) &&
            !FileExists("/tmp/.X" + std::to_string(n) + "-lock"))
            unused = ":" + std::to_string(n);
    auto env = GuiEnv(display);
    env["DISPLAY"] = unused;
    auto r = kd::test::Run(ClientProgram(), {}, 30s, env);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(
        r.err.find("zorvclient: can't open the display: cannot connect to the X server " + unused),
        std::string::npos)
        << r.err;
    EXPECT_TRUE(Logged("error: can't open the display: cannot connect to the X server " + unused));
    ASSERT_FALSE(LogLines().empty());
    EXPECT_EQ(LogLines().back(), "stop ZORV-Client");
    EXPECT_FALSE(kd::sys::SessionLock::IsHeld("zorv_provider_mutex"));
    EXPECT_FALSE(FileExists(kd::ipc::EndpointPath(kd::ipc::kClientWindowClass)));
}

TEST_F(ZorvClientTest, ProvidersMessageOpensTheSettings) {
    StartClient();
    EXPECT_TRUE(display.Xdotool({"search", "--onlyvisible", "--name", "Einstellungen"}).empty());
    // What the telephony provider's configuration dialog sends.
    auto r = kd::test::Run(kd::test::BuildPath("tests/client/ipc_peer"),
                           {"registered", "WM_OPEN_SPCFG"}, 20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(display.WaitForWindow("^Einstellungen für ZORV-Client$", 10s).empty());
    Screenshot("settings_window_xvfb.png");
}

// A single-instance lock that cannot be taken ends the start, and the log names the call that
// failed on which file, with the error's text.
TEST_F(ZorvClientTest, ALockThatCannotBeTakenIsLoggedByTheFailingCall) {
    const std::string lock = kd::sys::SessionLock::PathOf("zorv_provider_mutex");
    ASSERT_FALSE(lock.empty());
    ASSERT_EQ(mkdir(lock.c_str(), 0700), 0) << lock;  // a folder where the lock file belongs
    auto r = kd::test::Run(ClientProgram(), {}, 30s);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(Logged("error: single-instance lock: open(" + lock + ") 21 Is a directory"))
        << kd::test::ReadFile(LogPath());
    rmdir(lock.c_str());
}

TEST_F(ZorvClientTest, StopWithoutARunningClientDoesNothingAndWritesNothing) {
    auto r = kd::test::Run(ClientProgram(), {"-e"}, 20s);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(FileExists(LogPath()));
    EXPECT_FALSE(FileExists(kd::sys::JoinPath(sandbox.dataHome(), "KELDORA/log")));
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(FileExists(kd::ipc::EndpointPath(kd::ipc::kClientWindowClass)));
}

TEST_F(ZorvClientTest, UrlOffersTheDecodedNumberAndHandsItToTheRunningClient) {
    ASSERT_TRUE(RegSetNumber(false, "TSP_Installed", 1));
    StartClient();
    auto tool = StartTool({"-url", "tel:%2B49-30-12"});
    std::string window = display.WaitForWindow("^Anruf ausführen$", 20s);
    ASSERT_FALSE(window.empty()) << tool->Stderr();
    PressReturnIn(window);
    ASSERT_TRUE(tool->Wait(20s));
    EXPECT_EQ(tool->exitCode(), 0) << tool->Stderr();
    // The number the window offered is the one the running client was asked to call.
    EXPECT_TRUE(Logged("callback requested to +49-30-12", 5s));
    char mru[64];
    EXPECT_TRUE(RegGetString("MRUPhone", mru, sizeof mru));
    EXPECT_STREQ(mru, "+49-30-12");
}

TEST_F(ZorvClientTest, UrlWithoutARunningClientOrWithoutTheTelephonyDriverShowsTheErrorBoxes) {
    auto tool = StartTool({"-url", "tel:123"});
    std::string box = display.WaitForWindow("^ZORV-Client Fehler$", 20s);
    ASSERT_FALSE(box.empty());
    PressReturnIn(box);
    ASSERT_TRUE(tool->Wait(20s));
    EXPECT_EQ(tool->exitCode(), 0);

    StartClient();  // the telephony provider is not installed
    tool = StartTool({"-url", "tel:123"});
    box = display.WaitForWindow("^Telefonie-Fehler$", 20s);
    ASSERT_FALSE(box.empty());
    PressReturnIn(box);
    ASSERT_TRUE(tool->Wait(20s));

    // A first word that only starts with -url gives the short usage text.
    tool = StartTool({"-urlfoo", "tel:123"});
    box = display.WaitForWindow("^ZORV-Client$", 20s);
    ASSERT_FALSE(box.empty());
    PressReturnIn(box);
    ASSERT_TRUE(tool->Wait(20s));
    EXPECT_EQ(tool->exitCode(), 0);
    EXPECT_FALSE(Logged("callback requested to 123"));
}

TEST_F(ZorvClientTest, TelLinkCallbackReachesTheServerAndComesBack) {
    ASSERT_TRUE(RegSetNumber(false, "TSP_Installed", 1));
    simtest::SimServer server(sandbox, {"--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    UseServer(server);
    StartClient();
    auto tool = StartTool({"-url", "tel:0409999"});
    std::string window = display.WaitForWindow("^Anruf ausführen$", 20s);
    ASSERT_FALSE(window.empty()) << tool->Stderr();
    PressReturnIn(window);
    ASSERT_TRUE(tool->Wait(20s));
    EXPECT_EQ(tool->exitCode(), 0);
    EXPECT_TRUE(Logged("Status: Verbindung hergestellt", 20s));
    for (const char* line :
         {"callback requested to 0409999", "Status: Verbindung mit Server 127.0.0.1",
          "Status: Nummer wird gewählt", "Status: Gegenstelle antwortet"})
        EXPECT_TRUE(Logged(line)) << line;
    // The simulator journals the call as it closes the connection.
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const auto& j : server.JournalLines())
                if (j["request"] == "PUT tapi_callback.kdd KXTP/2.0" &&
                    j["answers"].back() == "KXTP/2.0 200 OK")
                    return true;
            return false;
        },
        5s));
    Screenshot("callback_done.png");
}

// In a session with a keyring the client's start moves the server password there, and its
// requests take it from there: the server lets in only the account with the right password.
TEST_F(ZorvClientTest, ThePasswordMovesIntoTheSessionsKeyringAndRequestsCarryIt) {
    if (!kd::test::SessionKeyring::Installed())
        GTEST_SKIP() << kd::test::SessionKeyring::kDaemon
                     << " is not installed (package gnome-keyring): this test needs a real "
                        "keyring daemon";
    kd::test::SessionKeyring keyring(sandbox);
    ASSERT_TRUE(keyring.StartKeyring(true)) << keyring.Output();
    ASSERT_TRUE(RegSetNumber(false, "TSP_Installed", 1));
    const std::string users = sandbox.path("users");
    kd::test::WriteFile(users, "anna geheim\n");
    simtest::SimServer server(sandbox, {"--delay-ms", "0", "--users", users});
    ASSERT_TRUE(server.ok());
    UseServer(server);
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "anna"));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "geheim"));

    StartClient();
    EXPECT_TRUE(Logged("FaxServerPass moved from the user hive into the keyring", 10s));
    std::string bytes;
    EXPECT_FALSE(RegGetBinary("FaxServerPass", bytes));
    EXPECT_EQ(keyring.SecretTool({"lookup", "setting", "FaxServerPass"}).out, "geheim");

    auto tool = StartTool({"-url", "tel:0409999"});
    std::string window = display.WaitForWindow("^Anruf ausführen$", 20s);
    ASSERT_FALSE(window.empty()) << tool->Stderr();
    PressReturnIn(window);
    ASSERT_TRUE(tool->Wait(20s));
    EXPECT_TRUE(WaitFor(
        [&] {
            for (const auto& j : server.JournalLines())
                if (j["request"] == "PUT tapi_callback.kdd KXTP/2.0" &&
                    j["answers"].back() == "KXTP/2.0 200 OK")
                    return true;
            return false;
        },
        20s));
    EXPECT_EQ(kd::test::ReadFile(LogPath()).find("geheim"), std::string::npos);
}

TEST_F(ZorvClientTest, WithAllSlotsBusyTheHandOffReportsAnActiveConnection) {
    ASSERT_TRUE(RegSetNumber(false, "TSP_Installed", 1));
    // Every callback rings and then waits for the server, which keeps its slot taken.
    std::string scenario = sandbox.path("scenario.json");
    kd::test::WriteFile(scenario, R"({"rules": {"030111": {"hang": true}}})");
    simtest::SimServer server(sandbox, {"--delay-ms", "0", "--scenario", scenario});
    ASSERT_TRUE(server.ok());
    UseServer(server);
    StartClient();
    auto r = kd::test::Run(kd::test::BuildPath("tests/client/ipc_peer"),
                           {"copydata", "2", "030111", "129"}, 60s);
    std::string want;
    for (int i = 0; i < 128; ++i) want += "reply 1\n";
    EXPECT_EQ(r.out, want + "reply 0\n");
    // Another data kind is refused as well.
    r = kd::test::Run(kd::test::BuildPath("tests/client/ipc_peer"), {"copydata", "1", "x"}, 20s);
    EXPECT_EQ(r.out, "reply 0\n");

    auto tool = StartTool({"-url", "tel:0302"});
    std::string window = display.WaitForWindow("^Anruf ausführen$", 20s);
    ASSERT_FALSE(window.empty());
    PressReturnIn(window);
    std::string box = display.WaitForWindow("^ZORV-Client Fehler$", 20s);
    ASSERT_FALSE(box.empty());
    Screenshot("busy_box.png");
    PressReturnIn(box);
    ASSERT_TRUE(tool->Wait(20s));
    EXPECT_EQ(tool->exitCode(), 0);
    EXPECT_FALSE(Logged("callback requested to 0302"));
}

TEST_F(ZorvClientTest, TheDisplayGoingAwayEndsTheClientInOrder) {
    StartClient();
    display.StopServer();
    ASSERT_TRUE(client->Wait(20s));
    EXPECT_EQ(client->exitCode(), 0) << client->Stderr();
    std::vector<std::string> lines = LogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "end of session: the connection to the display is lost (error 1)"),
              lines.end());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "stop ZORV-Client");
    EXPECT_FALSE(kd::sys::SessionLock::IsHeld("zorv_provider_mutex"));
}

TEST_F(ZorvClientTest, SigtermDuringCallbacksLetsThemFinishOrRecordsThemAndEndsInOrder) {
    // One callback the server answers after a while, one it never answers.
    std::string scenario = sandbox.path("scenario.json");
    kd::test::WriteFile(scenario, R"({"rules": {"030111": {"hang": true}}})");
    simtest::SimServer server(sandbox, {"--delay-ms", "800", "--scenario", scenario});
    ASSERT_TRUE(server.ok());
    UseServer(server);
    StartClient();
    auto peer = kd::test::BuildPath("tests/client/ipc_peer");
    EXPECT_EQ(kd::test::Run(peer, {"copydata", "2", "0409999"}, 20s).out, "reply 1\n");
    EXPECT_EQ(kd::test::Run(peer, {"copydata", "2", "030111"}, 20s).out, "reply 1\n");
    ASSERT_TRUE(Logged("Status: Verbindung mit Server 127.0.0.1", 10s));

    ASSERT_EQ(kill(client->pid(), SIGTERM), 0);
    ASSERT_TRUE(client->Wait(30s));
    EXPECT_EQ(client->exitCode(), 0) << client->Stderr();
    std::vector<std::string> lines = LogLines();
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line); };
    auto end = at("end of session: SIGTERM");
    ASSERT_NE(end, lines.end());
    // The answered callback was let finish after the signal; the other one is on record.
    EXPECT_GT(at("Status: Verbindung hergestellt"), end);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.rfind("stop: callback in slot 1 still running, status 20",
                                              0) == 0;
                           }),
              lines.end())
        << kd::test::ReadFile(LogPath());
    EXPECT_EQ(lines.back(), "stop ZORV-Client");
    // Nothing new was taken after the signal.
    EXPECT_FALSE(kd::ipc::EndpointExists(kd::ipc::kClientWindowClass));
    EXPECT_FALSE(kd::sys::SessionLock::IsHeld("zorv_provider_mutex"));
}

TEST_F(ZorvClientTest, TrayMenuOpensOnTheRightButtonAndEndsTheClientOnRequest) {
    ASSERT_TRUE(RegSetNumber(false, "TSP_Installed", 1));
    StartClient();
    // The icon sits at the start of the panel, which lies along the top edge.
    display.Xdotool({"mousemove", "12", "16", "click", "3"});
    ASSERT_TRUE(WaitFor(
        [&] {
            std::string ids = display.Xdotool({"search", "--onlyvisible", "--class", "zorvclient"});
            return std::count(ids.begin(), ids.end(), '\n') >= 1;  // the icon and the menu
        },
        10s, 100ms));
    std::this_thread::sleep_for(300ms);  // let the menu paint before the picture is taken
    Screenshot("tray_menu.png");

    // "Programm beenden" is the last item: the question comes, and OK ends the client.
    display.Xdotool({"key", "Up", "Return"});
    std::string question = display.WaitForWindow("^ZORV-Client beenden$", 10s);
    ASSERT_FALSE(question.empty());
    PressReturnIn(question);
    ASSERT_TRUE(client->Wait(10s));
    EXPECT_EQ(client->exitCode(), 0);
    EXPECT_EQ(LogLines().back(), "stop ZORV-Client");
}

// Every mode of the program that shows a window ends in order when the session ends it: with the
// X server gone (the toolkit then ends the process from inside its loop) and with SIGTERM. Each
// case on a display of its own, which the display case ends.
TEST_F(ZorvClientTest, EveryModeWithWindowsEndsInOrderWithTheDisplayOrSigterm) {
    const std::string document = sandbox.path("tmp/brief.pdf");
    kd::test::WriteFile(document, "%PDF-1.4\n");
    const std::string faxLibrary = kd::test::BuildPath("platform/faxservice");
    const auto post = [](const char* command) {
        return [command](kd::test::VirtualDisplay&) {
            kd::test::Run(kd::test::BuildPath("tests/client/ipc_peer"), {"command", command}, 20s);
        };
    };
    struct Mode {
        const char* name;
        bool tray;                      // the tray client runs
        std::vector<std::string> args;  // the mode's process; none: the tray is the one ended
        std::function<void(kd::test::VirtualDisplay&)> open;  // brings the window up, may be null
        const char* title;                                    // the window then shown
        const char* stopLine;  // the mode's own last line after the end line; null: none
    };
    const Mode modes[] = {
        {"tray with the settings window",
         true,
         {},
         [](kd::test::VirtualDisplay& d) {
             kd::test::Run(ClientProgram(), {}, 20s, GuiEnv(d));  // a second start
         },
         "^Einstellungen für ZORV-Client$",
         "stop ZORV-Client"},
        {"tray with the contacts window", true, {}, post("1031"), "^Kontakte$", "stop ZORV-Client"},
        {"fax administration",
         false,
         {"-spool"},
         nullptr,
         "^ZORV-Client Faxverwaltung$",
         "fax administration stopped"},
        {"fax administration with a message box",
         false,
         {"-spool"},
         [](kd::test::VirtualDisplay& d) {
             const std::string w = d.WaitForWindow("^ZORV-Client Faxverwaltung$", 20s);
             d.Xdotool({"windowfocus", "--sync", w});
             d.Xdotool({"key", "--clearmodifiers", "Tab", "space"});  // "Einstellungen"
         },
         "^ZORV-Client Fehler$",
         "fax administration stopped"},
        {"dial box of a tel: link",
         true,
         {"-url", "tel:0409999"},
         nullptr,
         "^Anruf ausführen$",
         nullptr},
        {"error box of a tel: link",
         false,
         {"-url", "tel:0409999"},
         nullptr,
         "^ZORV-Client Fehler$",
         nullptr},
        {"number entry of a file send", false, {document}, nullptr, "^Fax versenden$", nullptr},
    };
    ASSERT_TRUE(RegSetNumber(false, "TSP_Installed", 1));
    ASSERT_TRUE(RegSetNumber(false, "FSP_Installed", 1));
    for (const Mode& mode : modes) {
        for (const bool byDisplay : {true, false}) {
            const std::string what =
                std::string(mode.name) + (byDisplay ? ", display gone" : ", SIGTERM");
            SCOPED_TRACE(what);
            unlink(LogPath().c_str());
            kd::test::VirtualDisplay screen(mode.tray);
            ASSERT_TRUE(screen.ok()) << screen.why();
            auto env = GuiEnv(screen);
            env["LD_LIBRARY_PATH"] = faxLibrary;
            std::unique_ptr<ChildProcess> tray, tool;
            if (mode.tray) {
                tray = std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{},
                                                      env);
                ASSERT_TRUE(WaitFor(
                    [] { return kd::ipc::EndpointExists(kd::ipc::kClientWindowClass); }, 20s))
                    << tray->Stderr();
            }
            if (!mode.args.empty())
                tool = std::make_unique<ChildProcess>(ClientProgram(), mode.args, env);
            if (mode.open) mode.open(screen);
            ASSERT_FALSE(screen.WaitForWindow(mode.title, 20s).empty())
                << (tool ? tool->Stderr() : tray->Stderr());
            ChildProcess& ended = tool ? *tool : *tray;
            if (byDisplay)
                screen.StopServer();
            else
                ASSERT_EQ(kill(ended.pid(), SIGTERM), 0);
            ASSERT_TRUE(ended.Wait(30s));
            EXPECT_EQ(ended.exitCode(), 0) << ended.Stderr();
            EXPECT_EQ(ended.Stderr().find("Sanitizer"), std::string::npos) << ended.Stderr();
            EXPECT_EQ(ended.Stderr().find("runtime error"), std::string::npos) << ended.Stderr();
            const std::vector<std::string> lines = LogLines();
            const auto end = std::find(
                lines.begin(), lines.end(),
                byDisplay ? "end of session: the connection to the display is lost (error 1)"
                          : "end of session: SIGTERM");
            EXPECT_NE(end, lines.end()) << kd::test::ReadFile(LogPath());
            if (mode.stopLine) {
                EXPECT_NE(std::find(end, lines.end(), mode.stopLine), lines.end())
                    << kd::test::ReadFile(LogPath());
            }
            // The tray beside a tool ends with the display, in order too.
            if (tray && tool && byDisplay) {
                ASSERT_TRUE(tray->Wait(30s));
                EXPECT_EQ(tray->exitCode(), 0) << tray->Stderr();
            }
            if (tray && !tray->Wait(0ms)) {
                kd::test::Run(ClientProgram(), {"-e"}, 20s, env);
                tray->Wait(10s);
            }
        }
    }
}

}  // namespace

// The crash reporter is installed at start: a fatal signal leaves a report and its dump in the
// log folder and the summary in the log, and the client ends as killed by the signal. (The
// sanitizer of the test build hands the signal over, as it would not otherwise.)
TEST_F(ZorvClientTest, AFatalSignalLeavesACrashReport) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps the fatal signals for itself";
#endif
    auto env = GuiEnv(display);
    env["ASAN_OPTIONS"] = "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0";
    client = std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{}, env);
    ASSERT_TRUE(WaitFor([&] { return PanelWidth() >= 16; }, 20s, 100ms)) << client->Stderr();
    // To the main thread, which waits in the tray's message loop.
    ASSERT_EQ(syscall(SYS_tgkill, client->pid(), client->pid(), SIGSEGV), 0);
    ASSERT_TRUE(client->Wait(60s));
    EXPECT_EQ(client->exitCode(), 128 + SIGSEGV);
    EXPECT_TRUE(Logged(" error: exception raised"));
    EXPECT_TRUE(Logged("  code: 0xe000000b (SIGSEGV (Segmentation fault))"));
    std::string folder = kd::sys::JoinPath(sandbox.dataHome(), "KELDORA/log/");
    std::string report;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("_zorvclient.", 0) == 0 && name.size() > 7 &&
                name.compare(name.size() - 7, 7, ".report") == 0) {
                report = kd::test::ReadFile(folder + name);
                name.replace(name.size() - 7, 7, ".dmp");
                EXPECT_TRUE(FileExists(folder + name)) << name;
            }
        }
        closedir(d);
    }
    EXPECT_NE(report.find("  code: 0xe000000b (SIGSEGV (Segmentation fault))\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("RunZorvClient"), std::string::npos) << report;
    EXPECT_NE(report.find(ClientProgram() + "\n"), std::string::npos) << report;
}
