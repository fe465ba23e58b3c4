// The driver version line of a PPD, read in pieces as it comes from the server.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "platform/print/ppd_scan.h"

namespace {

using kd::print::ParseDriverVersion;
using kd::print::PpdValueScanner;
using State = PpdValueScanner::State;

// Feeds `text` in slices of `piece` bytes and stops feeding as soon as the scanner reports done.
// Finish then lets a last line without a line end still be judged. For example, 10 bytes in pieces
// of 3 arrive as 3, 3, 3 and 1.
PpdValueScanner Scan(const std::string& text, size_t piece) {
    PpdValueScanner scanner("*ZORVDriverVersion");
    for (size_t pos = 0; pos < text.size() && !scanner.done(); pos += piece)
        scanner.Feed(std::string_view(text).substr(pos, piece));
    scanner.Finish();
    return scanner;
}

TEST(PpdValueScanner, FindsTheFirstVersionLineWhateverTheReadsLookLike) {
    struct Case {
        const char* what;
        std::string text;
        State state;
        std::string value;
    };
    // The "*% " prefix makes this a comment line, and its length exceeds kMaxLine by 50. It is too
    // long both as a plain line and as the value of a version line.
    const std::string longLine = "*% " + std::string(PpdValueScanner::kMaxLine + 50, 'x');
    const Case cases[] = {
        {"quoted", "*PPD-Adobe: \"4.3\"\n*ZORVDriverVersion: \"3\"\n*End\n", State::kFound, "3"},
        {"unquoted, CRLF", "*A: b\r\n*ZORVDriverVersion: 12\r\n", State::kFound, "12"},
        {"CR line ends", "*A: b\r*ZORVDriverVersion: \"5\"\r*B: c\r", State::kFound, "5"},
        {"last line without line end", "*A: b\n*ZORVDriverVersion: \"6\"", State::kFound, "6"},
        {"blanks around the value", "*ZORVDriverVersion:\t \"  7 \"  \n", State::kFound, "7"},
        {"the first of two lines", "*ZORVDriverVersion: \"4\"\n*ZORVDriverVersion: \"5\"\n",
         State::kFound, "4"},
        {"empty value", "*ZORVDriverVersion: \"\"\n", State::kFound, ""},
        {"value text is kept as it is", "*ZORVDriverVersion: \"drei\"\n", State::kFound, "drei"},
        {"a longer keyword", "*ZORVDriverVersionX: \"9\"\n", State::kSearching, ""},
        {"keyword with an option", "*ZORVDriverVersion Fax: \"9\"\n", State::kSearching, ""},
        {"in a comment", "*% *ZORVDriverVersion: \"9\"\n", State::kSearching, ""},
        {"not at the line start", " *ZORVDriverVersion: \"9\"\n", State::kSearching, ""},
        {"keyword case matters", "*zorvdriverversion: \"9\"\n", State::kSearching, ""},
        {"no such line", "*PPD-Adobe: \"4.3\"\n*NickName: \"x\"\n", State::kSearching, ""},
        {"empty file", "", State::kSearching, ""},
        {"quote not closed on its line", "*ZORVDriverVersion: \"3\n\"\n", State::kMalformed, ""},
        {"over-long version line", "*ZORVDriverVersion: \"" + longLine + "\"\n", State::kMalformed,
         ""},
        {"an over-long line does not hide the next", longLine + "\n*ZORVDriverVersion: \"8\"\n",
         State::kFound, "8"},
    };
    for (const Case& c : cases) {
        // Each case runs with every slice size. Pieces of 1 split the keyword, the quotes and a
        // CRLF across calls, while 4096 hands over each text whole, so all three must agree.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}}) {
            PpdValueScanner s = Scan(c.text, piece);
            EXPECT_EQ(s.state(), c.state) << c.what << ", pieces of " << piece;
            EXPECT_EQ(s.value(), c.value) << c.what << ", pieces of " << piece;
        }
    }
}

// Once done() is true, a later Feed changes nothing, and the value of the first line stays.
TEST(PpdValueScanner, StopsTakingInputOnceTheLineWasSeen) {
    PpdValueScanner s("*ZORVDriverVersion");
    s.Feed("*ZORVDriverVersion: \"1\"\n");
    ASSERT_TRUE(s.done());
    s.Feed("*ZORVDriverVersion: \"2\"\n");
    s.Finish();
    EXPECT_EQ(s.value(), "1");
}

// Only plain decimal digits whose value fits in an int give a version; anything else gives -1.
// Leading zeros are accepted ("007" is 7), but 2147483648, one past INT_MAX, is refused. Signs,
// blanks, a point, hex and the empty string are refused as well.
TEST(ParseDriverVersion, TakesDecimalNumbersOnly) {
    struct Case {
        const char* text;
        int version;
    };
    const Case cases[] = {
        {"3", 3},           {"0", 0},
        {"007", 7},         {"2147483647", INT_MAX},
        {"2147483648", -1}, {"99999999999999999999", -1},
        {"3.0", -1},        {"-1", -1},
        {"+3", -1},         {"3a", -1},
        {"drei", -1},       {"0x10", -1},
        {"", -1},           {" 3", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseDriverVersion(c.text), c.version) << c.text;
}

}  // namespace
