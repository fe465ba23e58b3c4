/*
 * Tests the platform system layer inside a sandbox fixture: folder lookups, folder creation,
 * atomic writes and capped reads, per-session named locks, the fallback runtime folder checks and
 * login autostart entries. Each test calls the kd::sys functions and then checks the results and
 * the files left behind. The lock tests fork children, which report back through their exit status
 * or a pipe and end with _exit. AutostartTest saves XDG_CONFIG_DIRS before each test and restores
 * it afterwards, so changes to that variable stay inside one test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/autostart.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"
#include "platform/system/session_lock.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

using kd::test::SandboxTest;

// Every lookup must resolve into the sandbox. ObjectName keeps the leading slash and puts the
// sandbox's object prefix before the rest, so "/sp_shared" becomes "/" + prefix + "sp_shared".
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

// MakeDirs creates all missing parents and still returns true when the folder already exists.
TEST_F(SandboxTest, MakeDirsCreatesParentsAndRefusesFiles) {
    std::string deep = sandbox.path("a/b/c");
    ASSERT_TRUE(kd::sys::MakeDirs(deep));
    EXPECT_TRUE(kd::sys::MakeDirs(deep));  // existing is fine
    kd::test::WriteFile(sandbox.path("file"), "x");
    // "file" is a regular file, so no folder can be made beneath it.
    EXPECT_FALSE(kd::sys::MakeDirs(sandbox.path("file/sub")));
}

TEST_F(SandboxTest, AtomicWriteReplacesWholeAndLeavesNoTemporaries) {
    std::string p = sandbox.path("data.txt");
    ASSERT_TRUE(kd::sys::WriteFileAtomic(p, "first"));
    ASSERT_TRUE(kd::sys::WriteFileAtomic(p, "second"));
    std::string back;
    ASSERT_TRUE(kd::sys::ReadWholeFile(p, back));
    EXPECT_EQ(back, "second");
    // Only regular files are counted, so folders the sandbox keeps in its root do not matter; one
    // file means the two writes left no temporary beside data.txt.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(sandbox.root()))
        entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);
    // An unwritable folder fails cleanly and leaves the old file alone.
    EXPECT_FALSE(kd::sys::WriteFileAtomic(sandbox.path("missing/x"), "y"));
}

// The file is 100 bytes, so a cap of 99 fails with EFBIG and a cap of 100 succeeds; a file exactly
// at the cap is allowed.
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
    // The locks belong to open file descriptions, so a second Acquire in this process
    // already conflicts, just as a second process would.
    auto lock = kd::sys::SessionLock::Acquire("MutexNoLog");
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(kd::sys::SessionLock::IsHeld("MutexNoLog"));
    EXPECT_FALSE(kd::sys::SessionLock::Acquire("MutexNoLog").has_value());

    // Another process sees it held and cannot take it.
    pid_t other = fork();
    ASSERT_GE(other, 0);
    // The child exits 0 only when it sees the lock held and its own Acquire returns nothing; _exit
    // keeps the child from running the test framework's teardown.
    if (other == 0)
        _exit(kd::sys::SessionLock::IsHeld("MutexNoLog") &&
                      !kd::sys::SessionLock::Acquire("MutexNoLog")
                  ? 0
                  : 1);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Resetting the optional releases the lock, and IsHeld must see that at once.
    lock.reset();
    EXPECT_FALSE(kd::sys::SessionLock::IsHeld("MutexNoLog"));

    // A holder that is killed leaves no stale lock behind.
    int ready[2];
    // The pipe makes the parent wait until the child has really taken the lock before it probes;
    // otherwise the probe could run before Acquire.
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto held = kd::sys::SessionLock::Acquire("MutexNoLog");
        char c = held ? '1' : '0';
        // The child sends '1' only if its Acquire succeeded, so the parent can tell a failed take
        // from a lock still held.
        if (write(ready[1], &c, 1) != 1) _exit(1);
        // pause keeps the child alive, holding the lock, until the SIGKILL below.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, read returns 0 instead of blocking if the child dies
    // before writing.
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(c, '1');
    EXPECT_TRUE(kd::sys::SessionLock::IsHeld("MutexNoLog"));
    // SIGKILL gives the child no chance to release anything; after it is reaped, IsHeld must
    // report the lock free.
    kill(holder, SIGKILL);
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_FALSE(kd::sys::SessionLock::IsHeld("MutexNoLog"));
}

// A start that asks "does an instance run?" while another one takes the lock must never make
// the taker fail: the test for a holder may not hold anything, not even for a moment.
TEST_F(SandboxTest, TestingForAHolderNeverMakesAnAcquireFail) {
    // The same race is run for both lock names.
    for (const char* name : {"zorv_provider_mutex", "MutexNoLog"}) {
        SCOPED_TRACE(name);
        constexpr int kTries = 3000;
        std::atomic<bool> stop{false};
        // Probers in other threads and in another process, as a second start would be.
        pid_t prober = fork();
        ASSERT_GE(prober, 0);
        // The forked prober stops after a million probes; the parent kills it once its own loop
        // ends, whichever comes first.
        if (prober == 0) {
            for (int i = 0; i < 1000000; ++i) kd::sys::SessionLock::IsHeld(name);
            _exit(0);
        }
        std::vector<std::thread> probers;
        // Two threads probe until stop is set; they share name and stop by reference.
        for (int t = 0; t < 2; ++t)
            probers.emplace_back([&] {
                while (!stop.load()) kd::sys::SessionLock::IsHeld(name);
            });
        int failures = 0;
        // Each lock leaves scope at the end of its iteration, so every try must take a free lock;
        // any failure means a probe held it for a moment.
        for (int i = 0; i < kTries; ++i) {
            auto lock = kd::sys::SessionLock::Acquire(name);
            if (!lock) ++failures;
        }
        // stop must be set before the joins, or the probing threads would never return.
        stop = true;
        for (auto& t : probers) t.join();
        kill(prober, SIGKILL);
        int status = 0;
        waitpid(prober, &status, 0);
        EXPECT_EQ(failures, 0) << "of " << kTries << " tries";
    }
}

// Without XDG_RUNTIME_DIR the runtime folder is a fixed name in the shared temporary folder, so
// anyone could make it first; it is used only when it is this user's own private folder.
TEST_F(SandboxTest, FallbackRuntimeFolderMustBeThisUsersPrivateFolder) {
    // Without the variable, RuntimeDir falls back to a name under the temp folder that ends in the
    // uid, e.g. uid 1000 gives tempDir + "/keldora-runtime-1000".
    unsetenv("XDG_RUNTIME_DIR");
    const std::string dir = sandbox.tempDir() + "/keldora-runtime-" + std::to_string(getuid());
    struct Case {
        const char* name;
        std::function<bool()> prepare;  // false: the case cannot be made here
        const char* why;                // nullptr: accepted
    };
    const Case cases[] = {
        {"missing: made private", [] { return true; }, nullptr},
        {"own private folder", [&] { return mkdir(dir.c_str(), 0700) == 0; }, nullptr},
        {"own folder open to others",
         [&] { return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0777) == 0; },
         "has mode 0777, not 0700"},
        {"own folder readable by others",
         [&] { return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0755) == 0; },
         "has mode 0755, not 0700"},
        {"link to a private folder",
         [&] {
             // A link to a private folder is still refused, even though its target has mode 0700.
             return mkdir(sandbox.path("elsewhere").c_str(), 0700) == 0 &&
                    symlink(sandbox.path("elsewhere").c_str(), dir.c_str()) == 0;
         },
         "is a symbolic link"},
        {"a file",
         [&] {
             int fd = creat(dir.c_str(), 0600);
             return fd >= 0 && close(fd) == 0;
         },
         "is not a folder"},
        {"another user's private folder",
         [&] {
             // Only root can create a folder as uid 65534; for anyone else prepare returns false
             // and the case is reported as a failure.
             if (geteuid() != 0) return false;
             // The other user makes it in the shared temporary folder, as an attacker would.
             chmod(sandbox.root().c_str(), 0711);
             chmod(sandbox.tempDir().c_str(), 01777);
             pid_t pid = fork();
             if (pid == 0) {
                 // setgid comes first because, once the uid is dropped, changing the group is no
                 // longer permitted.
                 if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
                 _exit(mkdir(dir.c_str(), 0700) == 0 ? 0 : 2);
             }
             int status = 0;
             return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
         },
         "belongs to user 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears what the previous case left; for the link case it removes the link
        // itself, not the folder it points to.
        std::filesystem::remove_all(dir);
        if (!c.prepare()) {
            ADD_FAILURE() << "cannot prepare the case" << (geteuid() != 0 ? " (needs root)" : "");
            continue;
        }
        std::string got = kd::sys::RuntimeDir();
        std::string problem = kd::sys::RuntimeDirProblem();
        // Accepted cases must yield the folder itself with mode exactly 0700, so the "missing"
        // case proves it is created private, and a lock must be takeable there.
        if (!c.why) {
            EXPECT_EQ(got, dir);
            EXPECT_EQ(problem, "");
            struct stat st {};
            ASSERT_EQ(lstat(dir.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_TRUE(kd::sys::SessionLock::Acquire("zorv_provider_mutex").has_value());
            continue;
        }
        // A refused folder gives an empty path and a problem text that names the folder, the
        // reason and XDG_RUNTIME_DIR.
        EXPECT_EQ(got, "");
        EXPECT_NE(problem.find(dir), std::string::npos) << problem;
        EXPECT_NE(problem.find(c.why), std::string::npos) << problem;
        EXPECT_NE(problem.find("XDG_RUNTIME_DIR"), std::string::npos) << problem;
        // Nothing of ours goes there, and nothing falls back to the current folder either.
        errno = 0;
        EXPECT_FALSE(kd::sys::SessionLock::Acquire("zorv_provider_mutex").has_value());
        EXPECT_EQ(errno, EACCES);
        EXPECT_FALSE(kd::sys::SessionLock::IsHeld("zorv_provider_mutex"));
        // An empty PathOf shows that no lock path is built at all, not even one relative to the
        // current folder.
        EXPECT_EQ(kd::sys::SessionLock::PathOf("zorv_provider_mutex"), "");
    }
    // A session runtime folder is used as it is.
    setenv("XDG_RUNTIME_DIR", sandbox.runtimeDir().c_str(), 1);
    EXPECT_EQ(kd::sys::RuntimeDir(), sandbox.runtimeDir());
    EXPECT_EQ(kd::sys::RuntimeDirProblem(), "");
}

// The start at login: the package's entry in the system folder, the user's override beside it.
class AutostartTest : public SandboxTest {
  protected:
    void SetUp() override {
        const char* dirs = std::getenv("XDG_CONFIG_DIRS");
        if (dirs) savedDirs_ = dirs;
        hadDirs_ = dirs != nullptr;
        // With the variable unset, the system entry is searched in the default folder.
        unsetenv("XDG_CONFIG_DIRS");  // the default: <machine root>/etc/xdg
    }
    // Restores the variable as SetUp found it, or removes it again if it was absent.
    void TearDown() override {
        if (hadDirs_)
            setenv("XDG_CONFIG_DIRS", savedDirs_.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_DIRS");
    }
    // The default dir is the folder that the first autostart test expects SystemAutostartPath to
    // return.
    std::string SystemEntry(const std::string& dir = "machine/etc/xdg") {
        return sandbox.path(dir + "/autostart/keldora-zorvclient.desktop");
    }
    // The user's override has the same file name as the system entry, under the config home.
    std::string UserEntry() {
        return sandbox.configHome() + "/autostart/keldora-zorvclient.desktop";
    }
    std::string savedDirs_;
    bool hadDirs_ = false;
};

// Only keys in the [Desktop Entry] group count, and spaces around "=" are allowed; comment lines,
// lines before any group and keys in other groups are ignored.
TEST(AutostartEntry, DisabledByHiddenOrTheGnomeSwitchInItsOwnGroupOnly) {
    const struct {
        const char* text;
        bool disabled;
    } rows[] = {
        {"[Desktop Entry]\nExec=x\n", false},
        {"[Desktop Entry]\nHidden=true\n", true},
        {"[Desktop Entry]\nHidden = true\n", true},
        {"[Desktop Entry]\nHidden=false\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", false},
        {"[Desktop Entry]\n# Hidden=true\n", false},
        {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", false},
        {"Hidden=true\n[Desktop Entry]\nExec=x\n", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(kd::sys::AutostartEntryDisabled(row.text), row.disabled) << row.text;
}

TEST_F(AutostartTest, OffWritesTheOverrideAndOnTakesItAway) {
    EXPECT_EQ(kd::sys::GetAutostart(), kd::sys::AutostartState::Missing);
    kd::test::WriteFile(SystemEntry(),
                        "[Desktop Entry]\nType=Application\nName=ZORV-Client\n"
                        "Exec=zorvclient\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(kd::sys::SystemAutostartPath(), SystemEntry());
    EXPECT_EQ(kd::sys::GetAutostart(), kd::sys::AutostartState::On);

    // Turning off writes a user copy of the system entry with its enabled switch dropped and
    // Hidden=true plus X-GNOME-Autostart-enabled=false appended.
    ASSERT_TRUE(kd::sys::SetAutostart(false));
    EXPECT_EQ(kd::sys::GetAutostart(), kd::sys::AutostartState::Off);
    EXPECT_EQ(kd::test::ReadFile(UserEntry()),
              "[Desktop Entry]\nType=Application\nName=ZORV-Client\nExec=zorvclient\n"
              "Hidden=true\nX-GNOME-Autostart-enabled=false\n");
    // A second call leaves the override exactly as it was.
    ASSERT_TRUE(kd::sys::SetAutostart(false));  // twice is once
    EXPECT_EQ(kd::test::ReadFile(UserEntry()),
              "[Desktop Entry]\nType=Application\nName=ZORV-Client\nExec=zorvclient\n"
              "Hidden=true\nX-GNOME-Autostart-enabled=false\n");

    // Turning on while the system entry is enabled removes the user file entirely.
    ASSERT_TRUE(kd::sys::SetAutostart(true));
    EXPECT_FALSE(kd::test::FileExists(UserEntry()));
    EXPECT_EQ(kd::sys::GetAutostart(), kd::sys::AutostartState::On);
    ASSERT_TRUE(kd::sys::SetAutostart(true));  // nothing to take away
    EXPECT_FALSE(kd::test::FileExists(UserEntry()));
}

// a/xdg has no entry, so b/xdg is the one that counts, and its Hidden=true makes the state Off
// even though c/xdg is enabled.
TEST_F(AutostartTest, AUsersOwnEntryKeepsItsLinesAndTheFoldersAreSearchedInOrder) {
    // The first folder of the list that has the entry counts.
    kd::test::WriteFile(SystemEntry("b/xdg"), "[Desktop Entry]\nExec=zorvclient\nHidden=true\n");
    kd::test::WriteFile(SystemEntry("c/xdg"), "[Desktop Entry]\nExec=zorvclient\n");
    const std::string dirs =
        sandbox.path("a/xdg") + ":" + sandbox.path("b/xdg") + ":" + sandbox.path("c/xdg");
    setenv("XDG_CONFIG_DIRS", dirs.c_str(), 1);
    EXPECT_EQ(kd::sys::SystemAutostartPath(), SystemEntry("b/xdg"));
    EXPECT_EQ(kd::sys::GetAutostart(), kd::sys::AutostartState::Off);

    const std::string own =
        "# mine\n[Desktop Entry]\nExec=zorvclient -q\nHidden=false\n"
        "[Desktop Action settings]\nExec=zorvclient\n";
    // The user's entry overrides the system one: Hidden=false makes the state On.
    kd::test::WriteFile(UserEntry(), own);
    EXPECT_EQ(kd::sys::GetAutostart(), kd::sys::AutostartState::On);
    // The user's own file is edited in place: Hidden becomes true and the switch is added at the
    // end of [Desktop Entry], before the next group, while the comment and other lines stay.
    ASSERT_TRUE(kd::sys::SetAutostart(false));
    EXPECT_EQ(kd::test::ReadFile(UserEntry()),
              "# mine\n[Desktop Entry]\nExec=zorvclient -q\nHidden=true\n"
              "X-GNOME-Autostart-enabled=false\n[Desktop Action settings]\nExec=zorvclient\n");
    // Turning back on keeps the user's file and removes only the two lines that disabled it.
    ASSERT_TRUE(kd::sys::SetAutostart(true));
    EXPECT_EQ(kd::test::ReadFile(UserEntry()),
              "# mine\n[Desktop Entry]\nExec=zorvclient -q\n"
              "[Desktop Action settings]\nExec=zorvclient\n");
    EXPECT_EQ(kd::sys::GetAutostart(), kd::sys::AutostartState::On);
}

// A file stands where the autostart folder belongs, so the write fails with ENOTDIR and the state
// stays On from the system entry.
TEST_F(AutostartTest, AnEntryThatCannotBeWrittenIsAnError) {
    kd::test::WriteFile(SystemEntry(), "[Desktop Entry]\nExec=zorvclient\n");
    kd::test::WriteFile(sandbox.configHome() + "/autostart", "a file where the folder belongs");
    errno = 0;
    EXPECT_FALSE(kd::sys::SetAutostart(false));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(kd::sys::GetAutostart(), kd::sys::AutostartState::On);
}
