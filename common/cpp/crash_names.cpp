// Exception codes named from signals.
#include <signal.h>

#include <cstring>

#include "common/cpp/crash.h"
#include "common/cpp/textutil.h"

namespace kd::crash {

namespace {

// Pairs an exception code with the name ExceptionName prints for it.
struct NamedCode {
    uint32_t code;
    const char* name;
};

// ExceptionName searches this table first, in order; a code that is not listed falls through to
// the signal-based form or to "unknown exception".
constexpr NamedCode kNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};

// How near the stack pointer a fault counts as running out of stack: a call or push faults just
// below it, a large local array a little further.
constexpr uint64_t kStackReach = 64 * 1024;

// A mapping or access fault counts as stack overflow when its address lies from 64 KiB below the
// stack pointer up to one page above it. With sp 0x7ffd0000 and a fault at 0x7ffcfff8, both bounds
// hold, so it is a stack overflow. A stack pointer at or below 64 KiB never qualifies, and any
// other si_code (SI_KERNEL among them) is an access violation.
uint32_t SegvCode(int code, uint64_t faultAddress, uint64_t stackPointer) {
    if (code == SEGV_MAPERR || code == SEGV_ACCERR) {
        if (faultAddress + kStackReach >= stackPointer && faultAddress <= stackPointer + 4096 &&
            stackPointer > kStackReach)
            return kStackOverflow;
    }
    return kAccessViolation;
}

// Maps each arithmetic si_code to its float or integer code; a subscript-range fault (FPE_FLTSUB)
// becomes an array-bounds code, and any other si_code becomes the signal-based code
// kSignalCodeBase + SIGFPE.
uint32_t FpeCode(int code) {
    switch (code) {
        case FPE_INTDIV:
            return kIntDivideByZero;
        case FPE_INTOVF:
            return kIntOverflow;
        case FPE_FLTDIV:
            return kFltDivideByZero;
        case FPE_FLTOVF:
            return kFltOverflow;
        case FPE_FLTUND:
            return kFltUnderflow;
        case FPE_FLTRES:
            return kFltInexactResult;
        case FPE_FLTINV:
            return kFltInvalidOperation;
        case FPE_FLTSUB:
            return kArrayBoundsExceeded;
        default:
            return kSignalCodeBase + SIGFPE;
    }
}

}  // namespace

// Turns a signal and its si_code into an exception code; the address and stack pointer matter only
// for SIGSEGV. A sent SIGTRAP passes the first test but still ends at the signal-based code below.
uint32_t ExceptionCode(int signo, int code, uint64_t faultAddress, uint64_t stackPointer) {
    // A signal somebody sent (kill, raise, abort) says nothing about what the processor did.
    if (code <= 0 && signo != SIGTRAP) return kSignalCodeBase + static_cast<uint32_t>(signo);
    switch (signo) {
        case SIGSEGV:
            // SI_KERNEL: a general protection fault, an address outside the address space.
            return SegvCode(code, faultAddress, stackPointer);
        case SIGBUS:
            // Misalignment is told apart; every other bus error is reported as an in-page error.
            return code == BUS_ADRALN ? kDatatypeMisalignment : kInPageError;
        case SIGILL:
            return code == ILL_PRVOPC || code == ILL_PRVREG ? kPrivInstruction
                                                            : kIllegalInstruction;
        case SIGFPE:
            return FpeCode(code);
        case SIGTRAP:
            // A trace trap is a single step; an int3 instruction on x86 reports SI_KERNEL, so that
            // counts as a breakpoint too.
            if (code == TRAP_TRACE) return kSingleStep;
            if (code == TRAP_BRKPT || code == SI_KERNEL) return kBreakpoint;
            return kSignalCodeBase + SIGTRAP;
        default:
            return kSignalCodeBase + static_cast<uint32_t>(signo);
    }
}

std::string ExceptionName(uint32_t code) {
    for (const auto& n : kNames)
        if (n.code == code) return n.name;
    // The range covers signal numbers 1 to 64 only, so the bare base (signal 0) and anything
    // beyond 64 print as unknown. For example, base + 6 reads "SIGABRT (Aborted)" with glibc's
    // names.
    if (code > kSignalCodeBase && code < kSignalCodeBase + 65) {
        int signo = static_cast<int>(code - kSignalCodeBase);
        const char* abbrev = sigabbrev_np(signo);
        const char* text = sigdescr_np(signo);
        return StrFormat("SIG%s (%s)", abbrev ? abbrev : "?", text ? text : "unknown signal");
    }
    return StrFormat("unknown exception 0x%08x", code);
}

// An abort is never continuable, nor is any signal that was sent rather than raised by the
// processor (si_code zero or negative).
bool IsContinuable(int signo, int code) {
    return signo != SIGABRT && code > 0;
}

}  // namespace kd::crash
