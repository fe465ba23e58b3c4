// One fax job as the spooler holds it in memory, and its job file: one "KEY: value" line per
// value. The port monitor writes these files, the tray process and the administration process
// rewrite them, so the format and the field widths stay exactly as every writer expects them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/protocol/transfer_request.h"

namespace kd::spool {

// What tells a file version apart. Whole seconds miss two writes within one second, so the
// modification time is kept in nanoseconds, together with the size and the inode (every
// replacement by rename brings a new inode).
struct FileStamp {
    int64_t mtimeNs = 0;
    uint64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};

// Job states (STAT) the scheduler acts on.
enum : uint32_t {
    kStateNew = 0,
    kStateRunning = 108,     // a running transfer that reported no code
    kStateServerBusy = 120,  // the server still works on a job it owns
    kStateSent = 200,
    kStateCancelled = 201,
    kStateHeld = 202,
    kStateServerOwns = 210,
    kStateIgnored = 211,
    kStateCancelRequested = 212,
    kStateServerFailed = 400,
    kStateUnreadable = 611,
};

// TCNT: bits 0-27 count attempts, bit 28 closes the job for good.
constexpr uint32_t kJobClosed = 0x10000000u;
constexpr uint32_t kAttemptMask = 0x0FFFFFFFu;

// ODLG values.
enum : uint32_t { kDialogNone = 0, kDialogAsk = 1, kDialogHold = 2 };

// ATMP: a send of the job was under way, written before its document goes out and cleared with
// its result. A job found with it was interrupted: the server may have the fax already, so it is
// asked about the job (by its GUID) before anything is sent again.
enum : uint32_t { kAttemptNone = 0, kAttemptSend = 1, kAttemptQueued = 2 };

struct SpoolJob {
    uint32_t used = 0;    // 1 while the job's file is in the folder (set by the scan)
    std::string jobFile;  // the job file's name inside the spool folder
    FileStamp stamp;      // the job file's version when it was read
    uint64_t jobKey = 0;  // finds the job's entry in the job list (GUID and DCNR)
    // The values of the job file, each cut to its field width minus one byte when read or
    // written. Texts are UTF-8 without control characters.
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
    uint32_t atmp = 0;  // ATMP: kAttemptSend or kAttemptQueued while a send is under way
    // The running transfer (tray process only); owned by the send scheduler, never written.
    TransferRequest* transfer = nullptr;
};

// The job key: two 32-bit accumulators over the GUID's bytes, DCNR folded into the low one.
uint64_t ComputeJobKey(std::string_view guid, uint32_t dcnr);

// Why a job file is not taken.
enum class JobFileError {
    kNone,
    kNoGuid,
    kNoFile,
    kNoPages,
    kBadFileName,  // FILE names something outside the spool folder
};
const char* JobFileErrorText(JobFileError e);

// Reads the text of a job file into `job` (all fields cleared first; `used`, `jobFile` and
// `stamp` are left to the caller). Unknown keys are logged with `fileName`. Returns kNone for a
// valid job, whose key is then computed.
JobFileError ParseJobText(std::string_view text, const std::string& fileName, SpoolJob& job);

// The file's bytes: the keys in their fixed order, CR LF line ends, empty texts and zero numbers
// left out, every text single-line and cut to its width.
std::string FormatJobText(const SpoolJob& job);

// Cuts every text to its field width and turns control characters into blanks, as the file
// would keep them; the in-memory record then equals what a reader finds in the file.
void NormalizeJob(SpoolJob& job);

// True for a name that stays inside the spool folder: not empty, no slash, not "." or "..".
bool IsPlainFileName(std::string_view name);

}  // namespace kd::spool
