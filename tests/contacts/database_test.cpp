// The contacts database: admission, names and sort keys, the statements with hostile texts, the
// rebuild with its carry-over, the test database, and a rebuild killed in the middle.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <dirent.h>

#include <atomic>

#include "base/text/utf.h"
#include "common/cpp/settings.h"
#include "contacts/core/contacts_ui.h"
#include "contacts/core/database.h"
#include "contacts/core/rebuild.h"
#include "contacts/core/text_convert.h"
#include "tests/contacts/small_disk.h"
#include "tests/contacts/test_sources.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace kd::contacts {
namespace {

using kd::test::Record;
using kd::test::TableSource;

// SetUp turns both sources on, so a test that needs one of them off must switch it off itself.
constexpr char kSourceA[] = "{AAAAAAAA-0000-4000-8000-000000000001}";
constexpr char kSourceB[] = "{BBBBBBBB-0000-4000-8000-000000000002}";

// Stands in for the contacts clock through SetContactsClock; tests move it forward to control
// which update times the rebuild writes.
std::atomic<int64_t> gNow{1700000000};
int64_t TestClock() {
    return gNow.load();
}

struct Stored {
    int ref;
    std::vector<ContactItem> items;
    std::string Value(uint32_t type) const {
        for (const auto& i : items) {
            if (i.type == type) return i.value;
        }
        return "<none>";
    }
};

// Collects all refs through the enumeration callback first, then reads each contact's items, so no
// reads happen inside the enumeration; the order is the database's listing order, which the tests
// check to be by sort key.
std::vector<Stored> ReadAll() {
    std::vector<int> refs;
    ForEachContact(
        [](int ref, void* user) {
            static_cast<std::vector<int>*>(user)->push_back(ref);
            return 1;
        },
        &refs);
    std::vector<Stored> out;
    for (int ref : refs) {
        ContactRecord rec;
        ReadContactItems(ref, rec);
        out.push_back({ref, rec.items()});
    }
    return out;
}

// One column of the contact table, by ref.
std::string ContactColumn(int ref, const char* column) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // The column name is pasted into the SQL text, so it must be one of the fixed names the tests
    // pass.
    std::string sql =
        std::string("SELECT ") + column + " FROM contact WHERE ref=" + std::to_string(ref);
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

class Database : public kd::test::SandboxTest {
  protected:
    // The clock is injected and reset before anything reads the time, because earlier tests move
    // gNow forward.
    void SetUp() override {
        SetContactsClock(TestClock);
        gNow = 1700000000;
        Enable(kSourceA);
        Enable(kSourceB);
    }
    // Puts the default clock back, so later tests do not read a variable from this file.
    void TearDown() override { SetContactsClock(nullptr); }
    static void Enable(const char* id) {
        RegSetNumber(true, SourceSetting(id, "Options").c_str(), kSourceEnabled);
    }
    // Rebuilds from the given list instead of the configured sources; the result is nonzero on
    // success and 0 when the rebuild is refused.
    static int Rebuild(std::vector<ContactSource*> sources, uint32_t flags = 0,
                       RebuildReport* report = nullptr) {
        return RebuildContacts(nullptr, flags, report, &sources);
    }
};

struct AdmissionCase {
    const char* name;
    std::vector<std::pair<uint32_t, std::string>> items;
    uint32_t options;
    bool admitted;
    const char* display;
    const char* sort;
};

// A contact is kept only with a name part (surname, given name or company; a department alone is
// not enough) and a number-type item, so e-mail alone is refused. Options 2 puts the surname first
// ("Meier, Anna"). The sort key joins surname, given name, company and department with no
// separators ("sgcd"), lowers ASCII only, and is cut at a character boundary: 30 a's followed by
// the two-byte ä lose the whole ä.
TEST_F(Database, AdmissionDisplayNameAndSortKey) {
    const std::string longName(40, 'x');
    std::vector<AdmissionCase> table = {
        {"surname first",
         {{kSurname, "Meier"}, {kGivenName, "Anna"}, {kPhone, "1"}},
         2,
         true,
         "Meier, Anna",
         "meieranna"},
        {"given name first",
         {{kSurname, "Meier"}, {kGivenName, "Anna"}, {kPhone, "1"}},
         0,
         true,
         "Anna Meier",
         "meieranna"},
        {"only e-mail", {{kSurname, "Meier"}, {kEmail, "m@example.org"}}, 2, false, "", ""},
        {"fax and company", {{kCompany, "Fax GmbH"}, {kFax, "1"}}, 2, true, "Fax GmbH", "fax gmbh"},
        {"department alone", {{kDepartment, "Einkauf"}, {kPhone, "1"}}, 2, false, "", ""},
        {"given name alone", {{kGivenName, "Anna"}, {kMobile | 0, "1"}}, 2, true, "Anna", "anna"},
        {"later one wins",
         {{kSurname, "Alt"}, {kSurname, "Neu"}, {kPager, "1"}},
         0,
         true,
         "Neu",
         "neu"},
        {"all four slots",
         {{kDepartment, "D"}, {kCompany, "C"}, {kGivenName, "G"}, {kSurname, "S"}, {kTelex, "1"}},
         0,
         true,
         "G S",
         "sgcd"},
        {"only ASCII is lowered", {{kSurname, "ÄRGER"}, {kPhone, "1"}}, 0, true, "ÄRGER", "Ärger"},
        {"sort key is cut", {{kSurname, longName}, {kPhone, "1"}}, 0, true, "", ""},
        {"cut at a character",
         {{kSurname,
           "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
           "ä"},
          {kPhone, "1"}},
         0,
         true,
         "",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const AdmissionCase& c : table) {
        // The name order option is global, so it is set again for every case.
        RegSetNumber(true, kSettingOptions, c.options);
        TableSource source(kSourceA, {Record(c.items)});
        ASSERT_TRUE(Rebuild({&source})) << c.name;
        std::vector<Stored> all = ReadAll();
        ASSERT_EQ(all.size(), c.admitted ? 1u : 0u) << c.name;
        if (!c.admitted) continue;
        std::string sort = ContactColumn(all[0].ref, "sort");
        EXPECT_LE(sort.size(), kSortKeyBytes) << c.name;
        EXPECT_TRUE(kd::text::IsValidUtf8(sort)) << c.name;
        // An empty expected text means only the general checks (length limit and valid UTF-8)
        // apply to that case.
        if (*c.sort) {
            EXPECT_EQ(sort, c.sort) << c.name;
        }
        if (*c.display) {
            EXPECT_EQ(all[0].Value(kDisplayName), c.display) << c.name;
        }
        // The display name is stored after the source's own items.
        EXPECT_EQ(all[0].items.size(), c.items.size() + 1) << c.name;
    }
}

// Quotes and SQL in values must come back as plain text. The company value holds a NUL byte and is
// stored only up to it, so the sort key is surname plus "null": "o'neillnull".
TEST_F(Database, QuotesInValuesStayValues) {
    const std::string hostile = "x'); DELETE FROM item; --";
    TableSource source(kSourceA, {Record({{kSurname, "O'Neill"},
                                          {kPhone, "1"},
                                          {kNotes, hostile},
                                          {kCompany, std::string("Null\0Byte", 9)}})});
    ASSERT_TRUE(Rebuild({&source}));
    std::vector<Stored> all = ReadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Value(kSurname), "O'Neill");
    EXPECT_EQ(all[0].Value(kNotes), hostile);
    EXPECT_EQ(all[0].Value(kCompany), "Null");
    EXPECT_EQ(ContactColumn(all[0].ref, "sort"), "o'neillnull");
    // A long text is stored whole.
    TableSource longNotes(
        kSourceA, {Record({{kSurname, "Lang"}, {kPhone, "1"}, {kNotes, std::string(5000, 'n')}})});
    ASSERT_TRUE(Rebuild({&longNotes}));
    // Only the sort key is cut; a 5000-byte note is stored whole.
    EXPECT_EQ(ReadAll()[0].Value(kNotes).size(), 5000u);
}

TEST_F(Database, ListsBySortKeyAndReadsTheLowest64Items) {
    ContactRecord big;
    big.Add(kSurname, "Zeta");
    big.Add(kPhone, "1");
    // Types are added counting down from kUniqueKey until the record is full; after that Add
    // refuses, and the record holds exactly kMaxItems.
    for (uint32_t i = 0; big.count() < ContactRecord::kMaxItems; ++i) big.Add(kUniqueKey - i, "k");
    EXPECT_FALSE(big.Add(kGivenName, "one too many"));
    TableSource source(kSourceA, {Record({{kSurname, "beta"}, {kPhone, "1"}}), big,
                                  Record({{kSurname, "Alpha"}, {kPhone, "1"}})});
    ASSERT_TRUE(Rebuild({&source}));
    std::vector<Stored> all = ReadAll();
    ASSERT_EQ(all.size(), 3u);
    // The listing ignores case: "Alpha", "beta", "Zeta", even though the ASCII code of "Z" is
    // below that of "b".
    EXPECT_EQ(all[0].Value(kSurname), "Alpha");
    EXPECT_EQ(all[1].Value(kSurname), "beta");
    // 65 stored items (64 and the display name); the 64 lowest types come back, in order.
    ASSERT_EQ(all[2].items.size(), 64u);
    EXPECT_EQ(all[2].items.front().type, kDisplayName);
    EXPECT_TRUE(std::is_sorted(all[2].items.begin(), all[2].items.end(),
                               [](const auto& a, const auto& b) { return a.type < b.type; }));
    EXPECT_NE(all[2].items.back().type, kUniqueKey);
}

// When a source fails during a rebuild, its earlier contacts are carried over unchanged (date,
// sort key, source id) and its own update time stays. The record it had already handed over
// ("Halb") is thrown away, while source B is replaced as usual (Bernd goes, Bruno comes).
TEST_F(Database, AFailingSourceKeepsItsPreviousContacts) {
    TableSource a(kSourceA, {Record({{kSurname, "Alt1"}, {kPhone, "1"}}),
                             Record({{kSurname, "Alt2"}, {kPhone, "2"}})});
    TableSource b(kSourceB, {Record({{kSurname, "Bernd"}, {kPhone, "3"}})});
    ASSERT_TRUE(Rebuild({&a, &b}));
    std::map<std::string, std::pair<std::string, std::string>> before;  // surname -> date, sort
    for (const Stored& s : ReadAll()) {
        before[s.Value(kSurname)] = {ContactColumn(s.ref, "date"), ContactColumn(s.ref, "sort")};
    }
    uint32_t lastA = RegGetNumber(SourceSetting(kSourceA, "LastUpdate").c_str());
    EXPECT_EQ(lastA, 1700000000u);

    // A fails after handing over one new contact; B reads anew.
    gNow = 1700003600;
    TableSource a2(kSourceA, {Record({{kSurname, "Halb"}, {kPhone, "9"}})});
    // The source hands over one record, then reports an error.
    a2.FailAfter(1);
    TableSource b2(kSourceB, {Record({{kSurname, "Bruno"}, {kPhone, "4"}})});
    RebuildReport report;
    ASSERT_TRUE(Rebuild({&a2, &b2}, 0, &report));
    std::set<std::string> names;
    for (const Stored& s : ReadAll()) {
        names.insert(s.Value(kSurname));
        if (before.count(s.Value(kSurname))) {
            EXPECT_EQ(ContactColumn(s.ref, "date"), before[s.Value(kSurname)].first);
            EXPECT_EQ(ContactColumn(s.ref, "sort"), before[s.Value(kSurname)].second);
            EXPECT_EQ(ContactColumn(s.ref, "srcid"), kSourceA);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"Alt1", "Alt2", "Bruno"}));
    EXPECT_EQ(RegGetNumber(SourceSetting(kSourceA, "LastUpdate").c_str()), lastA);
    EXPECT_EQ(RegGetNumber(SourceSetting(kSourceB, "LastUpdate").c_str()), 1700003600u);
    // The overall update time still moves forward even though one source failed.
    EXPECT_EQ(RegGetNumber(kSettingLastUpdate), 1700003600u);
    ASSERT_EQ(report.sources.size(), 2u);
    EXPECT_FALSE(report.sources[0].ok);
    // The report carries the source's error text, which the message and any log use.
    EXPECT_EQ(report.sources[0].error, "Quelle kaputt (Fehler 5)");
    EXPECT_TRUE(report.sources[1].ok);
    EXPECT_EQ(report.sources[1].stored, 1u);
}

// Stands in for the message box and records each message as "caption: text", plus its icon.
class RecordingSurface : public MessageSurface {
  public:
    void ShowMessage(void* owner, const std::string& text, const std::string& caption,
                     MessageIcon icon) override {
        shown.push_back(caption + ": " + text);
        icons.push_back(icon);
    }
    std::vector<std::string> shown;
    std::vector<MessageIcon> icons;
};

// A failing source is shown to the user only when kRebuildShowMessages is passed. FailAfter(0)
// makes the source fail before it hands over its first record.
TEST_F(Database, FailuresAreShownOnlyWhenAsked) {
    RecordingSurface surface;
    InstallMessageSurface(&surface);
    TableSource a(kSourceA, {});
    a.FailAfter(0);
    Rebuild({&a}, 0);
    EXPECT_TRUE(surface.shown.empty());
    Rebuild({&a}, kRebuildShowMessages);
    // The surface is removed before the ASSERTs, because a failing ASSERT returns early and would
    // leave a pointer to a destroyed local installed.
    InstallMessageSurface(nullptr);
    ASSERT_EQ(surface.shown.size(), 1u);
    EXPECT_EQ(surface.shown[0], "Fehler beim Lesen der Testquelle: Quelle kaputt (Fehler 5)");
    EXPECT_EQ(surface.icons[0], MessageIcon::Warning);
}

TEST_F(Database, DisabledSourcesAreNotRead) {
    RegSetNumber(true, SourceSetting(kSourceB, "Options").c_str(), 0);
    TableSource b(kSourceB, {Record({{kSurname, "Bernd"}, {kPhone, "3"}})});
    RebuildReport report;
    ASSERT_TRUE(Rebuild({&b}, 0, &report));
    EXPECT_TRUE(ReadAll().empty());
    // A disabled source still shows up in the report, marked as not enabled.
    EXPECT_FALSE(report.sources[0].enabled);
}

TEST_F(Database, TestDatabaseHasCountContactsInOrder) {
    // Reading from a missing database gives an empty list rather than an error, and
    // CreateTestDatabase(0) creates an empty file.
    EXPECT_FALSE(kd::test::FileExists(DatabasePath()));
    EXPECT_TRUE(ReadAll().empty());
    ASSERT_TRUE(CreateTestDatabase(0));
    EXPECT_TRUE(kd::test::FileExists(DatabasePath()));
    EXPECT_TRUE(ReadAll().empty());
    ASSERT_TRUE(CreateTestDatabase(40));
    std::vector<Stored> all = ReadAll();
    ASSERT_EQ(all.size(), 40u);
    std::vector<std::string> sorts;
    for (const Stored& s : all) {
        sorts.push_back(ContactColumn(s.ref, "sort"));
        EXPECT_EQ(ContactColumn(s.ref, "srcid"), kTestDataTag);
        EXPECT_EQ(s.Value(kFax), "???");
        EXPECT_EQ(s.Value(kPhone).rfind("+49 (", 0), 0u) << s.Value(kPhone);
    }
    EXPECT_TRUE(std::is_sorted(sorts.begin(), sorts.end()));
}

// The personal folders source switched on without its own file (settings of an earlier version
// that meant an automation interface this system lacks) counts as off: no error, nothing read.
TEST_F(Database, ThePersonalFoldersSourceWithoutItsFileIsOff) {
    // Switches the personal folders source on without the own-file bit.
    RegSetNumber(true, SourceSetting(kPersonalFoldersSettingsId, "Options").c_str(),
                 kSourceEnabled);
    RebuildReport report;
    ASSERT_TRUE(RebuildContacts(nullptr, 0, &report));
    ASSERT_FALSE(report.sources.empty());
    EXPECT_EQ(report.sources[0].name, "PST-Datei");
    EXPECT_FALSE(report.sources[0].enabled);
    for (const SourceOutcome& source : report.sources) {
        EXPECT_FALSE(source.enabled) << source.name;
        EXPECT_EQ(source.error, "") << source.name;
    }
}

// Counts entries whose names start with "CT_", the prefix of the rebuild's temporary files; a
// folder that cannot be opened counts as 0.
size_t TemporaryFiles(const std::string& folder) {
    size_t n = 0;
    DIR* d = opendir(folder.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (std::string(e->d_name).rfind("CT_", 0) == 0) ++n;
    }
    if (d) closedir(d);
    return n;
}

// The database on a file system that runs full, with no room at all and with room for a part of
// the new file: the rebuild is refused as a whole, the user is told why in German, the live file
// and every update time stay, and no temporary file is left behind.
TEST_F(Database, AFullDiskKeepsTheDatabaseAndItsUpdateTimes) {
    std::string folder = sandbox.dataHome() + "/KELDORA";
    // A file system of limited size under the data folder; the test is skipped where one cannot be
    // set up.
    kd::test::SmallDisk disk(folder, 300);
    if (!disk.ready()) GTEST_SKIP() << disk.why();
    TableSource a(kSourceA, {Record({{kSurname, "Alt"}, {kPhone, "1"}})});
    ASSERT_TRUE(Rebuild({&a}));
    std::string before = kd::test::ReadFile(DatabasePath());
    // Enough new contacts that they cannot fit into what is left.
    std::vector<ContactRecord> many;
    for (int i = 0; i < 3000; ++i) {
        many.push_back(Record({{kSurname, "Neu" + std::to_string(i)},
                               {kPhone, "030 " + std::to_string(i)},
                               {kNotes, std::string(40, 'n')}}));
    }
    TableSource big(kSourceA, many);
    struct Row {
        const char* name;
        off_t room;
    };
    // Two rounds: no free space at all, then 64 KiB, enough to start writing the new file but not
    // to finish it.
    for (const Row& row : {Row{"full", 0}, Row{"room for a part", 64 * 1024}}) {
        SCOPED_TRACE(row.name);
        // Each round moves the clock forward, so any update time written by mistake would differ
        // from 1700000000.
        gNow += 3600;
        ASSERT_TRUE(disk.Fill(row.room));
        RecordingSurface surface;
        InstallMessageSurface(&surface);
        RebuildReport report;
        // A refused rebuild returns 0 and installs nothing.
        EXPECT_EQ(Rebuild({&big}, kRebuildShowMessages, &report), 0);
        InstallMessageSurface(nullptr);
        EXPECT_FALSE(report.installed);
        EXPECT_NE(report.error.find("Der Datenträger ist voll. Die bisherigen Kontakte bleiben "
                                    "erhalten."),
                  std::string::npos)
            << report.error;
        ASSERT_EQ(surface.shown.size(), 1u);
        EXPECT_EQ(surface.shown[0], "Fehler beim Speichern der Kontakte: " + report.error);
        // The live database file must be byte for byte what it was before the attempt.
        EXPECT_TRUE(kd::test::ReadFile(DatabasePath()) == before) << "the database changed";
        ASSERT_EQ(ReadAll().size(), 1u);
        EXPECT_EQ(RegGetNumber(SourceSetting(kSourceA, "LastUpdate").c_str()), 1700000000u);
        EXPECT_EQ(RegGetNumber(kSettingLastUpdate), 1700000000u);
        EXPECT_EQ(TemporaryFiles(folder), 0u);
        // Frees the filler, so the next round starts from a known amount of space.
        disk.Free();
    }
    TableSource fresh(kSourceA, {Record({{kSurname, "Neu"}, {kPhone, "2"}})});
    // Once space is back, a rebuild goes through again, so no state was left behind by the
    // refusals.
    ASSERT_TRUE(Rebuild({&fresh}));
    EXPECT_EQ(ReadAll().at(0).Value(kSurname), "Neu");
}

// A rebuild killed in the middle leaves the previous database whole, and the next rebuild clears
// the temporary file it left.
TEST_F(Database, KilledRebuildLeavesTheOldDatabase) {
    ASSERT_TRUE(CreateTestDatabase(25));
    std::string before = kd::test::ReadFile(DatabasePath());
    std::string folder = DatabasePath().substr(0, DatabasePath().rfind('/'));

    // Runs a rebuild in a separate process so it can be killed with no cleanup at all; "stored
    // 200" on its output means the rebuild is in the middle of writing.
    kd::test::ChildProcess child(kd::test::BuildPath("tests/contacts/contacts_rebuild_child"), {});
    ASSERT_TRUE(child.WaitForOutput("stored 200", std::chrono::seconds(60))) << child.Stderr();
    // At that point the new database and its journal exist as CT_ temporary files beside the live
    // one.
    EXPECT_EQ(TemporaryFiles(folder), 2u);  // the new database and its journal
    child.Kill(SIGKILL);

    // After the kill, the live file is unchanged byte for byte and passes SQLite's integrity
    // check, so the old 25 contacts can still be read.
    EXPECT_EQ(kd::test::ReadFile(DatabasePath()), before);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(DatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_EQ(ReadAll().size(), 25u);

    TableSource a(kSourceA, {Record({{kSurname, "Neu"}, {kPhone, "1"}})});
    ASSERT_TRUE(Rebuild({&a}));
    // The next rebuild removes the files the killed one left behind.
    EXPECT_EQ(TemporaryFiles(folder), 0u);
    EXPECT_EQ(ReadAll().size(), 1u);
}

}  // namespace
}  // namespace kd::contacts
