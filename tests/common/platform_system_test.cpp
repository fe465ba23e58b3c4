#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/system/files.h"
#include "platform/system/folders.h"
#include "platform/system/session_lock.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

using kd::test::SandboxTest;

TEST_F(SandboxTest, FoldersFollowTheSandbox) {
    EXPECT_EQ(kd::sys::MachineRoot(), sandbox.machineRoot());
    EXPECT_EQ(kd::sys::MachinePath("/etc/KELDORA"), sandbox.machineRoot() + "/etc/KELDORA");
    EXPECT_EQ(kd::sys::UserConfigHome(), sandbox.configHome());
    EXPECT_EQ(kd::sys::UserDataHome(), sandbox.dataHome());
    EXPECT_EQ(kd::sys::RuntimeDir(), sandbox.runtimeDir());
    EXPECT_EQ(kd::sys::TempDir(), sandbox.tempDir());
    EXPECT_EQ(kd::sys::ObjectName("/sp_shared"), "/" + sandbox.objectPrefix() + "sp_shared");
    EXPECT_EQ(kd::sys::PublicDocumentsDir(), sandbox.machineRoot() + "/var/spool");
}

TEST_F(SandboxTest, MakeDirsCreatesParentsAndRefusesFiles) {
    std::string deep = sandbox.path("a/b/c");
    ASSERT_TRUE(kd::sys::MakeDirs(deep));
    EXPECT_TRUE(kd::sys::MakeDirs(deep));  // existing is fine
    kd::test::WriteFile(sandbox.path("file"), "x");
    EXPECT_FALSE(kd::sys::MakeDirs(sandbox.path("file/sub")));
}

TEST_F(SandboxTest, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
    std::string p = sandbox.path("data.txt");
    ASSERT_TRUE(kd::sys::WriteFileAtomic(p, "first"));
    ASSERT_TRUE(kd::sys::WriteFileAtomic(p, "second"));
    std::string back;
    ASSERT_TRUE(kd::sys::ReadWholeFile(p, back));
    EXPECT_EQ(back, "second");
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(sandbox.root())) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);
    // An unwritable folder fails cleanly and leaves the old file alone.
    EXPECT_FALSE(kd::sys::WriteFileAtomic(sandbox.path("missing/x"), "y"));
}

TEST_F(SandboxTest, ReadWholeFileHonoursTheCap) {
    std::string p = sandbox.path("big");
    kd::test::WriteFile(p, std::string(100, 'x'));
    std::string out;
    EXPECT_FALSE(kd::sys::ReadWholeFile(p, out, 99));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_TRUE(kd::sys::ReadWholeFile(p, out, 100));
}

TEST_F(SandboxTest, SessionLockIsExclusiveAcrossProcessesAndDiesWithItsHolder) {
    EXPECT_FALSE(kd::sys::SessionLock::IsHeld("MutexNoLog"));
    // flock locks belong to open file descriptions, so a second Acquire in this process
    // already conflicts, just as a second process would.
    auto lock = kd::sys::SessionLock::Acquire("MutexNoLog");
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(kd::sys::SessionLock::IsHeld("MutexNoLog"));
    EXPECT_FALSE(kd::sys::SessionLock::Acquire("MutexNoLog").has_value());

    // Another process sees it held: flock(1) exits 1 at once when it cannot take the lock.
    auto r = kd::test::Run("/usr/bin/flock",
                           {"-n", "-E", "7", kd::sys::SessionLock::PathOf("MutexNoLog"), "true"});
    EXPECT_EQ(r.exitCode, 7);

    lock.reset();
    EXPECT_FALSE(kd::sys::SessionLock::IsHeld("MutexNoLog"));

    // A holder that is killed leaves no stale lock behind.
    kd::test::ChildProcess holder(
        "/usr/bin/flock", {kd::sys::SessionLock::PathOf("MutexNoLog"), "sleep", "30"});
    ASSERT_TRUE(kd::test::WaitFor([] { return kd::sys::SessionLock::IsHeld("MutexNoLog"); },
                                  std::chrono::seconds(5)));
    kill(-holder.pid(), SIGKILL);  // the whole group: flock and its sleep
    holder.Wait(std::chrono::seconds(5));
    EXPECT_TRUE(kd::test::WaitFor([] { return !kd::sys::SessionLock::IsHeld("MutexNoLog"); },
                                  std::chrono::seconds(5)));
}
