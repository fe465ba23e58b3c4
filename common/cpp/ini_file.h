// The profile file form: "[section]" lines, "key=value" lines, names without regard to case.
// Lines that are neither (comments, blank lines, anything malformed) are kept as they are, so a
// rewrite never loses what an administrator wrote.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::ini {

class IniDocument {
  public:
    static IniDocument Parse(std::string_view text);
    std::string Serialize() const;

    // The value of the first `key` in the first matching section, blanks around it and one pair
    // of enclosing quotes removed. Nothing when the key is missing.
    std::optional<std::string> Get(std::string_view section, std::string_view key) const;
    // Sets (or with nullopt deletes) the key; adds the section at the end when missing. Returns
    // true when the text of the file changed.
    bool Set(std::string_view section, std::string_view key,
             const std::optional<std::string>& value);

  private:
    enum class Kind { kSection, kKey, kOther };
    struct Line {
        std::string text;  // the line as written, without its line ending
        Kind kind = Kind::kOther;
        std::string name;   // section or key name, trimmed
        std::string value;  // key value, trimmed and unquoted
    };
    static Line ParseLine(std::string text);
    // Index of the first line of the key, or -1; `sectionEnd` gets the index after the last key
    // line of the first matching section (-1 when the section is missing).
    long Find(std::string_view section, std::string_view key, long* sectionEnd) const;

    std::vector<Line> lines_;
    std::string eol_ = "\n";
    bool finalEol_ = true;
};

// True when `text` can be written as a section name, key or value without changing the file's
// structure (no line breaks, no brackets or equals signs where they would be misread).
bool ValidSection(std::string_view section);
bool ValidKey(std::string_view key);
bool ValidValue(std::string_view value);

}  // namespace kd::ini
