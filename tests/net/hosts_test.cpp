// The private hosts file: its lines, where it is looked for, and resolution through it with
// reloads when it changes. Names that DNS would have to answer are never asked: only the hosts
// file, numeric texts and "localhost".
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/hosts.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"
#include "tests/net/net_fixture.h"

namespace kd::test {
namespace {

using kd::net::HostsEntry;
using kd::net::ParseHosts;

std::string Text(const NetAddress& a) {
    return AddressText(nullptr, 0, a);
}

std::string Render(const std::vector<HostsEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += e.name + "=" + Text(e.address) + " ";
    return out;
}

TEST(HostsParseTest, LinesAndTheirWords) {
    struct Case {
        std::string text;
        std::string entries;
    };
    const std::string long511 = "10.0.0.1 " + std::string(511 - 9, 'n');
    const std::string long512 = "10.0.0.2 " + std::string(512 - 9, 'm');
    const Case cases[] = {
        {"10.0.0.1 server\n", "server=10.0.0.1 "},
        {"10.0.0.1\tserver  alias\r\n", "server=10.0.0.1 alias=10.0.0.1 "},
        {"10.0.0.1 server", "server=10.0.0.1 "},  // no line break at the end
        {"# 10.0.0.1 server\n", ""},
        {"#10.0.0.1 server\n", ""},
        {"10.0.0.1 server # the fax server\n", "server=10.0.0.1 "},
        {"10.0.0.1 server #alias\n", "server=10.0.0.1 "},
        {"10.0.0.1\n", ""},         // fewer than two words
        {"server 10.0.0.1\n", ""},  // the first word must be an address
        {"fax.example 10.0.0.1\n", ""},
        {"::1 v6host\n2001:db8::5 v6host\n", "v6host=[::1] v6host=[2001:db8::5] "},
        {"[fe80::1%4] linklocal\n", "linklocal=[fe80::1%4] "},
        {"10.0.0.300 bad\n10.0.0.3 good\n", "good=10.0.0.3 "},
        {"\n\n   \n\t\n", ""},
        {"10.0.0.1 Server\n10.0.0.2 server\n", "Server=10.0.0.1 server=10.0.0.2 "},
        {std::string("10.0.0.1 na\0me\n10.0.0.4 ok\n", 27), "ok=10.0.0.4 "},  // NUL: line ignored
        {"10.0.0.1 a\r10.0.0.2 b\n", "a=10.0.0.1 10.0.0.2=10.0.0.1 b=10.0.0.1 "},  // CR is a blank
        {long511 + "\n", std::string(502, 'n') + "=10.0.0.1 "},
        {long512 + "\n10.0.0.9 after\n", "after=10.0.0.9 "},  // an over-long line is dropped whole
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Render(ParseHosts(c.text)), c.entries) << "text: " << c.text.substr(0, 60);
}

TEST(HostsParseTest, LookupByNameAndFamily) {
    auto entries =
        ParseHosts("2001:db8::1 both\n10.0.0.1 both\n10.0.0.2 both\n::1 onlysix\n10.9.9.9 Upper\n");
    struct Case {
        const char* name;
        int wish;
        const char* result;  // empty: not found
    };
    const Case cases[] = {
        {"both", kResolveAny, "[2001:db8::1]"},  // file order
        {"both", kResolveIPv4, "10.0.0.1"},
        {"both", kResolveIPv6, "[2001:db8::1]"},
        {"onlysix", kResolveIPv4, ""},
        {"onlysix", kResolveAny, "[::1]"},
        {"upper", kResolveAny, ""},  // names match exactly
        {"Upper", kResolveAny, "10.9.9.9"},
        {"bot", kResolveAny, ""},
    };
    for (const auto& c : cases) {
        NetAddress a;
        bool found = kd::net::LookupHosts(entries, c.name, c.wish, &a);
        EXPECT_EQ(found ? Text(a) : std::string(), c.result) << c.name << " wish " << c.wish;
    }
}

TEST(HostsFileTest, SearchOrderFromTheProgramFolderToTheMachineDataFolder) {
    using kd::net::HostsFileCandidates;
    EXPECT_EQ(HostsFileCandidates("/opt/keldora/bin", "/m/var/lib"),
              (std::vector<std::string>{"/opt/keldora/bin/hosts", "/opt/keldora/hosts",
                                        "/opt/hosts", "/m/var/lib/KELDORA/hosts"}));
    EXPECT_EQ(HostsFileCandidates("/usr/bin/", "/var/lib"),
              (std::vector<std::string>{"/usr/bin/hosts", "/usr/hosts", "/hosts",
                                        "/var/lib/KELDORA/hosts"}));
    EXPECT_EQ(HostsFileCandidates("/bin", "/var/lib"),
              (std::vector<std::string>{"/bin/hosts", "/hosts", "/var/lib/KELDORA/hosts"}));
    EXPECT_EQ(HostsFileCandidates("", "/var/lib"),
              (std::vector<std::string>{"/var/lib/KELDORA/hosts"}));
}

class HostsFileSandboxTest : public NetTest {
  protected:
    std::string machineHosts() const {
        return kd::sys::JoinPath(kd::sys::MachineDataDir(), "KELDORA/hosts");
    }
    void WriteHosts(const std::string& text) {
        ASSERT_TRUE(kd::sys::MakeDirs(kd::sys::JoinPath(kd::sys::MachineDataDir(), "KELDORA")));
        ASSERT_TRUE(kd::sys::WriteFileAtomic(machineHosts(), text));
    }
    static std::string Resolve(const char* name, int wish = kResolveAny) {
        NetAddress a;
        if (!ResolveHost(&a, wish, name)) return "-";
        return Text(a);
    }
};

TEST_F(HostsFileSandboxTest, FirstExistingCandidateWinsElseTheLast) {
    std::vector<std::string> c = {sandbox.path("a/hosts"), sandbox.path("b/hosts"),
                                  sandbox.path("c/hosts")};
    EXPECT_EQ(kd::net::ChooseHostsFile(c), c[2]);  // none exists: the last is watched
    kd::sys::MakeDirs(sandbox.path("b"));
    WriteFile(c[1], "");
    EXPECT_EQ(kd::net::ChooseHostsFile(c), c[1]);
    kd::sys::MakeDirs(sandbox.path("a/hosts"));  // a folder of that name does not count
    EXPECT_EQ(kd::net::ChooseHostsFile(c), c[1]);
    // This process's own choice: nothing lies beside the test program, so the machine file.
    EXPECT_EQ(std::string(HostsFilePath()), machineHosts());
}

TEST_F(HostsFileSandboxTest, NamesResolveThroughTheFileAndFollowItsChanges) {
    // No file yet: the name is unknown (numeric texts still resolve without it).
    EXPECT_EQ(Resolve("faxserver.test"), "-");
    EXPECT_EQ(Resolve("10.20.30.40"), "10.20.30.40");

    // The file appears later: the watched last candidate is read at the next lookup.
    WriteHosts("# the office\n10.1.1.1 faxserver.test\n::1 faxserver.test\n");
    EXPECT_EQ(Resolve("faxserver.test"), "10.1.1.1");
    EXPECT_EQ(Resolve("faxserver.test", kResolveIPv6), "[::1]");

    // Replaced as editors do (a new file renamed over the old one).
    WriteHosts("10.1.1.2 faxserver.test\n");
    EXPECT_EQ(Resolve("faxserver.test"), "10.1.1.2");
    EXPECT_EQ(Resolve("faxserver.test", kResolveIPv6), "-");

    // Rewritten in place with the same length: only the time stamp tells.
    {
        FILE* f = fopen(machineHosts().c_str(), "r+");
        ASSERT_NE(f, nullptr);
        fputs("10.1.1.3 faxserver.test\n", f);
        fclose(f);
        timespec times[2] = {{1000000, 0}, {1000000, 0}};  // a clearly different stamp
        ASSERT_EQ(utimensat(AT_FDCWD, machineHosts().c_str(), times, 0), 0);
    }
    EXPECT_EQ(Resolve("faxserver.test"), "10.1.1.3");

    // A name the file lists wins over what the system resolver says.
    WriteHosts("10.7.7.7 localhost\n");
    EXPECT_EQ(Resolve("localhost"), "10.7.7.7");

    // Removed: an empty table again.
    ASSERT_EQ(unlink(machineHosts().c_str()), 0);
    EXPECT_EQ(Resolve("faxserver.test"), "-");
    EXPECT_NE(Resolve("localhost", kResolveIPv4).rfind("127.", 0), std::string::npos);
}

TEST_F(HostsFileSandboxTest, UnreadableOrHugeFileIsAnEmptyTableWithOneLogLine) {
    WriteHosts("10.1.1.1 a\n" + std::string(kd::net::kHostsMaxFile, '#'));
    EXPECT_EQ(Resolve("a"), "-");
    EXPECT_EQ(Resolve("a"), "-");
    EXPECT_EQ(CountInLog("cannot read hosts file"), 1u) << LogText();
    WriteHosts("10.1.1.1 a\n");
    EXPECT_EQ(Resolve("a"), "10.1.1.1");
}

TEST_F(HostsFileSandboxTest, ResolveHostRejectsEmptyNamesAndHonoursTheFamilyWish) {
    NetAddress a;
    EXPECT_EQ(ResolveHost(&a, kResolveAny, nullptr), 0);
    EXPECT_EQ(ResolveHost(&a, kResolveAny, ""), 0);
    EXPECT_EQ(a.family, kFamilyNone);
    EXPECT_EQ(Resolve("::1", kResolveIPv4), "-");
    EXPECT_EQ(Resolve("[::1]", kResolveIPv6), "[::1]");
    EXPECT_EQ(Resolve("127.0.0.1", kResolveIPv6), "-");
    EXPECT_EQ(Resolve("localhost", kResolveIPv4), "127.0.0.1");
}

TEST_F(HostsFileSandboxTest, LookupsWhileTheFileChangesSeeOneVersionOrTheOther) {
    WriteHosts("10.0.0.1 busy\n");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < 2000 && !stop; ++i) {
                std::string r = Resolve("busy");
                if (r != "10.0.0.1" && r != "10.0.0.2") ++bad;
                ++lookups;
            }
        });
    for (int i = 0; i < 50; ++i) WriteHosts(i % 2 ? "10.0.0.1 busy\n" : "10.0.0.2 busy\n");
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
}

}  // namespace
}  // namespace kd::test
