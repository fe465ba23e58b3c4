/*
 * Tests the bounded text helpers: copying, appending and printf-style writing into fixed buffers,
 * case-insensitive comparisons, trimming, quote-aware tokenizing, shell-word splitting that
 * refuses shell syntax, and decimal prefix parsing. Each test passes inputs straight to one helper
 * and checks both its return value and the buffer or vector it fills. The table-driven tests pair
 * an input with the expected output, so a new case is one more row.
 */
#include "common/cpp/textutil.h"

#include <gtest/gtest.h>

#include <cstring>

// The size column is the whole destination including the terminator, so size 5 keeps four bytes of
// "hello" and size 1 keeps only the terminator; in the UTF-8 rows the cut backs up to the start of
// the character it would split.
TEST(TextCopy, CutsSilentlyAndAlwaysTerminates) {
    struct Row {
        const char* src;
        size_t size;
        const char* expected;
    } rows[] = {
        {"hello", 16, "hello"},
        {"hello", 6, "hello"},
        {"hello", 5, "hell"},
        {"hello", 1, ""},
        // "ä" is two bytes: a cut never leaves half of it behind.
        {"a\xC3\xA4" "b", 3, "a"},
        {"a\xC3\xA4" "b", 4, "a\xC3\xA4"},
        // A four-byte character cut anywhere inside disappears whole.
        {"x\xF0\x9F\x93\xA0", 4, "x"},
    };
    for (const auto& r : rows) {
        char buf[16];
        // Prefilling with 'Z' means a missing terminator shows up as trailing Z bytes and fails
        // the comparison, instead of passing on a buffer that happened to be zeroed.
        std::memset(buf, 'Z', sizeof buf);
        StrCopy(buf, r.size, r.src);
        EXPECT_STREQ(buf, r.expected) << "src=" << r.src << " size=" << r.size;
    }
}

TEST(TextCopy, AppendBoundedByDestination) {
    char buf[8] = "abc";
    // The result is the length now in the buffer, capped at size minus one: 3 existing plus 5
    // appended would be 8, but only 7 fit before the terminator, so the "h" is dropped.
    EXPECT_EQ(StrAppend(buf, sizeof buf, "defgh"), 7u);
    EXPECT_STREQ(buf, "abcdefg");
    // Appending to a buffer that is already full changes nothing and reports the same length of 7.
    EXPECT_EQ(StrAppend(buf, sizeof buf, "x"), 7u);
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(TextFormat, ReportsFullLengthAndCutsAtCharacterBoundary) {
    char buf[6];
    // Unlike StrAppend, StrPrintf reports the length the whole output would have had (8), while
    // the 6-byte buffer holds only 5 characters.
    EXPECT_EQ(StrPrintf(buf, sizeof buf, "%s", "abcdefgh"), 8);
    EXPECT_STREQ(buf, "abcde");
    // "abcd" + "é" (2 bytes) would need 6 bytes + terminator: the é goes.
    EXPECT_EQ(StrPrintf(buf, sizeof buf, "abcd%s", "\xC3\xA9"), 6);
    EXPECT_STREQ(buf, "abcd");
    // StrFormat returns a string sized to the whole output: 2 digits, the dash and 300 x's make
    // 303, with no fixed buffer cutting it.
    EXPECT_EQ(StrFormat("%d-%s", 42, std::string(300, 'x').c_str()).size(), 303u);
}

TEST(TextCompare, CaseInsensitiveTests) {
    EXPECT_TRUE(StartsWithNoCase("TEL:+49", "tel:"));
    EXPECT_FALSE(StartsWithNoCase("te", "tel:"));
    EXPECT_TRUE(EndsWithNoCase("job.KDJ", ".kdj"));
    EXPECT_FALSE(EndsWithNoCase("job.kdjx", ".kdj"));
    EXPECT_TRUE(EqualsNoCase("ZORVClient-Drucker", "zorvclient-drucker"));
}

TEST(TextTrim, RemovesBlanksTabsAndLineBreaks) {
    // Blanks, tabs and line breaks go from both ends, but the blank inside "x y" stays.
    EXPECT_EQ(Trim(" \t\r\n x y \r\n"), "x y");
    EXPECT_EQ(Trim(" \t "), "");
    char buf[] = "  abc\t\n";
    EXPECT_STREQ(TrimInPlace(buf), "abc");
}

TEST(TextTokenize, KeepsQuotedWordsTogether) {
    struct Row {
        const char* text;
        const char* delims;
        std::vector<std::string> expected;
    } rows[] = {
        {"a b  c", " ", {"a", "b", "c"}},
        {"file \"my fax.pdf\" 123", " ", {"file", "my fax.pdf", "123"}},
        {"x,'a;b';c", ",;", {"x", "a;b", "c"}},
        {"say \"\" end", " ", {"say", "", "end"}},
        {"", " ", {}},
        {"unterminated \"quote here", " ", {"unterminated", "quote here"}},
    };
    // Runs of delimiters give no empty tokens, an empty quoted pair does give one, quote marks are
    // dropped, and an unterminated quote runs to the end of the text.
    for (const auto& r : rows) EXPECT_EQ(Tokenize(r.text, r.delims), r.expected) << r.text;
}

TEST(TextShellWords, SplitsAsAShellWouldAndRefusesWhatNeedsOne) {
    struct Row {
        const char* text;
        std::vector<std::string> words;  // empty: refused
    } rows[] = {
        {"/usr/bin/xterm -e true", {"/usr/bin/xterm", "-e", "true"}},
        {"faxapp", {"faxapp"}},
        {"  a\t b  ", {"a", "b"}},
        {"'/opt/my fax/app' --title \"Fax Queue\"", {"/opt/my fax/app", "--title", "Fax Queue"}},
        {R"(my\ fax\\app)", {"my fax\\app"}},
        {R"(a"b c"d'e f'g)", {"ab cde fg"}},
        {R"("say \"hi\" \$x \n")", {"say \"hi\" $x \\n"}},
        {R"('it''s' 'a\b')", {"its", "a\\b"}},
        {"x '' \"\"", {"x", "", ""}},
        {"app --url=http://h/a?b=1&c=2", {}},  // & outside quotes
        {"app 'http://h/a?b=1&c=2'", {"app", "http://h/a?b=1&c=2"}},
        {"app; rm -rf ~", {}},
        {"app > out", {}},
        {"app $HOME", {}},
        {"app \"$HOME\"", {}},
        {"app `id`", {}},
        {"app 'open", {}},
        {"app \"open", {}},
        {"app \\", {}},
        {"app\nrm", {}},
        {"app '\r'", {}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& r : rows) {
        // The "stale" entry proves the output is overwritten: on a refusal the vector must come
        // back empty, not keep what it held before.
        std::vector<std::string> words = {"stale"};
        std::string why;
        EXPECT_EQ(SplitShellWords(r.text, words, &why), !r.words.empty()) << r.text << ": " << why;
        EXPECT_EQ(words, r.words) << r.text;
        if (r.words.empty()) {
            // Every refusal must also say why, so the reason can be shown or logged.
            EXPECT_FALSE(why.empty()) << r.text;
        }
    }
}

TEST(TextNumbers, DecimalPrefix) {
    size_t used = 0;
    EXPECT_EQ(ParseDecimalPrefix("12abc", &used), 12);
    EXPECT_EQ(used, 2u);
    // Leading blanks and a minus sign are accepted before the digits.
    EXPECT_EQ(ParseDecimalPrefix(" -7", &used), -7);
    EXPECT_EQ(ParseDecimalPrefix("abc", &used), 0);
    EXPECT_EQ(used, 0u);
    // A value too large for long saturates at LONG_MAX instead of wrapping.
    EXPECT_EQ(ParseDecimalPrefix("99999999999999999999999"), LONG_MAX);
}
