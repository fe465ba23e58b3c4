// Time values and the texts made from them, and new identifiers as GUID texts.
//
// A time value is whole seconds since 1970-01-01 00:00 UTC in a signed 32-bit word, the width
// that job files and shared records keep. 0 passed to any function below means "now".
//
// The text functions take an optional buffer and its size. Without one (null or size 0) they
// write into a 128-byte buffer of their own that the next call of the same function in the same
// thread overwrites, and return it. The buffer is per thread so that two threads formatting at
// the same moment never write into each other's text.
#pragma once

#include <cstddef>
#include <cstdint>

using TimeValue = int32_t;

// A local date and time as people write it: month 1 to 12, day 1 to 31.
struct DateRecord {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The current time value.
TimeValue Now();
// Local time minus UTC in seconds at the moment `at` (0: now), daylight saving included.
int32_t LocalOffset(TimeValue at = 0);
// A value counted in local seconds turned into a time value: minus the current local offset.
TimeValue LocalToUtc(TimeValue localSeconds);

// "dd.mm.yyyy hh:mm:ss" in local time. Empty when the moment cannot be converted.
const char* DateTimeText(TimeValue t, char* buf = nullptr, size_t size = 0);
// Local time through strftime with the caller's pattern. Empty for a null pattern or a result
// longer than 4095 bytes; a result longer than the buffer is cut at a character boundary.
const char* FormatTime(TimeValue t, char* buf, size_t size, const char* pattern);
// The time value of a local date and time; mktime decides on daylight saving and normalises
// fields out of range (month 13 is January of the next year). -1 when the moment cannot be
// represented in a time value.
TimeValue MakeTime(const DateRecord& date);

// A new random (version 4) UUID as 36 lower-case hexadecimal digits and hyphens, 8-4-4-4-12.
// Empty, with errno set, when the system has no random bytes to give.
const char* NewGuidText(char* buf = nullptr, size_t size = 0);
