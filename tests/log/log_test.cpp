// The line writer in this process: line format, the cut, control characters, folders, names and
// the report of write failures to the system log.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <regex>
#include <string>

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
    EXPECT_EQ(OwnLogPath(), sandbox.machineRoot() + "/var/lib/KELDORA/log/log_test.log");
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
        EXPECT_EQ(std::string(buf), sandbox.machineRoot() + "/var/lib/KELDORA/log/" + c.name)
            << c.module;
    }
}

TEST_F(LogTest, OnlyTheMachineWideLogIsWritableByAll) {
    umask(022);
    struct Case {
        uint32_t mode;
        unsigned file;    // mode of the log file
        unsigned folder;  // mode of the log folder
    };
    // The machine-wide folder is shared by services and every user's processes; a user's own
    // log holds numbers and server names and is nobody else's business.
    const Case cases[] = {{LogMachine, 0666, 01777}, {LogUser, 0600, 0700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        kd::logging::ResetForTest();
        SetLogMode(c.mode);
        LogPrintf("first");
        struct stat st {};
        ASSERT_EQ(stat(OwnLogPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.file);
        char folder[4096];
        ASSERT_TRUE(GetLogFolder(folder, sizeof folder));
        ASSERT_EQ(stat(folder, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.folder);
    }
    // A user's log that an earlier version left open to all is closed at the next start.
    std::string userLog = OwnLogPath();
    ASSERT_EQ(chmod(userLog.c_str(), 0666), 0);
    kd::logging::ResetForTest();
    SetLogMode(LogUser);
    LogPrintf("second");
    struct stat st {};
    ASSERT_EQ(stat(userLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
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
