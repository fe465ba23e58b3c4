// The whole road of a fax submitted to the fax service: zorvclient's file send, keldora-faxd,
// faxbridge, the shared block, the running client under Xvfb and the server simulator. And the
// messages of the file send, and the queue check between two users' clients.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "common/bridge/bridge_block.h"
#include "common/cpp/settings.h"
#include "platform/faxservice/fax_paths.h"
#include "platform/ipc/ipc.h"
#include "platform/registry/registry.h"
#include "platform/system/folders.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/faxservice/faxd_fixture.h"
#include "tests/harness/xdisplay.h"

namespace {

using namespace std::chrono_literals;
using faxtest::Api;
using kd::test::ChildProcess;
using kd::test::WaitFor;

std::string ClientProgram() {
    return kd::test::BuildPath("client/app/zorvclient");
}

std::vector<std::string> LogLines(const std::string& path) {
    std::vector<std::string> lines;
    if (!kd::test::FileExists(path)) return lines;
    std::istringstream in(kd::test::ReadFile(path));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t p = line.find("] ");
        lines.push_back(p == std::string::npos ? line : line.substr(p + 2));
    }
    return lines;
}

int CountLines(const std::string& path, const std::string& text) {
    int n = 0;
    for (const std::string& l : LogLines(path)) n += l == text;
    return n;
}

int FilesIn(const std::string& folder) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return 0;
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// One user's desktop: a display with a tray, folders of its own, and the client.
struct Desktop {
    std::string home;  // empty: the sandbox's own folders
    uid_t uid = 0;
    std::unique_ptr<kd::test::VirtualDisplay> display;
    std::unique_ptr<ChildProcess> client;

    std::map<std::string, std::string> Env() const {
        auto env = display ? display->env() : std::map<std::string, std::string>{};
        env["LD_LIBRARY_PATH"] = faxtest::ClientLibraryFolder();
        env["CUPS_SERVER"] = "/nonexistent/no-cups.sock";
        env["LSAN_OPTIONS"] = "suppressions=" + kd::test::SourcePath("tests/client/lsan.supp");
        if (!home.empty()) {
            env["HOME"] = home;
            env["XDG_CONFIG_HOME"] = home + "/.config";
            env["XDG_DATA_HOME"] = home + "/.local/share";
            env["XDG_STATE_HOME"] = home + "/.local/state";
            env["XDG_RUNTIME_DIR"] = home + "/run";
            env["TMPDIR"] = home + "/tmp";
        }
        return env;
    }
    std::string LogPath() const {
        const std::string data = home.empty() ? kd::sys::UserDataHome() : home + "/.local/share";
        return data + "/KELDORA/log/zorvclient.log";
    }
    // The command line of a program as this desktop's user.
    std::pair<std::string, std::vector<std::string>> As(const std::string& program,
                                                        std::vector<std::string> args) const {
        if (uid == 0) return {program, args};
        const std::string id = std::to_string(uid);
        std::vector<std::string> all = {"--reuid=" + id, "--regid=" + id, "--clear-groups",
                                        program};
        all.insert(all.end(), args.begin(), args.end());
        return {"/usr/bin/setpriv", all};
    }
    ::testing::AssertionResult Start() {
        auto [program, args] = As(ClientProgram(), {});
        client = std::make_unique<ChildProcess>(program, args, Env());
        if (!WaitFor(
                [&] {
                    return CountLines(LogPath(), "service provider started") +
                               CountLines(LogPath(), "fax API driver installed") >
                           0;
                },
                30s))
            return ::testing::AssertionFailure()
                   << LogPath() << "\n"
                   << (kd::test::FileExists(LogPath()) ? kd::test::ReadFile(LogPath()) : "")
                   << client->Stdout() << client->Stderr();
        return ::testing::AssertionSuccess();
    }
    void Stop() {
        if (client && client->started() && !client->Wait(0ms)) {
            auto [program, args] = As(ClientProgram(), {"-e"});
            kd::test::Run(program, args, 20s, Env());
            client->Wait(10s);
        }
    }
};

class FaxEndToEndTest : public kd::test::SandboxTest {
  protected:
    void SetUp() override {
        server = std::make_unique<simtest::SimServer>(
            sandbox, std::vector<std::string>{"--delay-ms", "300"});
        ASSERT_TRUE(server->ok());
        // Machine-wide, so the clients of every user find them.
        ASSERT_TRUE(RegSetString(false, "FaxServerName", "127.0.0.1"));
        ASSERT_TRUE(RegSetNumber(false, "KXTPServerPort", static_cast<uint32_t>(server->port())));
        ASSERT_TRUE(RegSetNumber(false, "CryptConnection", 2));
        ASSERT_TRUE(RegSetNumber(false, "FSP_Installed", 1));
        ASSERT_TRUE(faxtest::RegisterFaxBridge());
    }
    void TearDown() override {
        for (Desktop* d : {&own, &userA, &userB}) d->Stop();
        service.reset();
        for (uid_t user : {geteuid(), uid_t{65533}, uid_t{65534}}) RemoveBridgeObjects(user);
    }
    void StartService(const std::map<std::string, std::string>& env = {}) {
        service = std::make_unique<faxtest::FaxService>(env);
        ASSERT_TRUE(service->ok()) << service->Log();
    }
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = sandbox.path("tmp/" + name);
        kd::test::WriteFile(path, bytes);
        return path;
    }
    // A path of exactly `length` bytes below the sandbox whose last part is `leaf`, its folders
    // made: the longest names a folder may have (255 bytes) as far as they fit.
    std::string DeepPath(size_t length, const std::string& leaf) {
        std::string folder = sandbox.path("tmp/deep");
        mkdir(folder.c_str(), 0700);
        for (;;) {
            const size_t left = length - folder.size() - 1 - leaf.size();
            if (left == 0) break;
            // Each further folder takes its name and a slash; at least one byte of name.
            const size_t name = left - 1 > 255 ? std::min<size_t>(255, left - 3) : left - 1;
            folder += "/" + std::string(name, 'd');
            if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {};
        }
        return folder + "/" + leaf;
    }
    // zorvclient FILE [NUMBER] without a display, so every box goes to standard error.
    kd::test::RunResult FileSend(const std::vector<std::string>& args,
                                 std::map<std::string, std::string> env = {}) {
        env.emplace("LD_LIBRARY_PATH", faxtest::ClientLibraryFolder());
        env["DISPLAY"] = "";
        env["QT_QPA_PLATFORM"] = "";
        env["WAYLAND_DISPLAY"] = "";
        return kd::test::Run(ClientProgram(), args, 60s, env);
    }
    // A desktop of another user with folders of its own below the sandbox.
    void MakeDesktop(Desktop& d, uid_t uid) {
        d.uid = uid;
        d.home = sandbox.path("user" + std::to_string(uid));
        for (const char* sub :
             {"", "/.config", "/.local", "/.local/share", "/.local/state", "/run", "/tmp"}) {
            const std::string p = d.home + sub;
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
            ASSERT_EQ(chown(p.c_str(), uid, uid), 0);
        }
        d.display = std::make_unique<kd::test::VirtualDisplay>();
        ASSERT_TRUE(d.display->ok()) << d.display->why();
    }

    // The server's journal entry of the fax that came in (the clients' own server probes come in
    // too); null when none came within `wait`.
    nlohmann::json FaxSent(std::chrono::milliseconds wait = 10s) {
        nlohmann::json found;
        WaitFor(
            [&] {
                for (const auto& line : server->JournalLines())
                    if (line.dump().find("fax_send.kdd") != std::string::npos) found = line;
                return !found.is_null();
            },
            wait, 50ms);
        return found;
    }

    std::unique_ptr<simtest::SimServer> server;
    std::unique_ptr<faxtest::FaxService> service;
    Desktop own, userA, userB;
};

TEST_F(FaxEndToEndTest, APdfFromTheCommandLineReachesTheServerAsAFaxImage) {
    StartService();
    own.display = std::make_unique<kd::test::VirtualDisplay>();
    ASSERT_TRUE(own.display->ok()) << own.display->why();
    ASSERT_TRUE(own.Start());
    auto r = FileSend({Write("doc.pdf", faxtest::MinimalPdf(2)), "0301234"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(service->WaitForLog("job 1 completed", 60s)) << service->Log();
    // The service saw the states the client wrote, in order.
    const std::string log = service->Log();
    const size_t init = log.find("job 1: status FS_INITIALIZING");
    const size_t done = log.find("job 1: status FS_COMPLETED");
    ASSERT_NE(init, std::string::npos) << log;
    ASSERT_NE(done, std::string::npos) << log;
    EXPECT_LT(init, done);
    // The states in between, as the server's provisional answers moved the request on.
    const size_t dialing = log.find("job 1: status FS_DIALING");
    EXPECT_LT(init, dialing) << log;
    EXPECT_LT(dialing, done) << log;
    EXPECT_NE(log.find("PDF document <doc.pdf>"), std::string::npos) << log;

    const auto entry = FaxSent();
    ASSERT_FALSE(entry.is_null());
    ASSERT_TRUE(entry.contains("document")) << entry.dump();
    EXPECT_EQ(entry["document"]["kind"], "tiff") << entry.dump();
    ASSERT_EQ(entry["document"]["pages"].size(), 2u) << entry.dump();
    EXPECT_EQ(entry["document"]["pages"][0]["width"], 1728) << entry.dump();
    EXPECT_EQ(FilesIn(kd::fax::FaxSpoolFolder()), 0);
    std::string mru;
    RegGetString("MRUFax", mru);
    EXPECT_EQ(mru, "0301234");
}

// A document's path is taken as long as the system takes paths: one of 300 bytes, past the 259 of
// the old file-name fields, and one of the longest length, 4095 bytes, both go out as faxes.
TEST_F(FaxEndToEndTest, FilesWithLongPathsAreSent) {
    StartService();
    own.display = std::make_unique<kd::test::VirtualDisplay>();
    ASSERT_TRUE(own.display->ok()) << own.display->why();
    ASSERT_TRUE(own.Start());
    const std::string pdf = faxtest::MinimalPdf(1);
    int job = 0;
    for (size_t length : {size_t{300}, size_t{4095}}) {
        const std::string leaf = "fax" + std::to_string(length) + ".pdf";
        const std::string path = DeepPath(length, leaf);
        ASSERT_EQ(path.size(), length) << path;
        kd::test::WriteFile(path, pdf);
        auto r = FileSend({path, "0301234"});
        ASSERT_EQ(r.exitCode, 0) << length << "\n" << r.out << r.err;
        ++job;
        ASSERT_TRUE(service->WaitForLog("job " + std::to_string(job) + " completed", 60s))
            << length << "\n"
            << service->Log();
        EXPECT_NE(service->Log().find("PDF document <" + leaf + ">"), std::string::npos)
            << service->Log();
    }
    int faxes = 0;
    for (const auto& line : server->JournalLines())
        faxes += line.dump().find("fax_send.kdd") != std::string::npos;
    EXPECT_EQ(faxes, 2);
}

// Every message of the file send, each from its own cause.
TEST_F(FaxEndToEndTest, MessagesOfTheFileSend) {
    const std::string pdf = Write("doc.pdf", faxtest::MinimalPdf(1));
    const std::string text = Write("notes.txt", "nothing to render\n");
    const std::string pages = Write("pages.ps", "%!PS\n2001 { showpage } repeat\n");
    struct Row {
        const char* what;
        std::vector<std::string> args;
        bool service, library, installed;
        int exitCode;
        const char* shown;
        uint32_t quotaKilobytes = 0;  // the service's setting QueueUserKilobytes; 0: not set
        std::string pwd = {};         // the caller's folder, for a relative file name
    };
    // A folder of 4075 bytes: with a slash and a relative name of 20 bytes, one byte longer than
    // any path.
    const std::string deepFile = DeepPath(4077, "x");
    ASSERT_EQ(deepFile.size(), 4077u);
    const std::string deep = deepFile.substr(0, deepFile.size() - 2);
    const Row rows[] = {
        {"not installed",
         {pdf, "0301234"},
         true,
         true,
         false,
         1,
         "Faxversand-Fehler: Der Faxtreiber von ZORV-Client ist beim Faxdienst keldora-faxd nicht "
         "eingetragen.  \nBitte installieren Sie das Paket keldora-client oder tragen Sie den "
         "Treiber als root mit „zorvclient -i“ ein.  "},
        {"no library",
         {pdf, "0301234"},
         true,
         false,
         true,
         1,
         "Faxversand-Fehler: Die Datei 'libkeldora-fax.so' konnte nicht geladen werden."},
        {"options only", {"-x", "/y"}, true, true, true, 0, "Aufrufparameter:\n zorvclient"},
        {"missing file",
         {sandbox.path("tmp/none.pdf"), "0301234"},
         true,
         true,
         true,
         1,
         "Faxversand-Fehler: Die angegebene Datei konnte nicht gefunden werden."},
        {"no service",
         {pdf, "0301234"},
         false,
         true,
         true,
         1,
         "Faxversand-Fehler: Verbindung zu Faxdienst fehlgeschlagen.\nDie Verbindung wurde "
         "abgelehnt (Fehler 111)"},
        {"unsupported type",
         {text, "0301234"},
         true,
         true,
         true,
         0,
         "Faxversand-Fehler: Versand fehlgeschlagen. Für den angegebenen Dokumententyp  \nist "
         "kein geeignetes Anzeigeprogramm installiert."},
        {"over quota",
         {pdf, "0301234"},
         true,
         true,
         true,
         0,
         "Faxversand-Fehler: Versand fehlgeschlagen. Ihre Faxe in der Warteschlange haben die "
         "erlaubte Anzahl oder Größe erreicht.",
         1},
        {"too many pages",
         {pages, "0301234"},
         true,
         true,
         true,
         0,
         "Faxversand-Fehler: Versand fehlgeschlagen. Das Dokument ist zu groß für den "
         "Faxversand (höchstens 2000 Seiten\nund 256 MB)."},
        {"no number and no display",
         {pdf},
         true,
         true,
         true,
         0,
         "no display for the number entry window"},
        {"path too long",
         {"/tmp/" + std::string(4092, 'p'), "0301234"},
         true,
         true,
         true,
         1,
         "Faxversand-Fehler: Der Pfad der angegebenen Datei ist zu lang: 4097 Bytes, erlaubt sind "
         "höchstens 4095."},
        {"relative path too long with the caller's folder",
         {std::string(19, 'r') + "x", "0301234"},
         true,
         true,
         true,
         1,
         "Faxversand-Fehler: Der Pfad der angegebenen Datei ist zu lang: 4096 Bytes, erlaubt sind "
         "höchstens 4095.",
         0,
         deep},
        {"control character in the path",
         {pdf + "\n", "0301234"},
         true,
         true,
         true,
         1,
         "Faxversand-Fehler: Der Pfad der angegebenen Datei enthält ein Steuerzeichen"},
        {"control character in the number",
         {pdf, "030\t1234"},
         true,
         true,
         true,
         1,
         "Faxversand-Fehler: Die angegebene Rufnummer enthält ein Steuerzeichen"},
        {"number too long",
         {pdf, std::string(128, '1')},
         true,
         true,
         true,
         1,
         "Faxversand-Fehler: Die angegebene Rufnummer ist zu lang: 128 Zeichen, erlaubt sind "
         "höchstens 127."},
    };
    for (const Row& row : rows) {
        if (row.service && !service) StartService();
        if (!row.service) service.reset();
        ASSERT_TRUE(RegSetNumber(false, "FSP_Installed", row.installed ? 1 : 0));
        if (row.quotaKilobytes != 0)
            ASSERT_TRUE(
                kd::reg::SetValue(kd::reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Fax",
                                  kd::reg::DwordValue("QueueUserKilobytes", row.quotaKilobytes)));
        else
            kd::reg::DeleteValue(kd::reg::Root::LocalMachine, "SOFTWARE\\Microsoft\\Fax",
                                 "QueueUserKilobytes");
        std::map<std::string, std::string> env;
        if (!row.library) env["LD_LIBRARY_PATH"] = sandbox.path("tmp");
        if (!row.pwd.empty()) env["PWD"] = row.pwd;
        auto r = FileSend(row.args, env);
        EXPECT_EQ(r.exitCode, row.exitCode) << row.what << "\n" << r.err;
        EXPECT_NE(r.err.find(row.shown), std::string::npos) << row.what << "\n" << r.err;
    }
    std::vector<faxtest::QueuedJob> jobs;
    ASSERT_TRUE(faxtest::ListQueue(&jobs));
    EXPECT_TRUE(jobs.empty());  // nothing was queued by any of them
}

// The disk under the service's queue is full: the file send says so, not that the document's
// type cannot be shown.
TEST_F(FaxEndToEndTest, TheFileSendSaysWhenTheDiskIsFull) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
    faxtest::SmallDisk disk(kd::fax::QueueFolder(), "1m");
    ASSERT_TRUE(disk.ok()) << disk.why();
    StartService();
    const std::string pdf = faxtest::MinimalPdf(200);
    ASSERT_TRUE(disk.Fill(pdf.size() + 8192));
    auto r = FileSend({Write("long.pdf", pdf), "0301234"});
    EXPECT_NE(r.err.find("Faxversand-Fehler: Versand fehlgeschlagen. Die Festplatte des "
                         "Faxdienstes ist voll"),
              std::string::npos)
        << r.err << service->Log();
}

// Two users on one machine: a fax goes into the block of the user who submitted it, which the
// service makes for that user, so only that user's client sends it. The other user's client
// never sees it (before, both shared one block, and only MultiUserEnv with a look at the queue
// kept B's client from taking A's fax).
TEST_F(FaxEndToEndTest, EachUsersClientTakesOnlyThatUsersFaxes) {
    if (!kd::test::ReachableByOthers(kd::test::BuildPath("")))
        GTEST_SKIP() << "the build folder " << kd::test::BuildPath("")
                     << " is not reachable by other users (a private home folder on the way); "
                        "this test runs the build's programs as a second user";

    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(chmod(sandbox.root().c_str(), 0711), 0);
    ASSERT_EQ(chmod(sandbox.path("tmp").c_str(), 0711), 0);
    // Long enough for both clients to have their turn; the service tries again anyway.
    StartService(
        {{"KELDORA_TEST_FAXBRIDGE_PICKUP_MS", "60000"}, {"KELDORA_TEST_FAXD_RETRY_MS", "500"}});
    MakeDesktop(userA, 65533);
    MakeDesktop(userB, 65534);
    ASSERT_TRUE(userB.Start());

    const std::string doc = Write("a.pdf", faxtest::MinimalPdf(1));
    ASSERT_EQ(chown(doc.c_str(), 65533, 65533), 0);
    auto [program, args] = userA.As(kd::test::BuildPath("tests/faxservice/fax_client_tool"),
                                    {"submit", doc, "0301234"});
    auto submitted = kd::test::Run(program, args, 60s, userA.Env());
    ASSERT_EQ(submitted.exitCode, 0) << submitted.out << submitted.err << service->Log();

    // The fax waits in A's block, made for A by the service; B's client, whose block is its own,
    // goes on with nothing to take.
    TransferRequest* blockA = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            blockA = OpenBridgeBlock(kBridgeBlockSize, false, 65533);
            return blockA != nullptr && LoadField(blockA[0].pending) != 0;
        },
        30s))
        << service->Log();
    EXPECT_STREQ(blockA[0].to, "0301234");
    struct stat st {};
    ASSERT_EQ(stat(BridgeObjects(65533).block.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65533u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    CloseBridgeBlock(65533);

    // A's client takes it and sends it.
    EXPECT_TRUE(FaxSent(0ms).is_null());
    ASSERT_TRUE(userA.Start());
    ASSERT_TRUE(service->WaitForLog("job 1 completed", 90s))
        << service->Log() << kd::test::ReadFile(userA.LogPath());
    EXPECT_FALSE(FaxSent().is_null());
    // B's only transfer was its server probe at start.
    EXPECT_EQ(CountLines(userB.LogPath(), "TransmitFileThread"), 1);
    int faxes = 0;
    for (const auto& line : server->JournalLines())
        faxes += line.dump().find("fax_send.kdd") != std::string::npos;
    EXPECT_EQ(faxes, 1);
    EXPECT_EQ(FilesIn(kd::fax::FaxSpoolFolder()), 0);
}

// "-i" registers faxbridge from the program's folder, replacing a registration from another
// folder; "-u" removes it. FSP_Installed follows.
TEST_F(FaxEndToEndTest, InstallingAndRemovingTheFaxProvider) {
    const std::string key =
        std::string(FAX_DEVICE_PROVIDERS_KEY) + "\\{3F74CF44-3122-49f0-A9BF-B37D9003EAD0}";
    const std::string old = sandbox.path("tmp/old/faxbridge.so");
    ASSERT_EQ(mkdir(sandbox.path("tmp/old").c_str(), 0755), 0);
    kd::test::WriteFile(old, kd::test::ReadFile(faxtest::FaxBridgePath()));
    std::u16string wide(old.begin(), old.end());
    ASSERT_TRUE(
        Api().registerProvider(faxtest::kFaxBridgeGuid, u"ZORV Network Fax", wide.c_str(), u""));
    ASSERT_TRUE(RegSetNumber(false, "FSP_Installed", 0));
    auto image = [&] {
        kd::reg::Value v;
        return kd::reg::GetValue(kd::reg::Root::LocalMachine, key, "ImageName", v) ? v.data
                                                                                   : "<none>";
    };
    const std::string machineLog = kd::sys::MachinePath("/var/log/keldora/zorvclient.log");

    auto install = FileSend({"-i"});
    EXPECT_EQ(install.exitCode, 0) << install.err;
    EXPECT_EQ(image(), faxtest::FaxBridgePath());
    EXPECT_EQ(RegGetNumber("FSP_Installed"), 1u);
    EXPECT_EQ(CountLines(machineLog, "Install FSP"), 1) << kd::test::ReadFile(machineLog);
    EXPECT_EQ(CountLines(machineLog, "FSP installed"), 1);
    // Nothing to restart: the service reads the registration before its next job. The short
    // message goes to standard error without a display.
    EXPECT_NE(install.err.find("Der Faxtreiber von ZORV-Client ist beim Faxdienst keldora-faxd "
                               "eingetragen."),
              std::string::npos)
        << install.err;
    EXPECT_EQ(kd::test::ReadFile(machineLog).find("question"), std::string::npos);

    // Installed from this folder already: nothing is registered again, the start goes on.
    own.display = std::make_unique<kd::test::VirtualDisplay>();
    ASSERT_TRUE(own.display->ok()) << own.display->why();
    own.client =
        std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{"-i"}, own.Env());
    ASSERT_TRUE(WaitFor([] { return kd::ipc::EndpointExists(kd::ipc::kClientWindowClass); }, 30s))
        << own.client->Stderr();
    own.Stop();
    EXPECT_EQ(CountLines(machineLog, "Install FSP"), 2);
    EXPECT_EQ(CountLines(machineLog, "FSP installed"), 1);
    EXPECT_EQ(image(), faxtest::FaxBridgePath());
    EXPECT_EQ(RegGetNumber("FSP_Installed"), 1u);

    auto remove = FileSend({"-u"});
    EXPECT_EQ(remove.exitCode, 0) << remove.err;
    EXPECT_FALSE(kd::reg::KeyExists(kd::reg::Root::LocalMachine, key));
    EXPECT_EQ(RegGetNumber("FSP_Installed"), 0u);
    EXPECT_EQ(CountLines(machineLog, "Uninstall FSP"), 1);
}

}  // namespace
