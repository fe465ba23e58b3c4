#include <gtest/gtest.h>

#include <string>

#include "base/text/control.h"
#include "base/text/field_width.h"
#include "base/text/utf.h"

namespace {

using namespace kd::text;
using namespace std::string_literals;

// Shown in a failing row: bytes as hexadecimal, so that invisible ones can be told apart.
std::string Hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
        out += ' ';
    }
    return out;
}

TEST(Utf8ToUtf16, EachMalformedByteIsOneReplacementAndDecodingGoesOn) {
    struct Row {
        std::string utf8;
        std::u16string utf16;
        bool valid;
    } rows[] = {
        {"", u"", true},
        {"Fax 030", u"Fax 030", true},
        {"a\0b"s, u"a\0b"s, true},                                 // NUL is a character in a view
        {"\xC3\xA4\xE2\x82\xAC", u"\u00E4\u20AC", true},           // 2 and 3 bytes
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},               // 4 bytes: a surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF", true},               // U+10FFFF, the last one
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // beyond Unicode
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},            // an encoded surrogate
        {"\xC0\xAF", u"\uFFFD\uFFFD", false},                      // overlong '/'
        {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},            // overlong in three bytes
        {"\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // overlong in four bytes
        {"\xC3", u"\uFFFD", false},                                // cut at the end
        {"\xE2\x82x", u"\uFFFD\uFFFDx", false},                    // cut, then a character
        {"\xC3\xC3\xA4", u"\uFFFD\u00E4", false},                  // the next byte starts anew
        {"\x80z\xFF", u"\uFFFDz\uFFFD", false},                    // stray bytes
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Hex(r.utf8));
        EXPECT_EQ(Utf8ToUtf16(r.utf8), r.utf16);
        EXPECT_EQ(IsValidUtf8(r.utf8), r.valid);
        // Repair keeps what is valid and gives the same characters as the conversion.
        EXPECT_EQ(Utf8ToUtf16(RepairUtf8(r.utf8)), r.utf16);
        EXPECT_TRUE(IsValidUtf8(RepairUtf8(r.utf8)));
        if (r.valid) {
            EXPECT_EQ(RepairUtf8(r.utf8), r.utf8);
            EXPECT_EQ(Utf16ToUtf8(r.utf16), r.utf8);  // and back, byte for byte
        }
    }
}

TEST(Utf16ToUtf8, UnpairedSurrogatesBecomeReplacements) {
    struct Row {
        std::u16string utf16;
        std::string utf8;
    } rows[] = {
        {u"\xD83D", "\xEF\xBF\xBD"},                      // a high one at the end
        {u"\xDE00x", "\xEF\xBF\xBDx"},                    // a low one alone
        {u"\xD83Dx\xDE00", "\xEF\xBF\xBDx\xEF\xBF\xBD"},  // a pair split by a character
        {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // the wrong order
        {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Hex(r.utf8));
        EXPECT_EQ(Utf16ToUtf8(r.utf16), r.utf8);
    }
}

TEST(Utf16ZToUtf8, StopsAtTheTerminatorOrTheLimitAndTakesNull) {
    const char16_t text[] = u"Fax\0hidden";
    EXPECT_EQ(Utf16ZToUtf8(text), "Fax");
    EXPECT_EQ(Utf16Length(text, 2), 2u);
    EXPECT_EQ(Utf16ZToUtf8(text, 2), "Fa");
    EXPECT_EQ(Utf16ZToUtf8(nullptr), "");
    EXPECT_EQ(Utf16Length(nullptr, 10), 0u);
}

TEST(ControlCharacters, C0DelAndC1AreFoundAndReplacedWholeEverythingElseStays) {
    struct Row {
        std::string text;
        bool has;
        std::string replaced;  // with '?'
    } rows[] = {
        {"030 1234-5", false, "030 1234-5"},
        {"\xC3\xA4\xC2\xA0\xE2\x82\xAC", false, "\xC3\xA4\xC2\xA0\xE2\x82\xAC"},  // ä, NBSP, €
        {"a\tb", true, "a?b"},
        {"a\r\nb", true, "a??b"},
        {"\0"s, true, "?"},
        {"a\x7F", true, "a?"},
        {"\x1B[2J", true, "?[2J"},
        {"a\xC2\x85z", true, "a?z"},  // NEL, one character of two bytes
        {"\xC2\x9B"
         "2J",
         true, "?2J"},  // CSI
        {"\xC2\x80\xC2\x9F", true, "??"},
        {"\xC2", false, "\xC2"},                  // a cut sequence is no control character
        {"\xE2\x82\x85", false, "\xE2\x82\x85"},  // 85 inside another character
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(Hex(r.text));
        EXPECT_EQ(HasControlCharacter(r.text), r.has);
        EXPECT_EQ(ReplaceControlCharacters(r.text, '?'), r.replaced);
        std::string removed = r.replaced;
        std::erase(removed, '?');
        EXPECT_EQ(RemoveControlCharacters(r.text), removed);
        std::string buffer = r.text;
        buffer += '\0';  // the in-place form stops at the first NUL
        const size_t length = ReplaceControlCharacters(buffer.data(), '?');
        const std::string expect = r.text.find('\0') == 0 ? "" : r.replaced;
        EXPECT_EQ(std::string(buffer.c_str()), expect);
        EXPECT_EQ(length, expect.size());
    }
    EXPECT_TRUE(IsControlCharacter(U'\u0085'));
    EXPECT_FALSE(IsControlCharacter(U'\u00A0'));
    EXPECT_FALSE(IsControlByte('\xC2'));
}

TEST(FieldWidth, CutsBeforeACharacterThatDoesNotFitWhole) {
    const std::string text = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1 + 2 + 3 + 4 bytes
    struct Row {
        size_t max;
        size_t kept;
    } rows[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3},   {5, 3},
                {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 10}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.max);
        EXPECT_EQ(Utf8PrefixLength(text, r.max), r.kept);
        EXPECT_EQ(CutUtf8(text, r.max), text.substr(0, r.kept));
        EXPECT_TRUE(IsValidUtf8(CutUtf8(text, r.max)));
    }
}

}  // namespace
