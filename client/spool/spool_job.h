// One fax job as the spooler holds it in memory: the values of its job file (common/fax/job_file.h)
// with the spooler's own states, the file's version and the job key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fax/job_file.h"
#include "common/fax/transfer_request.h"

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

// A job as the spooler holds it: the values of its job file and what the spooler knows besides.
struct SpoolJob : kd::fax::JobFields {
    uint32_t used = 0;    // 1 while the job's file is in the folder (set by the scan)
    std::string jobFile;  // the job file's name inside the spool folder
    FileStamp stamp;      // the job file's version when it was read
    uint64_t jobKey = 0;  // finds the job's entry in the job list (GUID and DCNR)
    // The running transfer (tray process only); owned by the send scheduler, never written.
    TransferRequest* transfer = nullptr;
};

// The job key: two 32-bit accumulators over the GUID's bytes, DCNR folded into the low one.
uint64_t ComputeJobKey(std::string_view guid, uint32_t dcnr);

// The job file itself is the fax layer's; the spooler names its parts as its own.
using kd::fax::FormatJobText;
using kd::fax::IsPlainFileName;
using kd::fax::JobFileError;
using kd::fax::JobFileErrorText;
using kd::fax::NormalizeJob;

// Reads the text of a job file into `job` (the file's values cleared first; `used`, `jobFile`,
// `stamp` and `transfer` are left to the caller). Unknown keys are logged with `fileName`.
// Returns kNone for a valid job, whose key is then computed.
JobFileError ParseJobText(std::string_view text, const std::string& fileName, SpoolJob& job);

}  // namespace kd::spool
