// The client's pick-up in this process: a real block, real requester processes, the poller ticked
// by the test. No server is configured, so a request that is started ends at once with 609; one
// that is refused ends with its own state or is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/app/bridge_poll.h"
#include "client/protocol/transmit.h"
#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_states.h"
#include "platform/ipc/ipc.h"
#include "platform/system/folders.h"
#include "tests/harness/process.h"
#include "tests/sysutil/log_capture.h"

namespace kd::client {
namespace {

using namespace std::chrono_literals;
using kd::test::ChildProcess;

std::string Tool() {
    return kd::test::BuildPath("tools/bridge-request/bridge-request");
}

constexpr uint32_t kCodeNoServer = 609;

std::atomic<int> g_starts{0};
std::atomic<int> g_running{0};  // transfer threads that have not ended yet

struct Started {
    ThreadEntry entry;
    void* parameter;
};

void RunCounted(void* p) {
    std::unique_ptr<Started> started(static_cast<Started*>(p));
    started->entry(started->parameter);
    --g_running;
}

ThreadHandle* CountingStarter(ThreadEntry entry, void* parameter) {
    ++g_starts;
    ++g_running;
    auto* started = new Started{entry, parameter};
    ThreadHandle* thread = StartThread(RunCounted, started);
    if (thread == nullptr) {
        delete started;
        --g_running;
    }
    return thread;
}

// The fax document loader of the transfer, replaced by one that runs a step of the test first
// (the race) and then records what it reads under the name it was given.
struct LoaderLog {
    std::mutex lock;
    std::function<void()> before;
    std::vector<std::string> read;
};
LoaderLog g_loader;

int RecordingLoader(const char* path, bool, std::string*) {
    std::lock_guard<std::mutex> guard(g_loader.lock);
    if (g_loader.before) g_loader.before();
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    g_loader.read.push_back(in ? text.str() : std::string("<unreadable>"));
    return -1;  // ends the request here, as unreadable
}

class BridgePollTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        g_starts = 0;
        block = OpenBridgeBlock(kBridgeBlockSize, true);
        ASSERT_NE(block, nullptr);
    }
    void TearDown() override {
        endpoint.reset();
        // Transfers still running may still write into their slots; let them end first.
        EXPECT_TRUE(kd::test::WaitFor([] { return g_running == 0; }, 20s));
        CloseBridgeBlock();
        RemoveBridgeObjects();
    }
    // The client's endpoint in this process, serving announcements to the poller.
    void StartEndpoint() {
        endpoint = kd::ipc::Server::Start(
            kd::ipc::kClientWindowClass, [this](const kd::ipc::Message& m) -> uint32_t {
                return IsBridgeAnnouncement(m) ? poller.Announce(m) : 0;
            });
        ASSERT_TRUE(endpoint);
    }
    // A requester process that waits long for its pick-up.
    static std::vector<std::string> Args(std::vector<std::string> more = {}) {
        std::vector<std::string> a = {"--open",    "--to", "0409999",        "--from", "0301111",
                                      "--poll-ms", "10",   "--pickup-polls", "1000"};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Ticks (every 5 ms) until `pred` holds; false after `ticks` ticks.
    bool TickUntil(const std::function<bool()>& pred, int ticks) {
        for (int i = 0; i < ticks; ++i) {
            if (pred()) return true;
            poller.Tick();
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }
    bool AllFree() const {
        for (uint32_t i = 0; i < kBridgeSlotCount; ++i)
            if (LoadField(block[i].status) != 0) return false;
        return true;
    }
    static TransferRequest Callback(const char* to) {
        TransferRequest r{};
        r.kind = kKindCallback;
        StrCopy(r.from, sizeof r.from, "0301111");
        StrCopy(r.to, sizeof r.to, to);
        return r;
    }
    // Places a request as a provider that knows only the slot protocol would.
    int Place(const TransferRequest& r) {
        serial = kPlainPending;
        return ClaimBridgeSlot(block, r, serial);
    }
    // Ticks until the slot is done; false after `ticks` ticks.
    bool TickUntilDone(int slot, int ticks = 250) {
        for (int i = 0; i < ticks; ++i) {
            poller.Tick();
            if (LoadField(block[slot].done) == 1) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static constexpr BridgePollTiming kTiming{30};
    TransferRequest* block = nullptr;
    uint32_t serial = 0;
    // The document intake the poller's transfers use; a test may set one, else none reads.
    FaxDocumentLoader loader;
    BridgePoller poller{
        *Transmitter::Make({.loadDocument =
                                [this](const char* path, bool sff, std::string* out) {
                                    return loader ? loader(path, sff, out) : -1;
                                },
                            .discoveredServer = [] { return std::string(); }},
                           nullptr),
        CountingStarter, kTiming};
    std::unique_ptr<kd::ipc::Server> endpoint;
};

TEST_F(BridgePollTest, OnlyLocalFileDestinationsAreRefused) {
    struct Row {
        const char* to;
        bool local;
    } rows[] = {
        {"0221/9876", false},    {"T030/123456", false}, {"+49 221/98 76", false},
        {"0221/98.76", false},   {"/tmp/out", true},     {"T/tmp/out", true},
        {"out.tif", true},       {"Tcopy.SFF", true},    {"spool/page.tiff", true},
        {"0221/9876.tif", true},
    };
    for (const Row& row : rows) {
        const int starts = g_starts;
        const int slot = Place(Callback(row.to));
        ASSERT_GE(slot, 0);
        ASSERT_TRUE(TickUntilDone(slot)) << row.to;
        if (row.local) {
            EXPECT_EQ(LoadField(block[slot].status), FS_BAD_ADDRESS) << row.to;
            EXPECT_EQ(LoadField(block[slot].code), kCodeBridgeBadAddress) << row.to;
            EXPECT_EQ(g_starts, starts) << row.to;
        } else {
            // Started: with no server configured the transfer ends as unreachable.
            EXPECT_EQ(LoadField(block[slot].code), kCodeNoServer) << row.to;
            EXPECT_EQ(g_starts, starts + 1) << row.to;
        }
        FreeBridgeSlot(block[slot]);
    }
}

TEST_F(BridgePollTest, AFaxDocumentIsOpenedOnceInsideTheSpoolAndReadByItsDescriptor) {
    const std::string spool = kd::sys::JoinPath(kd::sys::PublicDocumentsDir(), "faxspool");
    const std::string outside = sandbox.path("tmp/private");
    ASSERT_TRUE(kd::sys::MakeDirs(spool + "/alice"));
    ASSERT_TRUE(kd::sys::MakeDirs(outside));
    kd::test::WriteFile(spool + "/alice/doc.tif", "GOOD");
    kd::test::WriteFile(outside + "/doc.tif", "SECRET");
    ASSERT_EQ(symlink((outside + "/doc.tif").c_str(), (spool + "/link.tif").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (spool + "/linked").c_str()), 0);
    ASSERT_EQ(mkfifo((spool + "/pipe.tif").c_str(), 0666), 0);
    loader = RecordingLoader;

    // A requester who owns a folder in the spool swaps it for a link to someone's private
    // folder after the check and before the transfer reads the document.
    auto swap = [&] {
        rename((spool + "/alice").c_str(), (spool + "/alice.old").c_str());
        if (symlink(outside.c_str(), (spool + "/alice").c_str()) != 0) std::perror("symlink");
    };
    struct Row {
        std::string file;
        std::function<void()> before;
        const char* read;  // what the transfer reads; null when the request is refused
    } rows[] = {
        {spool + "/alice/doc.tif", nullptr, "GOOD"},
        {spool + "/alice/doc.tif", swap, "GOOD"},
        {spool + "/link.tif", nullptr, nullptr},
        {spool + "/linked/doc.tif", nullptr, nullptr},
        {spool + "/alice.old/../../../tmp/private/doc.tif", nullptr, nullptr},
        {outside + "/doc.tif", nullptr, nullptr},
        {spool + "/pipe.tif", nullptr, nullptr},
        {spool, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        {
            std::lock_guard<std::mutex> guard(g_loader.lock);
            g_loader.before = row.before;
            g_loader.read.clear();
        }
        TransferRequest r{};
        r.kind = kKindFax;
        StrCopy(r.to, sizeof r.to, "0409999");
        StrCopy(r.file, sizeof r.file, row.file);
        const int slot = Place(r);
        ASSERT_GE(slot, 0);
        ASSERT_TRUE(TickUntilDone(slot)) << row.file;
        EXPECT_EQ(LoadField(block[slot].code), 611u) << row.file;
        std::lock_guard<std::mutex> guard(g_loader.lock);
        if (row.read == nullptr) {
            EXPECT_TRUE(g_loader.read.empty()) << row.file;
        } else {
            ASSERT_EQ(g_loader.read.size(), 1u) << row.file;
            EXPECT_EQ(g_loader.read[0], row.read) << row.file;
        }
        FreeBridgeSlot(block[slot]);
    }
}

// The block's owner can cut it short. The client neither dies nor touches the slots meanwhile,
// says so in its log, and serves again once the block is whole; the requester survives too.
TEST_F(BridgePollTest, ABlockCutShortIsSurvivedAndServedWhenWholeAgain) {
    const int fd = open(BridgeObjects().block.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> done{false};
    std::thread vandal([&] {
        for (int i = 0; i < 300; ++i) {
            if (ftruncate(fd, i % 2 == 0 ? 0 : 5 * sizeof(TransferRequest)) != 0) break;
            std::this_thread::sleep_for(1ms);
            if (ftruncate(fd, kBridgeBlockSize) != 0) break;
            std::this_thread::sleep_for(1ms);
        }
        done = true;
    });
    // Requests keep coming and the client keeps ticking, in the middle of the cuts.
    int rounds = 0;
    while (!done) {
        const int slot = Place(Callback("0409999"));
        poller.Tick();
        if (slot >= 0) FreeBridgeSlot(block[slot], 0ms);
        for (uint32_t i = 0; i < kBridgeSlotCount; ++i) (void)LoadField(block[i].pending);
        ++rounds;
    }
    vandal.join();
    close(fd);
    EXPECT_GT(rounds, 10);
    poller.Tick();
    // Whatever was half written during the cuts goes; then a new request is served.
    for (uint32_t i = 0; i < kBridgeSlotCount; ++i) FreeBridgeSlot(block[i], 0ms);
    const int slot = Place(Callback("0409999"));
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(TickUntilDone(slot));
    EXPECT_EQ(LoadField(block[slot].code), kCodeNoServer);
    const std::string log = LogText();
    EXPECT_NE(log.find("error: shared memory cut short to "), std::string::npos) << log;
    EXPECT_NE(log.find("shared memory whole again"), std::string::npos) << log;
}

// The block is this user's own, so every request in it is started: announced or not, from our
// requesters or from a provider that knows only the slot protocol, with or without
// MultiUserEnv (which kept them waiting before, when every user could write the block).
TEST_F(BridgePollTest, EveryRequestInTheUsersOwnBlockIsStarted) {
    StartEndpoint();
    struct Row {
        const char* what;
        std::vector<std::string> args;
    } rows[] = {
        {"announced", {}},
        {"never announced", {"--no-announce"}},
        {"plain provider", {"--plain"}},
        {"fax", {"--kind", "fax"}},
    };
    for (uint32_t multiUser : {0u, 1u}) {
        ASSERT_TRUE(RegSetNumber(false, "MultiUserEnv", multiUser));
        for (const Row& row : rows) {
            const int starts = g_starts;
            ChildProcess tool(Tool(), Args(row.args));
            ASSERT_TRUE(TickUntil([&] { return tool.Wait(0ms); }, 1000)) << row.what;
            EXPECT_EQ(g_starts - starts, 1) << row.what << " " << multiUser;
            // Started: ended as unreachable (no server here).
            EXPECT_EQ(tool.exitCode(), 7) << row.what << tool.Stdout();
            EXPECT_NE(tool.Stdout().find("code 609"), std::string::npos)
                << row.what << " " << multiUser << tool.Stdout();
        }
    }
    EXPECT_TRUE(AllFree());
}

// Another user's requester, whatever it writes, writes into its own block: this user's client
// never sees it, and this user's block stays untouched.
TEST_F(BridgePollTest, AnotherUsersRequestNeverReachesThisUsersClient) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    StartEndpoint();
    for (const std::vector<std::string>& form :
         {std::vector<std::string>{}, std::vector<std::string>{"--plain"}}) {
        std::vector<std::string> args = {"--reuid=65534",  "--regid=65534",
                                         "--clear-groups", Tool(),
                                         "--to",           "0409999",
                                         "--poll-ms",      "10",
                                         "--pickup-polls", "20"};
        args.insert(args.end(), form.begin(), form.end());
        ChildProcess forger("/usr/bin/setpriv", args);
        ASSERT_TRUE(TickUntil([&] { return forger.Wait(0ms); }, 1000));
        EXPECT_EQ(forger.exitCode(), 5) << forger.Stdout() << forger.Stderr();  // not picked up
        EXPECT_EQ(g_starts, 0);
        EXPECT_TRUE(AllFree());
    }
    struct stat st {};
    ASSERT_EQ(stat(BridgeObjects(65534).block.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    RemoveBridgeObjects(65534);
}

// A requester that announced its request and then ended before the pick-up wants nothing: the
// request is never started and its slot is freed at once.
TEST_F(BridgePollTest, ARequestWhoseRequesterHasEndedIsNeverStarted) {
    StartEndpoint();
    ChildProcess tool(Tool(), Args());
    ASSERT_TRUE(tool.WaitForOutput("announced", 5s)) << tool.Stderr();
    tool.Kill();
    poller.Tick();
    EXPECT_EQ(g_starts, 0);
    EXPECT_TRUE(AllFree());
    EXPECT_NE(LogText().find("bridge request in slot 0 not started: its requester " +
                             std::to_string(tool.pid()) + " has ended, slot freed"),
              std::string::npos)
        << LogText();
}

// Requesters that die at any moment (before announcing, waiting, while served, before
// collecting) and providers that never collect: the block recovers all its slots.
TEST_F(BridgePollTest, RequestersDyingAtAnyMomentLeaveNoSlotBehind) {
    StartEndpoint();
    for (int i = 0; i < 16; ++i) {
        ChildProcess tool(Tool(), Args(i % 4 == 3 ? std::vector<std::string>{"--no-announce"}
                                                  : std::vector<std::string>{}));
        // The client ticks a while, then the requester dies.
        for (int t = 0; t < i % 7; ++t) {
            poller.Tick();
            std::this_thread::sleep_for(5ms);
        }
        tool.Kill();
        if (i % 5 == 0) {
            ASSERT_GE(Place(Callback("0409999")), 0);  // finished, never collected
        }
    }
    EXPECT_TRUE(TickUntil([&] { return AllFree(); }, 300));
}

}  // namespace
}  // namespace kd::client
