/*
 * Reads and writes the REGEDIT4 text form of a hive, and keeps a tree of keys in which each key
 * holds named, typed values. Parser splits the text into lines and walks them with a current key:
 * key lines move that pointer through Hive::Create, and value lines go through ValueLine, then
 * HexValue for hex forms, then Store. Each damaged line is reported with its 1-based number and
 * skipped, and the rest is still read. SerializeHive walks the tree depth first, and AppendValue
 * picks the quoted, dword or hex form for each value. Subkeys stay sorted by NameLess so that
 * lookups can use binary search.
 */
#include "platform/registry/hive.h"

#include <algorithm>
#include <cerrno>

#include "base/text/control.h"
#include "base/text/utf.h"

namespace kd::reg {
namespace {

// Parsing stops listing single lines after this many; a huge damaged file must not flood the log.
constexpr size_t kMaxListedProblems = 100;
// Hex lines are wrapped like the registry editor wraps them.
constexpr size_t kHexLineWidth = 77;

// Folds only ASCII letters. Bytes of multi-byte UTF-8 characters pass through unchanged, so name
// comparisons ignore case only for A to Z.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Strips '\r' only at the end, so a CRLF line reads like an LF line. A leading '\r' is kept.
std::string_view TrimBlanks(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// Returns 0 to 15, or -1 for anything else. For example, 'B' is lowered to 'b' and gives 11.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 1 to 8 hex digits, nothing else.
bool ParseHex32(std::string_view s, uint32_t& out) {
    // At most 8 digits fit in 32 bits, so the shifts below cannot overflow. Both "" and
    // "123456789" are refused.
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        // Each digit moves the value one nibble left. For example, "258" becomes 0x2, then 0x25,
        // then 0x258 (600).
        v = v << 4 | static_cast<uint32_t>(d);
    }
    out = v;
    return true;
}

// "01,02, ff" -> bytes. A trailing comma is tolerated (hand-joined continuation lines).
bool ParseHexBytes(std::string_view s, std::string& out) {
    out.clear();
    s = TrimBlanks(s);
    // After trimming, "hex:" with nothing after it gives zero bytes and succeeds.
    if (s.empty()) return true;
    size_t pos = 0;
    for (;;) {
        size_t comma = s.find(',', pos);
        std::string_view tok =
            TrimBlanks(s.substr(pos, comma == std::string_view::npos ? s.npos : comma - pos));
        bool last = comma == std::string_view::npos;
        if (tok.empty()) {
            // An empty token is accepted only as the final piece after at least one comma.
            // "01,02," succeeds, while ",01", "01,,02" and "," fail.
            if (last && pos > 0) return true;  // "01,02,"
            return false;
        }
        if (tok.size() > 2) return false;
        // A one-digit token takes a zero high nibble, so "a" gives 0x0a.
        int hi = tok.size() == 2 ? HexDigit(tok[0]) : 0;
        int lo = HexDigit(tok.back());
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi << 4 | lo));
        if (last) return true;
        pos = comma + 1;
    }
}

// Reads a quoted text starting at s[pos] == '"'. Only \\ and \" are escapes; any other
// backslash stays as it is, so hand-written paths like "C:\temp" survive.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out) {
    out.clear();
    // The caller guarantees that s[pos] is the opening quote, which is skipped here.
    ++pos;
    while (pos < s.size()) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"')) {
            out.push_back(s[pos + 1]);
            pos += 2;
            continue;
        }
        out.push_back(c);
        ++pos;
    }
    // The text ended without a closing quote. `out` holds what was read up to that point, but
    // every caller discards it.
    return false;
}

// Escapes exactly the two characters that ParseQuoted unescapes, so a quoted text reads back byte
// for byte.
void AppendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

bool IsTextType(uint32_t type) {
    return type == kTypeString || type == kTypeExpandString;
}

// Whether a text can be written between quotes and read back unchanged.
bool QuotableText(std::string_view text) {
    if (!kd::text::IsValidUtf8(text)) return false;
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t') return false;
    return true;
}

void AppendHex(std::string& out, std::string_view prefix, std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    // The value's name is already on this line and counts towards its width.
    size_t lineStart = out.rfind('\n');
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    out.append(prefix);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Wraps before a byte when "xx," would push the line past 77 characters. For example, a
        // line at 75 characters gives 78, so it breaks. The two-space indent counts towards the
        // new line, which is why lineStart points before it.
        if (out.size() - lineStart + 3 > kHexLineWidth) {
            out.append("\\\n  ");
            lineStart = out.size() - 2;
        }
        auto b = static_cast<unsigned char>(bytes[i]);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
        // Commas go only between bytes. A wrapped line therefore ends in ",\", and the parser
        // drops the backslash and joins the lines.
        if (i + 1 < bytes.size()) out.push_back(',');
    }
}

void AppendValue(std::string& out, const Value& v) {
    if (v.name.empty())
        out.push_back('@');
    else
        AppendQuoted(out, v.name);
    out.push_back('=');
    uint32_t number = 0;
    // Only type 1 is written between quotes. Expand strings, and type-1 texts that QuotableText
    // refuses, fall through to hex with their type number.
    if (v.type == kTypeString && QuotableText(v.data)) {
        AppendQuoted(out, v.data);
    } else if (DwordOf(v, number)) {
        static const char kDigits[] = "0123456789abcdef";
        out.append("dword:");
        for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(number >> shift) & 15]);
    } else {
        // Type 3 is written as "hex:". Any other type gives lowercase hex with leading zeros
        // dropped: type 7 gives "hex(7):", 0x20 gives "hex(20):" and 0 gives "hex(0):". The `shift
        // > 0` test keeps the last digit, so type 0 still has one digit.
        std::string prefix = v.type == kTypeBinary ? std::string("hex:") : [&] {
            static const char kDigits[] = "0123456789abcdef";
            std::string p = "hex(";
            bool started = false;
            for (int shift = 28; shift >= 0; shift -= 4) {
                uint32_t d = (v.type >> shift) & 15;
                if (d == 0 && !started && shift > 0) continue;
                started = true;
                p.push_back(kDigits[d]);
            }
            return p + "):";
        }();
        // Texts carry their terminator in the file, as the registry stores them.
        if (IsTextType(v.type))
            AppendHex(out, prefix, v.data + std::string(1, '\0'));
        else
            AppendHex(out, prefix, v.data);
    }
    out.push_back('\n');
}

// The root gets a header, "[]", only when it holds values. A non-root key always gets one, so an
// empty key survives a rewrite. Subkeys follow in their sorted order, with paths joined by
// backslashes.
void AppendKey(std::string& out, const Key& key, const std::string& path, bool isRoot) {
    if (!isRoot || !key.values.empty()) {
        out.push_back('[');
        out.append(path);
        out.append("]\n");
        for (const Value& v : key.values) AppendValue(out, v);
        out.push_back('\n');
    }
    for (const Key& sub : key.subkeys)
        AppendKey(out, sub, path.empty() ? sub.name : path + "\\" + sub.name, false);
}

class Parser {
  public:
    Parser(std::string_view text, Hive& out, std::vector<ParseProblem>* problems)
        : out_(out), problems_(problems) {
        // Removes a leading UTF-8 byte order mark. Lines are split at '\n'. A final newline
        // produces no extra empty line, and the stored views point into `text`, which must outlive
        // the parser.
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string_view::npos) nl = text.size();
            lines_.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
    }

    bool Run() {
        // Clearing the output first keeps earlier contents from mixing with this parse, even when
        // the text is damaged.
        out_ = Hive{};
        bool blank = std::all_of(lines_.begin(), lines_.end(),
                                 [](std::string_view l) { return TrimBlanks(l).empty(); });
        if (blank) return true;  // an empty file is an empty hive
        size_t n = 0;
        if (kd::text::IsValidUtf8(lines_[0]) && TrimBlanks(lines_[0]) == "REGEDIT4")
            n = 1;
        else
            Report(1, "the file does not start with REGEDIT4");
        // Line returns the last line it used, so the loop's increment skips continuation lines
        // that HexValue has already joined.
        for (; n < lines_.size(); ++n) n = Line(n);
        if (extra_ > 0 && problems_)
            problems_->push_back({0, std::to_string(extra_) + " more damaged lines"});
        return ok_;
    }

  private:
    // Any problem clears ok_, even when no list was passed in.
    void Report(size_t index, std::string what) {
        ok_ = false;
        if (!problems_) return;
        if (problems_->size() >= kMaxListedProblems) {
            ++extra_;
            return;
        }
        problems_->push_back({static_cast<int>(index), std::move(what)});
    }

    // Handles the line at `n`; returns the index of the last line it used.
    size_t Line(size_t n) {
        std::string_view raw = lines_[n];
        std::string_view t = TrimBlanks(raw);
        bool hasNul = raw.find('\0') != std::string_view::npos;
        if (hasNul || !kd::text::IsValidUtf8(raw)) {
            // NUL bytes are what a file zero-filled by a crash looks like.
            Report(n + 1,
                   hasNul ? "NUL bytes; line ignored" : "bytes that are not UTF-8; line ignored");
            // Values after a key line we could not read must not land in the key before it.
            if (!t.empty() && t[0] == '[') current_ = nullptr;
            return n;
        }
        if (t.empty() || t[0] == ';') return n;
        if (t[0] == '[') {
            // The current key is dropped before the line is checked, so values after a refused key
            // line are reported instead of landing in the previous key.
            current_ = nullptr;
            if (t.back() != ']' || t.size() < 2) {
                Report(n + 1, "key line without a closing bracket; key ignored");
                return n;
            }
            std::string_view path = t.substr(1, t.size() - 2);
            // Every component is checked before anything is created, so a refused path adds no
            // partial keys. "[]" names the root.
            for (std::string_view part : SplitKeyPath(path)) {
                if (!IsValidKeyName(part)) {
                    Report(n + 1, "key name that a hive cannot hold; key ignored");
                    return n;
                }
            }
            current_ = out_.Create(path);
            return n;
        }
        if (t[0] == '"' || t[0] == '@') return ValueLine(n, t);
        Report(n + 1, "neither a key, a value nor a comment; line ignored");
        return n;
    }

    size_t ValueLine(size_t n, std::string_view t) {
        Value v;
        size_t pos = 0;
        // Both '@' and `""=` give an empty name, which is the default value.
        if (t[0] == '@') {
            pos = 1;
        } else if (!ParseQuoted(t, pos, v.name)) {
            Report(n + 1, "value name without a closing quote; line ignored");
            return n;
        }
        while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
        if (pos >= t.size() || t[pos] != '=') {
            Report(n + 1, "value without '='; line ignored");
            return n;
        }
        std::string_view rest = TrimBlanks(t.substr(pos + 1));
        size_t last = n;
        bool ok = false;
        std::string why = "value of an unknown form; line ignored";
        if (!rest.empty() && rest[0] == '"') {
            size_t p = 0;
            // The text must close, and only blanks may follow the closing quote.
            ok = ParseQuoted(rest, p, v.data) && TrimBlanks(rest.substr(p)).empty();
            v.type = kTypeString;
            if (!ok) why = "text without a closing quote; line ignored";
        } else if (rest.substr(0, 6) == "dword:") {
            uint32_t number = 0;
            ok = ParseHex32(TrimBlanks(rest.substr(6)), number);
            v = DwordValue(std::move(v.name), number);
            if (!ok) why = "dword that is not 1 to 8 hex digits; line ignored";
        } else if (rest.substr(0, 3) == "hex") {
            // Hex values may run on over later lines, so HexValue reports the last line it
            // consumed.
            return HexValue(n, std::move(v), rest.substr(3));
        }
        if (!ok) {
            Report(n + 1, why);
            return last;
        }
        Store(n, std::move(v));
        return last;
    }

    // `rest` is what follows "hex": ":..." or "(N):...", possibly continued on later lines.
    size_t HexValue(size_t n, Value v, std::string_view rest) {
        v.type = kTypeBinary;
        if (!rest.empty() && rest[0] == '(') {
            size_t close = rest.find(')');
            uint32_t type = 0;
            // The type in parentheses must be 1 to 8 hex digits, so "hex():" and "hex(x):" are
            // refused.
            if (close == std::string_view::npos || !ParseHex32(rest.substr(1, close - 1), type)) {
                Report(n + 1, "hex value with a bad type number; line ignored");
                return n;
            }
            v.type = type;
            rest.remove_prefix(close + 1);
        }
        if (rest.empty() || rest[0] != ':') {
            Report(n + 1, "hex value without ':'; line ignored");
            return n;
        }
        rest.remove_prefix(1);
        std::string joined;
        size_t last = n;
        std::string_view piece = TrimBlanks(rest);
        // Each piece that ends in a backslash is continued: the backslash is dropped, and the next
        // line is trimmed and appended.
        while (!piece.empty() && piece.back() == '\\') {
            joined.append(piece.substr(0, piece.size() - 1));
            std::string_view next =
                last + 1 < lines_.size() ? TrimBlanks(lines_[last + 1]) : std::string_view();
            // A continuation must go on with more bytes; anything else means the value was cut
            // off (a truncated file, or a key or value that follows).
            if (last + 1 >= lines_.size() || next.empty() || next[0] == '[' || next[0] == '"' ||
                next[0] == '@' || !kd::text::IsValidUtf8(lines_[last + 1]) ||
                next.find('\0') != std::string_view::npos) {
                Report(n + 1, "hex value cut off after its last continued line; value ignored");
                // Lines joined so far are skipped, but the line that stopped the join is read next
                // as a key or value of its own.
                return last;
            }
            ++last;
            piece = next;
        }
        joined.append(piece);
        if (!ParseHexBytes(joined, v.data)) {
            Report(n + 1, "hex value with bytes that are not two hex digits; value ignored");
            return last;
        }
        // Drops one terminator from a text type: "abc\0" becomes "abc". A text ending "\0\0" keeps
        // one NUL, is not quotable, and is written back as hex with a terminator added, so it
        // round-trips.
        if (IsTextType(v.type) && !v.data.empty() && v.data.back() == '\0') v.data.pop_back();
        Store(n, std::move(v));
        return last;
    }

    void Store(size_t n, Value v) {
        // The empty default name is exempt from the name rules.
        if (!v.name.empty() && !IsValidValueName(v.name)) {
            Report(n + 1, "value name that a hive cannot hold; value ignored");
            return;
        }
        if (!current_) {
            Report(n + 1, "value outside a readable key; value ignored");
            return;
        }
        // A repeated name, compared without case, replaces the earlier value, so the last line
        // wins.
        current_->SetValue(std::move(v));
    }

    Hive& out_;
    std::vector<ParseProblem>* problems_;
    std::vector<std::string_view> lines_;
    // Points into out_. It is reset at every key line, and between key lines the tree changes only
    // through SetValue on this key, so the growth of subkey lists cannot leave it dangling.
    Key* current_ = nullptr;
    bool ok_ = true;
    // The number of problems that were counted but not listed once the list reached its cap.
    size_t extra_ = 0;
};

}  // namespace

Value StringValue(std::string name, std::string text) {
    return Value{std::move(name), kTypeString, std::move(text)};
}

Value DwordValue(std::string name, uint32_t number) {
    std::string data(4, '\0');
    // Little endian: 600 (0x258) is stored as 58 02 00 00.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((number >> (8 * i)) & 0xff);
    return Value{std::move(name), kTypeDword, std::move(data)};
}

Value BinaryValue(std::string name, std::string bytes, uint32_t type) {
    return Value{std::move(name), type, std::move(bytes)};
}

bool DwordOf(const Value& v, uint32_t& number) {
    if (v.type != kTypeDword || v.data.size() != 4) return false;
    number = 0;
    // Reads the bytes from the last to the first, which undoes the order used by DwordValue.
    for (int i = 3; i >= 0; --i) number = number << 8 | static_cast<unsigned char>(v.data[i]);
    return true;
}

bool NameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool NameLess(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(Lower(a[i]));
        auto y = static_cast<unsigned char>(Lower(b[i]));
        // Bytes are compared as unsigned after folding, and a prefix sorts first ("ab" before
        // "abc"). This agrees with NameEquals, so lower_bound lands on a name that differs only in
        // case.
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool IsValidKeyName(std::string_view name) {
    // Key names must be non-empty and at most 255 bytes, and a backslash would split them into two
    // keys.
    return !name.empty() && name.size() <= kMaxKeyNameBytes &&
           name.find('\\') == std::string_view::npos && !kd::text::HasControlCharacter(name) &&
           kd::text::IsValidUtf8(name);
}

bool IsValidValueName(std::string_view name) {
    return name.size() <= kMaxValueNameBytes && !kd::text::HasControlCharacter(name) &&
           kd::text::IsValidUtf8(name);
}

std::vector<std::string_view> SplitKeyPath(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // `<=` lets the final component be taken, and empty components are skipped: "\A\\B\" gives "A"
    // and "B". The parts are views into `path`.
    while (pos <= path.size()) {
        size_t bs = path.find('\\', pos);
        if (bs == std::string_view::npos) bs = path.size();
        if (bs > pos) parts.push_back(path.substr(pos, bs - pos));
        pos = bs + 1;
    }
    return parts;
}

const Value* Key::FindValue(std::string_view valueName) const {
    // A linear search that ignores case.
    for (const Value& v : values)
        if (NameEquals(v.name, valueName)) return &v;
    return nullptr;
}

Value* Key::FindValue(std::string_view valueName) {
    return const_cast<Value*>(static_cast<const Key*>(this)->FindValue(valueName));
}

void Key::SetValue(Value v) {
    // The replaced value keeps its name and position, and only its type and data change.
    if (Value* old = FindValue(v.name)) {
        old->type = v.type;
        old->data = std::move(v.data);
        return;
    }
    values.push_back(std::move(v));
}

bool Key::DeleteValue(std::string_view valueName) {
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (NameEquals(it->name, valueName)) {
            values.erase(it);
            return true;
        }
    }
    return false;
}

const Key* Key::FindSubkey(std::string_view keyName) const {
    // Binary search, which is valid only because AddSubkey keeps the subkeys sorted by NameLess.
    auto it =
        std::lower_bound(subkeys.begin(), subkeys.end(), keyName,
                         [](const Key& k, std::string_view n) { return NameLess(k.name, n); });
    return it != subkeys.end() && NameEquals(it->name, keyName) ? &*it : nullptr;
}

Key* Key::FindSubkey(std::string_view keyName) {
    return const_cast<Key*>(static_cast<const Key*>(this)->FindSubkey(keyName));
}

Key& Key::AddSubkey(std::string_view keyName) {
    auto it =
        std::lower_bound(subkeys.begin(), subkeys.end(), keyName,
                         [](const Key& k, std::string_view n) { return NameLess(k.name, n); });
    if (it != subkeys.end() && NameEquals(it->name, keyName)) return *it;
    Key k;
    k.name = std::string(keyName);
    // Inserts at the sorted position. The reference returned lives in `subkeys`, and a later
    // insert into the same list can move it.
    return *subkeys.insert(it, std::move(k));
}

bool Key::DeleteSubkey(std::string_view keyName) {
    auto it =
        std::lower_bound(subkeys.begin(), subkeys.end(), keyName,
                         [](const Key& k, std::string_view n) { return NameLess(k.name, n); });
    if (it == subkeys.end() || !NameEquals(it->name, keyName)) return false;
    // Erasing the key removes its whole subtree with it.
    subkeys.erase(it);
    return true;
}

const Key* Hive::Find(std::string_view path) const {
    // An empty path, or one made only of backslashes, returns the root.
    const Key* k = &root;
    for (std::string_view part : SplitKeyPath(path)) {
        k = k->FindSubkey(part);
        if (!k) return nullptr;
    }
    return k;
}

Key* Hive::Find(std::string_view path) {
    return const_cast<Key*>(static_cast<const Hive*>(this)->Find(path));
}

Key* Hive::Create(std::string_view path) {
    // All parts are validated before any key is added, so a refused path leaves the hive
    // unchanged.
    auto parts = SplitKeyPath(path);
    for (std::string_view part : parts) {
        if (!IsValidKeyName(part)) {
            errno = EINVAL;
            return nullptr;
        }
    }
    Key* k = &root;
    for (std::string_view part : parts) k = &k->AddSubkey(part);
    return k;
}

bool Hive::DeleteTree(std::string_view path) {
    auto parts = SplitKeyPath(path);
    // The root has no parent list to erase it from, so an empty path is refused.
    if (parts.empty()) {
        errno = EINVAL;
        return false;
    }
    Key* parent = &root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        parent = parent->FindSubkey(parts[i]);
        if (!parent) {
            errno = ENOENT;
            return false;
        }
    }
    if (!parent->DeleteSubkey(parts.back())) {
        errno = ENOENT;
        return false;
    }
    return true;
}

bool ParseHive(std::string_view text, Hive& out, std::vector<ParseProblem>* problems) {
    // Clearing the list first leaves only this parse's problems in it.
    if (problems) problems->clear();
    return Parser(text, out, problems).Run();
}

std::string SerializeHive(const Hive& hive) {
    // The header and a blank line come first, and each key block then ends with its own blank
    // line.
    std::string out = "REGEDIT4\n\n";
    AppendKey(out, hive.root, std::string(), true);
    return out;
}

}  // namespace kd::reg
