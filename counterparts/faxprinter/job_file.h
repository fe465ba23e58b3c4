// The job file that hands a printed document to the client: one "KEY: value" line per known
// value, in the order the client writes them itself, so a diff of our file against one it has
// rewritten shows only real changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kd::faxprinter {

struct JobFields {
    std::string guid;                // GUID: 36 lower-case hex digits 8-4-4-4-12
    uint32_t dcnr = 0;               // DCNR: tells documents of one GUID apart
    std::string documentName;        // DCNM: shown to the user and names mail attachments
    std::string file;                // FILE: the TIFF's name, relative to the spool folder
    std::string number;              // NMBR: destination number, empty when unknown
    std::string name;                // NAME: recipient, empty when unknown
    std::optional<uint32_t> dialog;  // ODLG: written only when the caller chose a value
    uint32_t date = 0;               // DATE: creation time, seconds since 1970 UTC
    uint32_t pages = 0;              // PGNM: page count, never 0 in a valid job
};

// The file's bytes: CR LF line ends, empty texts and zero numbers left out (except an ODLG that
// was chosen), texts made single-line and cut to what the reader keeps.
std::string FormatJobFile(const JobFields& job);

// Makes outside text safe for one job file line: control characters become blanks, broken
// UTF-8 bytes become '?', blanks at both ends go, and the rest is cut to at most `maxBytes`
// bytes at a character boundary.
std::string CleanJobText(const std::string& text, size_t maxBytes);

// A new random GUID text (version 4) from the kernel's random source; empty on failure.
std::string NewGuid();

}  // namespace kd::faxprinter
