// A call from an application to the server: keldora-dial -> keldora-telephony (started on
// demand) -> callback.tsp -> the shared block -> zorvclient under Xvfb -> the server simulator.
// And hosts that use callback.tsp or faxbridge.so on that road and leave without the provider's
// shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bridge/bridge_block.h"
#include "common/cpp/settings.h"
#include "platform/ipc/ipc.h"
#include "platform/system/folders.h"
#include "platform/telephony/kdtapi.h"
#include "platform/telephony/providers.h"
#include "platform/telephony/wire.h"
#include "tests/counterparts/server/fixtures.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/xdisplay.h"
#include "tests/telephony/provider_fixture.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

std::string ClientProgram() {
    return BuildPath("client/app/zorvclient");
}
std::string Dial() {
    return BuildPath("platform/telephony/keldora-dial");
}

class DialTest : public SandboxTest {
  protected:
    void SetUp() override {
        InstallProviderFile(sandbox);
        DWORD id = 0;
        ASSERT_EQ(kd::tel::lineAddProvider("callback.tsp", 0, &id), 0);
    }
    void TearDown() override {
        if (client && client->started() && !client->Wait(0ms)) {
            kd::test::Run(ClientProgram(), {"-e"}, 20s, Env());
            client->Wait(10s);
        }
        // The service ends when its socket goes with the runtime folder; do it now so it does
        // not outlive the test by a poll.
        unlink(kd::tel::ServiceSocketPath().c_str());
        RemoveBridgeObjects();
    }
    void StartServer(const std::string& scenario) {
        WriteFile(sandbox.path("scenario.json"), scenario);
        // Status lines far enough apart for a provider that looks every 100 ms.
        server = std::make_unique<simtest::SimServer>(
            sandbox, std::vector<std::string>{"--delay-ms", "300", "--scenario",
                                              sandbox.path("scenario.json")});
        ASSERT_TRUE(server->ok());
        ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
        ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server->port())));
        ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
        ASSERT_TRUE(RegSetString(true, "LocalNr", "0301234"));
    }
    std::map<std::string, std::string> Env() const {
        auto env = display.env();
        if (!std::getenv("CUPS_SERVER"))
            env["CUPS_SERVER"] = kd::sys::JoinPath(kd::sys::RuntimeDir(), "no-cups.sock");
        env["LSAN_OPTIONS"] = "suppressions=" + SourcePath("tests/client/lsan.supp");
        return env;
    }
    void StartClient() {
        ASSERT_TRUE(display.ok()) << display.why();
        client = std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{}, Env());
        ASSERT_TRUE(
            WaitFor([] { return kd::ipc::EndpointExists(kd::ipc::kClientWindowClass); }, 30s))
            << client->Stdout() << client->Stderr();
        // The client's own server probe at start lands in the journal first.
        journalAtStart = server->WaitJournal(1, 30000).size();
    }
    // The callbacks the server got since the client started.
    std::vector<std::string> Callbacks() {
        std::vector<std::string> out;
        auto lines = server->JournalLines();
        for (size_t i = journalAtStart; i < lines.size(); ++i) {
            std::string l = lines[i].dump();
            if (l.find("tapi_callback.kdd") != std::string::npos) out.push_back(l);
        }
        return out;
    }
    RunResult DialNumber(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}) {
        return kd::test::Run(Dial(), args, 90s, env);
    }

    VirtualDisplay display;
    std::unique_ptr<simtest::SimServer> server;
    std::unique_ptr<ChildProcess> client;
    size_t journalAtStart = 0;
};

TEST_F(DialTest, ACallEndsPickedUpAndABusyOneBusy) {
    StartServer(R"({"rules": {"0405555": {"final": 602}}})");
    StartClient();
    auto r = DialNumber({"0409999"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "DIALING\nCONNECTED\nDISCONNECTED mode PICKUP\n") << r.err;
    auto calls = Callbacks();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("[\"To\",\"0409999\"]"), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find("[\"From\",\"0301234\"]"), std::string::npos) << calls[0];

    auto busy = DialNumber({"0405555"});
    EXPECT_EQ(busy.exitCode, 4) << busy.out << busy.err;
    EXPECT_NE(busy.out.find("DIALING\n"), std::string::npos) << busy.out;
    EXPECT_TRUE(busy.out.size() > 0 &&
                busy.out.rfind("DISCONNECTED mode BUSY\n") == busy.out.size() - 23)
        << busy.out;
}

TEST_F(DialTest, ASecondCallDuringTheFirstIsInUse) {
    StartServer(R"({"rules": {}})");
    StartClient();
    ChildProcess first(Dial(), {"0409999"});
    ASSERT_TRUE(first.WaitForOutput("DIALING", 30s)) << first.Stdout() << first.Stderr();
    auto second = DialNumber({"0408888"});
    EXPECT_EQ(second.exitCode, 3) << second.out << second.err;
    EXPECT_EQ(second.out, "error call INUSE (8000000f)\n");
    ASSERT_TRUE(first.Wait(30s));
    EXPECT_EQ(first.exitCode(), 0) << first.Stdout();
    EXPECT_NE(first.Stdout().find("DISCONNECTED mode PICKUP"), std::string::npos);
    // The line is free again once the first call is over.
    auto third = DialNumber({"0407777"});
    EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
    auto calls = Callbacks();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[1].find("0407777"), std::string::npos);
}

TEST_F(DialTest, MakeCallWithoutNumberThenDialIsOneCallback) {
    StartServer(R"({"rules": {}})");
    StartClient();
    auto r = DialNumber({"--dial-later", "0409999"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "DIALING\nCONNECTED\nDISCONNECTED mode PICKUP\n");
    auto calls = Callbacks();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("[\"To\",\"0409999\"]"), std::string::npos) << calls[0];
}

TEST_F(DialTest, DropAfterEndsTheCallForTheApplication) {
    StartServer(R"({"rules": {"*0000": {"hang": true}}})");
    StartClient();
    auto r = DialNumber({"0400000", "--drop-after", "2"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "DIALING\nCONNECTED\ndrop\nIDLE\n");
}

TEST_F(DialTest, WithoutAClientTheCallFailsAndTheSlotIsFreeAgain) {
    auto r = DialNumber({"0409999"}, {{"KELDORA_TEST_TSP_PICKUP_POLLS", "5"}});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_EQ(r.out, "error call RESOURCEUNAVAIL (8000004b)\n");
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, false);
    ASSERT_NE(block, nullptr);  // made by the provider when the service loaded it
    for (uint32_t i = 0; i < kBridgeSlotCount; ++i) EXPECT_EQ(LoadField(block[i].status), 0u) << i;
}

// A provider never ends its host: a host that used it and leaves without its shutdown (with or
// without unloading it first) exits normally, and its buffered output arrives.
TEST_F(DialTest, HostsThatLeaveWithoutTheProvidersShutdownExitNormally) {
    StartServer(R"({"rules": {}})");
    StartClient();
    const std::string host = BuildPath("tests/telephony/exit_host");
    const std::string tsp = kd::tel::ProviderPath("callback.tsp");
    const std::string faxbridge = BuildPath("client/app/faxbridge.so");
    kd::sys::MakeDirs(sandbox.path("doc"));
    const std::string tiff = sandbox.path("doc/fax.tif");
    WriteFile(tiff, simtest::MakeTiff(sandbox.path("doc"), 1));
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"callback at exit",
         {"callback", tsp, "0409999"},
         "line closed\nleaving without shutdown\n"},
        {"callback unloaded",
         {"callback", tsp, "0408888", "--dlclose"},
         "line closed\nunloading without shutdown\nleaving without shutdown\n"},
        {"faxbridge at exit",
         {"faxbridge", faxbridge, tiff, "0407777"},
         "send 1\nleaving without shutdown\n"},
        {"faxbridge unloaded",
         {"faxbridge", faxbridge, tiff, "0406666", "--dlclose"},
         "send 1\nunloading without shutdown\nleaving without shutdown\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What a provider keeps is never destroyed, so that a host that exits without its
        // shutdown finds nothing torn down; once the library is unloaded the leak checker
        // counts that memory as lost.
        std::map<std::string, std::string> env;
        if (c.args.back() == "--dlclose") env["ASAN_OPTIONS"] = "detect_leaks=0";
        RunResult r = kd::test::Run(host, c.args, 90s, env);
        const std::string bridgeLog =
            kd::sys::JoinPath(kd::sys::MachineDataDir(), "KELDORA/log/faxbridge.log");
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err
                                 << (FileExists(bridgeLog) ? ReadFile(bridgeLog) : "");
        EXPECT_TRUE(r.err.find("terminate called") == std::string::npos) << r.err;
        EXPECT_TRUE(r.out.size() >= std::strlen(c.expected) &&
                    r.out.compare(r.out.size() - std::strlen(c.expected), std::string::npos,
                                  c.expected) == 0)
            << r.out << r.err;
        if (c.args[0] == "callback") {
            EXPECT_NE(r.out.find("state 00004000 mode 00000008\n"), std::string::npos)
                << "DISCONNECTED PICKUP\n"
                << r.out;
        }
    }
    // Every request reached the server.
    std::vector<std::string> to;
    auto lines = server->JournalLines();
    for (size_t i = journalAtStart; i < lines.size(); ++i)
        if (lines[i].dump().find(".kdd") != std::string::npos)
            for (const auto& h : lines[i]["headers"])
                if (h[0].get<std::string>() == "To") to.push_back(h[1].get<std::string>());
    EXPECT_EQ(to, (std::vector<std::string>{"0409999", "0408888", "0407777", "0406666"}));
}

TEST_F(DialTest, UsageAndNoService) {
    EXPECT_EQ(DialNumber({}).exitCode, 1);
    EXPECT_EQ(DialNumber({"1", "2"}).exitCode, 1);
    EXPECT_EQ(DialNumber({"1", "--drop-after", "x"}).exitCode, 1);
    EXPECT_EQ(DialNumber({"12\n34"}).exitCode, 1);
}

// A service program that cannot be started is reported by the start itself: the message names
// the exec's error, which only the started child knows (a caller that merely polled for the
// service's socket could only say, much later, that nothing answered).
TEST_F(DialTest, AServiceThatCannotBeStartedIsReportedWithTheReason) {
    const std::string notExecutable = sandbox.path("tmp/not-executable");
    WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(notExecutable.c_str(), 0644), 0);
    const std::string noProgram = sandbox.path("tmp/no-program");
    WriteFile(noProgram, "plain words, no program\n");
    ASSERT_EQ(chmod(noProgram.c_str(), 0755), 0);
    struct Row {
        std::string service;
        const char* reason;
    } rows[] = {
        {"/nonexistent/service", "Die Datei oder der Ordner ist nicht vorhanden (Fehler 2)"},
        {notExecutable, "Keine Berechtigung für den Zugriff (Fehler 13)"},
        {sandbox.path("tmp"), "Keine Berechtigung für den Zugriff (Fehler 13)"},
        {noProgram, "Die Datei ist kein ausführbares Programm (Fehler 8)"},
    };
    for (const Row& row : rows) {
        auto r = DialNumber({"0409999"}, {{"KELDORA_TELEPHONY_SERVICE", row.service}});
        EXPECT_EQ(r.exitCode, 2) << row.service << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "keldora-dial: Der Telefoniedienst konnte nicht gestartet werden: " +
                             row.service + ": " + row.reason + "\n")
            << row.service;
        EXPECT_EQ(r.out, "") << row.service;
    }
}

// Started by the service manager on the first connection to its socket: the service serves the
// socket it is handed (LISTEN_PID, LISTEN_FDS, the socket as descriptor 3) and leaves that
// socket, which is the manager's, in place when it ends.
TEST_F(DialTest, AServiceStartedOnItsSocketServesTheSocketItIsHanded) {
    const std::string path = kd::tel::ServiceSocketPath();
    sockaddr_un addr{};
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Without close-on-exec: the service inherits it, as from the manager.
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GT(listening, 3);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listening, 8), 0);
    struct stat made {};
    ASSERT_EQ(stat(path.c_str(), &made), 0);

    // The shell puts the socket on descriptor 3 and names its own process, which exec keeps.
    const std::string n = std::to_string(listening);
    ChildProcess service("/bin/sh", {"-c",
                                     "exec 3<&" + n + " " + n +
                                         "<&-; LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\" --foreground",
                                     BuildPath("platform/telephony/keldora-telephony")});
    close(listening);
    ASSERT_TRUE(service.WaitForOutput("listening on", 30s)) << service.Stderr();
    EXPECT_NE(service.Stderr().find("(socket of the service manager)"), std::string::npos)
        << service.Stderr();

    // An application reaches it there; it could not start a service of its own.
    setenv("KELDORA_TELEPHONY_SERVICE", "/nonexistent/keldora-telephony", 1);
    kdt_session* session = nullptr;
    const LONG opened = kdtInitialize(&session);
    unsetenv("KELDORA_TELEPHONY_SERVICE");
    ASSERT_EQ(opened, 0) << service.Stderr();
    DWORD count = 0;
    EXPECT_EQ(kdtGetLineCount(session, &count), 0);
    EXPECT_EQ(count, 1u);
    char name[128] = {};
    EXPECT_EQ(kdtGetLineName(session, 0, name, sizeof name), 0);
    EXPECT_STRNE(name, "");
    kdtShutdown(session);

    service.Kill(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << service.Stderr();
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0) << "the manager's socket was removed";
    EXPECT_EQ(after.st_ino, made.st_ino) << "the service made a socket of its own";
}

}  // namespace
}  // namespace kd::test
