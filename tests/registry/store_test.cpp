// The hive files on disk: where they live, their modes, damaged files and the size cap.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "tests/harness/sandbox.h"

using namespace kd::reg;
using kd::test::SandboxTest;

namespace {

const char kKey[] = "SOFTWARE\\HALVORIN\\ZORVKX";

unsigned ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> Copies(const std::string& hive, const std::string& kind = "damaged") {
    std::vector<std::string> out;
    auto dir = std::filesystem::path(hive).parent_path();
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(
                std::filesystem::path(hive).filename().string() + "." + kind + "-", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

class HiveStore : public SandboxTest {
  protected:
    void SetUp() override {
        SetDiagnosticsSink([this](const std::string& line) { reports.push_back(line); });
    }
    void TearDown() override { SetDiagnosticsSink(nullptr); }
    std::vector<std::string> reports;
};

}  // namespace

TEST_F(HiveStore, HivesLiveWhereTheMachineAndUserFoldersSayWithTheirModes) {
    EXPECT_EQ(UserHivePath(), sandbox.configHome() + "/KELDORA/user.reg");
    EXPECT_EQ(MachineHivePath(), sandbox.machineRoot() + "/etc/KELDORA/machine.reg");

    Value v;
    EXPECT_FALSE(GetValue(Root::CurrentUser, kKey, "x", v));  // a missing hive is empty
    EXPECT_EQ(errno, ENOENT);
    Hive h;
    EXPECT_TRUE(LoadHive(Root::LocalMachine, h));
    EXPECT_EQ(h, Hive{});

    ASSERT_TRUE(SetValue(Root::CurrentUser, kKey, StringValue("FaxServerName", "u")));
    ASSERT_TRUE(SetValue(Root::LocalMachine, kKey, DwordValue("KXTPServerPort", 7667)));
    // The user hive holds scrambled passwords: only its owner may read it.
    EXPECT_EQ(ModeOf(UserHivePath()), 0600u);
    EXPECT_EQ(ModeOf(MachineHivePath()), 0644u);
    EXPECT_EQ(kd::test::ReadFile(UserHivePath()),
              "REGEDIT4\n\n[SOFTWARE]\n\n[SOFTWARE\\HALVORIN]\n\n[SOFTWARE\\HALVORIN\\ZORVKX]\n"
              "\"FaxServerName\"=\"u\"\n\n");
    ASSERT_TRUE(GetValue(Root::LocalMachine, "software\\halvorin\\zorvkx", "kxtpserverport", v));
    EXPECT_EQ(v.name, "KXTPServerPort");
    EXPECT_TRUE(reports.empty());
}

TEST_F(HiveStore, ClassesRootIsSoftwareClassesOfTheMachineHive) {
    ASSERT_TRUE(SetValue(Root::ClassesRoot, "tel\\shell\\open\\command",
                         StringValue("", "zorvclient -url \"%1\"")));
    Value v;
    ASSERT_TRUE(
        GetValue(Root::LocalMachine, "SOFTWARE\\Classes\\tel\\shell\\open\\command", "", v));
    EXPECT_EQ(v.data, "zorvclient -url \"%1\"");
    std::vector<std::string> subkeys;
    ASSERT_TRUE(EnumKey(Root::ClassesRoot, "", &subkeys, nullptr));
    EXPECT_EQ(subkeys, std::vector<std::string>{"tel"});
    // The classes root itself is not a key that may be deleted with everything in it.
    EXPECT_FALSE(DeleteTree(Root::ClassesRoot, ""));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(DeleteTree(Root::ClassesRoot, "TEL"));
    EXPECT_FALSE(KeyExists(Root::LocalMachine, "SOFTWARE\\Classes\\tel"));
    EXPECT_TRUE(KeyExists(Root::LocalMachine, "SOFTWARE\\Classes"));
}

TEST_F(HiveStore, WritesReportBadNamesAndMissingValues) {
    EXPECT_FALSE(SetValue(Root::CurrentUser, kKey, StringValue("a\nb", "x")));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(SetValue(Root::CurrentUser, "A\\\x01", StringValue("a", "x")));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(kd::test::FileExists(UserHivePath()));
    EXPECT_FALSE(DeleteValue(Root::CurrentUser, kKey, "nothing"));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(DeleteTree(Root::CurrentUser, "nothing"));
    EXPECT_EQ(errno, ENOENT);
}

// A damaged hive is read as far as it goes, reported once, and kept as it was beside the new
// file before the first write replaces it.
TEST_F(HiveStore, DamagedHiveIsReadReportedAndKeptBeforeTheNextWrite) {
    for (const char* fixture : {"bad_line.reg", "truncated_hex.reg", "not_utf8.reg"}) {
        SCOPED_TRACE(fixture);
        std::filesystem::remove_all(sandbox.configHome() + "/KELDORA");
        reports.clear();
        std::string original =
            kd::test::ReadFile(kd::test::SourcePath("tests/registry/fixtures/damaged/") + fixture);
        kd::test::WriteFile(UserHivePath(), original);

        Value v;
        ASSERT_TRUE(GetValue(Root::CurrentUser, kKey, "FaxServerName", v));
        EXPECT_EQ(v.data, "fax.example");
        ASSERT_GE(reports.size(), 2u);
        EXPECT_NE(reports[0].find(UserHivePath() + " is damaged"), std::string::npos) << reports[0];
        EXPECT_NE(reports[1].find(UserHivePath() + " line "), std::string::npos) << reports[1];
        // Reading the same damage again does not flood the log.
        size_t reported = reports.size();
        ASSERT_TRUE(GetValue(Root::CurrentUser, kKey, "FaxRepeatMax", v));
        EXPECT_EQ(reports.size(), reported);

        EXPECT_TRUE(Copies(UserHivePath()).empty());  // reading changes nothing
        ASSERT_TRUE(SetValue(Root::CurrentUser, kKey, StringValue("Name", "new")));
        auto copies = Copies(UserHivePath());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(kd::test::ReadFile(copies[0]), original);
        EXPECT_EQ(ModeOf(copies[0]), 0600u);
        EXPECT_NE(reports.back().find("is kept as " + copies[0]), std::string::npos);

        // The new file holds the readable values and the new one, and is clean.
        Hive h;
        std::vector<ParseProblem> problems;
        EXPECT_TRUE(ParseHive(kd::test::ReadFile(UserHivePath()), h, &problems));
        const Key* k = h.Find(kKey);
        ASSERT_NE(k, nullptr);
        EXPECT_NE(k->FindValue("FaxServerName"), nullptr);
        EXPECT_NE(k->FindValue("FaxRepeatMax"), nullptr);
        EXPECT_NE(k->FindValue("Name"), nullptr);
        ASSERT_TRUE(SetValue(Root::CurrentUser, kKey, StringValue("Name", "newer")));
        EXPECT_EQ(Copies(UserHivePath()).size(), 1u);
    }
}

TEST_F(HiveStore, OversizedHiveIsRefusedAndLeftAlone) {
    std::string big = "REGEDIT4\n\n[A]\n\"x\"=\"" + std::string(kMaxHiveBytes, 'x') + "\"\n";
    kd::test::WriteFile(MachineHivePath(), big);
    Value v;
    EXPECT_FALSE(GetValue(Root::LocalMachine, "A", "x", v));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_FALSE(SetValue(Root::LocalMachine, "A", StringValue("y", "1")));
    EXPECT_EQ(errno, EFBIG);
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports[0].find("is larger than 16777216 bytes"), std::string::npos) << reports[0];
    EXPECT_EQ(kd::test::ReadFile(MachineHivePath()).size(), big.size());

    // A write that would make the file too big is refused too, and the file stays as it was.
    ASSERT_TRUE(SetValue(Root::CurrentUser, "A", StringValue("small", "1")));
    std::string before = kd::test::ReadFile(UserHivePath());
    EXPECT_FALSE(
        SetValue(Root::CurrentUser, "A", StringValue("huge", std::string(kMaxHiveBytes, 'y'))));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(kd::test::ReadFile(UserHivePath()), before);
}

// Comments are not written back, so the file an administrator annotated is kept once.
TEST_F(HiveStore, CommentedHiveIsKeptBeforeItsFirstRewrite) {
    const std::string annotated =
        "REGEDIT4\n\n; set up by the site's installer, ticket 4711\n[SOFTWARE\\HALVORIN\\ZORVKX]\n"
        "\"FaxServerName\"=\"fax.example\"\n";
    kd::test::WriteFile(MachineHivePath(), annotated);
    Value v;
    ASSERT_TRUE(GetValue(Root::LocalMachine, kKey, "FaxServerName", v));
    EXPECT_TRUE(reports.empty());  // comments are no damage
    ASSERT_TRUE(SetValue(Root::LocalMachine, kKey, DwordValue("TSPID", 3)));
    auto copies = Copies(MachineHivePath(), "comments");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(kd::test::ReadFile(copies[0]), annotated);
    EXPECT_EQ(kd::test::ReadFile(MachineHivePath()).find("ticket"), std::string::npos);
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports.back().find("had comments"), std::string::npos) << reports.back();
    ASSERT_TRUE(SetValue(Root::LocalMachine, kKey, DwordValue("TSPID", 4)));
    EXPECT_EQ(Copies(MachineHivePath(), "comments").size(), 1u);
    EXPECT_TRUE(Copies(MachineHivePath()).empty());
}

// Readers keep the parsed hive while the file stays the same; every kind of change must show.
TEST_F(HiveStore, ReadersSeeEveryChangeOfTheFile) {
    auto text = [](Root root, const char* name) {
        Value v;
        return GetValue(root, kKey, name, v) ? v.data : std::string("<missing>");
    };
    EXPECT_EQ(text(Root::CurrentUser, "FaxServerName"), "<missing>");
    ASSERT_TRUE(SetValue(Root::CurrentUser, kKey, StringValue("FaxServerName", "first")));
    EXPECT_EQ(text(Root::CurrentUser, "FaxServerName"), "first");
    EXPECT_EQ(text(Root::CurrentUser, "FaxServerName"), "first");

    // Replaced by someone else (a new file under the same name).
    std::string hive = UserHivePath();
    std::string replaced =
        "REGEDIT4\r\n\r\n[SOFTWARE\\HALVORIN\\ZORVKX]\r\n\"FaxServerName\"=\"other\"\r\n";
    kd::test::WriteFile(hive + ".new", replaced);
    ASSERT_EQ(std::rename((hive + ".new").c_str(), hive.c_str()), 0);
    EXPECT_EQ(text(Root::CurrentUser, "FaxServerName"), "other");

    // Edited in place to a text of the same length: same file, same size, new times.
    std::string edited = replaced;
    edited.replace(edited.find("other"), 5, "again");
    {
        std::FILE* f = std::fopen(hive.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(edited.data(), 1, edited.size(), f), edited.size());
        std::fclose(f);
    }
    EXPECT_EQ(text(Root::CurrentUser, "FaxServerName"), "again");

    // Removed: an empty hive again.
    ASSERT_EQ(std::remove(hive.c_str()), 0);
    EXPECT_EQ(text(Root::CurrentUser, "FaxServerName"), "<missing>");
}
