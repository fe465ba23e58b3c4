// The personal folders reader against files made by the fixture builder (layouts, encodings,
// data trees, the folder walk, damaged files) and against the real samples.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>

#include "contacts/core/import_error.h"
#include "contacts/core/item_types.h"
#include "contacts/core/pst/pst_reader.h"
#include "contacts/core/sources.h"
#include "contacts/core/vcard.h"
#include "tests/contacts/pst_builder.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace kd::contacts {
namespace {

namespace b = kd::test::pst;

// Folder nids shared by the fixture files; the contact folder's nid is also used to derive a
// further folder in the cycle test.
constexpr uint32_t kTop = 0x8022;
constexpr uint32_t kContactsFolder = 0x8062;

struct Read {
    pst::PstOutcome outcome;
    std::vector<ContactRecord> records;
};

// The reader works on the bytes in memory, and the callback copies each record it delivers, so the
// records outlive the read.
Read ReadBytes(const std::string& bytes) {
    Read r;
    pst::MemorySource source(bytes);
    r.outcome = pst::ReadContacts(source, [&](ContactRecord& rec) { r.records.push_back(rec); });
    return r;
}

std::string ValueOf(const ContactRecord& rec, uint32_t type) {
    for (const ContactItem& item : rec.items()) {
        if (item.type == type) return item.value;
    }
    return "<none>";
}

// The smallest useful file: the store naming the top folder, the top folder as its own parent, one
// contact-class folder below it and one contact at nid 0x200024; span applies only to the contact.
std::vector<b::Node> TypicalFile(std::vector<b::Prop> contactProps, bool span = false) {
    std::vector<b::Node> nodes = {b::MessageStore(kTop), b::Folder(kTop, kTop, ""),
                                  b::Folder(kContactsFolder, kTop, "IPF.Contact"),
                                  b::Contact(0x200024, kContactsFolder, std::move(contactProps))};
    nodes.back().spanBlocks = span;
    return nodes;
}

// One layout per row: name, Unicode or ANSI, header version, encoding (0 none, 1 permutative, 2
// cyclic), whether the contact's heap spans a data tree, and whether both B-trees get two levels.
struct LayoutCase {
    const char* name;
    bool unicode;
    uint16_t version;
    uint8_t encoding;
    bool span;
    bool twoLevels;
};

class PstLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PstLayouts, ReadsTheContactWithItsTexts) {
    const LayoutCase& c = GetParam();
    b::Options o;
    o.unicode = c.unicode;
    o.version = c.version;
    o.encoding = c.encoding;
    o.twoLevelTrees = c.twoLevels;
    // ANSI files hold 8-bit texts in Windows-1252 ("\xFC" is ü, "\x80" the euro sign).
    auto text = [&](uint16_t id, const std::string& utf8, const std::string& cp1252) {
        return c.unicode ? b::Unicode(id, utf8) : b::Str8(id, cp1252);
    };
    // Besides the texts, the contact carries a file time that the reader must format into the
    // creation time checked below.
    b::Built built =
        b::Build(TypicalFile({text(0x3A11, "Müller", "M\xFCller"), text(0x3A06, "Anna", "Anna"),
                              text(0x3A16, "Bäckerei €",
                                   "B\xE4"
                                   "ckerei \x80"),
                              text(0x3A08, "+49 30 1234", "+49 30 1234"),
                              text(0x3A24, "+49 30 1235", "+49 30 1235"),
                              b::SysTime(0x3007, 130454999080000000ULL)},
                             c.span),
                 o);
    Read r = ReadBytes(built.bytes);
    // The reader's detail text is printed with the case name, so a failing layout shows why it was
    // rejected.
    ASSERT_TRUE(r.outcome.ok) << c.name << ": " << r.outcome.detail;
    ASSERT_EQ(r.records.size(), 1u) << c.name;
    const ContactRecord& rec = r.records[0];
    // Each expectation ties a property id to an item type: 0x3A11 to the surname, 0x3A06 to the
    // given name, 0x3A16 to the company, 0x3A08 to the business phone and 0x3A24 to the business
    // fax.
    EXPECT_EQ(ValueOf(rec, kSurname), "Müller") << c.name;
    EXPECT_EQ(ValueOf(rec, kGivenName), "Anna") << c.name;
    EXPECT_EQ(ValueOf(rec, kCompany), "Bäckerei €") << c.name;
    EXPECT_EQ(ValueOf(rec, kPhone | kBusiness), "+49 30 1234") << c.name;
    EXPECT_EQ(ValueOf(rec, kFax | kBusiness), "+49 30 1235") << c.name;
    EXPECT_EQ(ValueOf(rec, kCreated), "2014-05-25 13:58:28") << c.name;
}

// Covers every encoding in the Unicode layout, an older Unicode version, ANSI with two versions,
// data trees in both layouts and two-level trees, the last also combined with a data tree.
INSTANTIATE_TEST_SUITE_P(Files, PstLayouts,
                         ::testing::Values(LayoutCase{"unicode-none", true, 23, 0, false, false},
                                           LayoutCase{"unicode-permute", true, 23, 1, false, false},
                                           LayoutCase{"unicode-cyclic", true, 23, 2, false, false},
                                           LayoutCase{"unicode-v21", true, 21, 1, false, false},
                                           LayoutCase{"ansi-none", false, 14, 0, false, false},
                                           LayoutCase{"ansi-permute", false, 15, 1, false, false},
                                           LayoutCase{"ansi-cyclic", false, 14, 2, false, false},
                                           LayoutCase{"unicode-datatree", true, 23, 2, true, false},
                                           LayoutCase{"ansi-datatree", false, 14, 1, true, false},
                                           LayoutCase{"unicode-twolevels", true, 23, 1, false,
                                                      true},
                                           LayoutCase{"ansi-twolevels", false, 14, 2, true, true}),
                         [](const auto& param) {
                             std::string n = param.param.name;
                             // Test parameter names may contain only letters, digits and
                             // underscores, so the hyphens become underscores.
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

// Only contacts in contact-class folders count, at any depth and even below mail folders; a
// distribution list and contacts in mail folders are left out, and the lower-case message class
// still matches.
TEST(PstWalk, FindsContactFoldersAnywhereBelowTheTopFolder) {
    auto phone = b::Unicode(0x3A1A, "0301234");
    std::vector<b::Node> nodes = {
        b::MessageStore(kTop),
        b::Folder(kTop, kTop, ""),
        b::Folder(kContactsFolder, kTop, "IPF.Contact"),
        b::Folder(0x8082, kContactsFolder, "IPF.Contact"),  // a contact folder inside one
        b::Folder(0x80A2, kTop, "IPF.Note"),                // the inbox ...
        b::Folder(0x80C2, 0x80A2, "IPF.Note"),              // ... a mail folder in it ...
        b::Folder(0x80E2, 0x80C2, "IPF.Contact"),           // ... with a contact folder below
        b::Folder(0x8102, kTop, "IPF.Note"),                // deleted items
        b::Contact(0x200024, kContactsFolder, {b::Unicode(0x3A11, "Direkt"), phone}),
        b::Contact(0x200044, 0x8082, {b::Unicode(0x3A11, "Unterordner"), phone}),
        b::Contact(0x200064, 0x80E2, {b::Unicode(0x3A11, "Posteingang"), phone}),
        b::Contact(0x200084, kContactsFolder, {b::Unicode(0x3A11, "Liste")}, "IPM.DistList"),
        b::Contact(0x2000A4, kContactsFolder, {b::Unicode(0x3A11, "Gross"), phone}, "ipm.contact"),
        b::Contact(0x2000C4, 0x8102, {b::Unicode(0x3A11, "Geloescht"), phone}),
        b::Contact(0x2000E4, 0x80A2, {b::Unicode(0x3A11, "Angehaengt"), phone}),
    };
    Read r = ReadBytes(b::Build(nodes).bytes);
    ASSERT_TRUE(r.outcome.ok);
    std::set<std::string> names;
    for (const auto& rec : r.records) names.insert(ValueOf(rec, kSurname));
    // Comparing as a set makes the check independent of the order in which the walk visits
    // folders.
    EXPECT_EQ(names, (std::set<std::string>{"Direkt", "Unterordner", "Posteingang", "Gross"}));
}

TEST(PstWalk, WithoutMessageStoreStartsAtTheDefaultFolder) {
    // Without a store node the walk must begin at kDefaultStartFolder, whose parent here is 0x1,
    // and still reach the contact below it.
    std::vector<b::Node> nodes = {
        b::Folder(pst::kDefaultStartFolder, 0x1, ""),
        b::Folder(kContactsFolder, pst::kDefaultStartFolder, "IPF.Contact"),
        b::Contact(0x200024, kContactsFolder,
                   {b::Unicode(0x3A11, "Meier"), b::Unicode(0x3A1A, "1")}),
    };
    Read r = ReadBytes(b::Build(nodes).bytes);
    ASSERT_TRUE(r.outcome.ok);
    ASSERT_EQ(r.records.size(), 1u);
}

TEST(PstProperties, MapsSearchKeysRepeatsAndNamedProperties) {
    // Sixteen bytes counting up, so the expected text below shows how each byte is placed.
    std::string key = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";
    // The file's own names: 0x8000 + 5 is e-mail 1 of the address set, 0x8000 + 6 another set.
    std::string guids =
        std::string("\x04\x20\x06\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16) +
        std::string(16, '\x77');
    // Builds an 8-byte name map entry: the 32-bit identifier, the GUID index shifted left by one,
    // then the property index; guid 3 and index 5 give bytes 4-7 of 06 00 05 00.
    auto entry = [](uint32_t lid, uint16_t guid, uint16_t index) {
        std::string e(8, '\0');
        for (int i = 0; i < 4; ++i) e[i] = static_cast<char>(lid >> (8 * i));
        e[4] = static_cast<char>((guid << 1) & 0xFF);
        e[5] = static_cast<char>((guid << 1) >> 8);
        e[6] = static_cast<char>(index & 0xFF);
        e[7] = static_cast<char>(index >> 8);
        return e;
    };
    // The name map node carries the GUID stream as property 0x0002 and the two entries as property
    // 0x0003.
    b::Node names{
        pst::kNameToIdMapNid,
        0,
        {b::Binary(0x0002, guids), b::Binary(0x0003, entry(0x8083, 3, 5) + entry(0x8083, 4, 6))},
        false,
        ""};
    // Two properties give the business phone "111", 0x3A1B adds "222", 0x8005 and 0x8006 reach the
    // name map, and an empty text is added to be dropped.
    std::vector<b::Node> nodes = TypicalFile(
        {b::Unicode(0x3A11, "Meier"), b::Unicode(0x3A08, "111"),
         b::Unicode(0x3A57, "111"),  // same type, same text
         b::Unicode(0x3A1B, "222"), b::Binary(0x300B, key), b::Unicode(0x8005, "anna@example.org"),
         b::Unicode(0x8006, "not-an-address"), b::Unicode(0x3A1C, "")});
    nodes.push_back(names);
    Read r = ReadBytes(b::Build(nodes).bytes);
    ASSERT_EQ(r.records.size(), 1u);
    const ContactRecord& rec = r.records[0];
    std::multiset<std::string> business;
    std::vector<std::string> mails;
    for (const auto& item : rec.items()) {
        if (item.type == (kPhone | kBusiness)) business.insert(item.value);
        if (item.type == kEmail) mails.push_back(item.value);
        // No item may carry an empty value, so the empty text must not become an item.
        EXPECT_FALSE(item.value.empty()) << std::hex << item.type;
    }
    // The repeated "111" appears once, so equal type and text are folded together while different
    // texts stay.
    EXPECT_EQ(business, (std::multiset<std::string>{"111", "222"}));
    // Only the named property that maps to the e-mail slot yields an address; the other set's
    // value is not taken as one.
    EXPECT_EQ(mails, std::vector<std::string>{"anna@example.org"});
    // The first three groups come out byte-reversed and the last two in order: bytes 01 02 03 04
    // become "04030201".
    EXPECT_EQ(ValueOf(rec, kUniqueKey), "04030201-0605-0807-090a-0b0c0d0e0f10");
}

// With no name map node, 0x8080 is read as a plain identifier, and the test expects it to be taken
// as e-mail.
TEST(PstProperties, WithoutNameMapNamedIdentifiersCountAsTheyStand) {
    Read r = ReadBytes(b::Build(TypicalFile({b::Unicode(0x3A11, "Meier"),
                                             b::Unicode(0x8080, "meier@example.org")}))
                           .bytes);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(ValueOf(r.records[0], kEmail), "meier@example.org");
}

// Damaged files: each row damages a good file and says what the reader must make of it. None may
// crash, loop or allocate without bound (the sanitizers watch).
struct Damage {
    const char* name;
    std::function<void(b::Built&)> apply;
    bool ok;
    size_t contacts;
    pst::NdbError error;
};

// Uses at(), so a position past the end throws instead of writing outside the string.
void Poke(std::string& s, uint64_t at, std::initializer_list<int> bytes) {
    for (int v : bytes) s.at(at++) = static_cast<char>(v);
}

// The good file has two contacts, so damage confined to one of them must still deliver the other
// one.
TEST(PstDamaged, EveryDamageHasItsOutcome) {
    std::vector<b::Node> nodes =
        TypicalFile({b::Unicode(0x3A11, "Meier"), b::Unicode(0x3A1A, "1")});
    nodes.push_back(b::Contact(0x200044, kContactsFolder,
                               {b::Unicode(0x3A11, "Schulz"), b::Unicode(0x3A1A, "2")}));
    using E = pst::NdbError;
    // The second contact; the last three rows damage only its node or data block.
    const uint32_t victim = 0x200044;
    std::vector<Damage> table = {
        {"good", [](b::Built&) {}, true, 2, E::kNone},
        {"signature", [](b::Built& f) { f.bytes[0] = 'X'; }, false, 0, E::kSignature},
        {"version 36",
         [](b::Built& f) {
             // Bytes 10-11 hold the version, and 36 must be refused as an unknown version.
             Poke(f.bytes, 10, {36, 0});
         },
         false, 0, E::kVersion},
        {"encoding 16", [](b::Built& f) { f.bytes[513] = 16; }, false, 0, E::kEncoding},
        {"cut to the header", [](b::Built& f) { f.bytes.resize(600); }, false, 0, E::kDamaged},
        {"shorter than a header", [](b::Built& f) { f.bytes.resize(100); }, false, 0, E::kRead},
        {"node root outside",
         [](b::Built& f) {
             // Setting the top byte of the low 32 bits of the node root offset at 224 points it
             // far beyond the end of the file.
             Poke(f.bytes, 224, {0, 0, 0, 0x7F});
         },
         false, 0, E::kDamaged},
        {"page type", [](b::Built& f) { f.bytes[f.nodeRoot + 496] = 0x42; }, false, 0, E::kDamaged},
        {"too many entries",
         [](b::Built& f) { f.bytes[f.blockRoot + 488] = static_cast<char>(255); }, false, 0,
         E::kDamaged},
        {"entry size", [](b::Built& f) { f.bytes[f.blockRoot + 490] = 7; }, false, 0, E::kDamaged},
        {"page refers to itself",
         [](b::Built& f) {
             // Turn the block tree's root into a branch page whose only child is itself.
             std::string& s = f.bytes;
             // Count 1, entry size 24 and level 1 make a branch page; bytes 16-23 of its only
             // entry hold the child offset, which is set to the page itself, so the reader must
             // stop rather than loop.
             uint64_t p = f.blockRoot;
             s[p + 488] = 1;
             s[p + 490] = 24;
             s[p + 491] = 1;
             for (int i = 0; i < 8; ++i) s[p + 16 + i] = static_cast<char>(p >> (8 * i));
         },
         false, 0, E::kDamaged},
        {"data block missing",
         [&](b::Built& f) {
             // Point the node at a block id the block tree does not have.
             std::string& s = f.bytes;
             // The node root is a single leaf page here, so its 32-byte entries can be scanned
             // directly; the victim's entry is found by the low three bytes of its nid.
             for (uint64_t e = f.nodeRoot; e < f.nodeRoot + 488; e += 32) {
                 if (static_cast<uint8_t>(s[e]) == (victim & 0xFF) &&
                     static_cast<uint8_t>(s[e + 1]) == ((victim >> 8) & 0xFF) &&
                     static_cast<uint8_t>(s[e + 2]) == ((victim >> 16) & 0xFF)) {
                     // Bytes 8-9 belong to the data block id, and these values make an id that the
                     // block tree does not hold.
                     s[e + 8] = static_cast<char>(0xF8);
                     s[e + 9] = static_cast<char>(0x7F);
                 }
             }
         },
         true, 1, E::kNone},
        {"heap signature", [&](b::Built& f) { f.bytes[f.dataOf[victim] + 2] ^= 0x55; }, true, 1,
         E::kNone},
        {"page map outside the block",
         [&](b::Built& f) {
             // The first two bytes of a heap block give the page map offset; 0x7FF0 lies beyond
             // the block.
             Poke(f.bytes, f.dataOf[victim], {0xF0, 0x7F});
         },
         true, 1, E::kNone},
    };
    for (const Damage& d : table) {
        // Every row starts from a fresh Unicode file of version 23, with no encoding and one-level
        // trees, so the offsets poked above meet plain bytes.
        b::Built f = b::Build(nodes, b::Options{true, 23, 0, false});
        d.apply(f);
        Read r = ReadBytes(f.bytes);
        EXPECT_EQ(r.outcome.ok, d.ok) << d.name << ": " << r.outcome.detail;
        EXPECT_EQ(r.records.size(), d.contacts) << d.name;
        EXPECT_EQ(r.outcome.error, d.error) << d.name;
    }
}

// Two folders are each other's parent and the top folder is its own, and the walk must still end;
// only the contact in the folder under the top folder is read.
TEST(PstDamaged, FolderCyclesAndSelfParentsEnd) {
    std::vector<b::Node> nodes = {
        b::MessageStore(kTop),
        b::Folder(kTop, kTop, ""),
        b::Folder(0x8042, 0x8062, "IPF.Contact"),
        b::Folder(0x8062, 0x8042, "IPF.Contact"),
        b::Folder(kContactsFolder + 0x20, kTop, "IPF.Contact"),
        b::Contact(0x200024, kContactsFolder + 0x20,
                   {b::Unicode(0x3A11, "Meier"), b::Unicode(0x3A1A, "1")})};
    Read r = ReadBytes(b::Build(nodes).bytes);
    EXPECT_TRUE(r.outcome.ok);
    EXPECT_EQ(r.records.size(), 1u);
}

// The source's reader with the file system and the import error record.
class PstSource : public kd::test::SandboxTest {};

// Counts each offered record and releases it, returning 1 so the import goes on.
int Count(ContactRecord& record, ImportTarget& target) {
    ++target.offered;
    record.Release();
    return 1;
}

TEST_F(PstSource, MissingAndForeignFilesFailWithAReason) {
    ImportTarget target;
    EXPECT_FALSE(ReadPersonalFoldersFile(sandbox.path("none.pst"), Count, target));
    // A missing file leaves error code 2.
    EXPECT_EQ(ImportErrorCode(), 2u);
    kd::test::WriteFile(sandbox.path("text.pst"), std::string(2000, 'x'));
    // Two thousand bytes of text must be rejected with the message for a file that is not a
    // personal folders file.
    EXPECT_FALSE(ReadPersonalFoldersFile(sandbox.path("text.pst"), Count, target));
    EXPECT_EQ(ImportErrorText(), "Die Datei ist keine PST-Datei. (Fehler 22)");
    kd::test::WriteFile(sandbox.path("good.pst"),
                        b::Build(TypicalFile({b::Unicode(0x3A11, "Meier")})).bytes);
    EXPECT_TRUE(ReadPersonalFoldersFile(sandbox.path("good.pst"), Count, target));
    EXPECT_EQ(target.offered, 1u);
    // A successful read resets the error code left by the failures before it.
    EXPECT_EQ(ImportErrorCode(), 0u);
}

// ---- The real samples -------------------------------------------------------------------------

// The shared test material lies beside the project; KELDORA_FIXTURES names another place (a
// work tree that is not beside it).
std::string SampleDir() {
    // A non-empty KELDORA_FIXTURES wins and gets "/pst" appended; otherwise the path is taken
    // relative to the sources.
    const char* dir = getenv("KELDORA_FIXTURES");
    return dir && *dir ? std::string(dir) + "/pst" : kd::test::SourcePath("../shared/fixtures/pst");
}

bool HaveSample(const std::string& name) {
    return kd::test::FileExists(SampleDir() + "/" + name);
}

Read ReadSample(const std::string& name) {
    return ReadBytes(kd::test::ReadFile(SampleDir() + "/" + name));
}

// Collects every value whose type passes `pick` and sorts them, so comparisons ignore item order.
std::vector<std::string> ValuesOf(const ContactRecord& rec, std::function<bool(uint32_t)> pick) {
    std::vector<std::string> out;
    for (const auto& item : rec.items()) {
        if (pick(item.type)) out.push_back(item.value);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PstSamples, SampleContactsHoldsTheSixContacts) {
    if (!HaveSample("SampleContacts.pst")) {
        GTEST_SKIP() << "the real sample " << SampleDir() << "/SampleContacts.pst is missing";
    }
    Read r = ReadSample("SampleContacts.pst");
    ASSERT_TRUE(r.outcome.ok) << r.outcome.detail;
    ASSERT_EQ(r.records.size(), 6u);
    std::map<std::string, const ContactRecord*> byCompany;
    // Records are indexed by company; if two shared a company, the later one would replace the
    // earlier.
    for (const auto& rec : r.records) byCompany[ValueOf(rec, kCompany)] = &rec;
    ASSERT_TRUE(byCompany.count("Adaptaz"));
    const ContactRecord& tolle = *byCompany["Adaptaz"];
    EXPECT_EQ(ValueOf(tolle, kGivenName), "Margaret");
    EXPECT_EQ(ValueOf(tolle, kSurname), "Tolle");
    EXPECT_EQ(ValueOf(tolle, kPhone | kBusiness), "(08)9080-1183");
    EXPECT_EQ(ValueOf(tolle, kEmail), "MargaretJTolle@dayrep.com");
    ASSERT_TRUE(byCompany.count("Krauses Sofa Factory"));
    EXPECT_EQ(ValueOf(*byCompany["Krauses Sofa Factory"], kSurname), "<none>");
    size_t withPhone = 0;
    for (const auto& rec : r.records) {
        // Counts records with at least one telephone item, whatever the subtype.
        if (!ValuesOf(rec, IsTelephone).empty()) ++withPhone;
    }
    EXPECT_EQ(withPhone, 4u);
}

TEST(PstSamples, DistListHoldsOneContact) {
    if (!HaveSample("dist-list.pst")) {
        GTEST_SKIP() << "the real sample " << SampleDir() << "/dist-list.pst is missing";
    }
    Read r = ReadSample("dist-list.pst");
    ASSERT_TRUE(r.outcome.ok) << r.outcome.detail;
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(ValueOf(r.records[0], kEmail), "contact1@rjohnson.id.au");
    EXPECT_EQ(ValueOf(r.records[0], kSurname), "1");
    EXPECT_EQ(ValueOf(r.records[0], kGivenName), "contact");
}

// Every file below `dir`.
void FilesBelow(const std::string& dir, std::vector<std::string>& out, int depth = 0) {
    // Recursion stops below a depth of 8, and entries that cannot be examined with stat are
    // skipped.
    DIR* d = opendir(dir.c_str());
    if (!d || depth > 8) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            FilesBelow(path, out, depth + 1);
        } else {
            out.push_back(path);
        }
    }
    closedir(d);
}

// Order and equality cover all four fields, so sorted vectors of summaries compare element by
// element.
struct Summary {
    std::string surname, given;
    std::vector<std::string> numbers, mails;
    bool operator<(const Summary& o) const {
        return std::tie(surname, given, numbers, mails) <
               std::tie(o.surname, o.given, o.numbers, o.mails);
    }
    bool operator==(const Summary& o) const {
        return std::tie(surname, given, numbers, mails) ==
               std::tie(o.surname, o.given, o.numbers, o.mails);
    }
};

// Lets gtest print a differing summary readably when the vectors do not match.
std::ostream& operator<<(std::ostream& os, const Summary& s) {
    os << "[" << s.surname << ", " << s.given << " |";
    for (const auto& n : s.numbers) os << " tel " << n;
    for (const auto& m : s.mails) os << " mail " << m;
    return os << "]";
}

Summary Summarise(const ContactRecord& rec) {
    Summary s;
    s.surname = ValueOf(rec, kSurname) == "<none>" ? "" : ValueOf(rec, kSurname);
    s.given = ValueOf(rec, kGivenName) == "<none>" ? "" : ValueOf(rec, kGivenName);
    s.numbers = ValuesOf(rec, IsTelephone);
    // Mail takes every item whose category is e-mail, whatever its subtype, unlike ValueOf's exact
    // match.
    s.mails = ValuesOf(rec, [](uint32_t t) { return CategoryOf(t) == kEmail; });
    return s;
}

class PstInterop : public kd::test::SandboxTest,
                   public ::testing::WithParamInterface<const char*> {};

// The independent reader (readpst) writes every contact it finds as a vCard; both readers must
// agree on the names, the telephone numbers and the e-mail addresses.
TEST_P(PstInterop, AgreesWithTheIndependentReader) {
    std::string name = GetParam();
    if (!HaveSample(name))
        GTEST_SKIP() << "the real sample " << SampleDir() << "/" << name << " is missing";
    if (!kd::test::FileExists("/usr/bin/readpst")) {
        GTEST_SKIP() << "readpst (Debian pst-utils) is not installed";
    }
    // The independent reader writes its vCards into the sandbox, so the files go away with it.
    std::string out = sandbox.path("readpst");
    mkdir(out.c_str(), 0755);
    auto run =
        kd::test::Run("/usr/bin/readpst", {"-tc", "-cv", "-o", out, SampleDir() + "/" + name});
    // Its output is printed when it fails, since nothing can be compared without its files.
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<std::string> files;
    FilesBelow(out, files);
    std::vector<Summary> theirs;
    for (const std::string& f : files) {
        VCardParseResult parsed;
        ParseVCards(kd::test::ReadFile(f), parsed);
        for (const VCard& card : parsed.cards) {
            // Straight from the card's lines: N for the names, TEL and EMAIL as written.
            Summary s;
            for (const VCardProperty& p : card.properties) {
                if (p.name == "N") {
                    // Two components are kept: a missing given name becomes empty and any further
                    // components are dropped.
                    std::vector<std::string> n = VCardComponents(p.value);
                    n.resize(2);
                    s.surname = n[0];
                    s.given = n[1];
                } else if (p.name == "TEL" && !p.value.empty()) {
                    s.numbers.push_back(VCardUnescape(p.value));
                } else if (p.name == "EMAIL" && !p.value.empty()) {
                    s.mails.push_back(VCardUnescape(p.value));
                }
            }
            std::sort(s.numbers.begin(), s.numbers.end());
            std::sort(s.mails.begin(), s.mails.end());
            // Telephone numbers are made unique on both sides, while e-mail addresses keep their
            // repeats.
            s.numbers.erase(std::unique(s.numbers.begin(), s.numbers.end()), s.numbers.end());
            theirs.push_back(s);
        }
    }
    std::vector<Summary> ours;
    for (const auto& rec : ReadSample(name).records) {
        Summary s = Summarise(rec);
        s.numbers.erase(std::unique(s.numbers.begin(), s.numbers.end()), s.numbers.end());
        ours.push_back(s);
    }
    // Both lists are sorted so that the order in which each reader finds contacts does not matter.
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Samples, PstInterop,
                         ::testing::Values("SampleContacts.pst", "dist-list.pst"),
                         [](const auto& param) {
                             std::string n = param.param;
                             // The part before the first dot names the case; "dist-list" becomes
                             // "DistList" because hyphens are not allowed in test names.
                             return n.substr(0, n.find('.')) == "dist-list"
                                        ? std::string("DistList")
                                        : std::string("SampleContacts");
                         });

}  // namespace
}  // namespace kd::contacts
