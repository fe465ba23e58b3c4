// Text helpers used everywhere. Text is UTF-8; the bounded copies cut at a character boundary so a
// fixed-width field never ends in half a character.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/field_width.h"

// Cutting at a character boundary lives with the other text rules; the bounded copies below
// and their many callers use it under its old name.
using kd::text::Utf8PrefixLength;

// Copies `src` into `dst` of `size` bytes, always zero-terminated, cutting silently.
// Returns the number of bytes copied (without the terminator). Nothing happens when size is 0.
size_t StrCopy(char* dst, size_t size, std::string_view src);
// Appends `src` to the zero-terminated text in `dst`, bounded the same way. Returns the new length.
size_t StrAppend(char* dst, size_t size, std::string_view src);
// Bounded formatting into `dst`: always terminated, cut at a character boundary. Returns the
// length the full text would need (as snprintf does), or -1 on a formatting error.
int StrPrintf(char* dst, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int StrVPrintf(char* dst, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// Formatting into a std::string.
std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ASCII case-insensitive comparisons.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);

// Removes blanks, tabs, CR and LF at both ends.
std::string_view Trim(std::string_view text);
// The same on a zero-terminated buffer, in place. Returns `text`.
char* TrimInPlace(char* text);

// Splits `text` at any character of `delims`. Single- or double-quoted words stay together and
// lose their quotes; empty tokens between adjacent delimiters are dropped.
std::vector<std::string> Tokenize(std::string_view text, std::string_view delims);

// Splits a command line into its words as a POSIX shell would, without running one: blanks and
// tabs separate words; a backslash takes the next character literally; single quotes keep
// everything up to the next single quote; double quotes keep everything up to the next double
// quote, inside which a backslash takes only $ ` " and \ literally; "" and '' make an empty
// word. What only a shell could carry out is refused rather than passed on as text: unquoted
// | & ; < > ( ) $ and `, and $ or ` inside double quotes. Control characters, an open quote, a
// trailing backslash and a line with no word are refused too. False with the reason in *why
// (when given); `words` is then empty.
bool SplitShellWords(std::string_view text, std::vector<std::string>& words,
                     std::string* why = nullptr);

// Decimal prefix parse as the C library's strtol does, but bounded and without errno games:
// leading blanks, an optional sign, digits. Sets *consumed to the characters used (0 when none).
long ParseDecimalPrefix(std::string_view text, size_t* consumed = nullptr);
