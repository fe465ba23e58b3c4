// The text side of the "-url" hand-off: which number a tel: link names.
#pragma once

#include <string>
#include <string_view>

namespace kd::client {

// Decodes percent escapes in place: "%" and two hexadecimal digits (either case) become that
// byte; a "%" without two hexadecimal digits after it stays as it is.
void PercentDecode(std::string& text);

// Splits the argument text into words at blanks (quoted words keep their blanks and lose their
// quotes). True when the first word is "-url" or "/url" (any case) and the second starts with
// "tel:" (any case); `number` is then the rest of the second word, still encoded. False means
// the short usage text.
bool ParseUrlArguments(std::string_view args, std::string& number);

// The number as a log line may carry it: control characters (a decoded "%0A" among them) become
// "?".
std::string LoggableNumber(std::string_view number);

}  // namespace kd::client
