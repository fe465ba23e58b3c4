// The sources Linux users have: vCard files (a table of cards of every version) and Thunderbird
// address books (made here with Thunderbird's schema, one of them open in WAL mode the way a
// running Thunderbird holds it), through the source readers and through a rebuild.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>

#include "common/cpp/settings.h"
#include "contacts/core/database.h"
#include "contacts/core/import_error.h"
#include "contacts/core/item_types.h"
#include "contacts/core/rebuild.h"
#include "contacts/core/sources.h"
#include "contacts/core/vcard.h"
#include "tests/harness/sandbox.h"

namespace kd::contacts {
namespace {

using Items = std::multimap<uint32_t, std::string>;

// Copies a record's items into a multimap keyed by item type. A type may hold several values, such
// as two numbers with the same flags. Tests can then look items up with find or equal_range,
// whatever order the record keeps them in.
Items ItemsOf(const ContactRecord& r) {
    Items out;
    for (const auto& i : r.items()) out.emplace(i.type, i.value);
    return out;
}

// EXPECT_TRUE rather than ASSERT_TRUE, so a failed parse is reported but the function still
// returns whatever cards the result holds. The caller's size check then reports the count it got.
std::vector<Items> ParseToItems(const std::string& text) {
    VCardParseResult parsed;
    EXPECT_TRUE(ParseVCards(text, parsed));
    std::vector<Items> out;
    for (const VCard& card : parsed.cards) {
        ContactRecord r;
        VCardToRecord(card, r);
        out.push_back(ItemsOf(r));
    }
    return out;
}

// A text as UTF-16 with its byte-order mark, in either byte order.
std::string Utf16File(std::u16string_view text, bool bigEndian) {
    // Prepends U+FEFF, then writes each 16-bit unit as two bytes: high byte first for big endian,
    // low byte first otherwise. For example, the mark becomes FE FF or FF FE. A character outside
    // the Basic Multilingual Plane is already two surrogate units in the u16 string, so each unit
    // is split the same way.
    std::string out;
    for (char16_t unit : std::u16string(u"\uFEFF") + std::u16string(text)) {
        char high = static_cast<char>(unit >> 8);
        char low = static_cast<char>(unit & 0xFF);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

// A version 2.1 card whose CHARSET parameter says ISO-8859-1 while the file itself is UTF-16. Both
// byte-order cases below expect the umlauts intact, so the encoding given by the byte-order mark
// has to win over the parameter.
constexpr std::u16string_view kUtf16Card =
    u"BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=ISO-8859-1:M\u00FCller;J\u00FCrgen;;;\r\n"
    u"TEL;WORK:+49 30 5\r\nNOTE:\U0001F4DE\r\nEND:VCARD\r\n";

// The expected items are a subset check: each listed type/value pair must occur at least once.
// Extra items the mapping produces don't fail a case, so mapping one more property leaves the
// table passing.
struct CardCase {
    const char* name;
    std::string text;
    Items expected;  // items that must be there (others may be too)
};

TEST(VCard, CardsOfEveryVersionMapOntoItemTypes) {
    // Traced examples. TEL;WORK;FAX gives kFax | kBusiness. The quoted-printable soft break '=' at
    // a line end joins "Hauptstra=DFe 1=" with "1" into "Hauptstraße 11". The 3.0 fold "+49 30\r\n
    // 1234" drops the line break and one space, giving "+49 301234".
    std::vector<CardCase> table = {
        {"2.1 quoted-printable, charset, bare types",
         "BEGIN:VCARD\r\nVERSION:2.1\r\n"
         "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=FCrgen;;Dr.;\r\n"
         "TEL;WORK;FAX:+49 30 1234\r\nTEL;CELL:0171 555\r\nTEL;HOME;VOICE:030 9\r\n"
         "ADR;WORK;ENCODING=QUOTED-PRINTABLE:;;Hauptstra=DFe 1=\r\n1;Berlin;;10115;Deutschland\r\n"
         "END:VCARD\r\n",
         {{kSurname, "Müller"},
          {kGivenName, "Jürgen"},
          {kTitle, "Dr."},
          {kFax | kBusiness, "+49 30 1234"},
          {kMobile, "0171 555"},
          {kPhone | kHome, "030 9"},
          {kStreet | kBusiness, "Hauptstraße 11"},
          {kCity | kBusiness, "Berlin"},
          {kPostalCode | kBusiness, "10115"},
          {kCountry | kBusiness, "Deutschland"}}},
        {"3.0 folding, escapes, groups",
         "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Meier;Anna;;;\r\nFN:Anna Meier\r\n"
         "ORG:Firma\\, GmbH;Einkauf\r\nTEL;TYPE=WORK,VOICE:+49 30\r\n 1234\r\n"
         "item1.TEL:0221 99\r\nitem1.X-ABLabel:Fax\r\n"
         "item2.TEL:0172 1\r\nitem2.X-ABLabel:_$!<Mobile>!$_\r\n"
         "EMAIL;TYPE=INTERNET,HOME:a@example.org\r\nNOTE:zwei\\nZeilen\r\n"
         "TEL;TYPE=PAGER:55\r\nTEL;TYPE=VIDEO:56\r\nTEL;TYPE=HOME,FAX:57\r\n"
         "URL;TYPE=WORK:https://example.org\r\nUID:abc-1\r\nEND:VCARD\r\n",
         {{kSurname, "Meier"},
          {kGivenName, "Anna"},
          {kCompany, "Firma, GmbH"},
          {kDepartment, "Einkauf"},
          {kPhone | kBusiness, "+49 301234"},
          {kFax, "0221 99"},
          {kMobile, "0172 1"},
          {kEmail | kHome, "a@example.org"},
          {kNotes, "zwei\nZeilen"},
          {kPager, "55"},
          {kVideo, "56"},
          {kFax | kHome, "57"},
          {kBusinessHomePage, "https://example.org"},
          {kUniqueKey, "abc-1"}}},
        {"4.0 uri values, label parameter, formatted name only",
         "BEGIN:VCARD\nVERSION:4.0\nFN:Nur Name\n"
         "TEL;VALUE=uri;TYPE=\"voice,cell\":tel:+49-171-555\n"
         "ADR;TYPE=home;LABEL=\"Weg 1\\n12345 Ort\":;;Weg 1;Ort;;12345;DE\n"
         "BDAY:19800401\nEMAIL:mailto:n@example.org\nGENDER:F\nEND:VCARD\n",
         {{kGivenName, "Nur Name"},
          {kMobile, "+49-171-555"},
          {kAddress | kHome, "Weg 1\n12345 Ort"},
          {kCity | kHome, "Ort"},
          {kBirthday, "1980-04-01 00:00:00"},
          {kEmail, "n@example.org"},
          {kGender, "F"}}},
        {"8-bit text without charset is Windows-1252",
         "BEGIN:VCARD\nVERSION:3.0\nN:G\xF6tz;\x80;;;\nTEL:1\nEND:VCARD\n",
         {{kSurname, "Götz"}, {kGivenName, "€"}, {kPhone, "1"}}},
        {"4.0 tel: address with parameters keeps only the number",
         "BEGIN:VCARD\nVERSION:4.0\nN:Tel;;;;\n"
         "TEL;VALUE=uri;TYPE=work:tel:+49-30-1234;ext=102\n"
         "TEL;VALUE=uri;TYPE=home:TEL:030-9876;phone-context=+49\nEND:VCARD\n",
         {{kPhone | kBusiness, "+49-30-1234"}, {kPhone | kHome, "030-9876"}}},
        {"UTF-16 little endian with byte-order mark",
         Utf16File(kUtf16Card, false),
         {{kSurname, "Müller"},
          {kGivenName, "Jürgen"},
          {kPhone | kBusiness, "+49 30 5"},
          {kNotes, "\xF0\x9F\x93\x9E"}}},
        {"UTF-16 big endian with byte-order mark",
         Utf16File(kUtf16Card, true),
         {{kSurname, "Müller"}, {kPhone | kBusiness, "+49 30 5"}}},
        {"UTF-8 charset and a byte order mark",
         "\xEF\xBB\xBF"
         "BEGIN:VCARD\nVERSION:3.0\nN;CHARSET=UTF-8:Šťastný;;;;\nTEL:2\nEND:VCARD\n",
         {{kSurname, "Šťastný"}, {kPhone, "2"}}},
    };
    // Each case must yield exactly one card. ASSERT_EQ stops the whole test at the first case with
    // another count, because cards[0] would otherwise be out of range.
    for (const CardCase& c : table) {
        std::vector<Items> cards = ParseToItems(c.text);
        ASSERT_EQ(cards.size(), 1u) << c.name;
        for (const auto& [type, value] : c.expected) {
            // equal_range, because one type can occur several times. found turns true if any of
            // them equals the value, so order among same-type items doesn't matter. The type goes
            // into the failure message in hex, where its flag bits are readable.
            auto range = cards[0].equal_range(type);
            bool found = false;
            for (auto it = range.first; it != range.second; ++it) found |= it->second == value;
            EXPECT_TRUE(found) << c.name << ": no item " << std::hex << type << " = " << value;
        }
    }
}

TEST(VCard, SeveralCardsLongLinesAndCutFiles) {
    // The photo is 10 bytes longer than kMaxVCardLineBytes. Folded into 70-byte pieces, each
    // physical line stays short, but the unfolded logical line passes the limit. The parser must
    // skip that one line (skippedLines 1) while keeping the rest of card "Eins".
    std::string photo(kMaxVCardLineBytes + 10, 'A');
    std::string text =
        "BEGIN:VCARD\nVERSION:3.0\nN:Eins;;;;\nPHOTO;ENCODING=b:" + photo.substr(0, 70) + "\n";
    // Starts at 70 and steps by 70. Each continuation begins with one space, which unfolding
    // removes again.
    for (size_t i = 70; i < photo.size(); i += 70) text += " " + photo.substr(i, 70) + "\n";
    // "Zwei" holds an AGENT followed by a nested BEGIN/END block. The expected surnames show that
    // "Innen" is not a card of its own. "garbage line" between cards isn't counted, since
    // skippedLines stays 1. "Drei" has no END:VCARD yet is still returned, so a cut-off file keeps
    // its last card.
    text +=
        "TEL:1\nEND:VCARD\nBEGIN:VCARD\nN:Zwei;;;;\nAGENT:\nBEGIN:VCARD\nN:Innen;;;;\nEND:VCARD\n"
        "TEL:2\nEND:VCARD\ngarbage line\nBEGIN:VCARD\nN:Drei;;;;\nTEL:3\n";
    VCardParseResult parsed;
    ASSERT_TRUE(ParseVCards(text, parsed));
    ASSERT_EQ(parsed.cards.size(), 3u);
    EXPECT_EQ(parsed.skippedLines, 1u);  // the photo
    std::vector<std::string> surnames;
    for (const VCard& card : parsed.cards) {
        ContactRecord r;
        VCardToRecord(card, r);
        Items items = ItemsOf(r);
        surnames.push_back(items.find(kSurname)->second);
        // Exactly one plain phone per card. If the nested END:VCARD closed "Zwei", its TEL:2 would
        // fall outside any card and this count would be 0.
        EXPECT_EQ(items.count(kPhone), 1u);
    }
    EXPECT_EQ(surnames, (std::vector<std::string>{"Eins", "Zwei", "Drei"}));
    // One byte over kMaxVCardTextBytes is refused as a whole, although it is only spaces. parsed
    // is reused here, and its contents aren't checked afterwards.
    EXPECT_FALSE(ParseVCards(std::string(kMaxVCardTextBytes + 1, ' '), parsed));
}

// The ContactCallback used by ReadWith. It counts the offer, appends the record's items to the
// vector carried in target.db, calls Release after the copy, and returns 1 for every record.
int Collect(ContactRecord& record, ImportTarget& target) {
    ++target.offered;
    // target.db holds no database here. ReadWith stores the address of a std::vector<Items> in it,
    // so this cast is valid only for targets built by ReadWith.
    auto* out = reinterpret_cast<std::vector<Items>*>(target.db);
    out->push_back(ItemsOf(record));
    record.Release();
    return 1;
}

// Reads through a source with a target whose db pointer carries the collected cards.
bool ReadWith(bool (*reader)(const std::string&, ContactCallback, ImportTarget&),
              const std::string& path, std::vector<Items>& out) {
    ImportTarget target;
    // The reader must hand this same target to Collect for each record, or the cast in Collect
    // would be wrong.
    target.db = reinterpret_cast<sqlite3*>(&out);
    return reader(path, Collect, target);
}

class Sources : public kd::test::SandboxTest {};

// Only card files count, matched without regard to case: a.VCF is read and notiz.txt is not. Files
// come in name order, since Alpha is first though written after b.vcf. A missing path fails with
// code 2, ENOENT on Linux.
TEST_F(Sources, VCardFolderReadsEveryCardFile) {
    std::string dir = sandbox.path("karten");
    mkdir(dir.c_str(), 0755);
    kd::test::WriteFile(dir + "/b.vcf", "BEGIN:VCARD\nN:Beta;;;;\nTEL:2\nEND:VCARD\n");
    kd::test::WriteFile(dir + "/a.VCF", "BEGIN:VCARD\nN:Alpha;;;;\nTEL:1\nEND:VCARD\n");
    kd::test::WriteFile(dir + "/notiz.txt", "BEGIN:VCARD\nN:Nein;;;;\nTEL:1\nEND:VCARD\n");
    std::vector<Items> cards;
    ASSERT_TRUE(ReadWith(ReadVCardSource, dir, cards));
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].find(kSurname)->second, "Alpha");
    EXPECT_FALSE(ReadWith(ReadVCardSource, sandbox.path("fehlt.vcf"), cards));
    EXPECT_EQ(ImportErrorCode(), 2u);
}

// A vCard source that gives no readable card fails, so its contacts of the last update stay, and
// the user reads why in German.
TEST_F(Sources, AVCardSourceWithoutCardsKeepsItsContacts) {
    // The vCard source is enabled and pointed at a one-card file, and a first rebuild stores
    // "Vogel". Each row below then breaks the source and checks that "Vogel" is still the only
    // contact.
    std::string card = sandbox.path("karten.vcf");
    std::string folder = sandbox.path("ordner");
    mkdir(folder.c_str(), 0755);
    kd::test::WriteFile(folder + "/liesmich.txt", "BEGIN:VCARD\nN:Nein;;;;\nTEL:1\nEND:VCARD\n");
    RegSetNumber(true, SourceSetting(kVCardSourceId, "Options").c_str(), kSourceEnabled);
    RegSetString(true, SourceSetting(kVCardSourceId, "Source").c_str(), card.c_str());
    kd::test::WriteFile(card, "BEGIN:VCARD\nVERSION:3.0\nN:Vogel;Vera;;;\nTEL:0301\nEND:VCARD\n");
    ASSERT_TRUE(RebuildContacts(nullptr, 0));

    std::string random;
    // 4096 fixed bytes, each (i*7919+13) mod 251, so 0 to 250. For example, i=0 gives 13 and i=1
    // gives 7932 mod 251 = 151.
    for (int i = 0; i < 4096; ++i) random += static_cast<char>((i * 7919 + 13) % 251);
    // UTF-16 little endian with its first two bytes, the mark, cut off by substr(2). The reader
    // gets text with NUL bytes between letters and no mark, and the row expects the no-card error.
    std::string noMark =
        Utf16File(u"BEGIN:VCARD\r\nN:Ohne;;;;\r\nTEL:1\r\nEND:VCARD\r\n", false).substr(2);
    struct Row {
        const char* name;
        std::string content;  // for the card file
        std::string source;   // the setting
        std::string error;
    };
    const std::string noCard = "Die Datei <karten.vcf> enthält keine lesbare vCard. (Fehler 74)";
    std::vector<Row> table = {
        {"empty file", "", card, noCard},
        {"random bytes", random, card, noCard},
        {"UTF-16 without byte-order mark", noMark, card, noCard},
        {"folder without card files", "", folder,
         "Im Ordner ist keine vCard-Datei (*.vcf, *.vcard). (Fehler 2)"},
        {"missing file", "", sandbox.path("fehlt.vcf"),
         "Die Datei oder der Ordner ist nicht vorhanden. (Fehler 2)"},
        {"path through a file", "", card + "/x.vcf",
         "Ein Teil des Pfads ist kein Ordner. (Fehler 20)"},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        kd::test::WriteFile(card, row.content);
        RegSetString(true, SourceSetting(kVCardSourceId, "Source").c_str(), row.source.c_str());
        RebuildReport report;
        // The rebuild itself succeeds while its vCard source fails. Index 1 is the vCard source,
        // as the last test checks by name.
        ASSERT_TRUE(RebuildContacts(nullptr, 0, &report));
        EXPECT_FALSE(report.sources[1].ok);
        EXPECT_EQ(report.sources[1].error, row.error);
        std::vector<std::string> names;
        // Collects the surname of every stored contact. The list must be exactly "Vogel", so no
        // failing row removed the old contact or added one.
        ForEachContact(
            [](int ref, void* user) {
                ContactRecord rec;
                ReadContactItems(ref, rec);
                static_cast<std::vector<std::string>*>(user)->push_back(
                    ItemsOf(rec).find(kSurname)->second);
                return 1;
            },
            &names);
        EXPECT_EQ(names, std::vector<std::string>{"Vogel"});
    }
}

// The reasons a user reads are German, whatever the system's language: the common errors in
// words, any other by its symbol.
TEST(ImportError, SystemErrorsAreToldInGerman) {
    // The errno codes print in decimal after their text: ENOSPC, EACCES and EROFS in words, EPIPE
    // by its symbol. The last row's code is printed in hex without a prefix.
    const std::pair<uint32_t, const char*> table[] = {
        {ENOSPC, "Der Datenträger ist voll. (Fehler 28)"},
        {EACCES, "Keine Berechtigung für den Zugriff. (Fehler 13)"},
        {EROFS, "Der Datenträger ist schreibgeschützt. (Fehler 30)"},
        {EPIPE, "Systemfehler EPIPE. (Fehler 32)"},
        {0x80004005u, "Unbekannter Fehler. (Fehler 80004005)"},
    };
    for (const auto& [code, text] : table) {
        SetImportError(code);
        EXPECT_EQ(ImportErrorText(), text);
    }
}

// Each card is stored as rows of (card, name, value) in properties, one row per property. The
// lists and list_cards tables stay empty in these tests.
constexpr const char* kAbookSchema =
    "CREATE TABLE properties (card TEXT, name TEXT, value TEXT);"
    "CREATE TABLE lists (uid TEXT PRIMARY KEY, name TEXT, nickName TEXT, description TEXT);"
    "CREATE TABLE list_cards (list TEXT, card TEXT, PRIMARY KEY(list, card));"
    "CREATE INDEX properties_card ON properties(card);"
    "CREATE INDEX properties_name ON properties(name);";

// Opens or creates the file and applies the schema. Failures are reported with EXPECT, but the
// handle is still returned, and the caller closes it.
sqlite3* MakeBook(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, kAbookSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    return db;
}

// Inserts one property row. SQLITE_TRANSIENT makes SQLite copy the strings before the c_str
// pointers can go away.
void Put(sqlite3* db, const std::string& card, const std::string& name, const std::string& value) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO properties VALUES (?,?,?)", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, card.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, value.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
}

TEST_F(Sources, ThunderbirdProfileIsReadFromACopy) {
    std::string profile = sandbox.path("profile");
    mkdir(profile.c_str(), 0755);
    // The personal address book, held open in WAL mode with changes not yet checkpointed, as a
    // running Thunderbird keeps it.
    sqlite3* live = MakeBook(profile + "/abook.sqlite");
    // WAL mode with autocheckpoint 0 keeps every insert below in abook.sqlite-wal rather than in
    // the main file while live stays open. The reader must still see Krause and Lehmann.
    sqlite3_exec(live, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;", nullptr, nullptr,
                 nullptr);
    // c1 carries a full _vCard: TYPE=work gives kPhone | kBusiness and TYPE=fax gives kFax. c2 has
    // only flat properties: CellularNumber gives kMobile, FaxNumber gives kFax and PrimaryEmail
    // gives kEmail.
    Put(live, "c1", "_vCard",
        "BEGIN:VCARD\r\nVERSION:4.0\r\nN:Krause;Karl;;;\r\nTEL;TYPE=work:+49 40 1\r\n"
        "TEL;TYPE=fax:+49 40 2\r\nEMAIL:k@example.org\r\nEND:VCARD\r\n");
    Put(live, "c1", "LastName", "Krause");
    Put(live, "c2", "LastName", "Lehmann");
    Put(live, "c2", "FirstName", "Lea");
    Put(live, "c2", "CellularNumber", "0170 3");
    Put(live, "c2", "FaxNumber", "0170 4");
    Put(live, "c2", "PrimaryEmail", "lea@example.org");
    ASSERT_TRUE(kd::test::FileExists(profile + "/abook.sqlite-wal"));
    // Collected addresses and a database that is no address book.
    sqlite3* history = MakeBook(profile + "/history.sqlite");
    Put(history, "h1", "DisplayName", "Gesammelt");
    Put(history, "h1", "WorkPhone", "5");
    sqlite3_close(history);
    sqlite3* places = nullptr;
    sqlite3_open((profile + "/places.sqlite").c_str(), &places);
    sqlite3_exec(places, "CREATE TABLE moz_places (id INTEGER)", nullptr, nullptr, nullptr);
    sqlite3_close(places);

    // The bytes of the database and its WAL are taken before the read and compared after it.
    // Reading must neither write nor checkpoint Thunderbird's files.
    std::string before = kd::test::ReadFile(profile + "/abook.sqlite");
    std::string walBefore = kd::test::ReadFile(profile + "/abook.sqlite-wal");
    std::vector<Items> cards;
    ASSERT_TRUE(ReadWith(ReadThunderbirdSource, profile, cards)) << ImportErrorText();
    ASSERT_EQ(cards.size(), 3u);
    std::map<std::string, Items> byName;
    for (const Items& c : cards) {
        auto it = c.find(kSurname);
        // Keyed by surname, else by given name. "Gesammelt" has only DisplayName, which this
        // lookup expects as a given-name item.
        byName[it != c.end() ? it->second : c.find(kGivenName)->second] = c;
    }
    EXPECT_EQ(byName["Krause"].find(kPhone | kBusiness)->second, "+49 40 1");
    EXPECT_EQ(byName["Krause"].find(kFax)->second, "+49 40 2");
    EXPECT_EQ(byName["Lehmann"].find(kMobile)->second, "0170 3");
    EXPECT_EQ(byName["Lehmann"].find(kFax)->second, "0170 4");
    EXPECT_EQ(byName["Lehmann"].find(kEmail)->second, "lea@example.org");
    EXPECT_EQ(byName["Gesammelt"].find(kPhone | kBusiness)->second, "5");
    // Thunderbird's files are as they were.
    EXPECT_EQ(kd::test::ReadFile(profile + "/abook.sqlite"), before);
    EXPECT_EQ(kd::test::ReadFile(profile + "/abook.sqlite-wal"), walBefore);
    // live is closed only after the comparisons, so the WAL stays uncheckpointed for the whole
    // read.
    sqlite3_close(live);

    EXPECT_FALSE(ReadWith(ReadThunderbirdSource, profile + "/places.sqlite", cards));
    EXPECT_EQ(ImportErrorText(), "Die Datei ist kein Thunderbird-Adressbuch. (Fehler 22)");
}

TEST_F(Sources, RebuildTakesTheLinuxSourcesFromTheSettings) {
    std::string card = sandbox.path("eine.vcf");
    kd::test::WriteFile(
        card, "BEGIN:VCARD\nVERSION:3.0\nN:Vogel;Vera;;;\nTEL;TYPE=FAX:0301\nEND:VCARD\n");
    RegSetNumber(true, SourceSetting(kVCardSourceId, "Options").c_str(), kSourceEnabled);
    RegSetString(true, SourceSetting(kVCardSourceId, "Source").c_str(), card.c_str());
    RebuildReport report;
    ASSERT_TRUE(RebuildContacts(nullptr, 0, &report));
    // The report lists three sources with vCard at index 1. stored counts the one card kept.
    ASSERT_EQ(report.sources.size(), 3u);
    EXPECT_EQ(report.sources[1].name, "vCard");
    EXPECT_TRUE(report.sources[1].ok);
    EXPECT_EQ(report.sources[1].stored, 1u);
    int ref = 0;
    // The callback writes the ref it gets and returns 0. One ref is all that's needed, since one
    // card was stored.
    ForEachContact(
        [](int r, void* user) {
            *static_cast<int*>(user) = r;
            return 0;
        },
        &ref);
    ContactRecord rec;
    ReadContactItems(ref, rec);
    Items items = ItemsOf(rec);
    EXPECT_EQ(items.find(kFax)->second, "0301");
    // The display name is built given name first from N:Vogel;Vera, giving "Vera Vogel".
    EXPECT_EQ(items.find(kDisplayName)->second, "Vera Vogel");
}

}  // namespace
}  // namespace kd::contacts
