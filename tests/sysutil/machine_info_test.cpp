/*
 * Checks the functions that build the machine's CPU, OS and user lines. Each is fed prepared input
 * (cpuinfo texts, os-release files under the sandbox's machine root, or the real host and user),
 * and its answer is compared three ways: the buffer it fills, the text it writes to a stream, and
 * the line that reaches the log that LoggedTest reads back. Rows that expect no line check that
 * the buffer keeps its old text and nothing is streamed. StreamText captures stream output through
 * a temporary file, and CpuInfo builds cpuinfo texts for any processor count.
 */
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/cpp/sysutil.h"
#include "tests/harness/sandbox.h"
#include "tests/sysutil/log_capture.h"

using kd::test::LoggedTest;

namespace {

// Fixtures are read from the source tree, while generated inputs are written into the sandbox.
std::string Fixture(const char* name) {
    return kd::test::SourcePath(std::string("tests/sysutil/fixtures/") + name);
}

// What a machine line function wrote to a stream.
template <class Fn>
std::string StreamText(Fn fn) {
    // A tmpfile lets the function under test take a plain FILE*. The marker text matches neither a
    // line nor "", so a missing tmpfile fails the comparison instead of passing as empty output.
    std::FILE* f = std::tmpfile();
    if (!f) return "<no tmpfile>";
    fn(f);
    // After the callback, the position sits at the end of what it wrote, so it is rewound before
    // reading starts at the first byte.
    std::rewind(f);
    std::string out;
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
    std::fclose(f);
    return out;
}

// Each processor gets a block of processor, model name and flags lines ended by a blank line. For
// example, CpuInfo(2, "X") yields two blocks numbered 0 and 1, both with model X.
std::string CpuInfo(int processors, const char* model) {
    std::string text;
    for (int i = 0; i < processors; ++i)
        text += "processor\t: " + std::to_string(i) + "\nmodel name\t: " + model +
                "\nflags\t\t: fpu vme\n\n";
    return text;
}

}  // namespace

// The 63 and 64 processor files sit on either side of a limit: 63 gives a counted line and 64
// gives none.
TEST_F(LoggedTest, CpuLineFromCpuinfo) {
    kd::test::WriteFile(sandbox.path("cpu63"), CpuInfo(63, "Big Iron"));
    kd::test::WriteFile(sandbox.path("cpu64"), CpuInfo(64, "Big Iron"));
    struct Row {
        std::string file;
        const char* line;  // null: no line
    } rows[] = {
        {Fixture("cpuinfo_one"), "CPU: Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz"},
        {Fixture("cpuinfo_two_vm"), "CPU: 2 x AMD EPYC 7B13 64-Core Processor (virtualized)"},
        {Fixture("cpuinfo_no_model"), nullptr},
        {sandbox.path("cpu63"), "CPU: 63 x Big Iron"},
        {sandbox.path("cpu64"), nullptr},
        {sandbox.path("missing"), nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        // The buffer starts non-empty so that rows without a line can prove the function left it
        // alone.
        char buf[128] = "untouched";
        std::string streamed =
            StreamText([&](std::FILE* f) { LogCpuLineFrom(r.file.c_str(), f, nullptr, 0); });
        bool made = LogCpuLineFrom(r.file.c_str(), nullptr, buf, sizeof buf);
        EXPECT_EQ(made, r.line != nullptr);
        if (r.line) {
            EXPECT_STREQ(buf, r.line);
            EXPECT_EQ(streamed, std::string(r.line) + "\n");
            EXPECT_TRUE(Logged(r.line)) << LogText();
        } else {
            EXPECT_STREQ(buf, "untouched");
            EXPECT_EQ(streamed, "");
        }
    }
    // Only the lines of the rows that made one reached the log.
    const std::string log = LogText();
    // Three rows make a line and each of them called LogCpuLineFrom twice, yet the expected count
    // is 3: one log line per row.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3);

    // This machine's own line, whatever it is, has the form.
    char own[256] = {};
    // The real machine may give no line, so false is accepted; only a produced line is checked for
    // the prefix.
    if (LogCpuLine(nullptr, own, sizeof own)) {
        EXPECT_EQ(std::string(own).rfind("CPU: ", 0), 0u);
    }
}

// With no etc file the usr/lib copy is read. PRETTY_NAME is preferred, and an empty PRETTY_NAME
// falls back to NAME. Quotes, backslash escapes and trailing blanks are undone as the rows show.
TEST_F(LoggedTest, OsLineFromOsRelease) {
    const std::string etc = sandbox.machineRoot() + "/etc/os-release";
    const std::string usr = sandbox.machineRoot() + "/usr/lib/os-release";
    char buf[128] = "untouched";
    // Nothing to read: no line at all.
    EXPECT_FALSE(LogOsLine(nullptr, buf, sizeof buf));
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(LogText(), "");

    struct Row {
        const char* etcText;  // null: no /etc file
        const char* usrText;  // null: no /usr/lib file
        const char* name;     // null: no line
    } rows[] = {
        {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         nullptr, "Debian GNU/Linux 12 (bookworm)"},
        {"# a comment\nNAME=Fedora\nVERSION_ID=40\n", nullptr, "Fedora"},
        {"PRETTY_NAME=''\nNAME='Arch Linux'  \n", nullptr, "Arch Linux"},
        {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME  \"\n", nullptr, "Say \"hi\" \\ $HOME"},
        {nullptr, "PRETTY_NAME=\"Vendor Copy\"\n", "Vendor Copy"},
        {"ID=nameless\n", nullptr, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.etcText ? r.etcText : r.usrText);
        // Both files are removed each round so that a file from the previous row cannot answer for
        // this one.
        unlink(etc.c_str());
        unlink(usr.c_str());
        if (r.etcText) kd::test::WriteFile(etc, r.etcText);
        if (r.usrText) kd::test::WriteFile(usr, r.usrText);
        // Clearing the buffer keeps a name left over from the previous row from passing the
        // comparison.
        buf[0] = '\0';
        bool made = LogOsLine(nullptr, buf, sizeof buf);
        EXPECT_EQ(made, r.name != nullptr);
        if (!r.name) continue;
        EXPECT_STREQ(buf, r.name);
        // The log form carries the "running on" prefix, while the buffer and the stream hold the
        // bare name.
        EXPECT_TRUE(Logged(std::string("running on ") + r.name)) << LogText();
        EXPECT_EQ(StreamText([](std::FILE* f) { LogOsLine(f, nullptr, 0); }),
                  std::string(r.name) + "\n");
    }
}

// The expected name is host, a backslash, then the passwd name of the effective uid, or the uid's
// number when it has no passwd entry.
TEST_F(LoggedTest, UserLineAndHostUserName) {
    char host[256] = {};
    // One byte is held back so that the name stays terminated even when gethostname fills the
    // buffer.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string user = std::to_string(geteuid());
    if (const struct passwd* pw = getpwuid(geteuid())) user = pw->pw_name;
    const std::string who = std::string(host) + "\\" + user;

    char buf[256];
    ASSERT_TRUE(LogUserLine(nullptr, buf, sizeof buf));
    EXPECT_EQ(std::string(buf), "User: " + who);
    // Buffer and stream carry the "User: " prefix, while the log line reads "logged in as".
    EXPECT_TRUE(Logged("logged in as " + who)) << LogText();
    EXPECT_EQ(StreamText([](std::FILE* f) { LogUserLine(f, nullptr, 0); }), "User: " + who + "\n");

    ASSERT_TRUE(HostAndUserName(buf, sizeof buf));
    EXPECT_EQ(std::string(buf), who);
    // Too small: emptied and refused, never a cut name.
    char small[4] = "xyz";
    // errno is cleared first so that the ERANGE seen afterwards can only come from this call.
    errno = 0;
    EXPECT_FALSE(HostAndUserName(small, sizeof small));
    EXPECT_EQ(errno, ERANGE);
    EXPECT_STREQ(small, "");
    // A null buffer is refused even when a size is given.
    EXPECT_FALSE(HostAndUserName(nullptr, 100));
}
