// The shared block and the slot protocol between real processes: bridge-request as the provider,
// this test as the other side.
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/protocol/fax_states.h"
#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using namespace std::chrono_literals;
using kd::test::ChildProcess;

std::string Tool() {
    return kd::test::BuildPath("tools/bridge-request/bridge-request");
}

class BridgeBlockTest : public kd::test::SandboxTest {
  protected:
    void TearDown() override {
        CloseBridgeBlock();
        RemoveBridgeObjects();
    }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }
    static bool AllFree(const TransferRequest* block, uint32_t from = 0,
                        uint32_t to = kBridgeSlotCount) {
        for (uint32_t i = from; i < to; ++i) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(&block[i]);
            for (size_t b = 0; b < sizeof(TransferRequest); ++b)
                if (bytes[b] != 0) return false;
        }
        return true;
    }
};

TEST_F(BridgeBlockTest, OpenModeFindsNothingUntilAProviderCreatesIt) {
    errno = 0;
    EXPECT_EQ(OpenBridgeBlock(kBridgeBlockSize, false), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // A provider in another process creates it (and gives its request up at once).
    auto r = kd::test::Run(Tool(), {"--to", "123", "--pickup-polls", "1"}, 10s);
    EXPECT_EQ(r.exitCode, 5) << r.out << r.err;

    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, false);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(OpenBridgeBlock(kBridgeBlockSize, false), block);  // the same address again
    EXPECT_TRUE(AllFree(block));                                 // the given-up slot is free again
}

TEST_F(BridgeBlockTest, CreatorMakesEverythingOpenForAllUsersDespiteTheUmask) {
    mode_t old = umask(077);
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true);
    umask(old);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AllFree(block));
    const std::string prefix = sandbox.objectPrefix();
    EXPECT_EQ(ModeOf("/dev/shm/" + prefix + "sp_shared"), 0666u);
    EXPECT_EQ(ModeOf("/dev/shm/sem." + prefix + "sp_shared_mutex"), 0666u);
    EXPECT_EQ(ModeOf("/dev/shm/sem." + prefix + "sp_shared_event"), 0666u);
    struct stat st {};
    ASSERT_EQ(stat(("/dev/shm/" + prefix + "sp_shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 232448);
}

TEST_F(BridgeBlockTest, ASmallerBlockMadeBySomeoneElseIsIncompatible) {
    std::string name = kd::sys::ObjectName("/sp_shared");
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 232447), 0);
    close(fd);

    for (bool create : {true, false}) {
        errno = 0;
        EXPECT_EQ(OpenBridgeBlock(kBridgeBlockSize, create), nullptr);
        EXPECT_EQ(errno, kBridgeErrorIncompatible);
        EXPECT_EQ(OpenBridgeBlock(kBridgeBlockSize, create), nullptr);  // refused until closed
        CloseBridgeBlock();
    }
    auto r = kd::test::Run(Tool(), {"--to", "123"}, 10s);
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("incompatible application components"), std::string::npos) << r.err;
}

// A creator that died between making the object and sizing it leaves an empty object (with or
// without its semaphores). The client waits; the next provider completes it.
TEST_F(BridgeBlockTest, AHalfMadeBlockIsCompletedByTheNextProvider) {
    const std::string prefix = sandbox.objectPrefix();
    for (bool semaphores : {false, true}) {
        std::string name = kd::sys::ObjectName("/sp_shared");
        int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        ASSERT_GE(fd, 0);
        close(fd);
        if (semaphores) {
            for (const char* sem : {"/sp_shared_mutex", "/sp_shared_event"})
                sem_close(sem_open(kd::sys::ObjectName(sem).c_str(), O_CREAT, 0666, 1));
        }
        errno = 0;
        EXPECT_EQ(OpenBridgeBlock(kBridgeBlockSize, false), nullptr);
        EXPECT_EQ(errno, ENOENT);  // not there yet, and not refused for good
        auto r = kd::test::Run(Tool(), {"--to", "123", "--pickup-polls", "1"}, 10s);
        EXPECT_EQ(r.exitCode, 5) << r.err;
        struct stat st {};
        ASSERT_EQ(stat(("/dev/shm/" + prefix + "sp_shared").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 232448);
        if (!semaphores) {
            EXPECT_EQ(ModeOf("/dev/shm/sem." + prefix + "sp_shared_mutex"), 0666u);
            EXPECT_EQ(ModeOf("/dev/shm/sem." + prefix + "sp_shared_event"), 0666u);
        }
        TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, false);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(AllFree(block));
        CloseBridgeBlock();
        RemoveBridgeObjects();
    }
}

TEST_F(BridgeBlockTest, NoClientMeansFailureAfterThePickUpWaitAndAFreeSlot) {
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true);
    ASSERT_NE(block, nullptr);
    ChildProcess tool(Tool(), {"--to", "0301234", "--pickup-polls", "10"});
    ASSERT_TRUE(tool.WaitForOutput("slot 0", 5s));
    // Pending for the client to see while it waits.
    EXPECT_EQ(LoadField(block[0].status), FS_INITIALIZING);
    EXPECT_NE(LoadField(block[0].pending), 0u);
    EXPECT_STREQ(block[0].to, "0301234");
    ASSERT_TRUE(tool.Wait(10s));
    EXPECT_EQ(tool.exitCode(), 5);
    EXPECT_TRUE(AllFree(block));
}

// A waiting requester whose block is cut short (or cut and grown again, which wipes it) ends
// with its own exit code instead of dying of SIGBUS.
TEST_F(BridgeBlockTest, ARequesterSurvivesTheBlockCutShortUnderIt) {
    for (bool growAgain : {false, true}) {
        TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true);
        ASSERT_NE(block, nullptr);
        ChildProcess tool(Tool(), {"--open", "--to", "0301234", "--poll-ms", "20"});
        ASSERT_TRUE(tool.WaitForOutput("slot 0", 5s));
        const std::string path = "/dev/shm/" + sandbox.objectPrefix() + "sp_shared";
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        if (growAgain) {
            ASSERT_EQ(truncate(path.c_str(), kBridgeBlockSize), 0);
        }
        ASSERT_TRUE(tool.Wait(10s));
        EXPECT_EQ(tool.exitCode(), 8) << growAgain << tool.Stderr();
        EXPECT_NE(tool.Stderr().find("the shared block was cut short"), std::string::npos);
        CloseBridgeBlock();
        RemoveBridgeObjects();
    }
}

TEST_F(BridgeBlockTest, The129thConcurrentRequestFailsAtOnce) {
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true);
    ASSERT_NE(block, nullptr);
    TransferRequest r{};
    r.kind = kKindCallback;
    StrCopy(r.to, sizeof r.to, "1");
    for (uint32_t i = 0; i < kBridgeSlotCount; ++i)
        ASSERT_EQ(ClaimBridgeSlot(block, r, NewBridgeSerial()), static_cast<int>(i));
    // With the production pick-up wait: only an immediate failure ends within the limit.
    auto res = kd::test::Run(Tool(), {"--to", "123", "--open"}, 10s);
    EXPECT_EQ(res.exitCode, 4) << res.err;
    EXPECT_NE(res.err.find("all slots are busy"), std::string::npos);

    // The last slot freed: the next request takes exactly that one.
    StoreField(block[127].pending, 0);
    FreeBridgeSlot(block[127]);
    ChildProcess tool(Tool(), {"--to", "123", "--open", "--pickup-polls", "1"});
    EXPECT_TRUE(tool.WaitForOutput("slot 127", 5s)) << tool.Stdout();
    ASSERT_TRUE(tool.Wait(5s));
    EXPECT_EQ(tool.exitCode(), 5);
}

TEST_F(BridgeBlockTest, ClaimsFromManyThreadsInTwoProcessesNeverShareASlot) {
    ASSERT_NE(OpenBridgeBlock(kBridgeBlockSize, true), nullptr);
    std::string claimer = kd::test::BuildPath("tests/bridge/bridge_claimer");
    ChildProcess a(claimer, {"24", "400"}), b(claimer, {"24", "400"});
    ASSERT_TRUE(a.Wait(100s));
    ASSERT_TRUE(b.Wait(100s));
    EXPECT_EQ(a.exitCode(), 0) << a.Stdout();
    EXPECT_EQ(b.exitCode(), 0) << b.Stdout();
}

// A client whose requester gave up must not write into the slot once it is someone else's.
TEST_F(BridgeBlockTest, AClientNeverWritesIntoASlotFreedAndReused) {
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true);
    ASSERT_NE(block, nullptr);
    TransferRequest r{};
    r.kind = kKindCallback;
    StrCopy(r.to, sizeof r.to, "111");
    uint32_t first = NewBridgeSerial();
    ASSERT_EQ(ClaimBridgeSlot(block, r, first), 0);

    BridgeSlotWriter client(&block[0], first);
    ASSERT_TRUE(client.Acquire());
    EXPECT_EQ(LoadField(block[0].pending), 0u);
    EXPECT_TRUE(client.Update(FS_DIALING, 101, 1));
    EXPECT_EQ(LoadField(block[0].status), FS_DIALING);

    // The requester gives up; another one takes the same slot.
    FreeBridgeSlot(block[0]);
    StrCopy(r.to, sizeof r.to, "222");
    uint32_t second = NewBridgeSerial();
    ASSERT_EQ(ClaimBridgeSlot(block, r, second), 0);

    EXPECT_FALSE(client.Update(FS_ANSWERED, 102, 2));
    EXPECT_FALSE(client.Finish(FS_COMPLETED, 200, 2));
    EXPECT_EQ(LoadField(block[0].status), FS_INITIALIZING);
    EXPECT_EQ(LoadField(block[0].code), 0u);
    EXPECT_EQ(LoadField(block[0].provisionalCount), 0u);
    EXPECT_EQ(LoadField(block[0].done), 0u);
    EXPECT_EQ(LoadField(block[0].pending), second);
    EXPECT_STREQ(block[0].to, "222");

    // A stale pick-up of the first request cannot take the second either.
    BridgeSlotWriter stale(&block[0], first);
    EXPECT_FALSE(stale.Acquire());
    EXPECT_EQ(LoadField(block[0].pending), second);
    EXPECT_EQ(LoadField(block[0].thread), 0u);
}

// A client stopped in the middle of a write keeps its slot: the requester gives up, but the slot
// is freed only by the writer as it leaves, or once the writer is known to be dead. Before, the
// requester took the slot after a wait and the resumed writer wrote into the next request.
TEST_F(BridgeBlockTest, ASlotIsNeverTakenFromALiveWriter) {
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true);
    ASSERT_NE(block, nullptr);
    const std::string claimer = kd::test::BuildPath("tests/bridge/bridge_claimer");
    TransferRequest first{}, second{};
    first.kind = second.kind = kKindCallback;
    StrCopy(first.to, sizeof first.to, "111");
    StrCopy(second.to, sizeof second.to, "222");
    int caught = 0;
    const auto end = std::chrono::steady_clock::now() + 6s;
    for (int round = 0; round < 10 && std::chrono::steady_clock::now() < end; ++round) {
        const uint32_t serial = NewBridgeSerial();
        ASSERT_EQ(ClaimBridgeSlot(block, first, serial), 0);
        ChildProcess writer(claimer, {"write", "0", std::to_string(serial)});
        ASSERT_TRUE(writer.WaitForOutput("acquired", 5s)) << writer.Stderr();
        // Stop the writer until it happens to stop with the mark set.
        bool marked = false;
        for (int i = 0; i < 1000 && !marked; ++i) {
            int st = 0;
            ASSERT_EQ(kill(writer.pid(), SIGSTOP), 0);
            ASSERT_EQ(waitpid(writer.pid(), &st, WUNTRACED), writer.pid());
            marked = (LoadField(block[0].thread) & kSlotWriting) != 0;
            if (!marked) kill(writer.pid(), SIGCONT);
        }
        if (!marked) {
            writer.Kill();
            FreeBridgeSlot(block[0]);
            continue;
        }
        ++caught;
        EXPECT_FALSE(BridgeWriterGone(block[0]));
        EXPECT_FALSE(FreeBridgeSlot(block[0], 20ms));  // the requester gives up
        const uint32_t next = NewBridgeSerial();
        EXPECT_EQ(ClaimBridgeSlot(block, second, next), 1);  // the slot is still the writer's
        if (round % 2 == 1) {
            writer.Kill();  // dies stopped, mark set: known dead, so the slot can go
            EXPECT_TRUE(BridgeWriterGone(block[0]));
            EXPECT_TRUE(FreeBridgeSlot(block[0], 20ms));
        } else {
            kill(writer.pid(), SIGCONT);  // resumes, sees the request given up and frees it
            ASSERT_TRUE(writer.Wait(5s));
            EXPECT_EQ(writer.exitCode(), 0);
        }
        EXPECT_TRUE(AllFree(block, 0, 1)) << "round " << round;
        EXPECT_EQ(LoadField(block[1].status), FS_INITIALIZING);
        EXPECT_EQ(LoadField(block[1].code), 0u);
        EXPECT_EQ(LoadField(block[1].provisionalCount), 0u);
        EXPECT_EQ(LoadField(block[1].pending), next);
        EXPECT_STREQ(block[1].to, "222");
        StoreField(block[1].pending, 0);
        EXPECT_TRUE(FreeBridgeSlot(block[1]));
    }
    EXPECT_GE(caught, 2);
}

TEST_F(BridgeBlockTest, SlotsAreCheckedBeforeTheClientTrustsThem) {
    struct Case {
        const char* what;
        void (*spoil)(TransferRequest&);
        const char* why;
    };
    const Case cases[] = {
        {"valid callback", [](TransferRequest&) {}, nullptr},
        {"file fills its width", [](TransferRequest& r) { std::memset(r.file, 'a', 260); },
         "unterminated file"},
        {"to fills its width", [](TransferRequest& r) { std::memset(r.to, '1', 256); },
         "unterminated to"},
        {"jobGuid fills its width", [](TransferRequest& r) { std::memset(r.jobGuid, 'g', 40); },
         "unterminated jobGuid"},
        {"clip fills its width", [](TransferRequest& r) { std::memset(r.clip, 'c', 256); },
         "unterminated clip"},
        {"kind 3", [](TransferRequest& r) { r.kind = 3; }, "kind 3"},
        // Header lines smuggled in through the texts.
        {"CR LF in toName",
         [](TransferRequest& r) { StrCopy(r.toName, 256, "Bob\r\nUser: mallory"); },
         "control character in toName"},
        {"LF in fromName", [](TransferRequest& r) { StrCopy(r.fromName, 256, "A\nB"); },
         "control character in fromName"},
        {"CR in from", [](TransferRequest& r) { StrCopy(r.from, 256, "030\r1"); },
         "control character in from"},
        {"tab in to", [](TransferRequest& r) { StrCopy(r.to, 256, "030\t1"); },
         "control character in to"},
        {"DEL in jobGuid", [](TransferRequest& r) { StrCopy(r.jobGuid, 40, "g\x7f"); },
         "control character in jobGuid"},
        {"ESC in email", [](TransferRequest& r) { StrCopy(r.email, 64, "a\x1b@b"); },
         "control character in email"},
        {"C1 NEL in tsid", [](TransferRequest& r) { StrCopy(r.tsid, 128, "x\xc2\x85y"); },
         "control character in tsid"},
        {"LF in clip", [](TransferRequest& r) { StrCopy(r.clip, 256, "1\n2"); },
         "control character in clip"},
        {"LF in file", [](TransferRequest& r) { StrCopy(r.file, 260, "/a\nb"); },
         "control character in file"},
        {"umlauts are text", [](TransferRequest& r) { StrCopy(r.toName, 256, "J\xc3\xbcrgen"); },
         nullptr},
    };
    for (const Case& c : cases) {
        TransferRequest slot{};
        StrCopy(slot.to, sizeof slot.to, "0301234");
        slot.kind = kKindCallback;
        slot.status = FS_DIALING;
        slot.body = 77;
        slot.thread = 5;
        c.spoil(slot);
        TransferRequest copy;
        std::string why;
        bool ok = CopyBridgeRequest(slot, &copy, &why);
        EXPECT_EQ(ok, c.why == nullptr) << c.what;
        if (c.why != nullptr) {
            EXPECT_EQ(why, c.why) << c.what;
        } else {
            EXPECT_STREQ(copy.to, "0301234");
            // Nothing of the result side is taken from the other process.
            EXPECT_EQ(copy.status, FS_INITIALIZING);
            EXPECT_EQ(copy.body, 0u);
            EXPECT_EQ(copy.thread, 0u);
        }
    }
}

}  // namespace
