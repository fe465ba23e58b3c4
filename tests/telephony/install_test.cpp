// zorvclient's own installation, telephony half: "-i", "-u", "-addtsp", "-remtsp" against the
// sandbox's hives and folders, and the tel: link reaching a running client's "-url" path.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/app/tel_links.h"
#include "common/cpp/settings.h"
#include "platform/ipc/ipc.h"
#include "platform/registry/registry.h"
#include "platform/system/folders.h"
#include "platform/telephony/providers.h"
#include "tests/harness/process.h"
#include "tests/harness/xdisplay.h"
#include "tests/telephony/provider_fixture.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;
using kd::reg::Root;

std::string Client() {
    return BuildPath("client/app/zorvclient");
}

// The arguments of an Exec line as a launcher splits them, with %u replaced by `url`.
std::vector<std::string> ExecArguments(const std::string& exec, const std::string& url) {
    // The file's string escapes first, then the quoting of the Exec key.
    std::string value;
    for (size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size() && exec[i + 1] == '\\') {
            value += '\\';
            ++i;
        } else {
            value += exec[i];
        }
    }
    std::vector<std::string> args;
    std::string cur;
    bool quoted = false, any = false;
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (quoted) {
            if (c == '\\' && i + 1 < value.size())
                cur += value[++i];
            else if (c == '"')
                quoted = false;
            else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%')
                cur += value[++i];
            else
                cur += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any || !cur.empty()) args.push_back(cur);
            cur.clear();
            any = false;
        } else if (c == '%' && i + 1 < value.size()) {
            char f = value[++i];
            if (f == '%')
                cur += '%';
            else if (f == 'u')
                cur += url;
            any = true;
        } else {
            cur += c;
        }
    }
    if (any || !cur.empty()) args.push_back(cur);
    return args;
}

std::string ExecLine(const std::string& entry) {
    std::istringstream in(entry);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("Exec=", 0) == 0) return l.substr(5);
    return {};
}

class InstallTest : public SandboxTest {
  protected:
    void TearDown() override { StopClient(); }
    std::map<std::string, std::string> Env() {
        if (!display) display = std::make_unique<VirtualDisplay>();
        auto env = display->env();
        if (!std::getenv("CUPS_SERVER"))
            env["CUPS_SERVER"] = kd::sys::JoinPath(kd::sys::RuntimeDir(), "no-cups.sock");
        env["LSAN_OPTIONS"] = "suppressions=" + SourcePath("tests/client/lsan.supp");
        // A plain desktop: the launchers use the default-handler lines.
        env["XDG_CURRENT_DESKTOP"] = "";
        env["DESKTOP_SESSION"] = "";
        env["KDE_FULL_SESSION"] = "";
        env["GNOME_DESKTOP_SESSION_ID"] = "";
        // Run as root the entry goes to the sandbox machine's applications folder, which the
        // launchers must look into instead of the real machine's.
        env["XDG_DATA_DIRS"] = kd::sys::MachinePath("/usr/local/share") + ":/usr/share";
        return env;
    }
    // zorvclient with an option. "-i" goes on into the normal start: the test waits for the
    // running client and leaves it running (StopClient ends it).
    RunResult Zorv(const std::string& option) {
        if (option != "-i") return kd::test::Run(Client(), {option}, 60s, Env());
        StopClient();
        auto env = Env();
        EXPECT_TRUE(display->ok()) << display->why();
        client = std::make_unique<ChildProcess>(Client(), std::vector<std::string>{option}, env);
        // The fax half of "-i" may say what became of it in a box; it is answered, and the start
        // goes on.
        EXPECT_TRUE(WaitFor(
            [&] {
                if (kd::ipc::EndpointExists(kd::ipc::kClientWindowClass)) return true;
                std::string box =
                    display->Xdotool({"search", "--onlyvisible", "--name", "^ZORV-Client$"});
                if (!box.empty()) {
                    box = box.substr(0, box.find('\n'));
                    display->Xdotool({"windowfocus", "--sync", box});
                    display->Xdotool({"key", "--clearmodifiers", "Return"});
                }
                return false;
            },
            60s, 200ms))
            << client->Stderr();
        return {};
    }
    void StopClient() {
        if (client && client->started() && !client->Wait(0ms)) {
            kd::test::Run(Client(), {"-e"}, 20s, Env());
            client->Wait(10s);
        }
        client.reset();
    }
    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<ChildProcess> client;
    std::string MachineLog() {
        const std::string p = kd::sys::MachinePath("/var/log/keldora/zorvclient.log");
        return FileExists(p) ? ReadFile(p) : std::string();
    }
    std::string UserLog() {
        const std::string p = kd::sys::JoinPath(sandbox.dataHome(), "KELDORA/log/zorvclient.log");
        return FileExists(p) ? ReadFile(p) : std::string();
    }
    uint32_t Machine(const char* name) {
        kd::reg::Value v;
        uint32_t n = 0xDEAD;
        if (kd::reg::GetValue(Root::LocalMachine, kProductKey, name, v)) kd::reg::DwordOf(v, n);
        return n;
    }
    std::string Text(Root root, const std::string& key, const std::string& name) {
        kd::reg::Value v;
        if (!kd::reg::GetValue(root, key, name, v)) return "<missing>";
        return v.data;
    }
    bool TelDefaultLine() {
        const std::string p = kd::client::TelMimeAppsPath();
        return FileExists(p) && ReadFile(p).find("x-scheme-handler/tel=zorvclient-tel.desktop;") !=
                                    std::string::npos;
    }
};

TEST_F(InstallTest, InstallThenUninstallLeavesOnlyTheAdministratorsValues) {
    InstallProviderFile(sandbox);
    Zorv("-i");
    std::string log = MachineLog();
    EXPECT_NE(log.find("Install TSP"), std::string::npos) << log;
    EXPECT_NE(log.find("TSP installed (id=1)"), std::string::npos) << log;
    EXPECT_NE(log.find("Register TEL-Protocol"), std::string::npos) << log;
    EXPECT_NE(log.find("Install FSP"), std::string::npos) << log;
    EXPECT_EQ(Machine("TSPID"), 1u);
    EXPECT_EQ(Machine("TSP_Installed"), 1u);
    EXPECT_EQ(Machine("KXTPServerPort"), 0u);
    EXPECT_EQ(Text(Root::LocalMachine, kProductKey, ""), "ZORV Parlomat");
    EXPECT_EQ(Text(Root::CurrentUser, kProductKey, ""), "ZORV Client");
    ASSERT_EQ(kd::tel::ListProviders().size(), 1u);

    const std::string quoted = "\"" + std::filesystem::canonical(Client()).string() + "\"";
    EXPECT_EQ(Text(Root::ClassesRoot, "tel", ""), "URL:TEL (Telephonie-Protokoll)");
    EXPECT_EQ(Text(Root::ClassesRoot, "tel", "URL Protocol"), "");
    kd::reg::Value flags;
    ASSERT_TRUE(kd::reg::GetValue(Root::ClassesRoot, "tel", "EditFlags", flags));
    EXPECT_EQ(flags.type, kd::reg::kTypeDword);
    EXPECT_EQ(flags.data, std::string("\x02\x00\x00\x00", 4));
    EXPECT_EQ(Text(Root::ClassesRoot, "tel\\DefaultIcon", ""), quoted + ",0");
    EXPECT_EQ(Text(Root::ClassesRoot, "tel\\shell\\open\\command", ""), quoted + " -url \"%1\"");

    const std::string entry = ReadFile(kd::client::TelDesktopEntryPath());
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/tel;\n"), std::string::npos) << entry;
    EXPECT_EQ(ExecArguments(ExecLine(entry), "tel:1"),
              (std::vector<std::string>{quoted.substr(1, quoted.size() - 2), "-url", "tel:1"}));
    EXPECT_TRUE(TelDefaultLine());

    auto u = Zorv("-u");
    EXPECT_EQ(u.exitCode, 0) << u.err;
    log = MachineLog();
    EXPECT_NE(log.find("Uninstall TSP"), std::string::npos) << log;
    EXPECT_NE(log.find("Unregister TEL-Protocol"), std::string::npos) << log;
    EXPECT_FALSE(kd::reg::KeyExists(Root::ClassesRoot, "tel"));
    EXPECT_FALSE(FileExists(kd::client::TelDesktopEntryPath()));
    EXPECT_FALSE(TelDefaultLine());
    EXPECT_EQ(Machine("TSPID"), 0u);
    EXPECT_EQ(Machine("TSP_Installed"), 0u);
    EXPECT_EQ(Machine("KXTPServerPort"), 0u);  // stays for administrators
    EXPECT_TRUE(kd::tel::ListProviders().empty());
}

TEST_F(InstallTest, InstallWithTspidSetOnlyRegistersTheLinks) {
    InstallProviderFile(sandbox);
    ASSERT_TRUE(RegSetNumber(false, "TSPID", 9));
    Zorv("-i");
    EXPECT_NE(MachineLog().find("TSP already installed (id=9)"), std::string::npos) << MachineLog();
    EXPECT_EQ(Machine("TSP_Installed"), 1u);
    EXPECT_EQ(Machine("TSPID"), 9u);
    EXPECT_TRUE(kd::tel::ListProviders().empty());
    EXPECT_TRUE(kd::reg::KeyExists(Root::ClassesRoot, "tel\\shell\\open\\command"));
    EXPECT_TRUE(TelDefaultLine());
}

TEST_F(InstallTest, InstallWithoutTheProviderFile) {
    Zorv("-i");
    const std::string want = "file not found: " + kd::tel::ProviderPath("callback.tsp");
    EXPECT_NE(MachineLog().find(want), std::string::npos) << MachineLog();
    EXPECT_EQ(Machine("TSP_Installed"), 0u);
    EXPECT_EQ(Machine("TSPID"), 0xDEADu);
    EXPECT_FALSE(kd::reg::KeyExists(Root::ClassesRoot, "tel"));
    EXPECT_FALSE(FileExists(kd::client::TelDesktopEntryPath()));
}

TEST_F(InstallTest, AddAndRemoveTheProviderAloneLeaveFlagAndLinks) {
    InstallProviderFile(sandbox);
    // Without an installation: neither creates the flag or the links.
    EXPECT_EQ(Zorv("-addtsp").exitCode, 0);
    EXPECT_EQ(Machine("TSPID"), 1u);
    EXPECT_EQ(Zorv("-remtsp").exitCode, 0);
    EXPECT_EQ(Machine("TSPID"), 0u);
    EXPECT_EQ(Machine("TSP_Installed"), 0xDEADu);
    EXPECT_FALSE(kd::reg::KeyExists(Root::ClassesRoot, "tel"));
    // Neither switches to the machine-wide log.
    const std::string log = UserLog();
    EXPECT_NE(log.find("TSP added"), std::string::npos) << log;
    EXPECT_NE(log.find("TSP removed"), std::string::npos) << log;

    // After one: both stay as the installation left them.
    Zorv("-i");
    ASSERT_EQ(Machine("TSP_Installed"), 1u);
    kd::reg::Hive before;
    ASSERT_TRUE(kd::reg::LoadHive(Root::ClassesRoot, before));
    EXPECT_EQ(Zorv("-remtsp").exitCode, 0);
    EXPECT_EQ(Zorv("-addtsp").exitCode, 0);
    EXPECT_EQ(Machine("TSPID"), 3u);
    EXPECT_EQ(Machine("TSP_Installed"), 1u);
    kd::reg::Hive after;
    ASSERT_TRUE(kd::reg::LoadHive(Root::ClassesRoot, after));
    const kd::reg::Key* telBefore = before.Find("SOFTWARE\\Classes\\tel");
    const kd::reg::Key* telAfter = after.Find("SOFTWARE\\Classes\\tel");
    ASSERT_NE(telBefore, nullptr);
    ASSERT_NE(telAfter, nullptr);
    EXPECT_EQ(*telBefore, *telAfter);
    EXPECT_TRUE(TelDefaultLine());
    // A second -addtsp for a registered provider is refused and logged.
    EXPECT_EQ(Zorv("-addtsp").exitCode, 1);
    EXPECT_NE(UserLog().find("lineAddProvider failed: 80000056"), std::string::npos);
}

// "--unattended", as the package's maintainer scripts run it: no display, no window, no
// question; the exit code tells the outcome and a failure says on one line of standard error what
// is missing. The user's hive stays untouched, and the package's own desktop entry stands in for
// the one the installation would write.
TEST_F(InstallTest, UnattendedInstallAndRemovalTellTheOutcome) {
    if (geteuid() != 0) GTEST_SKIP() << "registering the fax provider needs root";
    auto env = Env();
    env.erase("DISPLAY");
    env["WAYLAND_DISPLAY"] = "";
    env["LD_LIBRARY_PATH"] = BuildPath("platform/faxservice");  // libkeldora-fax.so
    auto zorv = [&](const char* option) {
        return kd::test::Run(Client(), {option, "--unattended"}, 60s, env);
    };
    const std::string userHive = kd::sys::JoinPath(sandbox.configHome(), "KELDORA/user.reg");
    const std::string packaged = kd::client::PackagedTelDesktopEntryPath();
    ASSERT_TRUE(kd::sys::MakeDirs(packaged.substr(0, packaged.rfind('/'))));
    WriteFile(packaged, "[Desktop Entry]\n");

    // Neither provider can be installed: both are named, the box's text on one line.
    env["LD_LIBRARY_PATH"] = sandbox.path("tmp");
    auto failed = zorv("-i");
    EXPECT_EQ(failed.exitCode, 1);
    for (const char* line :
         {"zorvclient: the telephony provider is not installed (see ",
          "zorvclient: the fax service provider is not installed (see ",
          "zorvclient: ZORV-Client: Der Faxdienst keldora-faxd fehlt: die Datei "
          "'libkeldora-fax.so' konnte nicht geladen werden. Bitte installieren Sie zuerst das "
          "Paket keldora-client, das den Faxdienst keldora-faxd mitbringt.\n"})
        EXPECT_NE(failed.err.find(line), std::string::npos) << line << "\n" << failed.err;
    EXPECT_EQ(Machine("TSP_Installed"), 0u);

    InstallProviderFile(sandbox);
    env["LD_LIBRARY_PATH"] = BuildPath("platform/faxservice");
    auto done = zorv("-i");
    EXPECT_EQ(done.exitCode, 0) << done.err;
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(Machine("TSP_Installed"), 1u);
    EXPECT_EQ(Machine("FSP_Installed"), 1u);
    EXPECT_TRUE(kd::reg::KeyExists(Root::ClassesRoot, "tel\\shell\\open\\command"));
    EXPECT_FALSE(FileExists(kd::client::TelDesktopEntryPath()));
    EXPECT_FALSE(FileExists(kd::client::TelMimeAppsPath()));
    EXPECT_FALSE(FileExists(userHive));
    const std::string log = MachineLog();
    // The fax service takes the provider into use by itself: nothing is asked or restarted.
    EXPECT_NE(log.find("keldora-faxd takes the provider into use with its next job"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("question"), std::string::npos) << log;
    EXPECT_NE(log.find("unattended installation done"), std::string::npos) << log;
    EXPECT_EQ(log.find("no display"), std::string::npos) << log;

    auto u = zorv("-u");
    EXPECT_EQ(u.exitCode, 0) << u.err;
    EXPECT_EQ(Machine("TSP_Installed"), 0u);
    EXPECT_EQ(Machine("FSP_Installed"), 0u);
    EXPECT_FALSE(kd::reg::KeyExists(Root::ClassesRoot, "tel"));
    EXPECT_TRUE(kd::tel::ListProviders().empty());
    EXPECT_FALSE(FileExists(userHive));
    EXPECT_TRUE(FileExists(packaged));  // the package's file, not ours to take
}

// A word that only starts like a command that changes the machine installs or removes nothing:
// the usage text is shown, the exit code is 1, and neither hive nor the machine's log is written.
TEST_F(InstallTest, LongerWordsOfInstallCommandsChangeNothing) {
    InstallProviderFile(sandbox);
    auto env = Env();
    env.erase("DISPLAY");
    env["WAYLAND_DISPLAY"] = "";
    const std::string machineHive = kd::sys::MachinePath("/etc/KELDORA/machine.reg");
    const std::string userHive = kd::sys::JoinPath(sandbox.configHome(), "KELDORA/user.reg");
    auto contents = [](const std::string& path) {
        return FileExists(path) ? ReadFile(path) : std::string("<none>");
    };
    const std::string machineBefore = contents(machineHive), userBefore = contents(userHive);
    for (const char* word : {"-info", "-uninstall", "/Install", "-addtsps", "-remtsp2"}) {
        SCOPED_TRACE(word);
        auto r = kd::test::Run(Client(), {word}, 60s, env);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("Aufrufparameter:\n zorvclient <Dateiname>"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("\n zorvclient -i [--unattended]\n"), std::string::npos) << r.err;
        EXPECT_EQ(contents(machineHive), machineBefore);
        EXPECT_EQ(contents(userHive), userBefore);
        EXPECT_EQ(MachineLog(), "");
        EXPECT_TRUE(kd::tel::ListProviders().empty());
    }
    EXPECT_NE(UserLog().find("refused command line <-info>"), std::string::npos) << UserLog();
}

TEST(TelLinks, DefaultHandlerLinesKeepEverythingElse) {
    using kd::client::RemoveTelDefault;
    using kd::client::SetTelDefault;
    struct Row {
        std::string before, set, removed;
    };
    const std::string ours = "x-scheme-handler/tel=zorvclient-tel.desktop;";
    const Row rows[] = {
        {"", "[Default Applications]\n" + ours + "\n", "[Default Applications]\n"},
        {"[Added Associations]\ntext/plain=a.desktop;\n",
         "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n" + ours + "\n",
         "[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n"},
        {"[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/tel=other.desktop;\n",
         "[Default Applications]\ntext/html=b.desktop\n" + ours + "\n",
         "[Default Applications]\ntext/html=b.desktop\n"},
        {"[Default Applications]\nx-scheme-handler/telnet=t.desktop\n",
         "[Default Applications]\n" + ours + "\nx-scheme-handler/telnet=t.desktop\n",
         "[Default Applications]\nx-scheme-handler/telnet=t.desktop\n"},
        // The desktop takes the last line of the key, in whichever section of defaults.
        {"[Default Applications]\nx-scheme-handler/tel=a.desktop\n[Default Applications]\n"
         "x-scheme-handler/tel=b.desktop;\nx-scheme-handler/tel=c.desktop;\n",
         "[Default Applications]\nx-scheme-handler/tel=a.desktop\n[Default Applications]\n"
         "x-scheme-handler/tel=b.desktop;\n" +
             ours + "\n",
         "[Default Applications]\nx-scheme-handler/tel=a.desktop\n[Default Applications]\n"
         "x-scheme-handler/tel=b.desktop;\n"},
        // ... and reads past blanks around a line and the CR of a CRLF line end.
        {"[Default Applications]\r\n  x-scheme-handler/tel=other.desktop;\r\n",
         "[Default Applications]\r\n" + ours + "\n", "[Default Applications]\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.before);
        EXPECT_EQ(SetTelDefault(r.before), r.set);
        EXPECT_EQ(RemoveTelDefault(SetTelDefault(r.before)), r.removed);
    }
    // Another program's default is never taken away on removal, not even listed beside ours or
    // with a name that holds ours.
    const std::string head = "[Default Applications]\n";
    const std::pair<std::string, std::string> removals[] = {
        {head + "x-scheme-handler/tel=other.desktop;\n",
         head + "x-scheme-handler/tel=other.desktop;\n"},
        {head + "x-scheme-handler/tel=keldora-zorvclient-tel.desktop;\n",
         head + "x-scheme-handler/tel=keldora-zorvclient-tel.desktop;\n"},
        {head + "x-scheme-handler/tel = zorvclient-tel.desktop;other.desktop;\n",
         head + "x-scheme-handler/tel =other.desktop;\n"},
        {head + "x-scheme-handler/tel=a.desktop;zorvclient-tel.desktop\r\n",
         head + "x-scheme-handler/tel=a.desktop;\r\n"},
    };
    for (const auto& [before, after] : removals)
        EXPECT_EQ(RemoveTelDefault(before), after) << before;
}

TEST(TelLinks, ExecLineQuotesAnyProgramPath) {
    const std::string paths[] = {"/opt/zorv/zorvclient", "/opt/ZORV Client/zorvclient",
                                 "/opt/a\"b/$x/`y`/100%/back\\slash/zorvclient"};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        const std::string entry = kd::client::TelDesktopEntry(p);
        EXPECT_EQ(ExecArguments(ExecLine(entry), "tel:+49%201"),
                  (std::vector<std::string>{p, "-url", "tel:+49%201"}));
    }
    EXPECT_EQ(kd::client::TelDesktopEntry("/opt/a\nExec=evil"), "");
    // A plain path stays bare: simple launchers take the Exec line's first word as it stands.
    EXPECT_EQ(ExecLine(kd::client::TelDesktopEntry("/opt/zorv/zorvclient"))
                  .rfind("/opt/zorv/zorvclient -url ", 0),
              0u);
}

// A tel: link opened on the desktop reaches the running client's -url path.
class TelLinkTest : public InstallTest {
  protected:
    void TearDown() override {
        KillUrlProcesses();
        InstallTest::TearDown();
    }
    void InstallAndStart() {
        InstallProviderFile(sandbox);
        Zorv("-i");  // and the client runs on
        ASSERT_EQ(Machine("TSP_Installed"), 1u) << MachineLog();
    }
    bool UserLogShows(const std::string& needle) {
        return WaitForLine(kd::sys::JoinPath(sandbox.dataHome(), "KELDORA/log/zorvclient.log"),
                           needle, 30s);
    }
    // The -url process waits in its number window; the test ends it.
    void KillUrlProcesses() {
        DIR* d = opendir("/proc");
        if (d == nullptr) return;
        const std::string mark = "KELDORA_OBJECT_PREFIX=" + sandbox.objectPrefix();
        while (dirent* e = readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
            std::string c((std::istreambuf_iterator<char>(cmd)), {});
            if (c.find("zorvclient") == std::string::npos || c.find("-url") == std::string::npos)
                continue;
            std::ifstream env("/proc/" + std::string(e->d_name) + "/environ");
            std::string v((std::istreambuf_iterator<char>(env)), {});
            if (v.find(mark + std::string(1, '\0')) != std::string::npos) kill(pid, SIGKILL);
        }
        closedir(d);
    }
};

TEST_F(TelLinkTest, TheEntrysCommandHandsTheLinkToTheClient) {
    InstallAndStart();
    auto args =
        ExecArguments(ExecLine(ReadFile(kd::client::TelDesktopEntryPath())), "tel:%2B49-30-1234");
    ASSERT_EQ(args.size(), 3u);
    ChildProcess launched(args[0], {args[1], args[2]}, Env());
    EXPECT_TRUE(UserLogShows("tel: link for +49-30-1234"));
}

TEST_F(TelLinkTest, XdgOpenReachesTheClient) {
    if (access("/usr/bin/xdg-open", X_OK) != 0) GTEST_SKIP() << "xdg-utils is not installed";
    InstallAndStart();
    auto env = Env();
    auto q =
        kd::test::Run("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/tel"}, 20s, env);
    EXPECT_EQ(q.out, "zorvclient-tel.desktop\n") << q.err;
    ChildProcess open("/usr/bin/xdg-open", {"tel:+49-30-1234"}, env);
    EXPECT_TRUE(UserLogShows("tel: link for +49-30-1234")) << open.Stdout() << open.Stderr();
}

}  // namespace
}  // namespace kd::test
