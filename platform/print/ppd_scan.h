// Reading one value out of a printer's PPD as it arrives from the print server, in pieces of any
// size, without holding the whole file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kd::print {

// Finds the first line "<keyword>: value" (keyword with its leading '*', e.g.
// "*ZORVDriverVersion") and keeps its value: without its quotes, blanks trimmed. A keyword
// followed by an option ("*Keyword Option: ...") or by more letters is another keyword.
class PpdValueScanner {
  public:
    enum class State {
        kSearching,  // not seen yet
        kFound,      // value() holds the value
        kMalformed,  // the line is there but its value cannot be read (quote not closed on the
                     // line, or the line is longer than a PPD line may be)
    };

    // The longest line a PPD may have, with a margin; longer lines are not kept whole.
    static constexpr size_t kMaxLine = 512;

    explicit PpdValueScanner(std::string keyword);

    // Feeds the next piece of the file. Does nothing once the line was seen.
    void Feed(std::string_view data);
    // The end of the file: a last line without a line end counts too.
    void Finish();

    State state() const { return state_; }
    bool done() const { return state_ != State::kSearching; }
    const std::string& value() const { return value_; }

  private:
    void EndOfLine();

    std::string keyword_;
    std::string line_;  // the current line, up to kMaxLine bytes
    bool lineTooLong_ = false;
    State state_ = State::kSearching;
    std::string value_;
};

// A driver version: decimal digits only, at most INT_MAX. -1 for anything else.
int ParseDriverVersion(std::string_view text);

}  // namespace kd::print
