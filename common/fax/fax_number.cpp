/*
 * Checks fax number text against the header's length limit and control-character rule, and turns a
 * found problem into German text for the user or English text for a log line. Check returns a
 * FaxNumber only when no problem is found; the message functions take the same text so the
 * too-long message can give its size.
 */
#include "common/fax/fax_number.h"

#include "base/text/control.h"

namespace kd::fax {

std::optional<FaxNumber> FaxNumber::Check(std::string_view text, NumberProblem* problem) {
    NumberProblem found = NumberProblem::None;
    // Length is tested first, so a 128-byte text holding a tab reports TooLong, not
    // ControlCharacter.
    if (text.size() > kMaxBytes)
        found = NumberProblem::TooLong;
    else if (kd::text::HasControlCharacter(text))
        found = NumberProblem::ControlCharacter;
    // Written on success too (as None), so a reused variable never keeps an earlier reason.
    if (problem != nullptr) *problem = found;
    if (found != NumberProblem::None) return std::nullopt;
    return FaxNumber(text);
}

std::string GermanNumberProblem(NumberProblem problem, std::string_view text) {
    switch (problem) {
        case NumberProblem::None:
            break;
        case NumberProblem::TooLong:
            return "Die angegebene Rufnummer ist zu lang: " + std::to_string(text.size()) +
                   " Zeichen, erlaubt sind höchstens " + std::to_string(FaxNumber::kMaxBytes) + ".";
        case NumberProblem::ControlCharacter:
            return "Die angegebene Rufnummer enthält ein Steuerzeichen (etwa einen "
                   "Zeilenumbruch oder Tabulator).";
    }
    // None, and any value outside the enum, end here with an empty string.
    return {};
}

std::string EnglishNumberProblem(NumberProblem problem, std::string_view text) {
    switch (problem) {
        case NumberProblem::None:
            break;
        case NumberProblem::TooLong:
            return "the number is too long: " + std::to_string(text.size()) + " bytes, at most " +
                   std::to_string(FaxNumber::kMaxBytes) + " are allowed";
        case NumberProblem::ControlCharacter:
            return "the number holds a control character";
    }
    return {};
}

}  // namespace kd::fax
