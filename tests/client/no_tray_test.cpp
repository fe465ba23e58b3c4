// zorvclient on a desktop without a notification area: a virtual X display without a tray host
// and the sandbox's own session bus, with or without a notification daemon on it. The client
// runs on, sends what is printed, takes tel: links, and says what it has to say as desktop
// notifications, or in its log when nobody shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/cpp/settings.h"
#include "platform/ipc/ipc.h"
#include "platform/system/folders.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/cupsd.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/session_keyring.h"
#include "tests/harness/xdisplay.h"
#include "tests/spool/spool_fixture.h"

namespace {

using namespace std::chrono_literals;
using kd::test::ChildProcess;
using kd::test::WaitFor;

const char kNoAreaLine[] =
    "no notification area on this display (no StatusNotifierItem or XEmbed tray host): running "
    "without an icon, messages go to desktop notifications";

std::string ClientProgram() {
    return kd::test::BuildPath("client/app/zorvclient");
}

class NoTrayTest : public kd::test::SandboxTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << display.why();
        // The session bus at the address the sandbox gives every program. It starts no service
        // on demand: the machine's notification daemon would come up without the display.
        busAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        kd::test::WriteFile(sandbox.path("session-bus.conf"),
                            kd::test::SessionBusConfig(busAddress));
        bus = std::make_unique<ChildProcess>(
            "/usr/bin/dbus-daemon",
            std::vector<std::string>{"--nofork", "--nopidfile",
                                     "--config-file=" + sandbox.path("session-bus.conf")});
        ASSERT_TRUE(
            WaitFor([&] { return kd::test::FileExists(sandbox.runtimeDir() + "/bus"); }, 10s, 20ms))
            << bus->Stderr();
        // Every call to a notification service, as the bus carries it.
        monitor = std::make_unique<ChildProcess>(
            "/usr/bin/dbus-monitor",
            std::vector<std::string>{"--address", busAddress,
                                     "interface='org.freedesktop.Notifications'"});
        ASSERT_TRUE(monitor->WaitForOutput("NameAcquired", 10s)) << monitor->Stderr();
    }
    void TearDown() override {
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
    bool Logged(const std::string& text, std::chrono::milliseconds wait) const {
        return kd::test::WaitForLine(LogPath(), text, wait);
    }

    // A notification daemon that draws on the display, owning its name on the bus.
    void StartNotificationDaemon() {
        auto env = display.env();
        dunst = std::make_unique<ChildProcess>("/usr/bin/dunst", std::vector<std::string>{}, env);
        ASSERT_TRUE(WaitFor(
            [&] {
                auto r = kd::test::Run(
                    "/usr/bin/dbus-send",
                    {"--bus=" + busAddress, "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     "string:org.freedesktop.Notifications"},
                    5s);
                return r.out.find("boolean true") != std::string::npos;
            },
            20s, 100ms))
            << dunst->Stderr();
    }
    // The fax printer on a print server of our own: only then the client spools.
    void InstallFaxPrinter() {
        kd::test::PrivateCupsd::Options options;
        options.fileDevice = true;
        ASSERT_TRUE(cupsd.Start(options)) << cupsd.error();
        ASSERT_TRUE(cupsd.Lpadmin({"-p", "zorvfax", "-E", "-v", "file:///dev/null", "-P",
                                   kd::test::SourcePath("tests/print/fixtures/zorv-printer.ppd")}));
        cupsSocket = cupsd.socket();
    }
    void UseServer(const simtest::SimServer& server) {
        ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
        ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server.port())));
        ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
        ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
        ASSERT_TRUE(RegSetNumber(false, "TSP_Installed", 1));
    }
    void StartClient() {
        client = std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{}, Env());
        ASSERT_TRUE(
            WaitFor([] { return kd::ipc::EndpointExists(kd::ipc::kClientWindowClass); }, 20s, 50ms))
            << client->Stderr() << Log();
        ASSERT_TRUE(Logged(kNoAreaLine, 20s)) << Log();
    }
    // A tel: link through zorvclient -url, answered in the number window with Return.
    void CallThroughTelLink(const std::string& number) {
        auto tool = std::make_unique<ChildProcess>(
            ClientProgram(), std::vector<std::string>{"-url", "tel:" + number}, Env());
        const std::string window = display.WaitForWindow("^Anruf ausführen$", 20s);
        ASSERT_FALSE(window.empty()) << tool->Stderr() << Log();
        display.Xdotool({"windowfocus", "--sync", window});
        display.Xdotool({"key", "--clearmodifiers", "Return"});
        ASSERT_TRUE(tool->Wait(20s));
        EXPECT_EQ(tool->exitCode(), 0) << tool->Stderr();
        EXPECT_TRUE(Logged("callback requested to " + number, 10s)) << Log();
    }
    // The Notify calls so far with this summary and body, as dbus-monitor prints the arguments.
    bool Notified(const std::string& summary, const std::string& body,
                  std::chrono::milliseconds wait) const {
        const std::string needle = "   string \"" + summary + "\"\n   string \"" + body + "\"\n";
        return WaitFor([&] { return monitor->Stdout().find(needle) != std::string::npos; }, wait,
                       50ms);
    }
    void Screenshot(const std::string& name) {
        kd::sys::MakeDirs(kd::test::BuildPath("screenshots"));
        auto r = kd::test::Run(kd::test::BuildPath("tests/client/screen_grab"),
                               {kd::test::BuildPath("screenshots/" + name)}, 20s, Env());
        EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    size_t FaxesAt(const simtest::SimServer& server) const {
        size_t n = 0;
        for (const nlohmann::json& line : server.JournalLines())
            if (line["request"] == "PUT fax_send.kdd KXTP/2.0" &&
                line["answers"].back() == "KXTP/2.0 200 OK")
                ++n;
        return n;
    }

    kd::test::VirtualDisplay display{false};
    std::string busAddress, cupsSocket;
    kd::test::PrivateCupsd cupsd{sandbox.path("cups")};
    std::unique_ptr<ChildProcess> bus, monitor, dunst, client;
    spooltest::SpoolFolder spool;
};

TEST_F(NoTrayTest, RunsOnSendsPrintedFaxesTakesTelLinksAndShowsItsMessagesAsNotifications) {
    std::string scenario = sandbox.path("scenario.json");
    kd::test::WriteFile(scenario, R"({"rules": {"0302222": {"final": 604}}})");
    simtest::SimServer server(sandbox, {"--delay-ms", "0", "--scenario", scenario});
    ASSERT_TRUE(server.ok());
    UseServer(server);
    InstallFaxPrinter();
    StartNotificationDaemon();
    StartClient();

    // A printed fax: the job file the fax printer leaves in the spool folder.
    spool.InitSpool(sandbox.root());
    spool.WriteImage("p.tif", 1);
    spool.WriteJob("p.kdj", "g-p", "p.tif", "NMBR: 0409999\r\nDATE: 1700000000\r\n");
    ASSERT_TRUE(WaitFor([&] { return FaxesAt(server) == 1; }, 60s, 100ms)) << Log();
    EXPECT_TRUE(Notified("ZORV-Client", "Faxübertragung erfolgreich", 20s))
        << monitor->Stdout() << Log();
    Screenshot("no_tray_notification.png");

    CallThroughTelLink("0409999");
    EXPECT_TRUE(Notified("ZORV-Client", "Verbindung hergestellt", 20s)) << monitor->Stdout();

    // An error offers the settings; the daemon's default action opens them.
    CallThroughTelLink("0302222");
    ASSERT_TRUE(Notified("ZORV-Client Fehler", "Nummer falsch", 20s)) << monitor->Stdout() << Log();
    EXPECT_NE(monitor->Stdout().find("string \"default\"\n      string \"Einstellungen öffnen\""),
              std::string::npos)
        << monitor->Stdout();
    Screenshot("no_tray_error_notification.png");
    auto action = kd::test::Run("/usr/bin/dunstctl", {"action", "0"}, 10s,
                                {{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
    EXPECT_EQ(action.exitCode, 0) << action.err;
    EXPECT_FALSE(display.WaitForWindow("^Einstellungen für ZORV-Client$", 20s).empty())
        << monitor->Stdout() << action.out << action.err;

    EXPECT_FALSE(client->Wait(0ms)) << client->Stderr();  // it runs on
    EXPECT_EQ(Log().find("message not shown"), std::string::npos) << Log();
}

TEST_F(NoTrayTest, WithoutANotificationServiceMessagesGoToTheLogAndALateTrayHostGetsTheIcon) {
    simtest::SimServer server(sandbox, {"--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    UseServer(server);
    StartClient();
    CallThroughTelLink("0409999");
    // One line with why and what: "message not shown (no notification service: <the bus's
    // answer>): ZORV-Client: Verbindung hergestellt".
    EXPECT_TRUE(WaitFor(
        [&] {
            std::istringstream log(Log());
            for (std::string line; std::getline(log, line);) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.find("] message not shown (no notification service: ") !=
                        std::string::npos &&
                    line.ends_with("): ZORV-Client: Verbindung hergestellt"))
                    return true;
            }
            return false;
        },
        20s, 50ms))
        << Log();

    // A panel started later in the session: the icon docks in it.
    ASSERT_TRUE(display.AddTray()) << display.why();
    EXPECT_TRUE(Logged("a notification area appeared: the icon is shown", 30s)) << Log();
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::string id = display.WaitForWindow("^panel$", 2s);
            const std::string geo = display.Xdotool({"getwindowgeometry", id});
            const size_t p = geo.find("Geometry: ");
            return p != std::string::npos && std::stoi(geo.substr(p + 10)) >= 16;
        },
        20s, 100ms))
        << Log();
    EXPECT_FALSE(client->Wait(0ms)) << client->Stderr();
}

}  // namespace
