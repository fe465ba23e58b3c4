// Text conversions the sources need: 8-bit Windows-1252 and UTF-16 in either byte order to UTF-8
// (through the common UTF-16 conversion), and file times to the date text the database stores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kd::contacts {

// Windows-1252 to UTF-8; the five code points the code page leaves undefined become U+FFFD.
std::string Cp1252ToUtf8(std::string_view bytes);
// UTF-16 little endian (`bytes` holds the code units, an odd last byte is ignored) to UTF-8.
// Stops at a NUL code unit. Unpaired surrogates become U+FFFD.
std::string Utf16LeToUtf8(std::string_view bytes);
// A whole text that starts with a UTF-16 byte-order mark (FF FE little endian, FE FF big endian):
// true and `out` holds it in UTF-8 without the mark. NUL code units stay (as NUL bytes) and
// unpaired surrogates become U+FFFD. False for any other text, `out` untouched.
bool Utf16TextToUtf8(std::string_view text, std::string& out);

// "%04d-%02d-%02d %02d:%02d:%02d" for a date and time.
std::string DateText(int year, int month, int day, int hour, int minute, int second);
// The date text of a file time (100-ns units since 1601-01-01, UTC, no conversion to local
// time). Empty for times beyond the year 9999.
std::string FileTimeText(uint64_t fileTime);
// The date text of a Unix time (UTC).
std::string UnixTimeText(int64_t seconds);

}  // namespace kd::contacts
