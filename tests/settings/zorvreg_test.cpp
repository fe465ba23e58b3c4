// zorvreg as administrators and scripts run it: real processes on the sandbox's hives.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpp/settings.h"
#include "platform/registry/registry.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

using kd::reg::Root;
using kd::test::SandboxTest;

namespace {

// Resolves the zorvreg binary through the harness's build path, so every run uses the tool from
// this build.
std::string Zorvreg() {
    return kd::test::BuildPath("tools/zorvreg/zorvreg");
}

// Each run gets a 30-second limit; `input`, when given, is fed to the process as standard input,
// and the rows below pass null when they have none.
kd::test::RunResult Zr(const std::vector<std::string>& args, const std::string* input = nullptr) {
    return kd::test::Run(Zorvreg(), args, std::chrono::seconds(30), {}, input);
}

// Runs zorvreg as the unprivileged user "nobody" when the test runs as root; otherwise as the
// test's own user, who is not root either.
kd::test::RunResult RunUnprivileged(const std::vector<std::string>& args) {
    // Without root there is no other user to switch to, and the test's own user is already
    // unprivileged.
    if (geteuid() != 0) return Zr(args);
    // setpriv sets real and effective ids and drops root's supplementary groups before it runs
    // zorvreg, so no inherited group right can let a write through.
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", Zorvreg()};
    all.insert(all.end(), args.begin(), args.end());
    return kd::test::Run("/usr/bin/setpriv", all, std::chrono::seconds(30));
}

}  // namespace

// One session of an administrator, row by row: what each command prints and how it exits.
TEST_F(SandboxTest, ZorvregCommandsAndExitCodes) {
    // One invocation and what it must produce; `exit` is the expected exit code.
    struct Row {
        std::vector<std::string> args;
        int exit;
        std::string out;          // exact standard output
        // An empty errContains accepts any standard error, since find("") is always 0.
        std::string errContains;  // a part of standard error
        // Left empty, the run gets no standard input.
        std::string input = {};
    };
    // A quote, a backslash and a non-ASCII letter must all survive the password path unchanged. In
    // the "-" row the text reaches zorvreg on standard input followed by "rest", and the later get
    // prints only pw68, so only the first line becomes the password.
    const std::string pw68 = "Geheim\"\\ä";
    // The rows share the sandbox's hives and run in order, so each depends on the ones before it.
    // Names match regardless of case, and an empty user value still overrides the machine's.
    // "0x1F" is read back as 31, and binary bytes given with ':', ' ' or '-' and in either case
    // come back as plain lowercase hex. Exit 1 means the value is missing and 2 a usage error; the
    // final row checks that no failing row created X.
    const std::vector<Row> rows = {
        {{"--machine", "set", "FaxServerName", "sz", "machine.host"}, 0, "", ""},
        {{"--machine", "set", "KXTPTimeout", "dword", "600"}, 0, "", ""},
        {{"get", "FaxServerName"}, 0, "machine.host\n", ""},
        {{"--user", "set", "FaxServerName", "sz", ""}, 0, "", ""},
        {{"get", "faxservername"}, 0, "\n", ""},  // the empty user value wins
        {{"--machine", "get", "FaxServerName"}, 0, "machine.host\n", ""},
        {{"--user", "get", "KXTPTimeout"}, 1, "", "KXTPTimeout: Wert nicht vorhanden"},
        {{"get", "KXTPTimeout"}, 0, "600\n", ""},
        {{"--user", "set", "Contacts\\Options", "dword", "0x1F"}, 0, "", ""},
        {{"get", "CONTACTS\\options"}, 0, "31\n", ""},
        {{"--user", "set", "MRUFax", "multi", "0301 1", "0302 ä"}, 0, "", ""},
        {{"get", "MRUFax"}, 0, "0301 1\n0302 ä\n", ""},
        {{"--user", "set", "WindowDataAdmin", "binary", "0a:0B 00", "ff-10"}, 0, "", ""},
        {{"get", "WindowDataAdmin"}, 0, "0a0b00ff10\n", ""},
        {{"--user", "set", "FaxServerPass", "password", "-"}, 0, "", "", pw68 + "\nrest\n"},
        {{"get", "--password", "FaxServerPass"}, 0, pw68 + "\n", ""},
        {{"--machine", "set", "KXTP2IWAPass", "password", "clear?"}, 0, "", ""},
        {{"--machine", "get", "--password", "KXTP2IWAPass"}, 0, "clear?\n", ""},
        {{"--user", "delete", "MRUFax"}, 0, "", ""},
        {{"--user", "delete", "MRUFax"}, 1, "", "MRUFax: Wert nicht vorhanden"},
        {{"get", "Nothing"}, 1, "", "Nothing: Wert nicht vorhanden"},
        // Usage errors, each with the usage text.
        {{}, 2, "", "Aufruf:"},
        {{"get"}, 2, "", "get braucht genau einen NAME"},
        {{"get", "a", "b"}, 2, "", "Aufruf:"},
        {{"set", "X", "sz", "v"}, 2, "", "set braucht --user oder --machine"},
        {{"--user", "frobnicate"}, 2, "", "unbekannter Befehl: frobnicate"},
        {{"--user", "set", "X", "qword", "1"}, 2, "", "unbekannter TYP: qword"},
        {{"--user", "set", "X", "dword", "12a"}, 2, "", "keine 32-Bit-Zahl: 12a"},
        {{"--user", "set", "X", "dword", "4294967296"}, 2, "", "keine 32-Bit-Zahl"},
        {{"--user", "set", "X", "dword", "-1"}, 2, "", "keine 32-Bit-Zahl"},
        {{"--user", "set", "X", "sz"}, 2, "", "sz braucht genau einen WERT"},
        {{"--user", "set", "X", "binary", "0g"}, 2, "", "keine Hexadezimal-Bytes"},
        {{"--user", "set", "X", "binary", "0a0"}, 2, "", "keine Hexadezimal-Bytes"},
        {{"--user", "set", "X", "multi", "a", ""}, 2, "", "keine leeren Texte"},
        {{"--user", "set", "X", "password", std::string(64, 'p')}, 2, "", "höchstens 63 Bytes"},
        {{"--user", "set", "Bad\nName", "sz", "v"}, 2, "", "ungültiger NAME"},
        {{"--user", "export", "extra"}, 2, "", "Aufruf:"},
        {{"--user", "delete"}, 2, "", "Aufruf:"},
        // Nothing above that failed wrote anything.
        {{"--user", "get", "X"}, 1, "", ""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        std::string cmd;
        // Quotes each argument in the trace, so an empty or spaced argument stays visible in a
        // failure message.
        for (const auto& a : row.args) cmd += " '" + a + "'";
        SCOPED_TRACE("row " + std::to_string(i) + ": zorvreg" + cmd);
        // An empty input means no standard input rather than an empty one.
        auto r = Zr(row.args, row.input.empty() ? nullptr : &row.input);
        EXPECT_EQ(r.exitCode, row.exit) << r.err;
        EXPECT_EQ(r.out, row.out);
        EXPECT_NE(r.err.find(row.errContains), std::string::npos) << r.err;
    }

    // What zorvreg wrote is what the client reads.
    std::string s;
    // Reads through the client's own settings calls rather than zorvreg, so the tool's stored
    // format must match the client's.
    EXPECT_TRUE(RegGetPassword("FaxServerPass", s));
    EXPECT_EQ(s, pw68);
    EXPECT_EQ(RegGetNumber("Contacts\\Options"), 31u);

    // A plain get shows the scrambled record, never the clear text.
    auto r = Zr({"get", "FaxServerPass"});
    EXPECT_EQ(r.exitCode, 0);
    // A plain get prints the record as hex: two characters per byte plus the newline.
    EXPECT_EQ(r.out.size(), 2 * kPasswordRecordSize + 1);
    EXPECT_EQ(r.out.find("Geheim"), std::string::npos);
}

TEST_F(SandboxTest, ZorvregExportsTheHiveAndReportsUnreadablePasswords) {
    // The empty name is the key's default value, which is exported as "@"; false selects the
    // machine hive.
    ASSERT_TRUE(RegSetString(false, "", "ZORV Parlomat"));
    ASSERT_TRUE(RegSetNumber(false, "TSP_Installed", 1));
    auto r = Zr({"--machine", "export"});
    EXPECT_EQ(r.exitCode, 0);
    // Each ancestor of the product key gets its own empty section, and dwords are written as eight
    // hex digits.
    EXPECT_EQ(r.out,
              "REGEDIT4\n\n[SOFTWARE]\n\n[SOFTWARE\\HALVORIN]\n\n[SOFTWARE\\HALVORIN\\ZORVKX]\n"
              "@=\"ZORV Parlomat\"\n\"TSP_Installed\"=dword:00000001\n\n");
    // The user hive does not exist at this point, and the export prints only the header instead of
    // failing.
    r = Zr({"--user", "export"});  // no user hive yet: an empty hive
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "REGEDIT4\n\n");

    uint8_t record[kPasswordRecordSize];
    ASSERT_TRUE(MakePasswordRecord("x", record));
    // Flipping one bit of a valid record leaves a value that no longer decodes as a password.
    record[3] ^= 1;
    ASSERT_TRUE(RegSetBinary(true, "FaxServerPass", record, sizeof record));
    r = Zr({"get", "--password", "FaxServerPass"});
    // Exit 3 with nothing on standard output: an unreadable password is reported, never printed
    // half-decoded.
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kein lesbares Kennwort"), std::string::npos) << r.err;
}

// Two processes writing into one hive at the same time lose none of each other's values.
TEST_F(SandboxTest, ZorvregWritersInParallelLoseNothing) {
    // "$0" is zorvreg, passed as the first argument after the script. Every set is its own
    // process, so the two loops interleave read-modify-write cycles on one hive file, and each
    // loop stops with 1 at its first failing set.
    auto loop = [](const char* prefix) {
        return std::string("i=1; while [ $i -le 50 ]; do \"$0\" --user set ") + prefix +
               "$i dword $i || exit 1; i=$((i+1)); done";
    };
    kd::test::ChildProcess a("/bin/sh", {"-c", loop("A"), Zorvreg()});
    kd::test::ChildProcess b("/bin/sh", {"-c", loop("B"), Zorvreg()});
    ASSERT_TRUE(a.Wait(std::chrono::seconds(120)));
    ASSERT_TRUE(b.Wait(std::chrono::seconds(120)));
    EXPECT_EQ(a.exitCode(), 0) << a.Stderr();
    EXPECT_EQ(b.exitCode(), 0) << b.Stderr();
    kd::reg::Hive h;
    ASSERT_TRUE(kd::reg::LoadHive(Root::CurrentUser, h));
    const kd::reg::Key* k = h.Find(kProductKey);
    ASSERT_NE(k, nullptr);
    // 100 values means both loops' 50 writes survived and nothing else was added.
    EXPECT_EQ(k->values.size(), 100u);
    for (const char* prefix : {"A", "B"}) {
        for (uint32_t i = 1; i <= 50; ++i) {
            std::string name = prefix + std::to_string(i);
            const kd::reg::Value* v = k->FindValue(name);
            uint32_t n = 0;
            ASSERT_NE(v, nullptr) << name;
            EXPECT_TRUE(kd::reg::DwordOf(*v, n));
            EXPECT_EQ(n, i) << name;
        }
    }
}

// Writing the machine hive takes the right to; reading it does not. A user hive that cannot be
// read is passed over for the machine's value, as the client does.
TEST_F(SandboxTest, ZorvregWithoutRightsReadsButCannotWriteTheMachineHive) {
    // The two hives hold different values, so the printed value shows which hive was read.
    ASSERT_TRUE(RegSetString(false, "FaxServerName", "machine.host"));
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "user.host"));
    // A snapshot of the file's bytes, to prove that the refused set left it untouched.
    std::string before = kd::test::ReadFile(kd::reg::MachineHivePath());
    // Lets the unprivileged user reach the hives below the sandbox root.
    ASSERT_EQ(chmod(sandbox.root().c_str(), 0755), 0);
    if (geteuid() != 0) {
        // Without root there is no switch to nobody, so the directory is made read-only to deny
        // the write instead.
        ASSERT_EQ(chmod((sandbox.machineRoot() + "/etc/KELDORA").c_str(), 0555), 0);
    }

    // A write the file system refuses ends with exit 3, and the message carries the system's error
    // text.
    auto r = RunUnprivileged({"--machine", "set", "FaxServerName", "sz", "evil"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("Maschinen-Hive " + kd::reg::MachineHivePath() +
                         " kann nicht geschrieben werden: Permission denied"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(kd::test::ReadFile(kd::reg::MachineHivePath()), before);

    r = RunUnprivileged({"--machine", "get", "FaxServerName"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "machine.host\n");

    // Only under root is the run's user different from the hive's owner.
    if (geteuid() == 0) {  // the user hive (0600, root's) is unreadable for nobody
        r = RunUnprivileged({"get", "FaxServerName"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The plain get falls back to the machine value, warns on standard error and still exits
        // 0.
        EXPECT_EQ(r.out, "machine.host\n");
        EXPECT_NE(r.err.find("Benutzer-Hive " + kd::reg::UserHivePath() + " ist nicht lesbar"),
                  std::string::npos)
            << r.err;
        // Naming the user hive outright gives no fallback, so the unreadable hive is an error.
        r = RunUnprivileged({"--user", "get", "FaxServerName"});
        EXPECT_EQ(r.exitCode, 3) << r.err;
    }
}
