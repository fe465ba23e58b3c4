// The crash reporter of the client: when the process dies of a fatal signal it leaves a dump
// that gdb opens together with the executable, and a plain-text report, in its log folder, and a
// summary in its log. Only the client installs it.
//
// The signal handler itself only copies the signal's context into memory it shares with a small
// helper process, wakes the helper and waits: everything else (stopping the threads, unwinding,
// symbols, writing files, logging) is done by the helper, outside the dying process, where it
// may allocate, lock and take its time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/cpp/timetext.h"

// Deletes crash dumps and reports ("*.dmp", "*.report") of the log folder that were last written
// more than `days` days ago, or that come after the newest `keep` of them (dumps and reports
// counted together). Folders are never deleted. Returns how many files were deleted.
int PruneCrashFiles(int days, int keep);

// Installs the handlers for the fatal signals (each on an alternate stack) and starts the helper
// process that writes the dump and the report. Call it early at start, before other threads
// run: the helper is a copy of the process at this moment. A second call does nothing. False
// (logged) when the helper or a handler could not be set up.
//
// A handler that was installed before for one of these signals (the bridge's guard of its
// mapping, for one) is called first; when it returns, the fault was not its own and is reported.
bool InstallCrashHandler();

// The module of this process that holds `address`: its full file name into `buf`, the 1-based
// number of the ELF section holding the address and the offset from that section's start. False
// when no module holds the address; the buffer is then empty.
bool ModuleOfAddress(const void* address, char* buf, size_t size, uint32_t* section,
                     uint64_t* offset);

namespace kd::crash {

// Exception codes of the report. Signals that none of the named codes describes get
// kSignalCodeBase plus the signal number.
enum : uint32_t {
    kGuardPage = 0x80000001,
    kDatatypeMisalignment = 0x80000002,
    kBreakpoint = 0x80000003,
    kSingleStep = 0x80000004,
    kAccessViolation = 0xC0000005,
    kInPageError = 0xC0000006,
    kIllegalInstruction = 0xC000001D,
    kArrayBoundsExceeded = 0xC000008C,
    kFltDivideByZero = 0xC000008E,
    kFltInexactResult = 0xC000008F,
    kFltInvalidOperation = 0xC0000090,
    kFltOverflow = 0xC0000091,
    kFltUnderflow = 0xC0000093,
    kIntDivideByZero = 0xC0000094,
    kIntOverflow = 0xC0000095,
    kPrivInstruction = 0xC0000096,
    kStackOverflow = 0xC00000FD,
    kSignalCodeBase = 0xE0000000,
};

// The exception code for signal `signo` with the siginfo code `code`, the faulting address and
// the stack pointer at the fault (a fault just beside the stack pointer is a stack overflow).
uint32_t ExceptionCode(int signo, int code, uint64_t faultAddress, uint64_t stackPointer);
// The exception's name: the table's word ("ACCESS_VIOLATION"), else the signal's abbreviation
// and description ("SIGABRT (Aborted)").
std::string ExceptionName(uint32_t code);
// Whether the process could have gone on after the exception: faults the processor raised could
// be retried; a signal raised by the program or sent to it (abort, kill) could not.
bool IsContinuable(int signo, int code);

// Creates the next free crash file "<folder>/_<program>.<t + n as 8 hex digits>.dmp" (n = 0, 1,
// ...; the folder ends in a slash) exclusively with mode 0600 and returns its descriptor, the
// name in *path. -1 with errno set when none could be made.
int CreateDumpFile(const std::string& folder, const std::string& program, TimeValue t,
                   std::string* path);
// The report's name for a dump name: ".dmp" replaced by ".report".
std::string ReportPathFor(const std::string& dumpPath);

}  // namespace kd::crash
