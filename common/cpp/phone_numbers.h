// Telephone numbers arrive in every form people type them ("+49 (30) 1234-567", "0221/9876").
// Before one goes to the server it is brought into the dialling form relative to the user's
// location, and the outside-line prefix of a private exchange is put in front when it leaves the
// exchange.
//
// The location lives in per-user settings: `Country` (number: 49, 43, 41, 423, 9999 for a location
// the user defines, 0 while unset) and the texts `IDDPrefix` ("00"), `CountryCode` ("49"),
// `NDDPrefix` ("0") and `AreaCode` (a leading NDD prefix is ignored). The texts are read into
// 8-byte buffers, so at most 7 bytes of each count. The outside-line prefix is `DialPrefix` (up to
// 255 characters) with `DialPrefixMax`: numbers of at most that many characters are internal.
//
// Nothing here throws; the settings are read afresh on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The fields of the country table and of the location settings.
enum LocationField : int {
    kLocationCountry = 1,      // table: the code as text; settings: `Country` as decimal text
    kLocationCountryName = 2,  // table: the German name; settings: the table name of `Country`
    kLocationIDDPrefix = 3,
    kLocationCountryCode = 4,
    kLocationNDDPrefix = 5,
    kLocationAreaCode = 6,  // settings only: `AreaCode` without a leading NDD prefix
};

// What the two prefixes are, for the tooltips of every window that asks for them.
inline constexpr const char kIddPrefixTooltip[] =
    "IDD-Präfix: die Ziffern vor einer Auslandsnummer (in Deutschland 00). Sie ersetzen das "
    "„+“ einer internationalen Nummer.";
inline constexpr const char kNddPrefixTooltip[] =
    "NDD-Präfix: die Ziffer vor der Ortsvorwahl bei Anrufen im eigenen Land (in Deutschland 0).";

// Fills the location settings from the system locale when `Country` is still 0: the territory of
// the locale that governs telephone formats (LC_ALL, else LC_TELEPHONE, else LANG, the first one
// set and not empty, as the C library takes them) gives the country's calling code, which goes to
// `Country`; a country of the table also gets its three prefixes. A locale without a territory
// ("C", "POSIX", unset) or an unknown territory leaves everything as it is. True when it wrote.
bool InitLocation();

// The calling code of an ISO 3166 territory ("DE" gives 49, case ignored); 0 when unknown.
uint32_t CallingCodeOfTerritory(const char* territory);
// The territory of a locale name "language[_territory][.codeset][@modifier]" ("de_AT.UTF-8" gives
// "AT"); empty when it names none.
std::string TerritoryOfLocale(const char* locale);

// The country table, in its fixed order (row 0 is the user-defined location). Beyond the table:
// null, or 0 for the code.
const char* GetCountryName(size_t index);
uint32_t GetCountryCode(size_t index);
// Fields 1 (code as text) to 5 (NDD prefix); null for other fields or rows.
const char* GetCountryField(int field, size_t index);
size_t CountryTableSize();

// A location setting by field (1, 3 to 6 as stored; 2 the table name of `Country`). False for
// field 2 when `Country` is not in the table and for fields outside 1 to 6.
bool GetLocationSetting(int field, std::string& out);
// Writes a per-user location setting: field 1 takes the country code as decimal text, fields 3
// to 6 take texts of at most 7 bytes. False (errno EINVAL) for field 2, other fields, a null
// value, a field 1 value that is not a number or a text too long; false with the store's errno
// when writing failed.
bool SetLocationSetting(int field, const char* value);

// The dialling form of `number`: "+" first becomes the IDD prefix (and stays "+" while no IDD
// prefix is set, so the number goes out in international form), only "0123456789*#" are kept,
// a number of the own country goes to national form and one of the own area loses its area code
// (except in Switzerland, where the area code is always dialled). Returns `out`, or null when a
// pointer is null or `size` is 0. The result is cut to the buffer.
char* NormalizeNumber(char* out, size_t size, const char* number);

// NormalizeNumber, then `DialPrefix` in front when the result is longer than `DialPrefixMax`
// characters (with 0 every non-empty number gets it); a number left in international form ("+")
// gets none. The client passes a 257-byte buffer for the destination of every request and the
// origin of callbacks. A "+" kept for want of an IDD prefix is logged: the location is not set.
char* DialNumber(char* out, size_t size, const char* number);

// The settings NormalizeNumber and DialNumber read, as values: the settings window shows what a
// number will become under the values being edited, before they are saved.
struct DialRules {
    uint32_t country = 0;        // `Country`
    std::string idd;             // `IDDPrefix`; like the settings, only 7 bytes of each text count
    std::string countryCode;     // `CountryCode`
    std::string ndd;             // `NDDPrefix`
    std::string areaCode;        // `AreaCode`, a leading NDD prefix is ignored
    std::string dialPrefix;      // `DialPrefix`; 255 bytes count
    uint32_t dialPrefixMax = 0;  // `DialPrefixMax`
};
// The stored settings.
DialRules ReadDialRules();
// DialNumber under `rules`, into a buffer of `size` bytes as the request code passes (257).
std::string DialNumberWith(const DialRules& rules, const char* number, size_t size = 257);
