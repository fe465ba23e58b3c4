// The shared block and the slot protocol between real processes: bridge-request as the provider,
// this test as the other side.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_states.h"
#include "platform/system/folders.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/sysutil/log_capture.h"

namespace {

using namespace std::chrono_literals;
using kd::test::ChildProcess;

std::string Tool() {
    return kd::test::BuildPath("tools/bridge-request/bridge-request");
}

constexpr uid_t kOther = 65534;

// Runs `fn` in a child process as uid and gid `uid` without supplementary groups; its result (an
// exit code), or -1 when the child could not be made or did not end normally.
int AsUser(uid_t uid, const std::function<int()>& fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(101);
        _exit(fn());
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

// Makes a file of `uid` with `mode` at `path`, as that user; true when it is there.
bool MakeFileAs(uid_t uid, const std::string& path, mode_t mode, off_t size) {
    return AsUser(uid, [&] {
               const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
               if (fd < 0 || fchmod(fd, mode) != 0 || ftruncate(fd, size) != 0) return 1;
               close(fd);
               return 0;
           }) == 0;
}

class BridgeBlockTest : public kd::test::LoggedTest {
  protected:
    void TearDown() override {
        for (uid_t user : {geteuid(), kOther, kOther - 1}) {
            CloseBridgeBlock(user);
            RemoveBridgeObjects(user);
        }
    }
    static mode_t ModeOf(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static uid_t OwnerOf(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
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
    static bool NeedsRoot() { return geteuid() != 0; }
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

// Each user has a block of their own, whoever makes it: the user's own processes, or root (the
// fax service) for the user. Nobody else may read or write it, whatever the umask says.
TEST_F(BridgeBlockTest, TheBlockIsMadeForItsUserAloneDespiteTheUmask) {
    if (NeedsRoot()) GTEST_SKIP() << "needs root to make a block for another user";
    for (uid_t user : {geteuid(), kOther}) {
        const mode_t old = umask(0277);  // would leave the owner without write
        TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true, user);
        umask(old);
        ASSERT_NE(block, nullptr) << user;
        EXPECT_TRUE(AllFree(block));
        const BridgeObjectPaths paths = BridgeObjects(user);
        EXPECT_EQ(paths.block,
                  "/dev/shm/" + sandbox.objectPrefix() + "sp_shared." + std::to_string(user));
        EXPECT_EQ(paths.mutex, "/dev/shm/sem." + sandbox.objectPrefix() + "sp_shared." +
                                   std::to_string(user) + "_mutex");
        for (const std::string* p : {&paths.block, &paths.mutex, &paths.event}) {
            EXPECT_EQ(ModeOf(*p), 0600u) << *p;
            EXPECT_EQ(OwnerOf(*p), user) << *p;
        }
        struct stat st {};
        ASSERT_EQ(stat(paths.block.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 232448);
        // Real semaphores, as sem_open makes them: the mutex free, the event not signalled.
        const std::string base = "/" + sandbox.objectPrefix() + "sp_shared." + std::to_string(user);
        for (auto [suffix, value] : {std::pair{"_mutex", 1}, std::pair{"_event", 0}}) {
            sem_t* sem = sem_open((base + suffix).c_str(), 0);
            ASSERT_NE(sem, SEM_FAILED) << suffix;
            int have = -1;
            EXPECT_EQ(sem_getvalue(sem, &have), 0);
            EXPECT_EQ(have, value) << suffix;
            sem_close(sem);
        }
        // The user's own processes open what root made for them, and share it with root.
        StoreField(block[5].tag, 0x5a5a5a5au);
        EXPECT_EQ(AsUser(user,
                         [user] {
                             // A fresh start: nothing of this process's own view is inherited.
                             CloseBridgeBlock(user);
                             TransferRequest* own = OpenBridgeBlock(kBridgeBlockSize, false);
                             return own != nullptr && LoadField(own[5].tag) == 0x5a5a5a5au ? 0 : 1;
                         }),
                  0)
            << user;
    }
}

TEST_F(BridgeBlockTest, ASmallerBlockMadeBySomeoneElseIsIncompatible) {
    const std::string path = BridgeObjects().block;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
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
    const BridgeObjectPaths paths = BridgeObjects();
    for (bool semaphores : {false, true}) {
        int fd = open(paths.block.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        if (semaphores) {
            const std::string base =
                "/" + sandbox.objectPrefix() + "sp_shared." + std::to_string(geteuid());
            for (const char* sem : {"_mutex", "_event"})
                sem_close(sem_open((base + sem).c_str(), O_CREAT, 0600, 1));
        }
        errno = 0;
        EXPECT_EQ(OpenBridgeBlock(kBridgeBlockSize, false), nullptr);
        EXPECT_EQ(errno, ENOENT);  // not there yet, and not refused for good
        auto r = kd::test::Run(Tool(), {"--to", "123", "--pickup-polls", "1"}, 10s);
        EXPECT_EQ(r.exitCode, 5) << r.err;
        struct stat st {};
        ASSERT_EQ(stat(paths.block.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 232448);
        if (!semaphores) {
            EXPECT_EQ(ModeOf(paths.mutex), 0600u);
            EXPECT_EQ(ModeOf(paths.event), 0600u);
        }
        TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, false);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(AllFree(block));
        CloseBridgeBlock();
        RemoveBridgeObjects();
    }
}

// A failing call is logged by its own name, with the object and the error's text. A file size
// limit below the block's size makes the kernel refuse growing the block for real (the log stays
// below it), in a child process so that the test's own limit stays.
TEST_F(BridgeBlockTest, AFailedCallIsLoggedByItsNameWithTheObjectAndTheErrorText) {
    const BridgeObjectPaths paths = BridgeObjects();
    const std::string line = "error: ftruncate(" + paths.block + "): 27 File too large";
    struct Row {
        const char* what;
        bool blockThere;  // an empty block, left by a creator that died before it grew it
    } rows[] = {{"new block", false}, {"empty block", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.blockThere) {
            const int fd = open(paths.block.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        const pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit small = {64 * 1024, 64 * 1024};
            if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(2);
            errno = 0;
            const bool failed = OpenBridgeBlock(kBridgeBlockSize, true) == nullptr;
            _exit(failed && errno == EFBIG ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        EXPECT_TRUE(Logged(line)) << LogText();
        RemoveBridgeObjects();
        kd::test::WriteFile(logPath, "");
    }
    const std::string log = LogText();
    for (const char* old : {"FileMapping", "Mutex", "Event", "MapView"})
        EXPECT_EQ(log.find(old), std::string::npos) << log;
}

// Another user on the machine cannot get at the victim's block in any way: not through its
// names, not through the block's functions, not by putting something of its own in its place.
// So it can neither read the victim's request nor end it as completed (before, the block was
// mode 0666 and a forged FS_COMPLETED made the fax service drop root's fax unsent). What it
// writes into its own block stays there.
TEST_F(BridgeBlockTest, AnotherUserCanNeitherOpenNorTouchTheVictimsRequests) {
    if (NeedsRoot()) GTEST_SKIP() << "needs root to act as another user";
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true);
    ASSERT_NE(block, nullptr);
    ChildProcess victim(Tool(), {"--open", "--kind", "fax", "--to", "0301234", "--poll-ms", "20",
                                 "--pickup-polls", "150"});
    ASSERT_TRUE(victim.WaitForOutput("slot 0", 5s)) << victim.Stderr();
    const uint32_t serial = LoadField(block[0].pending);
    ASSERT_GT(serial, kPlainPending);

    const BridgeObjectPaths paths = BridgeObjects();
    const std::string own = sandbox.path("tmp/own");
    ASSERT_EQ(chmod(sandbox.path("tmp").c_str(), 01777), 0);
    struct Attack {
        const char* what;
        std::function<bool()> works;
    };
    const uid_t root = geteuid();
    const Attack attacks[] = {
        {"open the block for writing", [&] { return open(paths.block.c_str(), O_RDWR) >= 0; }},
        {"open the block for reading", [&] { return open(paths.block.c_str(), O_RDONLY) >= 0; }},
        {"cut the block short", [&] { return truncate(paths.block.c_str(), 0) == 0; }},
        {"remove the block", [&] { return unlink(paths.block.c_str()) == 0; }},
        {"put a file of its own in the block's place",
         [&] {
             const int fd = open(own.c_str(), O_RDWR | O_CREAT, 0666);
             return fd >= 0 && fchmod(fd, 0666) == 0 && ftruncate(fd, kBridgeBlockSize) == 0 &&
                    rename(own.c_str(), paths.block.c_str()) == 0;
         }},
        {"open the mutex", [&] { return open(paths.mutex.c_str(), O_RDWR) >= 0; }},
        {"remove the event", [&] { return unlink(paths.event.c_str()) == 0; }},
        {"open the victim's block through the block's functions",
         [&] { return OpenBridgeBlock(kBridgeBlockSize, false, root) != nullptr; }},
        {"make the victim's block through the block's functions",
         [&] { return OpenBridgeBlock(kBridgeBlockSize, true, root) != nullptr; }},
    };
    for (const Attack& a : attacks) {
        // The child starts without this process's view of the block and its descriptor.
        EXPECT_EQ(AsUser(kOther,
                         [&] {
                             CloseBridgeBlock(root);
                             return a.works() ? 1 : 0;
                         }),
                  0)
            << a.what;
    }

    // The forger's own block is another object: ending every request in it ends none of ours.
    ASSERT_EQ(AsUser(kOther,
                     [&] {
                         CloseBridgeBlock(root);
                         TransferRequest* theirs = OpenBridgeBlock(kBridgeBlockSize, true);
                         if (theirs == nullptr) return 1;
                         for (uint32_t i = 0; i < kBridgeSlotCount; ++i) {
                             StoreField(theirs[i].pending, 0);
                             StoreField(theirs[i].status, FS_COMPLETED);
                             StoreField(theirs[i].done, 1);
                         }
                         return 0;
                     }),
              0);
    EXPECT_EQ(OwnerOf(BridgeObjects(kOther).block), kOther);
    EXPECT_EQ(LoadField(block[0].pending), serial);
    EXPECT_EQ(LoadField(block[0].status), FS_INITIALIZING);
    EXPECT_EQ(LoadField(block[0].done), 0u);
    EXPECT_STREQ(block[0].to, "0301234");
    ASSERT_TRUE(victim.Wait(10s));
    EXPECT_EQ(victim.exitCode(), 5) << victim.Stdout() << victim.Stderr();  // not picked up
    EXPECT_EQ(victim.Stdout().find("FS_COMPLETED"), std::string::npos) << victim.Stdout();
}

// An object under a block's names that is not its user's own (made by another user, with other
// mode bits, a link, a pipe) is refused with a log line and never used, whoever opens the block;
// once it is gone the block is made as usual.
TEST_F(BridgeBlockTest, AnObjectThatIsNotTheUsersOwnIsRefusedAndLogged) {
    if (NeedsRoot()) GTEST_SKIP() << "needs root to act as another user";
    const std::string secret = sandbox.path("tmp/secret");
    kd::test::WriteFile(secret, "root's own");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    enum Object { Block, Mutex, Event };
    struct Row {
        const char* what;
        uid_t user;  // whose block is opened
        Object object;
        std::function<bool(const std::string&)> make;
        const char* logged;  // what the refusal says after the path
    };
    const uid_t root = geteuid();
    const Row rows[] = {
        {"block made by another user", root, Block,
         [](const std::string& p) { return MakeFileAs(kOther, p, 0600, kBridgeBlockSize); },
         ") gives owner 65534, mode 0600"},
        {"block made by another user for all", root, Block,
         [](const std::string& p) { return MakeFileAs(kOther, p, 0666, kBridgeBlockSize); },
         ") gives owner 65534, mode 0666"},
        {"the user's own block open to others", root, Block,
         [](const std::string& p) { return MakeFileAs(0, p, 0666, kBridgeBlockSize); },
         ") gives owner 0, mode 0666"},
        {"another user's block under a user's name, opened by root", kOther, Block,
         [](const std::string& p) { return MakeFileAs(kOther - 1, p, 0600, kBridgeBlockSize); },
         ") gives owner 65533, mode 0600"},
        {"a link to a file of the victim", root, Block,
         [&](const std::string& p) {
             return AsUser(kOther, [&] { return symlink(secret.c_str(), p.c_str()); }) == 0;
         },
         ", O_NOFOLLOW): "},
        {"a pipe", root, Block,
         [](const std::string& p) {
             return AsUser(kOther, [&] { return mkfifo(p.c_str(), 0600); }) == 0;
         },
         ") gives owner 65534, mode 0600, not a regular file"},
        {"mutex made by another user", root, Mutex,
         [](const std::string& p) { return MakeFileAs(kOther, p, 0600, 32); },
         ") gives owner 65534, mode 0600"},
        {"event open to others", kOther, Event,
         [](const std::string& p) { return MakeFileAs(kOther, p, 0644, 32); },
         ") gives owner 65534, mode 0644"},
    };
    for (const Row& row : rows) {
        const BridgeObjectPaths paths = BridgeObjects(row.user);
        const std::string& path = row.object == Block   ? paths.block
                                  : row.object == Mutex ? paths.mutex
                                                        : paths.event;
        ASSERT_TRUE(row.make(path)) << row.what;
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0) << row.what;
        for (bool create : {true, true, false}) {
            errno = 0;
            EXPECT_EQ(OpenBridgeBlock(kBridgeBlockSize, create, row.user), nullptr) << row.what;
            EXPECT_EQ(errno, EACCES) << row.what;
        }
        const std::string line =
            "error: shared block of uid " + std::to_string(row.user) + " refused: ";
        const std::string log = LogText();
        const size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << row.what << "\n" << log;
        const std::string rest =
            log.substr(at + line.size(), log.find('\n', at) - at - line.size());
        EXPECT_NE(rest.find(path + row.logged), std::string::npos) << row.what << "\n" << rest;
        EXPECT_NE(
            rest.find("it must be a file of uid " + std::to_string(row.user) + " with mode 0600"),
            std::string::npos)
            << rest;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << row.what << ": logged once";
        // Never used: the object is as it was, and what it pointed to too.
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0) << row.what;
        EXPECT_EQ(after.st_ino, before.st_ino) << row.what;
        EXPECT_EQ(after.st_size, before.st_size) << row.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << row.what;
        EXPECT_EQ(kd::test::ReadFile(secret), "root's own") << row.what;

        ASSERT_EQ(unlink(path.c_str()), 0);
        TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true, row.user);
        EXPECT_NE(block, nullptr) << row.what;
        EXPECT_EQ(OwnerOf(path), row.user) << row.what;
        CloseBridgeBlock(row.user);
        RemoveBridgeObjects(row.user);
        kd::logging::ResetForTest();
        unlink(logPath.c_str());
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
        const std::string path = BridgeObjects().block;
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
