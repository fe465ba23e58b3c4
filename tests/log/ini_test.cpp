// The profile file: checked readers and their log lines, write-back, paths, the location search
// and writers in several processes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/cpp/ini.h"
#include "common/cpp/ini_file.h"
#include "platform/system/folders.h"
#include "tests/harness/process.h"
#include "tests/log/log_fixture.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

class IniTest : public LogTest {
  protected:
    void SetUp() override {
        LogTest::SetUp();
        // The sandbox's client profile (it keeps discovery quiet) is no part of these tests.
        std::filesystem::remove(sandbox.tempDir() + "/zorvclient.ini");
    }
    // Where the file is when none exists anywhere: the temporary folder.
    std::string ini() { return IniLocate(nullptr); }
    std::vector<std::string> ConfigErrors() {
        std::vector<std::string> out;
        for (const auto& m : LogMessages(OwnLogPath()))
            if (m.rfind("error: config:", 0) == 0) out.push_back(m);
        return out;
    }
};

TEST_F(IniTest, CheckedReadersAndTheirLogLines) {
    WriteFile(ini(),
              "[main]\nn1=abc\nn2=0\nn3=12abc\nn4=\nn5=-7\nn6= 42 \n"
              "y1=YES\ny2=ja\ny3=No\ny4=\n"
              "[other]\nn=x1\n");
    struct Case {
        const char* section;
        const char* key;
        bool number;
        int expected;
        const char* logLine;  // nullptr: none
    };
    const Case cases[] = {
        {nullptr, "n1", true, 0, "error: config: main.n1 is not a number"},
        {nullptr, "n2", true, 0, nullptr},
        {nullptr, "n3", true, 12, nullptr},
        {nullptr, "n4", true, 0, nullptr},
        {"main", "n5", true, -7, nullptr},
        {nullptr, "n6", true, 42, nullptr},
        {nullptr, "missing", true, 0, nullptr},
        {"OTHER", "N", true, 0, "error: config: OTHER.N is not a number"},
        {nullptr, "y1", false, 1, nullptr},
        {nullptr, "y2", false, 0, "error: config: main.y2 is not 'yes', 'no' or empty"},
        {nullptr, "y3", false, 0, nullptr},
        {nullptr, "y4", false, 0, nullptr},
        {nullptr, "Y1", false, 1, nullptr},  // keys without regard to case
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section ? c.section : "(null)") + "." + c.key);
        size_t before = ConfigErrors().size();
        int value = c.number ? IniGetNumber(c.section, c.key) : IniGetYesNo(c.section, c.key);
        EXPECT_EQ(value, c.expected);
        auto errors = ConfigErrors();
        if (c.logLine) {
            ASSERT_EQ(errors.size(), before + 1);
            EXPECT_EQ(errors.back(), c.logLine);
        } else {
            EXPECT_EQ(errors.size(), before);
        }
    }
}

TEST_F(IniTest, ReadsWriteBackMissingKeysAndKeepEverythingElse) {
    const std::string original =
        "; written by the administrator\r\n"
        "[Main]\r\n"
        "MaxLogFileSize = 5000\r\n"
        "this line is not a setting\r\n"
        "\r\n"
        "[ssdp]\r\n"
        "disable=yes\r\n";
    WriteFile(ini(), original);

    char buf[64];
    EXPECT_FALSE(IniGetString(nullptr, "basedir", buf, sizeof buf));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(IniGetNumber(nullptr, "maxlogfilesize"), 5000);
    EXPECT_EQ(IniGetYesNo("ssdp", "disable"), 1);
    EXPECT_EQ(IniGetYesNo("new", "flag"), 0);

    // Present keys stay as written; missing ones are added to their section, the file keeps its
    // line ends, comments and the line that is not a setting.
    EXPECT_EQ(ReadFile(ini()),
              "; written by the administrator\r\n"
              "[Main]\r\n"
              "MaxLogFileSize = 5000\r\n"
              "basedir=\r\n"
              "this line is not a setting\r\n"
              "\r\n"
              "[ssdp]\r\n"
              "disable=yes\r\n"
              "\r\n"
              "[new]\r\n"
              "flag=\r\n");

    // Writing keeps the administrator's spelling of the name.
    EXPECT_TRUE(IniSetString(nullptr, "MAXLOGFILESIZE", "-1"));
    EXPECT_EQ(IniGetNumber("main", "maxlogfilesize"), -1);
    EXPECT_NE(ReadFile(ini()).find("\r\nMaxLogFileSize=-1\r\n"), std::string::npos);
    // A null text deletes the key.
    EXPECT_TRUE(IniSetString("new", "flag", nullptr));
    EXPECT_EQ(ReadFile(ini()).find("flag="), std::string::npos);
}

TEST_F(IniTest, NewFileIsCreatedInTheTemporaryFolder) {
    EXPECT_EQ(ini(), sandbox.tempDir() + "/zorv.kdp");
    EXPECT_EQ(IniGetNumber("main", "maxlogfilesize"), 0);
    EXPECT_EQ(ReadFile(ini()), "[main]\nmaxlogfilesize=\n");
    IniSetFileName("zorvclient.ini");
    EXPECT_EQ(std::string(IniLocate(nullptr)), sandbox.tempDir() + "/zorvclient.ini");
}

TEST_F(IniTest, BadInputIsRefusedAndNothingIsLost) {
    LogPrintf("start");  // the log's first line reads (and writes back) its own key
    WriteFile(ini(), "[main]\nkeep=1\n");
    // Texts that would change the file's structure.
    EXPECT_FALSE(IniSetString(nullptr, "key", "one\n[evil]\nx=1"));
    EXPECT_FALSE(IniSetString(nullptr, "a=b", "1"));
    EXPECT_FALSE(IniSetString("sec]", "k", "1"));
    EXPECT_FALSE(IniSetString(nullptr, "", "1"));
    EXPECT_EQ(ReadFile(ini()), "[main]\nkeep=1\n");

    // A file that cannot be read is neither used nor replaced.
    std::string huge = "[main]\nkeep=1\n" + std::string(1u << 20, ';');
    WriteFile(ini(), huge);
    EXPECT_EQ(IniGetNumber(nullptr, "keep"), 0);
    EXPECT_FALSE(IniSetString(nullptr, "other", "2"));
    EXPECT_TRUE(ReadFile(ini()) == huge);
    auto errors = ConfigErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "error: config: cannot write '" + ini() + "' (File too large)");
}

TEST_F(IniTest, AnotherUsersFileInTheSharedTemporaryFolderIsNotUsed) {
    ASSERT_EQ(chmod(sandbox.tempDir().c_str(), 01777), 0);  // as /tmp is
    LogPrintf("start");
    const std::string planted = "[main]\nbasedir=/elsewhere\nmaxlogfilesize=-1\n";
    WriteFile(ini(), planted);
    ASSERT_EQ(chown(ini().c_str(), 12345, 12345), 0);

    EXPECT_EQ(IniGetNumber(nullptr, "maxlogfilesize"), 0);
    char buf[64];
    EXPECT_FALSE(IniGetString(nullptr, "basedir", buf, sizeof buf));
    EXPECT_FALSE(IniSetString(nullptr, "basedir", "/mine"));
    EXPECT_EQ(ReadFile(ini()), planted);
    auto errors = ConfigErrors();
    ASSERT_EQ(errors.size(), 2u);  // the read error once, and the refused write
    EXPECT_EQ(errors[0], "error: config: cannot read '" + ini() + "' (Permission denied)");

    // The same file owned by this user is used.
    ASSERT_EQ(chown(ini().c_str(), getuid(), getgid()), 0);
    EXPECT_EQ(IniGetNumber(nullptr, "maxlogfilesize"), -1);
}

TEST_F(IniTest, RelativePathsUseTheBaseFolder) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        const char* content;
        std::string expected;
    };
    const Case cases[] = {
        {"[main]\nbasedir=/data/\n[spool]\nin=spool/in\n", "/data/spool/in"},
        {"[main]\nbasedir=/data\n[spool]\nin=spool/in\n", "/data/spool/in"},
        {"[main]\nbasedir=/data\n[spool]\nin=/abs/in\n", "/abs/in"},
        {"[main]\n[spool]\nin=spool/in\n", std::string(cwd) + "/spool/in"},
        {"[main]\nbasedir=base\n[spool]\nin=spool/in\n", std::string(cwd) + "/base/spool/in"},
        {"[main]\nbasedir=/data\n[spool]\nin=\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        kd::ini::ResetForTest();  // the base folder is read once per process
        WriteFile(ini(), c.content);
        char buf[4096];
        EXPECT_EQ(IniGetPath("spool", "in", buf, sizeof buf), !c.expected.empty());
        EXPECT_EQ(std::string(buf), c.expected);
    }
    // The base folder is written back when missing, as every key read is.
    kd::ini::ResetForTest();
    WriteFile(ini(), "[spool]\nin=x\n");
    char buf[4096];
    IniGetPath("spool", "in", buf, sizeof buf);
    EXPECT_EQ(ReadFile(ini()), "[spool]\nin=x\n\n[main]\nbasedir=\n");
    // A path that does not fit the buffer is not cut.
    char small[8];
    EXPECT_FALSE(IniGetPath("spool", "in", small, sizeof small));
    EXPECT_STREQ(small, "");
}

TEST_F(IniTest, ProfileDocumentKeepsUnparsableLines) {
    std::string text = "garbage\n[unterminated\n=no key\n[s]\na=1\n\x01\x02 binary\n";
    auto doc = kd::ini::IniDocument::Parse(text);
    EXPECT_EQ(doc.Serialize(), text);
    EXPECT_EQ(doc.Get("s", "a"), "1");
    EXPECT_TRUE(doc.Set("s", "b", "2"));
    EXPECT_EQ(doc.Serialize(), "garbage\n[unterminated\n=no key\n[s]\na=1\nb=2\n\x01\x02 binary\n");
    // No final line end stays so; quotes around a value are not part of it.
    doc = kd::ini::IniDocument::Parse("[s]\nq=\"quoted \"");
    EXPECT_EQ(doc.Get("s", "q"), "quoted ");
    EXPECT_EQ(doc.Serialize(), "[s]\nq=\"quoted \"");
    // The first of two sections or keys of the same name counts.
    doc = kd::ini::IniDocument::Parse("[s]\nk=1\nk=2\n[S]\nk=3\n");
    EXPECT_EQ(doc.Get("s", "k"), "1");
}

std::string Writer() {
    return BuildPath("tests/log/log_writer");
}

TEST_F(IniTest, WritersInSeveralProcessesLoseNoKey) {
    std::vector<std::string> a, b;
    for (int i = 0; i < 40; ++i) {
        a.push_back("iniset=main:a" + std::to_string(i) + ":" + std::to_string(i));
        b.push_back("iniset=other:b" + std::to_string(i) + ":" + std::to_string(i));
    }
    ChildProcess pa(Writer(), a);
    ChildProcess pb(Writer(), b);
    ASSERT_TRUE(pa.Wait(60s));
    ASSERT_TRUE(pb.Wait(60s));
    ASSERT_EQ(pa.exitCode(), 0) << pa.Stderr();
    ASSERT_EQ(pb.exitCode(), 0) << pb.Stderr();
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(IniGetNumber("main", ("a" + std::to_string(i)).c_str()), i);
        EXPECT_EQ(IniGetNumber("other", ("b" + std::to_string(i)).c_str()), i);
    }
}

TEST_F(IniTest, LocationSearchTakesTheFirstExistingFile) {
    // The program in sandbox/p1/p2/bin: its folder, parent and grandparent are the sandbox's.
    std::string bin = sandbox.path("p1/p2/bin");
    ASSERT_TRUE(kd::sys::MakeDirs(bin));
    std::filesystem::copy_file(Writer(), bin + "/log_writer");
    const std::string places[] = {
        bin + "/zorv.kdp",
        sandbox.path("p1/p2/bin/../zorv.kdp"),
        sandbox.path("p1/p2/bin/../../zorv.kdp"),
        sandbox.machineRoot() + "/var/lib/KELDORA/zorv.kdp",
        sandbox.tempDir() + "/zorv.kdp",
    };
    for (const auto& p : places) WriteFile(p, "[main]\n");
    for (const auto& expected : places) {
        RunResult r = kd::test::Run(bin + "/log_writer", {"inipath"});
        ASSERT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, expected + "\n");
        std::filesystem::remove(expected);
    }
    // None exists: the temporary folder's path, and the machine data folder was made.
    RunResult r = kd::test::Run(bin + "/log_writer", {"ini=zorvclient.ini", "inipath"});
    EXPECT_EQ(r.out, sandbox.tempDir() + "/zorvclient.ini\n");
    EXPECT_TRUE(FileExists(sandbox.machineRoot() + "/var/lib/KELDORA"));
}

}  // namespace
}  // namespace kd::test
