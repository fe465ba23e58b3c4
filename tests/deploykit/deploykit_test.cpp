// deploykit through deploykit-run, as setup drives it: the names, the conditions, the version
// check, message boxes on the terminal and as Qt dialogs, the port monitor against a private
// cupsd, the firewall exception in a private network namespace, ending processes, and logging
// off while it runs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry/registry.h"
#include "platform/system/session_lock.h"
#include "tests/harness/cupsd.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/xdisplay.h"
#include "tools/portlinker/port_monitor.h"

namespace {

using kd::test::ChildProcess;
using kd::test::RunResult;
using namespace std::chrono_literals;

// Full path of the built deploykit-run binary; every call in this file runs that binary rather
// than a library function.
std::string DeployKitRun() {
    return kd::test::BuildPath("tools/deploykit/deploykit-run");
}

// Without a display: the terminal form of every question and message.
const std::map<std::string, std::string> kNoDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};

// Runs deploykit-run with a 60 second limit. A null input means no standard input at all, which
// the table below keeps apart from an empty string. The environment defaults to kNoDisplay, so
// questions and messages take their terminal form unless a caller passes a display.
RunResult Call(const std::vector<std::string>& args, const std::string* input = nullptr,
               std::map<std::string, std::string> env = kNoDisplay) {
    return kd::test::Run(DeployKitRun(), args, 60s, env, input);
}

// Each test gets its own sandbox; its paths are reached through the fixture's sandbox member.
class DeployKitTest : public kd::test::SandboxTest {};

// Conditions and actions are listed with their numbers, and the numbers have gaps (no condition 1,
// no action 2). Exit code 2 marks a call that cannot be run: a number that is not listed, a name
// that is not listed, or MessageBox given four words where the rows below pass at most three.
TEST_F(DeployKitTest, ListsEveryConditionAndActionByNumber) {
    RunResult r = Call({"list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "version 1\n"
              "condition 0 MessageBoxYesNo\n"
              "condition 2 StringStartsWith\n"
              "action 0 Newer Version Available\n"
              "action 1 Newer Version Available (Silent)\n"
              "action 3 Add Application to Firewall Rules\n"
              "action 4 Add Port Monitor\n"
              "action 5 Remove Port Monitor\n"
              "action 6 MessageBox\n"
              "action 7 KillProcess\n"
              "action 8 Remove Application from Firewall Rules\n");
    EXPECT_EQ(Call({"condition", "1", "a", "b", "c"}).exitCode, 2);  // no condition 1
    EXPECT_EQ(Call({"action", "nothing"}).exitCode, 2);
    EXPECT_EQ(Call({"action", "6", "a", "b", "c", "d"}).exitCode, 2);
}

// Each row prints "1\n" or "0\n". StringStartsWith takes the text as its first word and the prefix
// as its third, and compares without case, so "C:\Programme\X" starts with "c:\programme".
// MessageBoxYesNo takes "ja" as yes and reads no input as no. The style word is matched without
// case: mb_iconwarning adds "Warnung:" before the caption, and any other style prints only caption
// and text.
TEST_F(DeployKitTest, ConditionsAndMessagesOnTheTerminal) {
    struct Row {
        std::vector<std::string> args;
        const char* input;  // null: no input at all
        std::string out;
        const char* err;  // a part of standard error
    } rows[] = {
        {{"condition", "StringStartsWith", "C:\\Programme\\X", "", "c:\\programme"},
         nullptr,
         "1\n",
         ""},
        {{"condition", "2", "C:\\Programme", "", "C:\\Programme\\X"}, nullptr, "0\n", ""},
        {{"condition", "2", "text"}, nullptr, "0\n", ""},  // no prefix
        {{"condition", "MessageBoxYesNo", "Setup", "", "Weiter?"},
         "ja\n",
         "1\n",
         "Setup\nWeiter? [j/n]"},
        {{"condition", "0", "Setup", "", "Weiter?"}, "n\n", "0\n", "Weiter?"},
        {{"condition", "0", "Setup", "", "Weiter?"}, nullptr, "0\n", "Weiter?"},
        {{"action", "MessageBox", "Alles fertig", "Setup", "mb_iconwarning"},
         nullptr,
         "1\n",
         "Warnung: Setup\nAlles fertig\n"},
        {{"action", "6", "Text", "Titel", "MB_OTHER"}, nullptr, "1\n", "Titel\nText\n"},
        {{"action", "6", "Text"}, nullptr, "0\n", ""},  // no caption
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[1] + " " + (row.args.size() > 2 ? row.args[2] : ""));
        // The string must outlive the call, so it is declared here even for rows that pass no
        // input.
        std::string input = row.input ? row.input : "";
        RunResult r = Call(row.args, row.input ? &input : nullptr);
        EXPECT_EQ(r.out, row.out) << r.err;
        // The exit code follows the printed answer: 1 for "0\n", otherwise 0.
        EXPECT_EQ(r.exitCode, row.out == "0\n" ? 1 : 0);
        // An empty expected part is found at position 0, so such rows do not check standard error
        // at all.
        EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
}

// Update lines read from these rows: the keyword is matched without case, and up to three version
// numbers follow it. Here 3 0 22 counts as no newer version, while 3 0 23, 3 1 0 and 4 count as
// newer. Text after the numbers is shown under "Update-Info", with "~" as a line break. Lines
// starting with "#" or ";", blank lines and other keywords are passed over. With HIDE, or with
// action 1, nothing reaches standard error unless the line carries text.
TEST_F(DeployKitTest, NewerVersionAvailableReadsTheUpdateInformation) {
    const std::string noNewer = "Es sind keine neueren Programmversionen erhältlich";
    const std::string newer = "Es ist eine neuere Programmversion verfügbar.";
    struct Row {
        const char* file;  // null: no file
        const char* action;
        const char* mode;
        const char* out;
        std::string err;  // a part of standard error; "" for none at all
    } rows[] = {
        {"ZORV 3 0 22\n", "0", "show", "1\n", noNewer},
        {"ZORV 3 0 23\n", "0", "show", "1\n", newer},
        {"ZORV 3 1 0\n", "0", "show", "1\n", newer},
        {"ZORV 4 0 0\n", "0", "show", "1\n", newer},
        {"ZORV 4\n", "0", "show", "1\n", newer},  // missing words count as 0
        {"zorv 3 0 23 Neue Version~jetzt laden\r\n", "0", "show", "1\n",
         "Update-Info\nNeue Version\njetzt laden\n"},
        {"# ZORV 9 0 0\n; x\nOTHER 9 9 9\n\nZORV 3 0 21\n", "0", "show", "1\n", noNewer},
        {"ZORV 3 0 22\n", "0", "HIDE", "1\n", ""},
        {"ZORV 3 0 22\n", "1", nullptr, "1\n", ""},
        {"ZORV 3 0 23 Bitte laden\n", "1", nullptr, "1\n", "Bitte laden"},
        {nullptr, "0", "show", "0\n", "Es sind keine Update-Informationen verfügbar"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file ? row.file : "(no file)");
        std::string path = sandbox.path("update.txt");
        // Removes the previous row's file so that the row without a file finds none.
        unlink(path.c_str());
        if (row.file) kd::test::WriteFile(path, row.file);
        std::vector<std::string> args = {"action", row.action, path, "ZORV"};
        if (row.mode) args.push_back(row.mode);
        RunResult r = Call(args);
        EXPECT_EQ(r.out, row.out);
        // Here an empty part means standard error must be entirely empty, which is stricter than
        // the terminal table above.
        if (row.err.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
    }
    // This runs after the last row, which left no update file, and without the mode word; it
    // prints 0.
    EXPECT_EQ(Call({"action", "0", sandbox.path("update.txt"), "ZORV"}).out, "0\n");  // no mode
}

// With a display the question is a Qt dialog: Return takes its default button, yes.
TEST_F(DeployKitTest, QuestionIsADialogWhenThereIsADisplay) {
    kd::test::VirtualDisplay display(false);
    ASSERT_TRUE(display.ok()) << display.why();
    // The display's environment replaces kNoDisplay, so the question becomes a dialog instead of a
    // terminal prompt.
    auto env = display.env();
    // The leak checker told about the system libraries' own leaks, as for the client's windows.
    env["LSAN_OPTIONS"] = "suppressions=" + kd::test::SourcePath("tests/client/lsan.supp");
    ChildProcess run(DeployKitRun(), {"condition", "MessageBoxYesNo", "Setup-Frage", "", "Weiter?"},
                     env);
    // The title is matched by an anchored pattern, so only a window named exactly "Setup-Frage"
    // counts.
    std::string window = display.WaitForWindow("^Setup-Frage$", 20s);
    ASSERT_FALSE(window.empty()) << run.Stderr();
    // Focusing with --sync before the key press makes sure Return reaches the dialog and not some
    // other window.
    display.Xdotool({"windowfocus", "--sync", window});
    display.Xdotool({"key", "--clearmodifiers", "Return"});
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_EQ(run.exitCode(), 0) << run.Stderr();
    EXPECT_EQ(run.Stdout(), "1\n");
}

// Both variables point deploykit-run at the private scheduler. The backend binary is copied into
// its backend folder so that "lpinfo -v" can list a zorvfax: device.
TEST_F(DeployKitTest, PortMonitorIsRegisteredAndRemovedThroughTheScheduler) {
    if (geteuid() != 0) GTEST_SKIP() << "registering a backend needs root";
    kd::test::PrivateCupsd cupsd(sandbox.path("c"));
    ASSERT_TRUE(cupsd.Start()) << cupsd.error();
    std::map<std::string, std::string> env = kNoDisplay;
    env["CUPS_SERVER"] = cupsd.socket();
    env["CUPS_SERVERBIN"] = cupsd.serverBin();
    kd::test::WriteFile(cupsd.serverBin() + "/backend/zorvfax",
                        kd::test::ReadFile(kd::test::BuildPath("faxprinter/zorvfax")));
    auto listed = [&] {
        return cupsd.Client("lpinfo", {"-v"}).out.find("zorvfax:/") != std::string::npos;
    };

    // The monitor is given first with a backslash path and then as a bare name; both succeed
    // against the copied backend, while "missing" gives 0.
    EXPECT_EQ(
        Call({"action", "Add Port Monitor", "ZORVClient-Port", "C:\\x\\zorvfax"}, nullptr, env).out,
        "1\n");
    EXPECT_TRUE(listed());
    // Present already: success all the same.
    EXPECT_EQ(Call({"action", "4", "ZORVClient-Port", "zorvfax"}, nullptr, env).out, "1\n");
    EXPECT_EQ(Call({"action", "4", "Other-Port", "missing"}, nullptr, env).out, "0\n");
    EXPECT_EQ(Call({"action", "Remove Port Monitor", "ZORVClient-Port"}, nullptr, env).out, "1\n");
    // Removal also deletes the monitor's registry key under LocalMachine. A second removal then
    // finds nothing and gives 0.
    EXPECT_FALSE(kd::reg::KeyExists(kd::reg::Root::LocalMachine,
                                    kd::portlinker::MonitorKey("ZORVClient-Port")));
    EXPECT_EQ(Call({"action", "5", "ZORVClient-Port"}, nullptr, env).out, "0\n");
}

// Searches PATH, then /usr/sbin and /sbin, for an executable nft, and returns an empty string if
// none is found. Empty PATH entries are skipped so that a bare "/nft" is never tried.
std::string FindNft() {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    std::stringstream ss(dirs);
    for (std::string dir; std::getline(ss, dir, ':');)
        if (!dir.empty() && access((dir + "/nft").c_str(), X_OK) == 0) return dir + "/nft";
    return {};
}

// In a network namespace of the test's own: without a firewall nothing is added; with one the
// table comes, says what it admits, goes again and leaves nothing behind.
TEST_F(DeployKitTest, FirewallExceptionInAPrivateNetworkNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    std::string nft = FindNft();
    ASSERT_FALSE(nft.empty()) << "nftables (nft) is not installed: ./dev.sh deps";
    const std::string run = DeployKitRun();
    // One shell runs every step in order. Each line echoes a label followed by the step's output,
    // and where 2>&1 is used the message is captured too. The fw table with a drop policy creates
    // a firewall between the "no firewall" run and the later ones. Action 8 is run twice, and the
    // second run must also print 1.
    const std::string script =
        "set -u\n"
        "echo \"no firewall: $(" +
        run +
        " action 3 /usr/bin/zorvclient 'ZORV Client' 2>&1)\"\n"
        "echo \"tables: $(" +
        nft + " list tables)\"\n" + nft + " add table inet fw\n" + nft +
        " add chain inet fw input '{ type filter hook input priority 0; policy drop; }'\n"
        "echo \"firewall: $(" +
        run +
        " action 'Add Application to Firewall Rules' "
        "/usr/bin/zorvclient 'ZORV \"Client\"' 2>&1)\"\n"
        "echo \"again: $(" +
        run +
        " action 3 /usr/bin/zorvclient 'ZORV Client' 2>/dev/null)\"\n"
        "echo '--- table'\n" +
        nft +
        " list table inet keldora\n"
        "echo '--- end'\n"
        "echo \"no name: $(" +
        run +
        " action 3 /usr/bin/zorvclient '' 2>/dev/null)\"\n"
        "echo \"remove: $(" +
        run +
        " action 8 /usr/bin/zorvclient 'ZORV Client' 2>&1)\"\n"
        "echo \"remove again: $(" +
        run +
        " action 8 /usr/bin/zorvclient 'ZORV Client' 2>&1)\"\n"
        "echo \"left: $(" +
        nft + " list tables)\"\n";
    // unshare -n gives the shell a fresh network namespace, so the nft tables made and listed here
    // are separate from the host's.
    RunResult r =
        kd::test::Run("/usr/bin/unshare", {"-n", "/bin/sh", "-c", script}, 60s, kNoDisplay);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string& out = r.out;
    EXPECT_NE(out.find("no firewall: deploykit: no firewall in use; nothing added\n1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("tables: \n"), std::string::npos) << out;
    EXPECT_NE(out.find("firewall: deploykit: SSDP (UDP port 1900) from the local networks admitted "
                       "in table inet keldora; the tables inet fw still decide on their own\n1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("again: 1\n"), std::string::npos) << out;
    // Cuts out the output between the two markers, so the rule checks only look at the listing of
    // the keldora table.
    std::string table =
        out.substr(out.find("--- table"), out.find("--- end") - out.find("--- table"));
    EXPECT_NE(table.find("hook input"), std::string::npos) << table;
    // The name was given as ZORV "Client", but the rule's comment reads ZORV Client followed by
    // the path, so the quotes are gone from it.
    EXPECT_NE(
        table.find(
            "ip saddr @lan4 udp dport 1900 accept comment \"ZORV Client: /usr/bin/zorvclient\""),
        std::string::npos)
        << table;
    EXPECT_NE(table.find("ip6 saddr @lan6 udp sport 1900 accept"), std::string::npos) << table;
    EXPECT_NE(table.find("192.168.0.0/16"), std::string::npos) << table;
    // Added twice, there once.
    size_t rule = table.find("ip saddr @lan4 udp dport 1900");
    // Searching again from just past the first match must find nothing.
    EXPECT_EQ(table.find("ip saddr @lan4 udp dport 1900", rule + 1), std::string::npos) << table;
    EXPECT_NE(out.find("no name: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("remove: 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("remove again: 1\n"), std::string::npos) << out;
    // Only fw remains, so removal dropped the whole keldora table and left the other table alone.
    EXPECT_NE(out.find("left: table inet fw\n"), std::string::npos) << out;
}

// Two copies of the sleeper share the file name zorvclient but sit in different folders; chmod
// 0755 makes them executable. Waiting for "ready" makes sure the stubborn copy already ignores
// SIGTERM before any kill request.
TEST_F(DeployKitTest, KillProcessEndsOnlyProcessesOfThatExecutable) {
    const std::string sleeper = kd::test::BuildPath("tests/deploykit/deploykit_sleeper");
    const std::string mine = sandbox.path("bin/zorvclient"),
                      other = sandbox.path("other/zorvclient");
    for (const std::string& copy : {mine, other}) {
        kd::test::WriteFile(copy, kd::test::ReadFile(sleeper));
        chmod(copy.c_str(), 0755);
    }
    ChildProcess polite(mine, {});
    ChildProcess stubborn(mine, {"stubborn"});
    ChildProcess stranger(other, {});
    for (ChildProcess* p : {&polite, &stubborn, &stranger})
        ASSERT_TRUE(p->WaitForOutput("ready", 10s));

    // Names alone, and programs that are not the system's, are refused.
    EXPECT_EQ(Call({"action", "7", "zorvclient", "100"}).out, "0\n");
    EXPECT_EQ(Call({"action", "7", sleeper, "100"}).out, "0\n");
    EXPECT_EQ(Call({"action", "KillProcess"}).out, "0\n");

    // The stubborn one waits out the request: meanwhile the library keeps logging off in the
    // session.
    ChildProcess kill(DeployKitRun(), {"action", "KillProcess", mine, "1500"}, kNoDisplay);
    // The lock is polled while the kill is still running; after the run it must no longer be held.
    EXPECT_TRUE(kd::test::WaitFor([] { return kd::sys::SessionLock::IsHeld("MutexNoLog"); }, 10s));
    ASSERT_TRUE(kill.Wait(30s));
    EXPECT_EQ(kill.Stdout(), "1\n") << kill.Stderr();
    EXPECT_TRUE(polite.Wait(5s));
    EXPECT_TRUE(stubborn.Wait(5s));
    // The stubborn copy is ended by SIGKILL, which the harness reports as 128 plus the signal
    // number.
    EXPECT_EQ(stubborn.exitCode(), 128 + SIGKILL);
    // A zero wait returning false means the stranger is still running.
    EXPECT_FALSE(stranger.Wait(0ms));  // same name, another file
    EXPECT_FALSE(kd::sys::SessionLock::IsHeld("MutexNoLog"));

    // Nothing of it runs any more.
    EXPECT_EQ(Call({"action", "7", mine, "0"}).out, "0\n");
}

}  // namespace
