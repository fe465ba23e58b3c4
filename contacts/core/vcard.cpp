/*
 * Parses vCard text into cards of named, typed properties and maps a card onto a ContactRecord.
 * ParseVCards removes a UTF-16 or UTF-8 byte-order mark and joins folded and quoted-printable
 * continuation lines into logical lines. It also follows BEGIN/END nesting and hands each property
 * line to ParseLine, which splits off group, name and parameters and decodes the value to UTF-8.
 * Limits on text size, line length, card count and property count stop oversized input; skipped
 * lines are counted and dropped cards flagged. VCardToRecord then walks the properties, using TYPE
 * words and a group's X-ABLABEL to pick each field's variant.
 */
#include "contacts/core/vcard.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/text/control.h"
#include "base/text/utf.h"
#include "common/cpp/textutil.h"
#include "contacts/core/item_types.h"
#include "contacts/core/text_convert.h"

namespace kd::contacts {
namespace {

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Each "=" followed by two hex digits, in either case, becomes that byte: "a=3Db" gives "a=b".
std::string DecodeQuotedPrintable(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '=') {
            out += in[i];
            continue;
        }
        // The digits are read only where they exist, so an "=" in the last two positions never
        // reads past the end.
        int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            continue;
        }
        // A soft line break left inside the value, or a stray '=': dropped or kept as it is.
        if (i + 1 == in.size()) break;
        out += '=';
    }
    return out;
}

// The value in UTF-8: as its CHARSET says, else UTF-8 when it is, else Windows-1252.
std::string ToUtf8(const std::string& bytes, const std::string& charset) {
    std::string cs = Upper(charset);
    if (cs == "UTF-8" || cs == "UTF8") return kd::text::RepairUtf8(bytes);
    // With no charset named, valid UTF-8 is kept as it is, and anything else, such as a lone byte
    // above 0x7F, is read as Windows-1252.
    if (cs.empty() || cs == "US-ASCII")
        return kd::text::IsValidUtf8(bytes) ? bytes : Cp1252ToUtf8(bytes);
    // ISO-8859-1 and Windows-1252 agree on every printable character.
    return Cp1252ToUtf8(bytes);
}

// Splits "NAME;P1;P2=a,b" at semicolons outside double quotes.
std::vector<std::string> SplitParams(std::string_view head) {
    // Quotes stay in the parts and only switch the splitting off: TEL;TYPE="a;b";PREF gives "TEL",
    // TYPE="a;b" and "PREF". An empty head still yields one empty part, so parts[0] always exists.
    std::vector<std::string> parts;
    std::string cur;
    bool quoted = false;
    for (char c : head) {
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// Position of the colon that ends the name and parameters (colons in quoted parameter values
// do not count); npos when the line has none.
size_t ValueColon(std::string_view line) {
    // In X;LABEL="a:b":v the colon inside the quotes is passed over, and the one before "v" is
    // returned.
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        if (line[i] == ':' && !quoted) return i;
    }
    return std::string_view::npos;
}

bool IsQuotedPrintableHead(std::string_view head) {
    return Upper(head).find("QUOTED-PRINTABLE") != std::string::npos;
}

// `unicodeText`: the whole text came as UTF-16, so every value is UTF-8 now, whatever CHARSET it
// names.
bool ParseLine(const std::string& line, bool unicodeText, VCardProperty& prop) {
    size_t colon = ValueColon(line);
    // A line with no colon, or one that starts with it and so has no name, is not a property.
    if (colon == std::string::npos || colon == 0) return false;
    std::vector<std::string> parts = SplitParams(std::string_view(line).substr(0, colon));
    std::string name = parts[0];
    size_t dot = name.find('.');
    // A group prefix is split off and lowercased: "item1.TEL" gives group "item1" and name "TEL".
    // GroupLabel later matches this group against the X-ABLABEL line of the same group.
    if (dot != std::string::npos) {
        prop.group = Lower(name.substr(0, dot));
        name = name.substr(dot + 1);
    }
    prop.name = Upper(Trim(name));
    if (prop.name.empty()) return false;
    std::string encoding;
    std::string charset;
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string param(Trim(parts[i]));
        size_t eq = param.find('=');
        if (eq == std::string::npos) {
            // vCard 2.1 lists types as bare words ("TEL;WORK;FAX:").
            std::string word = Upper(param);
            if (word == "QUOTED-PRINTABLE" || word == "BASE64" || word == "8BIT") {
                encoding = word;
            } else if (!word.empty()) {
                prop.types.push_back(Lower(param));
            }
            continue;
        }
        std::string key = Upper(Trim(param.substr(0, eq)));
        std::string val = param.substr(eq + 1);
        // Quotes are removed from parameter values, so TYPE="work,voice" gives the types "work"
        // and "voice".
        val.erase(std::remove(val.begin(), val.end(), '"'), val.end());
        if (key == "TYPE") {
            for (const std::string& t : Tokenize(val, ",")) prop.types.push_back(Lower(Trim(t)));
        } else if (key == "ENCODING") {
            encoding = Upper(val);
        } else if (key == "CHARSET") {
            charset = val;
        } else if (key == "PREF") {
            prop.types.push_back("pref");
        } else if (key == "LABEL") {
            // A vCard 4.0 address carries its printed form as a parameter.
            prop.types.push_back("label=" + val);
        }
    }
    std::string value = line.substr(colon + 1);
    // Quoted-printable is decoded before the charset conversion, because the decoded bytes are in
    // that charset. Base64 values are emptied, so such a property stays with no value.
    if (encoding == "QUOTED-PRINTABLE") value = DecodeQuotedPrintable(value);
    if (encoding == "BASE64" || encoding == "B") value.clear();  // photos and keys: not kept
    prop.value = ToUtf8(value, unicodeText ? "UTF-8" : charset);
    return true;
}

void FinishCard(VCard& card, VCardParseResult& result) {
    // Cards past kMaxVCards are dropped, and "truncated" tells the caller that some were.
    if (result.cards.size() >= kMaxVCards) {
        result.truncated = true;
        return;
    }
    result.cards.push_back(std::move(card));
}

}  // namespace

std::string VCardUnescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        // A backslash escapes the next character: "\n" or "\N" becomes a line break, and any other
        // pair gives the character alone, so "\;" is ";" and "\\" is "\". A backslash at the very
        // end is kept.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        char next = value[++i];
        if (next == 'n' || next == 'N') {
            out += '\n';
        } else {
            out += next;
        }
    }
    return out;
}

std::vector<std::string> VCardComponents(const std::string& value) {
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < value.size(); ++i) {
        // Escaped pairs are copied whole so that "\;" does not split, and each component is
        // unescaped only afterwards: "Doe\;Jr;John" gives "Doe;Jr" and "John". The result always
        // has at least one element.
        if (value[i] == '\\' && i + 1 < value.size()) {
            cur += value[i];
            cur += value[++i];
        } else if (value[i] == ';') {
            parts.push_back(VCardUnescape(cur));
            cur.clear();
        } else {
            cur += value[i];
        }
    }
    parts.push_back(VCardUnescape(cur));
    return parts;
}

bool ParseVCards(std::string_view text, VCardParseResult& result) {
    // The result is reset first, so text over kMaxVCardTextBytes returns false with no cards.
    result = VCardParseResult{};
    if (text.size() > kMaxVCardTextBytes) return false;
    // Windows programs save UTF-16 with a byte-order mark.
    std::string converted;
    // converted is declared before text is pointed at it and lives to the end of the function, so
    // the view stays valid for the whole parse.
    bool unicodeText = Utf16TextToUtf8(text, converted);
    if (unicodeText) text = converted;
    // A UTF-8 byte-order mark is dropped as well; a UTF-16 mark is already gone with the
    // conversion.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    // Physical lines.
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        // CR LF counts as one break, and a lone CR or LF as one each: "a\r\n\r\nb" gives "a", ""
        // and "b". A break at the very end adds no empty last line.
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() &&
            text[end + 1] == '\n') {
            ++end;
        }
        start = end + 1;
    }

    VCard card;
    bool inCard = false;
    int nested = 0;
    for (size_t i = 0; i < lines.size();) {
        // One logical line: folded continuations (a leading blank) and, in quoted-printable
        // values, soft line breaks (a trailing '=').
        std::string line(lines[i++]);
        bool tooLong = false;
        // Once a logical line would grow past kMaxVCardLineBytes, further pieces are still
        // consumed but no longer kept, so they never stand as lines of their own. The whole line
        // is then skipped.
        auto append = [&](std::string_view more) {
            if (line.size() + more.size() > kMaxVCardLineBytes) {
                tooLong = true;
            } else if (!tooLong) {
                line.append(more);
            }
        };
        for (;;) {
            // Folding is tested first on each pass: a following line that starts with a space or
            // tab is joined without that first character.
            if (i < lines.size() && !lines[i].empty() &&
                (lines[i][0] == ' ' || lines[i][0] == '\t')) {
                append(lines[i++].substr(1));
                continue;
            }
            size_t colon = ValueColon(line);
            // A trailing "=" continues the value onto the next physical line, taken whole, only
            // when the line's head names quoted-printable; otherwise a value ending in "=" stays
            // as it is.
            if (!tooLong && i < lines.size() && !line.empty() && line.back() == '=' &&
                colon != std::string::npos &&
                IsQuotedPrintableHead(std::string_view(line).substr(0, colon))) {
                line.pop_back();
                append(lines[i++]);
                continue;
            }
            break;
        }
        if (tooLong) {
            ++result.skippedLines;
            continue;
        }
        // Lines holding a NUL byte, which UTF-16 text can bring in, are skipped and counted.
        if (line.find('\0') != std::string::npos) {
            ++result.skippedLines;
            continue;
        }
        std::string_view trimmed = Trim(line);
        if (trimmed.empty()) continue;
        if (EqualsNoCase(trimmed, "BEGIN:VCARD")) {
            // A BEGIN inside a card opens an embedded card, whose lines are ignored until its own
            // END. An END with no card open is ignored.
            if (inCard) {
                ++nested;  // an embedded card (AGENT): its lines are not ours
            } else {
                inCard = true;
                card = VCard{};
            }
            continue;
        }
        if (EqualsNoCase(trimmed, "END:VCARD")) {
            if (nested > 0) {
                --nested;
            } else if (inCard) {
                inCard = false;
                FinishCard(card, result);
            }
            continue;
        }
        // Lines outside any card are ignored without being counted as skipped.
        if (!inCard || nested > 0) continue;
        VCardProperty prop;
        if (!ParseLine(std::string(trimmed), unicodeText, prop)) {
            ++result.skippedLines;
            continue;
        }
        // VERSION is stored on the card and not kept as a property. Properties past
        // kMaxVCardProperties are dropped without a count.
        if (prop.name == "VERSION") {
            card.version = std::string(Trim(prop.value));
        } else if (card.properties.size() < kMaxVCardProperties) {
            card.properties.push_back(std::move(prop));
        }
    }
    // A last card without its END line is kept: exports cut short lose no more than needed.
    if (inCard) FinishCard(card, result);
    return true;
}

namespace {

bool HasType(const VCardProperty& p, std::string_view type) {
    return std::any_of(p.types.begin(), p.types.end(),
                       [&](const std::string& t) { return t == type; });
}

// Apple's address books name a group's kind in an X-ABLABEL line ("_$!<Mobile>!$_", "Fax").
std::string GroupLabel(const VCard& card, const std::string& group) {
    // Only the first X-ABLABEL of the group counts. It is lowercased so that the lowercase words
    // of LabelHas match: "_$!<Mobile>!$_" becomes "_$!<mobile>!$_", which contains "mobile".
    if (group.empty()) return {};
    for (const VCardProperty& p : card.properties) {
        if (p.group == group && p.name == "X-ABLABEL") return Lower(p.value);
    }
    return {};
}

bool LabelHas(const std::string& label, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const char* w) { return label.find(w) != std::string::npos; });
}

// The checks run in order, so a property typed both work and home counts as business. At each
// step, types and label words are tried together.
uint32_t VariantOf(const VCardProperty& p, const std::string& label) {
    if (HasType(p, "work") || LabelHas(label, {"work", "arbeit", "geschäft", "büro"}))
        return kBusiness;
    if (HasType(p, "home") || LabelHas(label, {"home", "privat", "zuhause"})) return kHome;
    if (HasType(p, "other") || LabelHas(label, {"other", "andere", "sonstig"})) return kOther;
    return kUnspecified;
}

uint32_t TelephoneType(const VCardProperty& p, const std::string& label) {
    uint32_t variant = VariantOf(p, label);
    // Fax is tested before mobile, so "cell,fax" is a fax. A fax keeps a business or home variant
    // but drops "other": TYPE=work,fax gives kFax | kBusiness.
    if (HasType(p, "fax") || LabelHas(label, {"fax"}))
        return kFax | (variant == kOther ? 0 : variant);
    // Mobile, pager and video numbers carry no variant.
    if (HasType(p, "cell") || HasType(p, "car") ||
        LabelHas(label, {"mobile", "cell", "handy", "iphone", "mobil"})) {
        return kMobile;
    }
    if (HasType(p, "pager") || LabelHas(label, {"pager"})) return kPager;
    if (HasType(p, "video")) return kVideo;
    return kPhone | variant;
}

std::string OneLine(std::string text) {
    // Control characters become spaces and the ends are trimmed, so a value with line breaks fits
    // one field.
    return std::string(Trim(kd::text::ReplaceControlCharacters(text, ' ')));
}

std::string Digits(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c >= '0' && c <= '9') out += c;
    }
    return out;
}

// The number to dial. A vCard 4.0 value may be a "tel:" address whose parameters follow the
// number after semicolons ("tel:+49-30-1234;ext=102", ";phone-context=..."): only the number is
// kept. An extension would have to be dialled after the call is answered; run into the number
// it would reach a different line, and the database has no place for it, so it is dropped.
std::string NumberOf(const std::string& value) {
    std::string number = OneLine(VCardUnescape(value));
    if (!StartsWithNoCase(number, "tel:")) return number;
    number = number.substr(4);
    return std::string(Trim(number.substr(0, number.find(';'))));
}

// "1980-04-01", "19800401" or with a time: the date text; empty when it is no full date.
std::string DateOf(std::string_view value) {
    // Only the part before 'T' gives the date, and it must hold exactly eight digits.
    // "1980-04-01T10:20:30Z" gives 19800401 and time 102030, so "1980-04-01 10:20:30"; "--0401"
    // without a year gives empty.
    std::string digits = Digits(value.substr(0, value.find('T')));
    if (digits.size() != 8) return {};
    int y = std::stoi(digits.substr(0, 4));
    int m = std::stoi(digits.substr(4, 2));
    int d = std::stoi(digits.substr(6, 2));
    if (m < 1 || m > 12 || d < 1 || d > 31) return {};
    int hh = 0, mm = 0, ss = 0;
    size_t t = value.find('T');
    if (t != std::string_view::npos) {
        std::string time = Digits(value.substr(t));
        // A time with fewer than six digits is left at midnight.
        if (time.size() >= 6) {
            hh = std::stoi(time.substr(0, 2));
            mm = std::stoi(time.substr(2, 2));
            ss = std::stoi(time.substr(4, 2));
        }
    }
    return DateText(y, m, d, hh, mm, ss);
}

void AddAddress(const VCardProperty& p, uint32_t variant, ContactRecord& record) {
    std::vector<std::string> parts = VCardComponents(p.value);
    // Missing trailing components become empty, so a short ADR value still maps each part it has
    // to its place.
    parts.resize(7);
    // post office box; extended address; street; locality; region; postal code; country
    const uint32_t kinds[7] = {kPostBox, kExtendedAddress, kStreet, kCity,
                               kRegion,  kPostalCode,      kCountry};
    for (size_t i = 0; i < 7; ++i) record.AddUnique(kinds[i] | variant, OneLine(parts[i]));
    // The "label=" entries that ParseLine adds for a LABEL parameter give the printed address,
    // with the same variant.
    for (const std::string& t : p.types) {
        if (t.rfind("label=", 0) == 0)
            record.AddUnique(kAddress | variant, VCardUnescape(t.substr(6)));
    }
}

}  // namespace

void VCardToRecord(const VCard& card, ContactRecord& record) {
    std::string formatted;
    bool haveName = false;
    for (const VCardProperty& p : card.properties) {
        std::string label = GroupLabel(card, p.group);
        if (p.name == "N") {
            std::vector<std::string> n = VCardComponents(p.value);
            n.resize(5);
            // family; given; additional; prefixes; suffixes
            record.AddUnique(kSurname, OneLine(n[0]));
            record.AddUnique(kGivenName, OneLine(n[1]));
            record.AddUnique(kMiddleName, OneLine(n[2]));
            record.AddUnique(kTitle, OneLine(n[3]));
            record.AddUnique(kSuffix, OneLine(n[4]));
            // Only a non-blank family or given name counts as a name; an N with only prefixes or
            // suffixes does not.
            haveName = haveName || !Trim(n[0]).empty() || !Trim(n[1]).empty();
        } else if (p.name == "FN") {
            // A later FN replaces an earlier one. It is used only at the end, when no N line gave
            // a name.
            formatted = OneLine(VCardUnescape(p.value));
        } else if (p.name == "ORG") {
            std::vector<std::string> org = VCardComponents(p.value);
            org.resize(2);
            record.AddUnique(kCompany, OneLine(org[0]));
            record.AddUnique(kDepartment, OneLine(org[1]));
        } else if (p.name == "TITLE") {
            record.AddUnique(kJobTitle, OneLine(VCardUnescape(p.value)));
        } else if (p.name == "GENDER") {
            // GENDER keeps its first component only, so "M;some text" gives "M".
            record.AddUnique(kGender, OneLine(VCardComponents(p.value)[0]));
        } else if (p.name == "TEL") {
            record.AddUnique(TelephoneType(p, label), NumberOf(p.value));
        } else if (p.name == "EMAIL") {
            std::string address = OneLine(VCardUnescape(p.value));
            if (StartsWithNoCase(address, "mailto:")) address = address.substr(7);
            // As with faxes, an "other" e-mail address is stored without a variant.
            record.AddUnique(kEmail | (VariantOf(p, label) == kOther ? 0 : VariantOf(p, label)),
                             address);
        } else if (p.name == "ADR") {
            AddAddress(p, VariantOf(p, label), record);
        } else if (p.name == "LABEL") {
            record.AddUnique(kAddress | VariantOf(p, label), VCardUnescape(p.value));
        } else if (p.name == "NOTE") {
            record.AddUnique(kNotes, VCardUnescape(p.value));
        } else if (p.name == "BDAY") {
            record.AddUnique(kBirthday, DateOf(p.value));
        } else if (p.name == "REV") {
            record.AddUnique(kModified, DateOf(p.value));
        } else if (p.name == "URL") {
            uint32_t variant = VariantOf(p, label);
            // The variant selects the page kind: business, personal, or a plain web page for other
            // and unspecified.
            uint32_t type = variant == kBusiness ? kBusinessHomePage
                            : variant == kHome   ? kPersonalHomePage
                                                 : kWebPage;
            record.AddUnique(type, OneLine(VCardUnescape(p.value)));
        } else if (p.name == "UID") {
            record.AddUnique(kUniqueKey, OneLine(VCardUnescape(p.value)));
        }
    }
    // A card with only a formatted name still needs a name to be listed under.
    if (!haveName && !formatted.empty()) record.AddUnique(kGivenName, formatted);
}

}  // namespace kd::contacts
