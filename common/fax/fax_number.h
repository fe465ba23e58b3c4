// The one home of a fax number's checked form: its one length limit and its one rule for
// control characters, for every way a number comes in (the command line, the number window,
// the fax service's job) on its way to the request line. Code past the entry points takes a
// FaxNumber and checks nothing again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kd::fax {

enum class NumberProblem {
    None,
    TooLong,           // more than FaxNumber::kMaxBytes bytes
    ControlCharacter,  // a C0 or C1 control or DEL: it could end the request line
};

class FaxNumber {
  public:
    // The longest number anyone may type (the number window, `zorvclient FILE NUMBER`). Every
    // field a number passes on the way from there to the server holds it whole: the fax
    // service's fields and the request record's `to` take 255 bytes. A number is never cut:
    // one that is too long is refused where it comes in.
    static constexpr size_t kMaxBytes = 127;

    // The checked form of `text`, or nothing with the reason in *problem (when given). An
    // empty text is an empty number: whether one is needed is the caller's question.
    static std::optional<FaxNumber> Check(std::string_view text, NumberProblem* problem = nullptr);

    const std::string& text() const { return text_; }
    const char* c_str() const { return text_.c_str(); }
    bool empty() const { return text_.empty(); }

  private:
    explicit FaxNumber(std::string_view text) : text_(text) {}
    std::string text_;
};

// The problem for the user who typed `text`, in German; empty for None.
std::string GermanNumberProblem(NumberProblem problem, std::string_view text);
// The problem for a log line, in English; empty for None.
std::string EnglishNumberProblem(NumberProblem problem, std::string_view text);

}  // namespace kd::fax
