// The bridge end to end: bridge-request as the provider, zorvclient under Xvfb with a tray host
// as the client, the server simulator on loopback as the server.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "platform/ipc/ipc.h"
#include "platform/system/folders.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/xdisplay.h"

namespace {

using namespace std::chrono_literals;
using kd::test::ChildProcess;
using kd::test::WaitFor;

std::string ClientProgram() {
    return kd::test::BuildPath("client/app/zorvclient");
}
std::string Tool() {
    return kd::test::BuildPath("tools/bridge-request/bridge-request");
}

class BridgeClientTest : public kd::test::SandboxTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << display.why();
        // Status lines far enough apart for a requester that looks every 100 ms.
        server = std::make_unique<simtest::SimServer>(
            sandbox, std::vector<std::string>{"--delay-ms", "400"});
        ASSERT_TRUE(server->ok());
        ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
        ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server->port())));
        ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
    }
    void TearDown() override {
        if (client && client->started() && !client->Wait(0ms)) {
            kd::test::Run(ClientProgram(), {"-e"}, 20s, Env());
            client->Wait(10s);
        }
        RemoveBridgeObjects();
    }
    std::map<std::string, std::string> Env() const {
        auto env = display.env();
        if (!std::getenv("CUPS_SERVER"))
            env["CUPS_SERVER"] = kd::sys::JoinPath(kd::sys::RuntimeDir(), "no-cups.sock");
        env["LSAN_OPTIONS"] = "suppressions=" + kd::test::SourcePath("tests/client/lsan.supp");
        return env;
    }
    void StartClient() {
        client = std::make_unique<ChildProcess>(ClientProgram(), std::vector<std::string>{}, Env());
        ASSERT_TRUE(
            WaitFor([] { return kd::ipc::EndpointExists(kd::ipc::kClientWindowClass); }, 30s))
            << client->Stdout() << client->Stderr();
        // The client's own server test probes once at start; the tests count what comes after.
        ASSERT_TRUE(WaitFor(
            [&] {
                for (const std::string& l : LogLines())
                    if (l.rfind("connect to server, status", 0) == 0) return true;
                return false;
            },
            30s));
        journalAtStart = server->WaitJournal(1).size();  // its line lands as the answer ends
        transfersAtStart = Count("TransmitFileThread");
    }
    size_t journalAtStart = 0;
    int transfersAtStart = 0;
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::string path = kd::sys::JoinPath(sandbox.dataHome(), "KELDORA/log/zorvclient.log");
        if (!kd::test::FileExists(path)) return lines;
        std::istringstream in(kd::test::ReadFile(path));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t p = line.find("] ");
            lines.push_back(p == std::string::npos ? line : line.substr(p + 2));
        }
        return lines;
    }
    int Count(const std::string& message) const {
        int n = 0;
        for (const std::string& l : LogLines()) n += l == message;
        return n;
    }
    // Runs the tool with the production waits; its result.
    kd::test::RunResult Request(const std::vector<std::string>& args) {
        return kd::test::Run(Tool(), args, 60s);
    }

    kd::test::VirtualDisplay display;
    std::unique_ptr<simtest::SimServer> server;
    std::unique_ptr<ChildProcess> client;
};

TEST_F(BridgeClientTest, CallbackThroughTheBridgeClientAndServer) {
    StartClient();
    // The client made its user's block at start; the tool finds it.
    ChildProcess tool(Tool(),
                      {"--open", "--kind", "callback", "--from", "0301111", "--to", "0409999"});
    ASSERT_TRUE(tool.Wait(30s)) << tool.Stdout() << tool.Stderr();
    std::string out = tool.Stdout();
    EXPECT_EQ(tool.exitCode(), 0) << out << tool.Stderr();
    size_t dialing = out.find("status FS_DIALING");
    size_t answered = out.find("status FS_ANSWERED");
    size_t completed = out.find("status FS_COMPLETED (0x20000008) provisionalCount 2");
    EXPECT_NE(dialing, std::string::npos) << out;
    EXPECT_NE(answered, std::string::npos) << out;
    EXPECT_NE(completed, std::string::npos) << out;
    EXPECT_LT(dialing, answered);
    EXPECT_LT(answered, completed);
    EXPECT_NE(out.find("final FS_COMPLETED (0x20000008) code 200 provisionalCount 2"),
              std::string::npos)
        << out;

    auto lines = server->WaitJournal(journalAtStart + 1);
    ASSERT_EQ(lines.size(), journalAtStart + 1);
    std::string journal = lines.back().dump();
    EXPECT_NE(journal.find("tapi_callback.kdd"), std::string::npos) << journal;

    EXPECT_EQ(Count("service provider started"), 0);
}

TEST_F(BridgeClientTest, AClientStartedAfterTheProviderOpensTheBlockAtStart) {
    ASSERT_NE(OpenBridgeBlock(kBridgeBlockSize, true), nullptr);
    ASSERT_TRUE(RegSetString(true, "LocalNr", "0301234"));
    StartClient();
    // No origin given: the client completes it with the user's own number, and the requester
    // reads the completed request back from the slot.
    auto r = Request({"--open", "--to", "0409999"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sent from <0301234> to <0409999>"), std::string::npos) << r.out;
    EXPECT_EQ(Count("TransmitFileThread") - transfersAtStart, 1);
    EXPECT_EQ(Count("service provider started"), 0);
    CloseBridgeBlock();
}

// A process of the block's user can cut it to nothing. The client lives on, logs it, and serves
// the next request once a provider has made the block whole again.
TEST_F(BridgeClientTest, TheClientSurvivesTheBlockCutShort) {
    StartClient();
    ASSERT_EQ(truncate(BridgeObjects().block.c_str(), 0), 0);
    ASSERT_TRUE(WaitFor(
        [&] {
            return Count("error: shared memory cut short to 0 bytes, provider requests wait") == 1;
        },
        5s));
    EXPECT_FALSE(client->Wait(0ms));
    // The next provider completes the empty block.
    auto r = Request({"--to", "0409999", "--from", "0301111"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Count("shared memory whole again"), 1);
    EXPECT_FALSE(client->Wait(0ms));
}

// Two users on a terminal server: another user puts an object of its own, open to everybody,
// under the victim's block name before the victim logs in. The victim's client refuses it, says
// so and uses nothing of it; the other user's requests go into its own block and never reach the
// victim. Once the object is gone the client makes its block and serves its own user.
TEST_F(BridgeClientTest, AClientRefusesABlockPreMadeByAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const std::string path = BridgeObjects().block;
    auto premade = kd::test::Run("/usr/bin/setpriv",
                                 {"--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                                  "umask 0; truncate -s 232448 \"$0\"", path},
                                 10s);
    ASSERT_EQ(premade.exitCode, 0) << premade.err;
    StartClient();
    const std::string refused = "error: shared block of uid " + std::to_string(geteuid()) +
                                " refused: fstat(" + path + ") gives owner 65534, mode 0666";
    const auto refusals = [&] {
        int n = 0;
        for (const std::string& l : LogLines()) n += l.rfind(refused, 0) == 0;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return refusals() == 1; }, 10s));
    for (bool plain : {false, true}) {
        std::vector<std::string> args = {
            "--reuid=65534", "--regid=65534", "--clear-groups", Tool(),           "--to",
            "0409999",       "--from",        "0301111",        "--pickup-polls", "15"};
        if (plain) args.push_back("--plain");
        auto r = kd::test::Run("/usr/bin/setpriv", args, 20s);
        EXPECT_EQ(r.exitCode, 5) << plain << r.out << r.err;  // nobody of its own picked it up
    }
    EXPECT_EQ(server->JournalLines().size(), journalAtStart);
    EXPECT_EQ(Count("TransmitFileThread"), transfersAtStart);
    EXPECT_EQ(refusals(), 1);  // said once, not on every tick

    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return Count("service provider started") == 1; }, 10s));
    auto own = Request({"--open", "--to", "0409999", "--from", "0301111"});
    EXPECT_EQ(own.exitCode, 0) << own.out << own.err;
    EXPECT_NE(own.out.find("announced"), std::string::npos) << own.out;
    RemoveBridgeObjects(65534);
}

TEST_F(BridgeClientTest, RequestsFromTheBlockNeverTouchLocalFiles) {
    StartClient();
    std::string target = sandbox.path("tmp/out.tif");
    std::string secret = sandbox.path("tmp/secret.tif");
    kd::test::WriteFile(secret, "II*\0private");
    struct Case {
        std::vector<std::string> args;
        const char* final;
    };
    const Case cases[] = {
        // A destination that is a path: a bad address, code 604, and no file appears.
        {{"--kind", "fax", "--to", target}, "final FS_BAD_ADDRESS (0x20000100) code 604"},
        {{"--kind", "callback", "--to", "Tcopy.sff"}, "final FS_BAD_ADDRESS (0x20000100) code 604"},
        // A document outside the fax spool is not read.
        {{"--kind", "fax", "--to", "0409999", "--file", secret},
         "final FS_FATAL_ERROR (0x20000800) code 611"},
    };
    for (const Case& c : cases) {
        auto r = Request(c.args);
        EXPECT_EQ(r.exitCode, 7) << r.out << r.err;
        EXPECT_NE(r.out.find(c.final), std::string::npos) << r.out;
    }
    EXPECT_FALSE(kd::test::FileExists(target));
    EXPECT_FALSE(kd::test::FileExists(sandbox.path("tmp/copy.sff")));
    EXPECT_EQ(server->JournalLines().size(), journalAtStart);  // nothing reached the server
}

// The requester gives up while the client's transfer still runs; the slot is taken by another
// request, which the client refuses at once (its document lies outside the spool). That request
// keeps its own result after the abandoned transfer has ended.
TEST_F(BridgeClientTest, ALateTransferNeverWritesIntoTheReusedSlot) {
    server.reset();
    server = std::make_unique<simtest::SimServer>(sandbox,
                                                  std::vector<std::string>{"--delay-ms", "1500"});
    ASSERT_TRUE(server->ok());
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server->port())));
    StartClient();
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true);
    ASSERT_NE(block, nullptr);

    // No change for 5 polls: the requester gives up during the first status pause.
    auto r = Request({"--open", "--to", "0409999", "--from", "0301111", "--idle-polls", "5"});
    EXPECT_EQ(r.exitCode, 6) << r.out << r.err;
    // Nobody collects it: its result stays in the slot for the look below.
    TransferRequest reuse{};
    reuse.kind = kKindFax;
    StrCopy(reuse.to, sizeof reuse.to, "0402222");
    StrCopy(reuse.file, sizeof reuse.file, sandbox.path("tmp/elsewhere.tif"));
    ASSERT_EQ(ClaimBridgeSlot(block, reuse, NewBridgeSerial()), 0);
    // The abandoned transfer goes on to its end at the server.
    ASSERT_EQ(server->WaitJournal(journalAtStart + 1, 15000).size(), journalAtStart + 1);
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const std::string& l : LogLines())
                if (l.find("ended after its requester gave it up") != std::string::npos)
                    return true;
            return false;
        },
        10s));
    EXPECT_EQ(LoadField(block[0].status), 0x20000800u);  // FS_FATAL_ERROR
    EXPECT_EQ(LoadField(block[0].done), 1u);
    EXPECT_EQ(LoadField(block[0].provisionalCount), 0u);
    EXPECT_EQ(LoadField(block[0].code), 611u);
    EXPECT_STREQ(block[0].to, "0402222");
    CloseBridgeBlock();
}

}  // namespace
