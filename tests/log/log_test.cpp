// The line writer in this process: line format, the cut, control characters, folders, names and
// the report of write failures to the system log.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "common/cpp/log_file.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"
#include "tests/log/log_fixture.h"

namespace kd::test {
namespace {

TEST_F(LogTest, LineFormatIsStampBlankMessageCrLf) {
    LogPrintf("hello %s %d", "world", 42);
    std::string text = ReadFile(OwnLogPath());
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\] hello world 42\r\n)")))
        << text;
    // One file per process, named after the executable, in the machine-wide log folder.
    EXPECT_EQ(OwnLogPath(), sandbox.machineRoot() + "/var/log/keldora/log_test.log");
}

TEST_F(LogTest, LongMessagesAreCutAndControlCharactersBecomeBlanks) {
    struct Case {
        std::string message;
        std::string expected;
    };
    std::string a223(223, 'a');
    std::string a224(224, 'a');
    // 218 ASCII bytes, then a two-byte character across the cut: it goes as a whole.
    std::string utf = std::string(218, 'b') + "\xC3\xA4" + std::string(20, 'c');
    const Case cases[] = {
        {a223, a223},
        {a224, std::string(219, 'a') + " ..."},
        {std::string(1000, 'z'), std::string(219, 'z') + " ..."},
        {utf, std::string(218, 'b') + " ..."},
        {"one\r\ntwo\tthree\x01\x1f"
         "end",
         "one  two three  end"},
        {"", ""},
    };
    for (const auto& c : cases) LogPrintf("%s", c.message.c_str());
    auto messages = LogMessages(OwnLogPath());
    ASSERT_EQ(messages.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(messages[i], cases[i].expected) << "case " << i;
    for (const auto& line : LogLines(OwnLogPath())) EXPECT_LE(line.size() + 2, 247u);
}

TEST_F(LogTest, ModeChoosesTheDataFolder) {
    char buf[4096];
    ASSERT_TRUE(GetDataFolder(buf, sizeof buf, LogUser));
    EXPECT_EQ(std::string(buf), sandbox.dataHome() + "/KELDORA/");
    ASSERT_TRUE(GetDataFolder(buf, sizeof buf, LogMachine));
    EXPECT_EQ(std::string(buf), sandbox.machineRoot() + "/var/lib/KELDORA/");
    EXPECT_TRUE(FileExists(buf));
    // Mode 0 is the current mode.
    SetLogMode(LogUser);
    ASSERT_TRUE(GetDataFolder(buf, sizeof buf, 0));
    EXPECT_EQ(std::string(buf), sandbox.dataHome() + "/KELDORA/");
    ASSERT_TRUE(GetLogFolder(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), sandbox.dataHome() + "/KELDORA/log/");
    ASSERT_TRUE(GetLogFilePath(buf, sizeof buf, "ssdp.log"));
    EXPECT_EQ(std::string(buf), sandbox.dataHome() + "/KELDORA/log/ssdp.log");
    // A buffer too small gets no cut path.
    char small[8];
    EXPECT_FALSE(GetLogFilePath(small, sizeof small, "ssdp.log"));
    EXPECT_STREQ(small, "");
}

TEST_F(LogTest, ModuleNamesTheDefaultLogFile) {
    struct Case {
        const char* module;
        const char* name;
    };
    const Case cases[] = {
        {"/opt/keldora/faxbridge.so", "faxbridge.log"},
        {"/usr/bin/zorvclient", "zorvclient.log"},
        {"/usr/lib/telephony/callback.tsp", "callback.log"},
        {"/srv/my.dir/portlinker", "portlinker.log"},
    };
    for (const auto& c : cases) {
        SetLogModule(c.module);
        char buf[4096];
        ASSERT_TRUE(GetLogFilePath(buf, sizeof buf, nullptr));
        EXPECT_EQ(std::string(buf), sandbox.machineRoot() + "/var/log/keldora/" + c.name)
            << c.module;
    }
}

TEST_F(LogTest, LogsAndTheirFoldersAreTheirWritersAlone) {
    umask(0);  // the modes must not come from the umask
    struct Case {
        uint32_t mode;
        unsigned file;    // mode of the log file
        unsigned folder;  // mode of the log folder
    };
    // Root's folder: other users neither read its numbers nor put anything in its place. A
    // user's log holds numbers and server names and is nobody else's business.
    const Case cases[] = {{LogMachine, 0640, 0755}, {LogUser, 0600, 0700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        kd::logging::ResetForTest();
        SetLogMode(c.mode);
        LogPrintf("first");
        struct stat st {};
        ASSERT_EQ(stat(OwnLogPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.file);
        EXPECT_EQ(st.st_uid, geteuid());
        char folder[4096];
        ASSERT_TRUE(GetLogFolder(folder, sizeof folder));
        ASSERT_EQ(stat(folder, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.folder);
        EXPECT_EQ(st.st_uid, geteuid());
    }
    umask(022);
    // A user's log that others could read is closed to them at the next line.
    std::string userLog = OwnLogPath();
    ASSERT_EQ(chmod(userLog.c_str(), 0644), 0);
    kd::logging::ResetForTest();
    SetLogMode(LogUser);
    LogPrintf("second");
    struct stat st {};
    ASSERT_EQ(stat(userLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(LogMessages(userLog), (std::vector<std::string>{"first", "second"}));
}

// Receives what the facility sends to "<machine root>/dev/log".
class SyslogReceiver {
  public:
    explicit SyslogReceiver(const std::string& path) {
        kd::sys::MakeDirs(path.substr(0, path.rfind('/')));
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        StrCopy(addr.sun_path, sizeof addr.sun_path, path);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    }
    ~SyslogReceiver() { close(fd_); }
    // The next datagram, or "" when none is queued.
    std::string Next() {
        char buf[16384];
        ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

  private:
    int fd_ = -1;
};

TEST_F(LogTest, WriteFailureIsReportedOncePerDistinctError) {
    SyslogReceiver syslog(kd::sys::MachinePath("/dev/log"));
    std::string path = OwnLogPath();
    ASSERT_TRUE(kd::sys::MakeDirs(path));  // the log file's name is taken by a folder

    LogPrintf("lost one");
    std::string event = syslog.Next();
    EXPECT_NE(event.find("<11>"), std::string::npos) << event;  // user facility, error
    EXPECT_NE(event.find("KELDORA["), std::string::npos) << event;
    EXPECT_NE(event.find("category 4, event 0xC00203F5"), std::string::npos) << event;
    EXPECT_NE(event.find("\n'" + path + "'\n(21) Is a directory\n"), std::string::npos) << event;

    LogPrintf("lost two");  // the same error again: no second report
    EXPECT_EQ(syslog.Next(), "");

    // A different error is reported again.
    ASSERT_EQ(rmdir(path.c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent-target", path.c_str()), 0);  // never followed
    LogPrintf("lost three");
    event = syslog.Next();
    EXPECT_NE(event.find("(40) Too many levels of symbolic links"), std::string::npos) << event;

    // Once the file can be written again, lines arrive and nothing is reported.
    ASSERT_EQ(unlink(path.c_str()), 0);
    LogPrintf("back");
    EXPECT_EQ(LogMessages(path), std::vector<std::string>{"back"});
    EXPECT_EQ(syslog.Next(), "");
}

// Whatever stands in the log's place but this user's own regular file, private to it, is refused
// at once and left as it was: the line goes to standard error instead, and the refusal is
// reported once. A FIFO without a reader used to hold the writer in its open for good.
TEST_F(LogTest, AnythingButTheWritersOwnFileInTheLogsPlaceIsRefused) {
    SyslogReceiver syslog(kd::sys::MachinePath("/dev/log"));
    const std::string path = OwnLogPath();
    const std::string elsewhere = sandbox.path("tmp/elsewhere.log");
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void()> plant;
        const char* report;  // in the system log's event
    };
    const Case cases[] = {
        {"FIFO without a reader", false, [&] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); },
         "(6) No such device or address: a FIFO or a device without a counterpart"},
        {"FIFO with a reader", false, [&] { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); },
         "(22) Invalid argument: not a regular file"},
        {"symbolic link", false, [&] { ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0); },
         "(40) Too many levels of symbolic links: a symbolic link"},
        {"second name of another file", false,
         [&] { ASSERT_EQ(link(elsewhere.c_str(), path.c_str()), 0); },
         "(31) Too many links: a file with 2 names"},
        {"file of another user", true,
         [&] {
             WriteFile(path, "theirs\n");
             ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
             ASSERT_EQ(chmod(path.c_str(), 0600), 0);
         },
         "(1) Operation not permitted: owned by uid 65534, not by uid 0"},
        {"file writable by everyone", false,
         [&] {
             WriteFile(path, "theirs\n");
             ASSERT_EQ(chmod(path.c_str(), 0666), 0);
         },
         "(1) Operation not permitted: writable by others (mode 0666)"},
        {"file writable by its group", false,
         [&] {
             WriteFile(path, "theirs\n");
             ASSERT_EQ(chmod(path.c_str(), 0620), 0);
         },
         "(1) Operation not permitted: writable by others (mode 0620)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        kd::logging::ResetForTest();
        unlink(path.c_str());
        WriteFile(elsewhere, "elsewhere\n");
        c.plant();
        int reader = -1;
        if (std::string(c.what) == "FIFO with a reader") {
            reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
        }
        struct stat before {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);

        testing::internal::CaptureStderr();
        LogPrintf("line 555-0100");
        LogPrintf("line 555-0101");
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_NE(err.find("] line 555-0100\r\n"), std::string::npos) << err;
        EXPECT_NE(err.find("] line 555-0101\r\n"), std::string::npos) << err;
        // Refused once: to the system log and where the lines went.
        std::string event = syslog.Next();
        EXPECT_NE(event.find("\n'" + path + "'\n" + c.report + "\n"), std::string::npos) << event;
        EXPECT_EQ(syslog.Next(), "");
        const std::string refused = "log file '" + path + "' not written";
        EXPECT_NE(err.find(refused), std::string::npos) << err;
        EXPECT_EQ(err.find(refused), err.rfind(refused)) << err;
        // Nothing reached or changed what was planted.
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(ReadFile(elsewhere), "elsewhere\n");
        if (reader >= 0) {
            char buf[64];
            EXPECT_EQ(read(reader, buf, sizeof buf), 0);  // no writer left, nothing written
            close(reader);
        }
    }
    unlink(path.c_str());
}

// A log folder that is not its writer's alone (as the machine's log folder was: anyone could put
// a file there) is not used; the log goes to the next folder, and says why.
TEST_F(LogTest, ALogFolderOthersCanChangeIsNotUsed) {
    const std::string folder = kd::logging::MachineLogFolder();
    const std::string bin = sandbox.path("bin");
    ASSERT_TRUE(kd::sys::MakeDirs(bin));
    const std::string beside = bin + "/log/log_test.log";
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void()> plant;
        const char* why;
    };
    const Case cases[] = {
        {"shared with everyone", false,
         [&] {
             ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
             ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
         },
         "writable by others (mode 1777)"},
        {"another user's", true,
         [&] {
             ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
             ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
         },
         "owned by uid 65534, not by uid 0"},
        {"a link to a private folder", false,
         [&] {
             ASSERT_TRUE(kd::sys::MakeDirs(sandbox.path("tmp/private"), 0700));
             ASSERT_EQ(symlink(sandbox.path("tmp/private").c_str(), folder.c_str()), 0);
         },
         "not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        kd::logging::ResetForTest();
        SetLogModule((bin + "/log_test").c_str());
        std::filesystem::remove_all(folder);
        ASSERT_TRUE(kd::sys::MakeDirs(kd::sys::MachinePath("/var/log")));
        std::filesystem::remove_all(bin + "/log");
        std::filesystem::remove_all(sandbox.dataHome() + "/KELDORA/log");
        // A process of another user than root would first take its own folder.
        if (geteuid() != 0) WriteFile(sandbox.dataHome() + "/KELDORA/log", "not a folder");
        c.plant();
        LogPrintf("a line 555-0100");
        EXPECT_FALSE(FileExists(folder + "/log_test.log"));
        const auto messages = LogMessages(beside);
        EXPECT_EQ(messages.size(), 2u);
        if (messages.size() != 2) continue;
        EXPECT_EQ(messages[0], "a line 555-0100");
        EXPECT_EQ(messages[1], "log folder '" + folder + "' refused: " + c.why);
    }
    std::filesystem::remove_all(sandbox.dataHome() + "/KELDORA/log");
}

TEST_F(LogTest, EventReportWithoutSyslogIsLoggedOncePerProcess) {
    // No socket at <machine root>/dev/log.
    EXPECT_FALSE(ReportEventText(2, 1, 7, "text"));
    EXPECT_FALSE(ReportEventText(2, 1, 7, "text"));
    auto messages = LogMessages(OwnLogPath());
    EXPECT_EQ(messages,
              std::vector<std::string>{"eventlog.dll: cannot register the event source (error 2)"});

    SyslogReceiver syslog(kd::sys::MachinePath("/dev/log"));
    EXPECT_TRUE(ReportEventText(2, 3, 0x10, nullptr));
    std::string event = syslog.Next();
    EXPECT_NE(event.find("<12>"), std::string::npos) << event;  // user facility, warning
    EXPECT_NE(event.find("category 3, event 0x00000010, uid " + std::to_string(getuid()) + "] ?"),
              std::string::npos)
        << event;
}

TEST_F(LogTest, AnUntrustedRuntimeFolderIsNamedInTheLog) {
    unsetenv("XDG_RUNTIME_DIR");
    std::string dir = sandbox.tempDir() + "/keldora-runtime-" + std::to_string(getuid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
    LogPrintf("first");
    LogPrintf("second");
    auto messages = LogMessages(OwnLogPath());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "first");
    EXPECT_EQ(messages[1], "the runtime folder " + dir +
                               " is refused: it has mode 0775, not 0700; remove it or set "
                               "XDG_RUNTIME_DIR to a private folder");
    EXPECT_EQ(messages[2], "second");
}

}  // namespace
}  // namespace kd::test
