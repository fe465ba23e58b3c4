// The fax documents fuzz targets log into this sink instead of a log file: it formats every line
// as the real log would and aborts when a line would carry a control character, since text from
// hostile files and names must never break a log line.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/cpp/log.h"

void LogPrintf(const char* fmt, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    for (const char* p = line; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) std::abort();
}
