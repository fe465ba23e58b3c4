// "zorvclient -spool" as a user meets it: the fax administration as a process of its own on a
// virtual X display with a tray host, next to the running client. Resending goes through the
// destination dialog of the administration process and is then carried out by the tray process's
// scheduler against the server simulator; "E-Mail" reaches a stand-in xdg-email.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cpp/settings.h"
#include "platform/ipc/ipc.h"
#include "platform/system/folders.h"
#include "tests/client/mail_standin.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/cupsd.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/xdisplay.h"
#include "tests/spool/spool_fixture.h"

namespace {

using namespace std::chrono_literals;
using kd::test::ChildProcess;
using kd::test::WaitFor;

constexpr char kAdminTitle[] = "^ZORV-Client Faxverwaltung$";
constexpr char kDestinationTitle[] = "^ZORV-Client Versand$";
// TCNT of a job sent at the first attempt: one attempt, closed.
constexpr char kSentOnce[] = "STAT: 200\r\nTCNT: 268435457\r\n";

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
    // The fax printer on a print server of our own, so the client starts its fax spooler.
    void InstallFaxPrinter(kd::test::PrivateCupsd& cupsd) {
        ASSERT_TRUE(cupsd.Start()) << cupsd.error();
        kd::test::RunResult install =
            kd::test::Run(kd::test::BuildPath("faxprinter/zorvfax-install"),
                          {"--cups-root", cupsd.serverBin(), "--server", cupsd.socket()}, 60s);
        ASSERT_EQ(install.exitCode, 0) << install.out << install.err << cupsd.LogTail();
        cupsSocket = cupsd.socket();
    }
    // Starts the administration and gives its window the keyboard; the window's id.
    std::string OpenAdministration(const std::map<std::string, std::string>& env) {
        admin = std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{"-spool"},
                                               env);
        const std::string window = display.WaitForWindow(kAdminTitle, 20s);
        EXPECT_FALSE(window.empty()) << admin->Stderr() << Log();
        EXPECT_TRUE(kd::test::WaitForLine(LogPath(), "fax administration started", 10s));
        if (!window.empty()) display.Xdotool({"windowfocus", "--sync", window});
        return window;
    }
    // With the keyboard in the job list: the first row alone selected (Home moves there and
    // selects it; when the list already stood there, the space bar selects it), then Tab to the
    // `nth` enabled toolbar button from the left and the space bar on it.
    void PressButtonForFirstJob(int nth) {
        std::vector<std::string> keys = {"key", "--clearmodifiers", "Home", "space"};
        for (int i = 0; i < nth; ++i) keys.push_back("Tab");
        keys.push_back("space");
        display.Xdotool(keys);
    }
    std::vector<nlohmann::json> Faxes(const simtest::SimServer& server) const {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& line : server.JournalLines())
            if (line["request"] == "PUT fax_send.kdd KXTP/2.0") out.push_back(line);
        return out;
    }
    static std::string Header(const nlohmann::json& line, const std::string& name) {
        for (const auto& h : line["headers"])
            if (h[0].get<std::string>() == name) return h[1].get<std::string>();
        return "<none>";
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
    spooltest::SpoolFolder spool;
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
    ASSERT_NO_FATAL_FAILURE(InstallFaxPrinter(cupsd));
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

// "Wiederholen" on a sent job: the real destination dialog of the administration process takes a
// new number, the job files change (a sent job is copied under a new GUID, the sent one stays as
// the record), and the running client's scheduler, in its own process, sends the copy.
TEST_F(FaxAdminProcessTest, ResendThroughTheDestinationDialogIsSentByTheRunningClient) {
    if (geteuid() != 0) GTEST_SKIP() << "the private print server with the fax printer needs root";
    simtest::SimServer server(sandbox, {"--delay-ms", "0"});
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server.port())));
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
    spool.InitSpool(sandbox.root());
    spool.WriteImage("r.tif", 2);
    spool.WriteJob(
        "r.kdj", "g-r", "r.tif",
        std::string("NMBR: 0409999\r\nNAME: Erika Mustermann\r\nDATE: 1700000000\r\n") + kSentOnce);
    const std::string sentBefore = kd::test::ReadFile(spool.Path("r.kdj"));
    kd::test::PrivateCupsd cupsd{sandbox.path("cups")};
    ASSERT_NO_FATAL_FAILURE(InstallFaxPrinter(cupsd));
    StartClient();
    ASSERT_TRUE(kd::test::WaitForLine(LogPath(), "print spooler started", 20s)) << Log();
    // The server test has asked for the server's options: the fax goes out as TIFF.
    ASSERT_FALSE(server.WaitJournal(1, 20000).empty()) << Log();

    const std::string window = OpenAdministration(Env());
    ASSERT_FALSE(window.empty());
    PressButtonForFirstJob(4);  // Anzeigen, Speichern, E-Mail, Wiederholen
    const std::string dialog = display.WaitForWindow(kDestinationTitle, 20s);
    ASSERT_FALSE(dialog.empty()) << "no destination dialog\n" << Log();
    Screenshot("fax_admin_resend_xvfb.png");
    // The dialog has the keyboard with the old number selected: typing replaces it.
    EXPECT_TRUE(WaitFor([&] { return display.Xdotool({"getwindowfocus"}) == dialog; }, 10s, 50ms))
        << "the dialog did not take the keyboard";
    display.Xdotool({"windowfocus", "--sync", dialog});
    display.Xdotool({"type", "--clearmodifiers", "0407777"});
    display.Xdotool({"key", "--clearmodifiers", "Return"});
    EXPECT_TRUE(display.WaitForWindowGone(kDestinationTitle, 10s));

    // The copy under the next free number; the scheduler may already be at work on it.
    ASSERT_TRUE(WaitFor([&] { return kd::test::FileExists(spool.Path("r.000.kdj")); }, 10s, 50ms))
        << Log();
    const kd::spool::SpoolJob copy = spool.ReadBack("r.000.kdj");
    EXPECT_NE(copy.guid, "g-r");
    EXPECT_EQ(copy.guid.size(), 36u);
    EXPECT_EQ(copy.nmbr, "0407777");
    EXPECT_EQ(copy.name, "Erika Mustermann");
    EXPECT_EQ(copy.file, "r.tif");
    EXPECT_EQ(copy.send, 0u) << "sent at once";

    // The running client sends the copy, once, to the new number.
    ASSERT_TRUE(WaitFor([&] { return !Faxes(server).empty(); }, 60s, 100ms)) << Log();
    std::vector<nlohmann::json> faxes = Faxes(server);
    ASSERT_EQ(faxes.size(), 1u);
    EXPECT_EQ(Header(faxes[0], "To"), "0407777");
    EXPECT_EQ(Header(faxes[0], "Job-GUID"), copy.guid);
    EXPECT_EQ(faxes[0]["document"]["pages"].size(), 2u);
    ASSERT_TRUE(WaitFor(
        [&] {
            const kd::spool::SpoolJob j = spool.ReadBack("r.000.kdj");
            return j.stat == 200 && j.tcnt == 0x10000001u;
        },
        30s, 100ms))
        << Log();
    // The sent job stays as it was, the record of the first sending.
    EXPECT_EQ(kd::test::ReadFile(spool.Path("r.kdj")), sentBefore);
    EXPECT_FALSE(admin->Wait(0ms)) << "the administration runs on";
}

// "E-Mail" hands the job's document to the user's mail program: a stand-in xdg-email first on
// PATH records what it got. Every field is one argument, whatever it holds.
TEST_F(FaxAdminProcessTest, EMailHandsTheDocumentToTheMailProgram) {
    spool.InitSpool(sandbox.root());
    spool.WriteImage("m.tif", 2);
    const std::string address = "\"; rm -rf ~ #@example.org";
    spool.WriteJob("m.kdj", "g-m", "m.tif",
                   "NMBR: 0409999\r\nMAIL: " + address +
                       "\r\nNAME: Erika\r\nSUBJ: Rechnung Mai\r\nDCNM: Rechnung.docx\r\n" +
                       kSentOnce);
    const std::string before = kd::test::ReadFile(spool.Path("m.kdj"));
    const std::string canary = kd::sys::JoinPath(sandbox.home(), "canary");
    kd::test::WriteFile(canary, "still here\n");
    kd::test::MailStandIn mail(sandbox.path("mail"));
    ASSERT_TRUE(mail.Install(0));
    auto env = Env();
    const char* path = std::getenv("PATH");
    env["PATH"] = mail.PathWithStandIn(path ? path : "");
    // The machine's own mail program stays out of it.
    env["XDG_CONFIG_DIRS"] = sandbox.path("etc-xdg");
    env["XDG_DATA_DIRS"] = sandbox.path("usr-share");

    ASSERT_FALSE(OpenAdministration(env).empty());
    PressButtonForFirstJob(3);  // Anzeigen, Speichern, E-Mail
    ASSERT_TRUE(kd::test::WaitForLine(LogPath(), "MAPI Send Mail: OK", 20s)) << Log();
    const std::vector<std::string> args = mail.Recorded();
    ASSERT_EQ(args.size(), 7u) << Log();
    EXPECT_EQ(args[0], "--utf8");
    EXPECT_EQ(args[1], "--subject");
    EXPECT_EQ(args[2], "Rechnung Mai");
    EXPECT_EQ(args[3], "--attach");
    EXPECT_EQ(args[5], "--to");
    EXPECT_EQ(args[6], address);
    const std::string pdf = args[4];
    EXPECT_EQ(pdf.substr(pdf.rfind('/') + 1), "Rechnung.pdf");
    kd::test::RunResult check = kd::test::CheckPdf(pdf);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_TRUE(kd::test::FileExists(canary)) << "a shell saw the address";
    // Nothing of the job changed.
    EXPECT_EQ(kd::test::ReadFile(spool.Path("m.kdj")), before);
    EXPECT_FALSE(admin->Wait(0ms));
}

}  // namespace
