// The job file: one fax job handed from the fax printer to the client and kept by the client's
// spooler, one "KEY: value" line per value. The fax printer writes these files, the tray process
// and the administration process read and rewrite them; this is the one reader and writer all
// of them use, so the format and the field widths stay exactly as every side expects them.
//
// The bytes: the keys in a fixed order, CR LF line ends, empty texts and zero numbers left out.
// A reader takes LF alone as a line end too, keeps at most 259 bytes of a line ("KEY: " and the
// value share them) and drops the rest of a longer one, skips lines it does not know, and lets a
// later line of a key win over an earlier one.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kd::fax {

// Field widths of the texts, terminator included: a value keeps at most width - 1 bytes (and at
// most what fits a line), cut at a character boundary.
inline constexpr size_t kGuidWidth = 40;
inline constexpr size_t kFileWidth = 32;
inline constexpr size_t kNumberWidth = 32;
inline constexpr size_t kNameWidth = 128;
inline constexpr size_t kDocumentNameWidth = 260;

// A job file is a few dozen short lines; anything much larger is not one.
inline constexpr size_t kMaxJobFileBytes = 64 * 1024;

// The values of a job file. Texts are UTF-8 without control characters once they went through
// the reader, the writer or NormalizeJob.
struct JobFields {
    std::string guid;   // GUID, 40: the job's identity
    uint32_t dcnr = 0;  // DCNR: tells jobs of one GUID apart
    std::string file;   // FILE, 32: the TIFF image, a plain name inside the spool folder
    std::string cidx;   // CIDX, 32: carried unchanged
    std::string nmbr;   // NMBR, 32: destination number
    std::string name;   // NAME, 128: recipient
    std::string subj;   // SUBJ, 128: subject
    std::string tsid;   // TSID, 64: sender identification of this job
    std::string clip;   // CLIP, 32: calling number of this job
    std::string feml;   // FEML, 64: carried unchanged
    std::string mail;   // MAIL, 64: recipient's mail address
    std::string conf;   // CONF, 64: address for a confirmation copy
    uint32_t odlg = 0;  // ODLG: 0 nothing to ask, 1 ask for the destination, 2 hold
    uint32_t prio = 0;  // PRIO: carried unchanged
    uint32_t redl = 0;  // REDL: carried unchanged
    uint32_t date = 0;  // DATE: creation time, seconds since 1970 UTC
    uint32_t send = 0;  // SEND: earliest sending time, 0 at once
    uint32_t updt = 0;  // UPDT: last change of state
    uint32_t pgnm = 0;  // PGNM: page count, never 0 in a valid job
    uint32_t stat = 0;  // STAT: state code
    uint32_t tcnt = 0;  // TCNT: attempts and the closed bit
    uint32_t tmax = 0;  // TMAX: attempts the server allows (0: not told)
    std::string imag;   // IMAG, 260: carried unchanged
    std::string dcnm;   // DCNM, 260: document name
    uint32_t asyn = 0;  // ASYN: 1 once the server owns the job
    uint32_t lcon = 0;  // LCON: last connection made for the job
    uint32_t atmp = 0;  // ATMP: a send under way (see the spooler)
    // Write ODLG even when it is 0: the printing user chose "nothing to ask" for this job. A
    // reader never sets it, so the client's rewrite of such a file leaves the line out.
    bool odlgChosen = false;
};

// Why a job file is not taken.
enum class JobFileError {
    kNone,
    kNoGuid,
    kNoFile,
    kNoPages,
    kBadFileName,  // FILE names something outside the spool folder
};
const char* JobFileErrorText(JobFileError e);

// True for a name that stays inside the spool folder: not empty, no slash, not "." or "..".
bool IsPlainFileName(std::string_view name);

// Makes text safe for one job file line: control characters (C0, DEL, C1) become blanks (a value
// must never carry a line break or an escape into a protocol line, a command or another file),
// broken UTF-8 bytes become '?', blanks at both ends go, and the rest is cut to at most `maxBytes`
// bytes at a character boundary.
std::string CleanJobText(std::string_view text, size_t maxBytes);

// Reads the text of a job file into `job` (every value cleared first). Unknown keys are logged
// with `fileName`. Returns kNone for a valid job.
JobFileError ParseJobText(std::string_view text, const std::string& fileName, JobFields& job);

// The file's bytes: the keys in their fixed order, CR LF line ends, empty texts and zero numbers
// left out (except a chosen ODLG), every text single-line and cut to its width.
std::string FormatJobText(const JobFields& job);

// Cleans every text as the file would keep it; the in-memory record then equals what a reader
// finds in the file.
void NormalizeJob(JobFields& job);

// Reads the job file at `path`: a regular file, never through a link, at most kMaxJobFileBytes.
// A file that cannot be opened is tried once more after a moment (another program may hold it).
// `identity` receives the fstat of the very file that was read; `why` the reason a file that was
// read is not a valid job.
enum class ReadOutcome { kValid, kInvalid, kUnreadable };
ReadOutcome ReadJobFile(const std::string& path, JobFields& job, struct stat* identity,
                        JobFileError* why = nullptr);

// Replaces the job file at `path` as a whole (temporary file beside it, flushed, renamed over it,
// folder flushed), mode 0600, so a reader meets either the old or the new file. False with errno
// set. `written` receives the status of the new file.
bool WriteJobFile(const std::string& path, const JobFields& job, struct stat* written = nullptr);

}  // namespace kd::fax
