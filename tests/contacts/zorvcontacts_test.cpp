// zorvcontacts as administrators and scripts run it: exit codes, the update report, list in both
// forms and search.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/cpp/settings.h"
#include "contacts/core/background.h"
#include "contacts/core/item_types.h"
#include "tests/contacts/small_disk.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace kd::contacts {
namespace {

// Each test runs the built command-line tool as a separate process against the sandbox settings,
// checking its exit code and its standard output and error text.
class ZorvContacts : public kd::test::SandboxTest {
  protected:
    kd::test::RunResult Tool(std::vector<std::string> args) {
        return kd::test::Run(kd::test::BuildPath("tools/zorvcontacts/zorvcontacts"), args);
    }
    // Writes the given cards to the sandbox and makes that file the enabled vCard source; other
    // sources keep whatever the test set.
    void UseCards(const std::string& text) {
        std::string path = sandbox.path("karten.vcf");
        kd::test::WriteFile(path, text);
        RegSetNumber(true, SourceSetting(kVCardSourceId, "Options").c_str(), kSourceEnabled);
        RegSetString(true, SourceSetting(kVCardSourceId, "Source").c_str(), path.c_str());
    }
};

// Three cards with plain LF line ends; only the first two have a TEL line, and the first carries
// an escaped line break in its NOTE.
const char kCards[] =
    "BEGIN:VCARD\nVERSION:3.0\nN:Meier;Anna;;;\nORG:Meierei\nTEL;TYPE=WORK:+49 30 1\n"
    "NOTE:a\\nb\nEND:VCARD\n"
    "BEGIN:VCARD\nVERSION:3.0\nN:Schulz;Bernd;;;\nTEL;TYPE=FAX:+49 40 2\nEMAIL:b@example.org\n"
    "END:VCARD\n"
    "BEGIN:VCARD\nVERSION:3.0\nN:Ohne;Nummer;;;\nEMAIL:o@example.org\nEND:VCARD\n";

TEST_F(ZorvContacts, WrongCallsAreUsageErrors) {
    for (auto args : std::vector<std::vector<std::string>>{
             {}, {"bogus"}, {"list", "--xml"}, {"search"}, {"update", "now"}}) {
        auto r = Tool(args);
        EXPECT_EQ(r.exitCode, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("Aufruf:"), std::string::npos);
    }
}

TEST_F(ZorvContacts, UpdateReportsEverySourceAndFailsForAFailedOne) {
    UseCards(kCards);
    auto ok = Tool({"update"});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    // Three cards are read but only two are stored, since the third has no number.
    EXPECT_NE(ok.out.find("vCard: 3 Kontakte gelesen, 2 übernommen"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("PST-Datei: ausgeschaltet"), std::string::npos) << ok.out;
    // The "nothing to read" line appears only when no source is enabled.
    EXPECT_EQ(ok.out.find("nichts zu lesen"), std::string::npos) << ok.out;

    // A personal folders source pointing at a file that does not exist makes the update fail with
    // 1 and a message on stderr, while the vCard source is still read and reported.
    RegSetNumber(true, SourceSetting(kPersonalFoldersSettingsId, "Options").c_str(),
                 kSourceEnabled | kSourceOwnFile);
    RegSetString(true, SourceSetting(kPersonalFoldersSettingsId, "Source").c_str(),
                 sandbox.path("fehlt.pst").c_str());
    auto failed = Tool({"update"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.err.find("PST-Datei: "), std::string::npos) << failed.err;
    EXPECT_NE(failed.out.find("vCard: 3 Kontakte gelesen, 2 übernommen"), std::string::npos);
}

// As installed: the settings the library writes on its first load switch no source on, so an
// update has nothing to read, says so and succeeds.
TEST_F(ZorvContacts, UpdateWithTheFirstLoadsSettingsHasNothingToDo) {
    // Writes the settings the library uses on its first load, which enable no source.
    MigrateContactsSettings();
    auto r = Tool({"update"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Keine Quelle eingeschaltet: nichts zu lesen."), std::string::npos)
        << r.out;
}

// The database on a small file system that then runs full: the update fails, says so in German,
// and the previous database stays as it was; once there is room again an update goes through.
TEST_F(ZorvContacts, AFullDiskKeepsThePreviousDatabaseAndFails) {
    kd::test::SmallDisk disk(sandbox.dataHome() + "/KELDORA", 300);
    if (!disk.ready()) GTEST_SKIP() << disk.why();
    std::string six = kCards;
    // Doubling the text gives 6 cards, 4 of them with a number, so the expected line reads 6 read,
    // 4 stored.
    six += six;  // 6 cards, 4 of them with a number
    UseCards(six);
    auto first = Tool({"update"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_NE(first.out.find("vCard: 6 Kontakte gelesen, 4 übernommen"), std::string::npos);
    std::string database = sandbox.dataHome() + "/KELDORA/contacts.sqlite";
    // A copy of the database taken before the disk is filled, to compare byte for byte after the
    // failed update.
    std::string before = kd::test::ReadFile(database);
    ASSERT_FALSE(before.empty());

    ASSERT_TRUE(disk.Fill());
    auto full = Tool({"update"});
    EXPECT_EQ(full.exitCode, 1) << full.out;
    EXPECT_EQ(full.out.find("übernommen"), std::string::npos) << full.out;
    EXPECT_NE(full.err.find("Der Datenträger ist voll"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("bisherigen Kontakte bleiben erhalten"), std::string::npos) << full.err;
    // The message must be the German one, not the raw system error text.
    EXPECT_EQ(full.err.find("No space"), std::string::npos) << full.err;
    EXPECT_TRUE(kd::test::ReadFile(database) == before) << "the database changed";
    std::string log =
        kd::test::ReadFile(sandbox.machineRoot() + "/var/log/keldora/zorvcontacts.log");
    EXPECT_NE(log.find("was not replaced, the previous one stays"), std::string::npos) << log;
    // The old database still serves the list after the failed update.
    auto list = Tool({"list"});
    EXPECT_NE(list.out.find("Anna Meier\n"), std::string::npos) << list.out;

    disk.Free();
    auto again = Tool({"update"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("vCard: 6 Kontakte gelesen, 4 übernommen"), std::string::npos);
}

TEST_F(ZorvContacts, ListsAndSearches) {
    UseCards(kCards);
    ASSERT_EQ(Tool({"update"}).exitCode, 0);
    auto list = Tool({"list"});
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_NE(list.out.find("Anna Meier\n"), std::string::npos) << list.out;
    // Each item is printed on its own line, indented two spaces, with its type in hex before the
    // value.
    EXPECT_NE(list.out.find("  0x30001 +49 30 1\n"), std::string::npos) << list.out;
    // The escaped line break in the NOTE is printed as the two characters backslash and n, not as
    // a real line break.
    EXPECT_NE(list.out.find("  0x60000 a\\nb\n"), std::string::npos) << list.out;

    auto json = Tool({"list", "--json"});
    ASSERT_EQ(json.exitCode, 0);
    auto doc = nlohmann::json::parse(json.out);
    // Only the two cards with a number are stored, so the JSON array has two contacts.
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(doc[1]["name"], "Bernd Schulz");
    bool fax = false;
    for (const auto& item : doc[1]["items"])
        fax |= item["type"] == "0x30200" && item["value"] == "+49 40 2";
    EXPECT_TRUE(fax) << json.out;

    // The search matches the company in upper case and leaves out contacts that do not contain it.
    auto search = Tool({"search", "MEIEREI"});
    EXPECT_EQ(search.exitCode, 0);
    EXPECT_NE(search.out.find("Anna Meier"), std::string::npos);
    EXPECT_EQ(search.out.find("Schulz"), std::string::npos);
    // A search with no match prints nothing at all.
    EXPECT_EQ(Tool({"search", "nobody"}).out, "");
}

}  // namespace
}  // namespace kd::contacts
