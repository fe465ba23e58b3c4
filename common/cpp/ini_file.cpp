/*
 * Parses the profile text into a list of lines, each keeping its own text and, for section headers
 * and key lines, a trimmed name and value. Get and Set both go through Find, which looks only at
 * the first section whose name matches and the first matching key inside it. Set rewrites or
 * removes that one line, inserts a new key after the section's last key line, or appends a new
 * section at the end. Serialize joins the stored texts with the line ending Parse saw most often,
 * so untouched lines come back byte for byte.
 */
#include "common/cpp/ini_file.h"

#include "common/cpp/textutil.h"

namespace kd::ini {

IniDocument::Line IniDocument::ParseLine(std::string text) {
    Line l;
    l.text = std::move(text);
    std::string_view t = Trim(l.text);
    // A line holding a NUL byte stays kOther, like comments and blanks, so it is never read or
    // rewritten as a key.
    if (t.empty() || t.front() == ';' || t.front() == '#' || l.text.find('\0') != std::string::npos)
        return l;
    // A '[' line without ']' stays kOther; anything after ']' is ignored, so "[main] x" names
    // section "main".
    if (t.front() == '[') {
        auto close = t.find(']');
        if (close != std::string_view::npos) {
            l.kind = Kind::kSection;
            l.name = std::string(Trim(t.substr(1, close - 1)));
        }
        return l;
    }
    auto eq = t.find('=');
    if (eq == std::string_view::npos) return l;
    std::string_view key = Trim(t.substr(0, eq));
    if (key.empty()) return l;
    std::string_view value = Trim(t.substr(eq + 1));
    // Only a matching pair is removed: "'abc'" gives abc, a lone "'" stays, and "\"x'" keeps both
    // quotes.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    l.kind = Kind::kKey;
    l.name = std::string(key);
    l.value = std::string(value);
    return l;
}

IniDocument IniDocument::Parse(std::string_view text) {
    IniDocument doc;
    size_t crlf = 0, lf = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        // Only lines ended by '\n' are counted; "a\r\nb\n" ties 1 to 1 and keeps "\n", since CRLF
        // needs a majority.
        if (nl != std::string_view::npos) {
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
                ++crlf;
            } else {
                ++lf;
            }
        }
        doc.lines_.push_back(ParseLine(std::string(line)));
        // A text without a final newline clears finalEol_, so Serialize does not add one; an empty
        // text gives no lines.
        if (nl == std::string_view::npos) {
            doc.finalEol_ = false;
            break;
        }
        pos = nl + 1;
    }
    if (crlf > lf) doc.eol_ = "\r\n";
    return doc;
}

std::string IniDocument::Serialize() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
        out += lines_[i].text;
        if (i + 1 < lines_.size() || finalEol_) out += eol_;
    }
    return out;
}

long IniDocument::Find(std::string_view section, std::string_view key, long* sectionEnd) const {
    *sectionEnd = -1;
    bool inSection = false;
    bool seen = false;  // only the first section of that name counts, as for the key
    long found = -1;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        if (l.kind == Kind::kSection) {
            // A later section of the same name sets inSection back to false, so its keys are
            // neither found nor counted for sectionEnd.
            inSection = !seen && EqualsNoCase(l.name, section);
            if (inSection) {
                seen = true;
                *sectionEnd = static_cast<long>(i) + 1;
            }
            continue;
        }
        if (!inSection || l.kind != Kind::kKey) continue;
        *sectionEnd = static_cast<long>(i) + 1;
        if (found < 0 && EqualsNoCase(l.name, key)) found = static_cast<long>(i);
    }
    return found;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
    long end = -1;
    long i = Find(section, key, &end);
    if (i < 0) return std::nullopt;
    return lines_[static_cast<size_t>(i)].value;
}

bool IniDocument::Set(std::string_view section, std::string_view key,
                      const std::optional<std::string>& value) {
    long end = -1;
    long i = Find(section, key, &end);
    if (i >= 0) {
        Line& l = lines_[static_cast<size_t>(i)];
        if (!value) {
            lines_.erase(lines_.begin() + i);
            return true;
        }
        // Keep the spelling of the name the administrator chose.
        std::string text = l.name + "=" + *value;
        // Unchanged text returns false, so Update leaves the file alone.
        if (text == l.text) return false;
        l = ParseLine(std::move(text));
        return true;
    }
    if (!value) return false;
    Line added = ParseLine(std::string(key) + "=" + *value);
    if (end >= 0) {
        lines_.insert(lines_.begin() + end, std::move(added));
        return true;
    }
    // A blank line separates the new section from earlier content; finalEol_ makes the file end
    // with a line break.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back(ParseLine(""));
    std::string header;  // appended piecewise: GCC 12 misreads "[" + text as an overlap
    header.reserve(section.size() + 2);
    header.append("[").append(section).append("]");
    lines_.push_back(ParseLine(std::move(header)));
    lines_.push_back(std::move(added));
    finalEol_ = true;
    return true;
}

namespace {

bool HasBreak(std::string_view s) {
    // The length 3 puts the NUL into the set; a plain literal would end before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool ValidSection(std::string_view section) {
    return !Trim(section).empty() && !HasBreak(section) &&
           section.find(']') == std::string_view::npos;
}

bool ValidKey(std::string_view key) {
    std::string_view t = Trim(key);
    // These mirror ParseLine: a key with '=' or starting with '[', ';' or '#' would be read back
    // as another key or another kind of line.
    return !t.empty() && !HasBreak(key) && key.find('=') == std::string_view::npos &&
           t.front() != '[' && t.front() != ';' && t.front() != '#';
}

bool ValidValue(std::string_view value) {
    return !HasBreak(value);
}

}  // namespace kd::ini
