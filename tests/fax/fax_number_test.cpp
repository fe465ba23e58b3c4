/*
 * FaxNumber::Check accepts text of at most kMaxBytes bytes that holds no control character,
 * returns it unchanged, and otherwise reports the reason through its out parameter. Length is
 * counted in bytes, not characters. Each reason also has a German message for the user and an
 * English one for the log.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/fax/fax_number.h"

namespace {

using kd::fax::FaxNumber;
using kd::fax::NumberProblem;

// DEL, the C1 control U+009B (encoded as C2 9B) and an embedded NUL count as control characters,
// just as tab and line breaks do. The NUL row passes an explicit length of 5 because the literal
// would otherwise end at the NUL.
TEST(FaxNumber, ValidNumbersPassUnchangedOthersAreRefusedWithTheirReason) {
    struct Row {
        std::string text;
        NumberProblem problem;
    } rows[] = {
        {"", NumberProblem::None},
        {"+49 (30) 1234-5#*", NumberProblem::None},
        {"/home/u/fax.sff", NumberProblem::None},  // a local file stays a destination
        {"030 M\xC3\xBCller", NumberProblem::None},
        {std::string(FaxNumber::kMaxBytes, '9'), NumberProblem::None},
        {std::string(FaxNumber::kMaxBytes + 1, '9'), NumberProblem::TooLong},
        {"030\t1234", NumberProblem::ControlCharacter},
        {"0301234\r\nX-Options: 0", NumberProblem::ControlCharacter},
        {"030\x7f", NumberProblem::ControlCharacter},
        {"030\xC2\x9B"
         "1",
         NumberProblem::ControlCharacter},
        {std::string("030\0"
                     "1",
                     5),
         NumberProblem::ControlCharacter},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text.substr(0, 40));
        // TooLong is preset so that Check must overwrite it, setting None on success as well.
        NumberProblem problem = NumberProblem::TooLong;
        const std::optional<FaxNumber> number = FaxNumber::Check(r.text, &problem);
        EXPECT_EQ(problem, r.problem);
        EXPECT_EQ(number.has_value(), r.problem == NumberProblem::None);
        if (number) {
            EXPECT_EQ(number->text(), r.text);
        }
    }
}

TEST(FaxNumber, UmlautsCountInBytes) {
    std::string umlauts;
    // Each ü is two bytes, so 64 of them make 128 bytes, one more than the 127 allowed. Dropping
    // one leaves 126 bytes, which passes.
    for (int i = 0; i < 64; ++i) umlauts += "\xC3\xBC";  // 64 characters, 128 bytes
    EXPECT_FALSE(FaxNumber::Check(umlauts));
    EXPECT_TRUE(FaxNumber::Check(umlauts.substr(2)));
}

TEST(FaxNumber, TheUserReadsGermanTheLogEnglish) {
    // With 128 bytes, both messages give the length and the limit of 127. None has no message and
    // yields an empty string.
    const std::string longNumber(128, '1');
    EXPECT_EQ(kd::fax::GermanNumberProblem(NumberProblem::TooLong, longNumber),
              "Die angegebene Rufnummer ist zu lang: 128 Zeichen, erlaubt sind höchstens 127.");
    EXPECT_EQ(kd::fax::GermanNumberProblem(NumberProblem::ControlCharacter, "030\n1"),
              "Die angegebene Rufnummer enthält ein Steuerzeichen (etwa einen Zeilenumbruch oder "
              "Tabulator).");
    EXPECT_EQ(kd::fax::EnglishNumberProblem(NumberProblem::TooLong, longNumber),
              "the number is too long: 128 bytes, at most 127 are allowed");
    EXPECT_EQ(kd::fax::EnglishNumberProblem(NumberProblem::ControlCharacter, "030\n1"),
              "the number holds a control character");
    EXPECT_EQ(kd::fax::GermanNumberProblem(NumberProblem::None, "030"), "");
}

}  // namespace
