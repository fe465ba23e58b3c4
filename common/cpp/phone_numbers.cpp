/*
 * Turns typed telephone numbers into the form that gets dialled, using a location read from
 * per-user settings and a small country table, and fills that location from the system locale
 * while it is unset. ReadLocation loads the settings into fixed 8-byte fields, NormalizeAt strips
 * a number to dialling characters and shortens it relative to that location, and DialAt adds the
 * outside-line prefix on top. NormalizeNumber and DialNumber read the stored settings on every
 * call, while DialNumberWith runs the same path on DialRules values copied into fields of the same
 * sizes. InitLocation maps the locale's territory to a calling code through the sorted territory
 * table.
 */
#include "common/cpp/phone_numbers.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"

namespace {

// One row of the country table; code is the numeric Country setting and codeText the same value as
// text for GetCountryField field 1, while idd, countryCode and ndd are what InitLocation writes to
// the settings.
struct CountryRow {
    uint32_t code;
    const char* codeText;
    const char* name;
    const char* idd;
    const char* countryCode;
    const char* ndd;
};

// The countries the location page offers; row 0 is the location the user fills in by hand.
constexpr std::array kCountries{
    CountryRow{9999, "9999", "Selbstdefiniert", "", "", ""},
    CountryRow{49, "49", "Deutschland", "00", "49", "0"},
    CountryRow{43, "43", "Österreich", "00", "43", "0"},
    CountryRow{41, "41", "Schweiz", "00", "41", "0"},
    CountryRow{423, "423", "Liechtenstein", "00", "423", ""},
};

// A two-letter territory plus its terminating NUL in name; only the first two characters take part
// in comparisons.
struct Territory {
    char name[3];
    uint16_t callingCode;
};

// ISO 3166 territories and their international calling codes, sorted by territory. Places that
// share a numbering plan share its code (the North American plan is 1 throughout).
constexpr Territory kTerritories[] = {
    {"AD", 376}, {"AE", 971}, {"AF", 93},  {"AG", 1},   {"AI", 1},   {"AL", 355}, {"AM", 374},
    {"AO", 244}, {"AR", 54},  {"AS", 1},   {"AT", 43},  {"AU", 61},  {"AW", 297}, {"AX", 358},
    {"AZ", 994}, {"BA", 387}, {"BB", 1},   {"BD", 880}, {"BE", 32},  {"BF", 226}, {"BG", 359},
    {"BH", 973}, {"BI", 257}, {"BJ", 229}, {"BL", 590}, {"BM", 1},   {"BN", 673}, {"BO", 591},
    {"BQ", 599}, {"BR", 55},  {"BS", 1},   {"BT", 975}, {"BW", 267}, {"BY", 375}, {"BZ", 501},
    {"CA", 1},   {"CC", 61},  {"CD", 243}, {"CF", 236}, {"CG", 242}, {"CH", 41},  {"CI", 225},
    {"CK", 682}, {"CL", 56},  {"CM", 237}, {"CN", 86},  {"CO", 57},  {"CR", 506}, {"CU", 53},
    {"CV", 238}, {"CW", 599}, {"CX", 61},  {"CY", 357}, {"CZ", 420}, {"DE", 49},  {"DJ", 253},
    {"DK", 45},  {"DM", 1},   {"DO", 1},   {"DZ", 213}, {"EC", 593}, {"EE", 372}, {"EG", 20},
    {"EH", 212}, {"ER", 291}, {"ES", 34},  {"ET", 251}, {"FI", 358}, {"FJ", 679}, {"FK", 500},
    {"FM", 691}, {"FO", 298}, {"FR", 33},  {"GA", 241}, {"GB", 44},  {"GD", 1},   {"GE", 995},
    {"GF", 594}, {"GG", 44},  {"GH", 233}, {"GI", 350}, {"GL", 299}, {"GM", 220}, {"GN", 224},
    {"GP", 590}, {"GQ", 240}, {"GR", 30},  {"GT", 502}, {"GU", 1},   {"GW", 245}, {"GY", 592},
    {"HK", 852}, {"HN", 504}, {"HR", 385}, {"HT", 509}, {"HU", 36},  {"ID", 62},  {"IE", 353},
    {"IL", 972}, {"IM", 44},  {"IN", 91},  {"IO", 246}, {"IQ", 964}, {"IR", 98},  {"IS", 354},
    {"IT", 39},  {"JE", 44},  {"JM", 1},   {"JO", 962}, {"JP", 81},  {"KE", 254}, {"KG", 996},
    {"KH", 855}, {"KI", 686}, {"KM", 269}, {"KN", 1},   {"KP", 850}, {"KR", 82},  {"KW", 965},
    {"KY", 1},   {"KZ", 7},   {"LA", 856}, {"LB", 961}, {"LC", 1},   {"LI", 423}, {"LK", 94},
    {"LR", 231}, {"LS", 266}, {"LT", 370}, {"LU", 352}, {"LV", 371}, {"LY", 218}, {"MA", 212},
    {"MC", 377}, {"MD", 373}, {"ME", 382}, {"MF", 590}, {"MG", 261}, {"MH", 692}, {"MK", 389},
    {"ML", 223}, {"MM", 95},  {"MN", 976}, {"MO", 853}, {"MP", 1},   {"MQ", 596}, {"MR", 222},
    {"MS", 1},   {"MT", 356}, {"MU", 230}, {"MV", 960}, {"MW", 265}, {"MX", 52},  {"MY", 60},
    {"MZ", 258}, {"NA", 264}, {"NC", 687}, {"NE", 227}, {"NF", 672}, {"NG", 234}, {"NI", 505},
    {"NL", 31},  {"NO", 47},  {"NP", 977}, {"NR", 674}, {"NU", 683}, {"NZ", 64},  {"OM", 968},
    {"PA", 507}, {"PE", 51},  {"PF", 689}, {"PG", 675}, {"PH", 63},  {"PK", 92},  {"PL", 48},
    {"PM", 508}, {"PR", 1},   {"PS", 970}, {"PT", 351}, {"PW", 680}, {"PY", 595}, {"QA", 974},
    {"RE", 262}, {"RO", 40},  {"RS", 381}, {"RU", 7},   {"RW", 250}, {"SA", 966}, {"SB", 677},
    {"SC", 248}, {"SD", 249}, {"SE", 46},  {"SG", 65},  {"SH", 290}, {"SI", 386}, {"SJ", 47},
    {"SK", 421}, {"SL", 232}, {"SM", 378}, {"SN", 221}, {"SO", 252}, {"SR", 597}, {"SS", 211},
    {"ST", 239}, {"SV", 503}, {"SX", 1},   {"SY", 963}, {"SZ", 268}, {"TC", 1},   {"TD", 235},
    {"TG", 228}, {"TH", 66},  {"TJ", 992}, {"TK", 690}, {"TL", 670}, {"TM", 993}, {"TN", 216},
    {"TO", 676}, {"TR", 90},  {"TT", 1},   {"TV", 688}, {"TW", 886}, {"TZ", 255}, {"UA", 380},
    {"UG", 256}, {"US", 1},   {"UY", 598}, {"UZ", 998}, {"VA", 39},  {"VC", 1},   {"VE", 58},
    {"VG", 1},   {"VI", 1},   {"VN", 84},  {"VU", 678}, {"WF", 681}, {"WS", 685}, {"XK", 383},
    {"YE", 967}, {"YT", 262}, {"ZA", 27},  {"ZM", 260}, {"ZW", 263},
};

// Each name must be strictly greater than the one before on both letters, so an equal pair fails
// as well as a misplaced one; CallingCodeOfTerritory's binary search depends on this order.
constexpr bool TerritoriesSorted() {
    for (size_t i = 1; i < std::size(kTerritories); ++i) {
        const char* a = kTerritories[i - 1].name;
        const char* b = kTerritories[i].name;
        if (a[0] > b[0] || (a[0] == b[0] && a[1] >= b[1])) return false;
    }
    return true;
}
static_assert(TerritoriesSorted(), "the territory table must stay sorted");

// The location texts are read into 8-byte fields, as the settings window stores them.
constexpr size_t kLocationBytes = 8;
// The 255 characters DialPrefix may hold plus the terminating NUL.
constexpr size_t kDialPrefixBytes = 256;

// Zero-initialised, so a field the reads leave untouched stays an empty string and country stays
// 0.
struct Location {
    uint32_t country = 0;
    char idd[kLocationBytes] = {};
    char countryCode[kLocationBytes] = {};
    char ndd[kLocationBytes] = {};
    char areaCode[kLocationBytes] = {};
};

// An empty prefix never matches, so an empty NDD or an empty international part does not make
// every number look like a match; with an empty NDD, AreaCodeWithoutNdd returns "030" whole.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return !prefix.empty() && text.substr(0, prefix.size()) == prefix;
}

// The area code without a leading NDD prefix ("030" with NDD "0" is "30").
const char* AreaCodeWithoutNdd(const Location& loc) {
    // Skips exactly strlen(ndd) bytes: areaCode "030" with ndd "0" gives a pointer to "30" inside
    // the same field, so the result is valid only as long as loc.
    if (StartsWith(loc.areaCode, loc.ndd)) return loc.areaCode + strlen(loc.ndd);
    return loc.areaCode;
}

// Called afresh by every public entry point, so a changed setting takes effect on the next call
// without any cache to clear.
Location ReadLocation() {
    Location loc;
    loc.country = RegGetNumber("Country");
    RegGetString("IDDPrefix", loc.idd, sizeof loc.idd);
    RegGetString("CountryCode", loc.countryCode, sizeof loc.countryCode);
    RegGetString("NDDPrefix", loc.ndd, sizeof loc.ndd);
    RegGetString("AreaCode", loc.areaCode, sizeof loc.areaCode);
    return loc;
}

// Linear search over the table rows; null for any other code, including 0 while Country is unset.
const CountryRow* FindCountry(uint32_t code) {
    for (const CountryRow& row : kCountries)
        if (row.code == code) return &row;
    return nullptr;
}

// The locale name that governs telephone formats, as the C library picks it.
const char* TelephoneLocale() {
    // The first variable that is set and non-empty wins, so an empty LC_ALL falls through to
    // LC_TELEPHONE and then LANG; null when none qualifies.
    for (const char* var : {"LC_ALL", "LC_TELEPHONE", "LANG"}) {
        const char* value = getenv(var);
        if (value && *value) return value;
    }
    return nullptr;
}

// Only the text fields have setting names; kLocationCountry and kLocationCountryName give null, so
// SetLocationSetting handles the first before calling this and refuses the second.
const char* LocationSettingName(int field) {
    switch (field) {
        case kLocationIDDPrefix:
            return "IDDPrefix";
        case kLocationCountryCode:
            return "CountryCode";
        case kLocationNDDPrefix:
            return "NDDPrefix";
        case kLocationAreaCode:
            return "AreaCode";
        default:
            return nullptr;
    }
}

}  // namespace

uint32_t CallingCodeOfTerritory(const char* territory) {
    // Anything but exactly two characters, such as "DEU" or the empty territory TerritoryOfLocale
    // returns, gives 0 before the search.
    if (!territory || strlen(territory) != 2) return 0;
    char key[2];
    for (int i = 0; i < 2; ++i) {
        char c = territory[i];
        // ASCII lowercase is folded, so "de" finds "DE"; any character that is then not A to Z
        // gives 0.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') return 0;
        key[i] = c;
    }
    // Half-open binary search over [lo, hi); cmp is the table letter minus the key letter at the
    // first difference, so key "DE" against "CH" is negative and moves lo past mid.
    size_t lo = 0, hi = std::size(kTerritories);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const char* name = kTerritories[mid].name;
        int cmp = name[0] != key[0] ? name[0] - key[0] : name[1] - key[1];
        if (cmp == 0) return kTerritories[mid].callingCode;
        if (cmp < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return 0;
}

// Worked: "de_AT.UTF-8@euro" is cut at "." to "de_AT" and gives "AT". "C" and "POSIX" have no
// underscore, "_AT" has it at position 0 and "de_" leaves nothing after it, so each gives empty.
std::string TerritoryOfLocale(const char* locale) {
    if (!locale) return {};
    std::string_view name(locale);
    // The territory sits between the first "_" and the codeset or modifier.
    size_t end = name.find_first_of(".@");
    if (end != std::string_view::npos) name = name.substr(0, end);
    size_t underscore = name.find('_');
    if (underscore == std::string_view::npos || underscore == 0) return {};
    std::string_view territory = name.substr(underscore + 1);
    // A territory holding another "_" or a "/" is rejected rather than cut short.
    if (territory.empty() || territory.find_first_of("_/") != std::string_view::npos) return {};
    return std::string(territory);
}

bool InitLocation() {
    // Any nonzero Country, including 9999 for the user-defined location, means a choice was
    // already made, so nothing is overwritten.
    if (RegGetNumber("Country") != 0) return false;
    const char* locale = TelephoneLocale();
    std::string territory = TerritoryOfLocale(locale);
    uint32_t code = CallingCodeOfTerritory(territory.c_str());
    if (code == 0) {
        LogPrintf("InitLocation: no country for locale <%s>", locale ? locale : "");
        return false;
    }
    // Country is written even for calling codes outside the country table, such as 33 from fr_FR;
    // only the prefixes below depend on a table row.
    if (!RegSetNumber(true, "Country", code)) {
        LogPrintf("RegSetNumber(Country) %d %s", errno, strerror(errno));
        return false;
    }
    LogPrintf("InitLocation: country %u from locale <%s>", code, locale);
    // A failure writing one of the prefixes is logged but the result stays true, since Country was
    // already written.
    if (const CountryRow* row = FindCountry(code)) {
        const std::pair<const char*, const char*> values[] = {
            {"IDDPrefix", row->idd}, {"CountryCode", row->countryCode}, {"NDDPrefix", row->ndd}};
        for (const auto& [name, text] : values)
            if (!RegSetString(true, name, text))
                LogPrintf("RegSetString(%s) %d %s", name, errno, strerror(errno));
    }
    return true;
}

const char* GetCountryName(size_t index) {
    return index < kCountries.size() ? kCountries[index].name : nullptr;
}

uint32_t GetCountryCode(size_t index) {
    return index < kCountries.size() ? kCountries[index].code : 0;
}

// The table holds no area codes, so kLocationAreaCode falls to the default along with unknown
// fields.
const char* GetCountryField(int field, size_t index) {
    if (index >= kCountries.size()) return nullptr;
    const CountryRow& row = kCountries[index];
    switch (field) {
        case kLocationCountry:
            return row.codeText;
        case kLocationCountryName:
            return row.name;
        case kLocationIDDPrefix:
            return row.idd;
        case kLocationCountryCode:
            return row.countryCode;
        case kLocationNDDPrefix:
            return row.ndd;
        default:
            return nullptr;
    }
}

size_t CountryTableSize() {
    return kCountries.size();
}

// out is cleared first, so every false return leaves it empty.
bool GetLocationSetting(int field, std::string& out) {
    out.clear();
    Location loc = ReadLocation();
    switch (field) {
        case kLocationCountry:
            out = std::to_string(loc.country);
            return true;
        case kLocationCountryName:
            // Country 0 (unset) or a code outside the table gives false.
            if (const CountryRow* row = FindCountry(loc.country)) {
                out = row->name;
                return true;
            }
            return false;
        case kLocationIDDPrefix:
            out = loc.idd;
            return true;
        case kLocationCountryCode:
            out = loc.countryCode;
            return true;
        case kLocationNDDPrefix:
            out = loc.ndd;
            return true;
        case kLocationAreaCode:
            out = AreaCodeWithoutNdd(loc);
            return true;
        default:
            return false;
    }
}

bool SetLocationSetting(int field, const char* value) {
    if (!value) {
        errno = EINVAL;
        return false;
    }
    // The country code must be 1 to 10 decimal digits; ten digits still fit uint64_t, so the
    // UINT32_MAX test is exact: "4294967295" is taken, while "4294967296", "", "49a" and "-1" give
    // EINVAL.
    if (field == kLocationCountry) {
        uint64_t code = 0;
        size_t length = strlen(value);
        bool valid = length > 0 && length <= 10;
        for (size_t i = 0; valid && i < length; ++i) {
            valid = value[i] >= '0' && value[i] <= '9';
            code = code * 10 + static_cast<uint64_t>(value[i] - '0');
        }
        if (!valid || code > UINT32_MAX) {
            errno = EINVAL;
            return false;
        }
        return RegSetNumber(true, "Country", static_cast<uint32_t>(code));
    }
    const char* name = LocationSettingName(field);
    // Longer texts would be cut when read back, so they are refused instead of kept half.
    if (!name || strlen(value) >= kLocationBytes) {
        errno = EINVAL;
        return false;
    }
    return RegSetString(true, name, value);
}

namespace {

// Copies the edited texts into the same 8-byte fields ReadLocation fills, so the preview goes
// through exactly the path NormalizeNumber takes on saved values.
Location LocationOf(const DialRules& rules) {
    Location loc;
    loc.country = rules.country;
    StrCopy(loc.idd, sizeof loc.idd, rules.idd);
    StrCopy(loc.countryCode, sizeof loc.countryCode, rules.countryCode);
    StrCopy(loc.ndd, sizeof loc.ndd, rules.ndd);
    StrCopy(loc.areaCode, sizeof loc.areaCode, rules.areaCode);
    return loc;
}

// Worked, with idd "00", countryCode "49", ndd "0", areaCode "030": "+49 (30) 1234-567" becomes
// "0049301234567", loses "0049" and gains the NDD to give "0301234567", then loses the own-area
// "030" to give "1234567".
char* NormalizeAt(const Location& loc, char* out, size_t size, const char* number) {
    if (!out || !number || size == 0) return nullptr;
    const std::string_view area = AreaCodeWithoutNdd(loc);

    // Only the dialling characters survive; a leading "+" stands for the international prefix.
    // Without one (no location set) the "+" stays: dropping it would dial the country code as
    // if it were a national number, and the fax would go to somebody else.
    std::string digits;
    // The loop stops taking characters once the buffer would be full, but appending the IDD can
    // overshoot by several bytes, which the resize after the loop takes back.
    for (const char* p = number; *p && digits.size() + 1 < size; ++p) {
        if (*p == '+' && digits.empty())
            digits.append(loc.idd[0] != '\0' ? std::string_view(loc.idd) : "+");
        else if (strchr("0123456789*#", *p))
            digits.push_back(*p);
    }
    if (digits.size() > size - 1) digits.resize(size - 1);

    // A number of the own country goes to national form.
    std::string intl = std::string(loc.idd) + loc.countryCode;
    // The NDD is added after removing the international part only when the rest does not already
    // start with it, so "0049030…" keeps a single "0".
    if (StartsWith(digits, intl)) {
        digits.erase(0, intl.size());
        if (!StartsWith(digits, loc.ndd)) digits.insert(0, loc.ndd);
        if (digits.size() > size - 1) digits.resize(size - 1);
    }
    // One of the own area loses its area code; Swiss numbers always keep theirs.
    if (!area.empty() && loc.country != 41) {
        // The own area is matched with the NDD in front, so only numbers in national form lose it;
        // a bare "30…" is left as typed.
        std::string local = std::string(loc.ndd) + std::string(area);
        if (StartsWith(digits, local)) digits.erase(0, local.size());
    }
    StrCopy(out, size, digits);
    return out;
}

char* DialAt(const Location& loc, const char* prefix, uint32_t max, char* out, size_t size,
             const char* number) {
    // From here out holds the normalised number, so the "+" test and the length test see the
    // dialling form, not the typed text.
    if (!NormalizeAt(loc, out, size, number)) return nullptr;
    // A number in international form is complete: an outside-line prefix in front of its "+"
    // would make it undiallable.
    if (!*prefix || out[0] == '+') return out;
    // Numbers of at most max characters are treated as internal and get no prefix; with max 4 and
    // prefix "0", "23" stays "23" while "1234567" becomes "01234567", copied back into the same
    // size-byte buffer.
    if (strlen(out) > max) {
        std::string dialled = std::string(prefix) + out;
        StrCopy(out, size, dialled);
    }
    return out;
}

}  // namespace

// The argument checks come before ReadLocation so no settings are read for a call that would fail
// anyway.
char* NormalizeNumber(char* out, size_t size, const char* number) {
    if (!out || !number || size == 0) return nullptr;
    return NormalizeAt(ReadLocation(), out, size, number);
}

char* DialNumber(char* out, size_t size, const char* number) {
    if (!out || !number || size == 0) return nullptr;
    char prefix[kDialPrefixBytes];
    RegGetString("DialPrefix", prefix, sizeof prefix);
    const Location loc = ReadLocation();
    if (!DialAt(loc, prefix, RegGetNumber("DialPrefixMax"), out, size, number)) return nullptr;
    // A leading "+" with an empty IDD can only be the one NormalizeAt kept for want of a prefix,
    // since every other kept character is a digit, "*" or "#".
    if (out[0] == '+' && loc.idd[0] == '\0')
        LogPrintf("location not set (no IDDPrefix): %s is dialled in international form", out);
    return out;
}

// The texts come from the fixed-size fields, so they already carry the same length limits the
// stored settings have when dialling.
DialRules ReadDialRules() {
    Location loc = ReadLocation();
    DialRules rules;
    rules.country = loc.country;
    rules.idd = loc.idd;
    rules.countryCode = loc.countryCode;
    rules.ndd = loc.ndd;
    rules.areaCode = loc.areaCode;
    char prefix[kDialPrefixBytes];
    RegGetString("DialPrefix", prefix, sizeof prefix);
    rules.dialPrefix = prefix;
    rules.dialPrefixMax = RegGetNumber("DialPrefixMax");
    return rules;
}

// The prefix goes into the same 256-byte buffer DialNumber uses, and out starts as size NUL bytes
// so DialAt writes as into a caller's buffer; the resize afterwards trims it to the written text.
std::string DialNumberWith(const DialRules& rules, const char* number, size_t size) {
    if (!number || size == 0) return {};
    char prefix[kDialPrefixBytes];
    StrCopy(prefix, sizeof prefix, rules.dialPrefix);
    std::string out(size, '\0');
    if (!DialAt(LocationOf(rules), prefix, rules.dialPrefixMax, out.data(), size, number))
        return {};
    out.resize(strlen(out.c_str()));
    return out;
}
