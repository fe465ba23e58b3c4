// The hive as data and its REGEDIT4 text form: the exact form written, the forms read, damaged
// files, and that every hive survives a write and a read unchanged.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry/hive.h"
#include "tests/harness/sandbox.h"

using namespace kd::reg;

namespace {

// Returns null when either the key or the value is absent, so callers can test both at once.
const Value* Find(const Hive& h, const char* key, const char* name) {
    const Key* k = h.Find(key);
    return k ? k->FindValue(name) : nullptr;
}

// The "<missing>" marker makes a failed lookup show up as a readable mismatch in EXPECT_EQ rather
// than a crash.
std::string Text(const Hive& h, const char* key, const char* name) {
    const Value* v = Find(h, key, name);
    return v ? v->data : "<missing>";
}

}  // namespace

TEST(HiveText, WritesTheRegedit4Form) {
    Hive h;
    Key* k = h.Create("SOFTWARE\\HALVORIN\\ZORVKX");
    ASSERT_NE(k, nullptr);
    k->SetValue(StringValue("", "ZORV Client"));
    k->SetValue(StringValue("Path", "C:\\temp\\\"x\""));
    k->SetValue(DwordValue("KXTPTimeout", 600));
    // The std::string length constructor keeps the embedded NUL bytes, which a plain C string
    // would cut off.
    k->SetValue(BinaryValue("MRUFax", std::string("01\0\xc3\xa4\0\0", 7), kTypeMultiString));
    k->SetValue(BinaryValue("Win", std::string(30, '\x11')));
    k->SetValue(StringValue("Lines", "a\r\nb"));
    h.Create("SOFTWARE\\HALVORIN\\ZORVKX\\Contacts");
    // SerializeHive writes each ancestor created by Create as its own empty section, keeps the
    // values in the order they were set, and puts subkeys after their parent. 600 appears as
    // dword:00000258, eight hex digits. The 30 binary bytes wrap after 22 onto a two-space
    // continuation line. "Lines" is written as hex(1) with a trailing 00 byte.
    EXPECT_EQ(SerializeHive(h),
              "REGEDIT4\n"
              "\n"
              "[SOFTWARE]\n"
              "\n"
              "[SOFTWARE\\HALVORIN]\n"
              "\n"
              "[SOFTWARE\\HALVORIN\\ZORVKX]\n"
              "@=\"ZORV Client\"\n"
              "\"Path\"=\"C:\\\\temp\\\\\\\"x\\\"\"\n"
              "\"KXTPTimeout\"=dword:00000258\n"
              "\"MRUFax\"=hex(7):30,31,00,c3,a4,00,00\n"
              "\"Win\"=hex:11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,11,\\\n"
              "  11,11,11,11,11,11,11,11\n"
              "\"Lines\"=hex(1):61,0d,0a,62,00\n"
              "\n"
              "[SOFTWARE\\HALVORIN\\ZORVKX\\Contacts]\n"
              "\n");
}

// Forms a person or another tool may write, and how they read.
TEST(HiveText, ReadsTheFormsPeopleWrite) {
    // One input text plus the key path, value name and data it must produce.
    struct Case {
        const char* what;
        std::string text;
        const char* key;
        const char* name;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"CRLF line ends and a byte order mark",
         "\xEF\xBB\xBFREGEDIT4\r\n\r\n[A]\r\n\"x\"=\"1\"\r\n", "A", "x", "1"},
        {"comments and blank lines", "REGEDIT4\n; note\n\n[A]\n; \"x\"=\"no\"\n\"x\"=\"yes\"\n",
         "A", "x", "yes"},
        {"blanks around '='", "REGEDIT4\n[A]\n\"x\" = \"v\"\n", "A", "x", "v"},
        {"a backslash that escapes nothing stays", "REGEDIT4\n[A]\n\"p\"=\"C:\\temp\"\n", "A", "p",
         "C:\\temp"},
        {"the default value", "REGEDIT4\n[A]\n@=\"label\"\n", "A", "", "label"},
        {"a value named @ is not the default", "REGEDIT4\n[A]\n\"@\"=\"at\"\n", "A", "@", "at"},
        {"'=' and ']' in names", "REGEDIT4\n[A]B]\n\"k=v]\"=\"1\"\n", "A]B", "k=v]", "1"},
        {"key sections in any case are one key",
         "REGEDIT4\n[Soft]\n\"a\"=\"1\"\n[SOFT]\n\"b\"=\"2\"\n", "soft", "B", "2"},
        {"the last of duplicate values wins", "REGEDIT4\n[A]\n\"x\"=\"1\"\n\"X\"=\"2\"\n", "A", "x",
         "2"},
        {"continued hex lines", "REGEDIT4\n[A]\n\"b\"=hex:01,02,\\\n   03,\\\n  04\n", "A", "b",
         "\x01\x02\x03\x04"},
        {"a trailing comma and one-digit bytes", "REGEDIT4\n[A]\n\"b\"=hex:1,a,\n", "A", "b",
         "\x01\x0a"},
        {"hex(1) loses its terminator", "REGEDIT4\n[A]\n\"s\"=hex(1):41,00\n", "A", "s", "A"},
        {"short dword", "REGEDIT4\n[A]\n\"n\"=dword:1e\n", "A", "n", std::string("\x1e\0\0\0", 4)},
        {"doubled and outer backslashes in a key path", "REGEDIT4\n[\\A\\\\B\\]\n\"x\"=\"1\"\n",
         "A\\B", "x", "1"},
    };
    // SCOPED_TRACE labels any failure with the case description, since all cases share one loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Hive h;
        std::vector<ParseProblem> problems;
        EXPECT_TRUE(ParseHive(c.text, h, &problems));
        // The streamed message is only evaluated when the expectation fails, which is exactly when
        // problems holds an entry to index.
        EXPECT_TRUE(problems.empty()) << problems[0].what;
        EXPECT_EQ(Text(h, c.key, c.name), c.data);
    }
}

TEST(HiveText, EmptyFileIsAnEmptyHiveAndNamesKeepTheirSpelling) {
    Hive h;
    EXPECT_TRUE(ParseHive("", h, nullptr));
    EXPECT_TRUE(ParseHive(" \n\n", h, nullptr));
    // Parsing empty or whitespace-only text must leave the hive equal to a default-constructed
    // one.
    EXPECT_EQ(h, Hive{});

    ASSERT_TRUE(ParseHive("REGEDIT4\n[Software\\Zorv]\n\"FaxServerName\"=\"a\"\n", h, nullptr));
    h.Create("SOFTWARE\\ZORV\\New");
    // Create and Find match "SOFTWARE\\ZORV" and "software\\zorv" to the existing key. Setting
    // "FAXSERVERNAME" replaces the data of "FaxServerName" but keeps the first spelling, as the
    // expected text shows.
    h.Find("software\\zorv")->SetValue(StringValue("FAXSERVERNAME", "b"));
    EXPECT_EQ(SerializeHive(h),
              "REGEDIT4\n\n[Software]\n\n[Software\\Zorv]\n\"FaxServerName\"=\"b\"\n\n"
              "[Software\\Zorv\\New]\n\n");
}

// Each file of the folder of damaged hives, the first problem it must report, and proof that
// the readable values around the damage are still there.
struct DamagedCase {
    const char* file;
    int line;
    const char* problem;
};

// Each fixture must also hold a readable FaxServerName string and a FaxRepeatMax dword of 7 under
// SOFTWARE\\HALVORIN\\ZORVKX, which the test below checks.
const DamagedCase kDamaged[] = {
    {"bad_line.reg", 5, "neither a key, a value nor a comment"},
    {"truncated_hex.reg", 6, "hex value cut off"},
    {"truncated_text.reg", 6, "text without a closing quote"},
    {"not_utf8.reg", 5, "bytes that are not UTF-8"},
    {"not_utf8_key.reg", 6, "bytes that are not UTF-8"},
    {"zero_filled.reg", 6, "NUL bytes"},
    {"no_header.reg", 1, "does not start with REGEDIT4"},
    {"bad_dword.reg", 5, "dword that is not 1 to 8 hex digits"},
};

TEST(HiveText, DamagedFilesReportTheLineAndKeepTheReadableValues) {
    for (const DamagedCase& c : kDamaged) {
        SCOPED_TRACE(c.file);
        std::string text =
            kd::test::ReadFile(kd::test::SourcePath("tests/registry/fixtures/damaged/") + c.file);
        Hive h;
        std::vector<ParseProblem> problems;
        EXPECT_FALSE(ParseHive(text, h, &problems));
        ASSERT_FALSE(problems.empty());
        EXPECT_EQ(problems[0].line, c.line);
        EXPECT_NE(problems[0].what.find(c.problem), std::string::npos) << problems[0].what;
        const char* key = "SOFTWARE\\HALVORIN\\ZORVKX";
        EXPECT_EQ(Text(h, key, "FaxServerName"), "fax.example");
        const Value* n = Find(h, key, "FaxRepeatMax");
        uint32_t number = 0;
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(DwordOf(*n, number));
        EXPECT_EQ(number, 7u);
        // What was damaged is not half there, and never lands in another key.
        EXPECT_EQ(h.Find(key)->values.size(), 2u);
        EXPECT_TRUE(h.Find(key)->subkeys.empty());
        // The readable rest writes out clean.
        Hive again;
        // Serializing the partial hive and parsing it again must give an equal hive with no
        // failure.
        EXPECT_TRUE(ParseHive(SerializeHive(h), again, nullptr));
        EXPECT_EQ(again, h);
    }
}

TEST(HiveText, AFloodOfBadLinesIsListedWithACap) {
    std::string text = "REGEDIT4\n[A]\n\"ok\"=\"1\"\n";
    for (int i = 0; i < 5000; ++i) text += "garbage\n";
    Hive h;
    std::vector<ParseProblem> problems;
    EXPECT_FALSE(ParseHive(text, h, &problems));
    // 5000 bad lines are listed up to a cap plus one summary entry. With 100 listed, the summary
    // counts 5000 - 100 = 4900, and the total is at most 101.
    EXPECT_LE(problems.size(), 101u);
    EXPECT_EQ(problems.back().what, "4900 more damaged lines");
    // The value before the flood must still be read despite the failure.
    EXPECT_EQ(Text(h, "A", "ok"), "1");
}

TEST(HiveText, RefusesNamesAHiveCannotHold) {
    Hive h;
    // Each refused path (an embedded newline, a 256-character segment, a byte that is not valid
    // UTF-8) must return null.
    EXPECT_EQ(h.Create("A\\B\nC"), nullptr);
    EXPECT_EQ(h.Create(std::string("A\\") + std::string(256, 'k')), nullptr);
    EXPECT_EQ(h.Create("A\\\xff"), nullptr);
    // Comparing with an empty hive proves the valid prefix "A" was not created before the bad
    // segment was rejected.
    EXPECT_EQ(h, Hive{});  // nothing half created
    EXPECT_TRUE(IsValidValueName(""));
    EXPECT_FALSE(IsValidValueName("a\tb"));
    EXPECT_FALSE(IsValidValueName("\xc3"));
    EXPECT_FALSE(h.DeleteTree(""));
    // errno tells the two DeleteTree failures apart: EINVAL for an empty path, ENOENT for a path
    // that does not exist.
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(h.DeleteTree("nope"));
    EXPECT_EQ(errno, ENOENT);
}

// Random hives made of awkward names and values: each one reads back equal and clean.
TEST(HiveText, EveryHiveReadsBackAsItWasWritten) {
    // The pieces include characters that have meaning in the REGEDIT4 syntax (quotes, backslashes,
    // '=', brackets, '@', ';') and the "hex:" and "dword:" prefixes, so escaping is exercised in
    // names.
    const std::vector<std::string> pieces = {"a",    "Z",      "\"",   "\\",   "=",  "]", "[",
                                             "@",    ";",      " ",    "-",    "ä",  "€", "😀",
                                             "hex:", "dword:", "\\\\", "\\\"", "x y"};
    // The text pieces add a NUL byte, CR LF, a tab and a byte that is not valid UTF-8, all of
    // which must survive as data.
    const std::vector<std::string> textPieces = {
        "", "plain", "\"", "\\", "\t", "\r\n", std::string("\0", 1), "\xff", "ä", "😀", "=", "\\\""};
    // A fixed seed makes every round, including a failing one, the same on each run.
    std::mt19937 rng(20240611);
    auto pick = [&](const std::vector<std::string>& from, int maxParts) {
        std::string s;
        // parts runs from 1 to maxParts. For example, with maxParts 4 and rng() % 4 == 2, three
        // pieces are joined.
        int parts = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxParts));
        for (int i = 0; i < parts; ++i) s += from[rng() % from.size()];
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        Hive h;
        int keys = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < keys; ++k) {
            std::string path;
            // depth 0 to 2 gives paths of one to three segments.
            int depth = static_cast<int>(rng() % 3);
            for (int d = 0; d <= depth; ++d) {
                std::string part = pick(pieces, 4);
                // Backslashes separate keys; in a key name they become something else.
                for (char& c : part)
                    if (c == '\\') c = '/';
                path += (d ? "\\" : "") + part;
            }
            // An empty path makes Create return the hive's root key, so values can be stored there
            // too.
            if (rng() % 10 == 0) path.clear();  // values at the hive's root
            Key* key = h.Create(path);
            ASSERT_NE(key, nullptr) << path;
            int values = static_cast<int>(rng() % 5);
            for (int v = 0; v < values; ++v) {
                // About one name in eight is empty, which is the key's default value.
                std::string name = rng() % 8 == 0 ? std::string() : pick(pieces, 4);
                switch (rng() % 7) {
                    case 0:
                        key->SetValue(StringValue(name, pick(textPieces, 5)));
                        break;
                    case 1:
                        key->SetValue(DwordValue(name, static_cast<uint32_t>(rng())));
                        break;
                    case 2:
                        key->SetValue(
                            BinaryValue(name, pick(pieces, 3) + '\0' + '\0', kTypeMultiString));
                        break;
                    case 3: {
                        // Random binary data of 0 to 199 bytes, so a value of zero length also
                        // occurs.
                        std::string bytes(rng() % 200, '\0');
                        for (char& c : bytes) c = static_cast<char>(rng());
                        key->SetValue(BinaryValue(name, bytes));
                        break;
                    }
                    case 4:
                        // A dword-typed value with only two bytes of data must still read back
                        // unchanged.
                        key->SetValue(BinaryValue(name, "\x01\x02", kTypeDword));
                        break;
                    case 5:
                        key->SetValue(BinaryValue(name, pick(textPieces, 3), kTypeExpandString));
                        break;
                    default:
                        // Raw type numbers 0 and 11 are passed as given and must survive the round
                        // trip.
                        key->SetValue(BinaryValue(name, pick(textPieces, 2), rng() % 2 ? 0 : 11));
                        break;
                }
            }
        }
        std::string text = SerializeHive(h);
        Hive back;
        std::vector<ParseProblem> problems;
        // On failure the message shows the round, the first problem and the whole written text, so
        // the case can be reproduced.
        ASSERT_TRUE(ParseHive(text, back, &problems))
            << "round " << round << ": line " << problems[0].line << ": " << problems[0].what
            << "\n"
            << text;
        // Equality covers the names, their spelling, the types and the data of every key and
        // value.
        ASSERT_EQ(back, h) << "round " << round << "\n" << text;
    }
}
