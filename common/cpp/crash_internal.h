// What the crash handler, its helper process, the dump writer and the report writer share.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/ucontext.h>
#include <sys/user.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kd::crash {

// Filled by the signal handler in memory shared with the helper, read by the helper only after
// the handler has woken it.
struct CrashRecord {
    int signo = 0;
    pid_t tid = 0;
    siginfo_t info{};
    ucontext_t context{};
    // The context's floating-point registers point into the signal frame; a copy travels here.
    struct _libc_fpstate fp {};
    int haveFp = 0;
};

// One thread of the stopped process. For the crashing thread the registers are those of the
// fault, not those of the handler that waits for the helper.
struct ThreadState {
    pid_t tid = 0;
    user_regs_struct regs{};
    user_fpregs_struct fp{};
    bool haveRegs = false;
    bool haveFp = false;
    bool crashed = false;
    bool stopped = false;  // by the helper, which lets it go again
};

// One line of the process's memory map with what decides whether the dump holds its contents.
struct Mapping {
    uint64_t start = 0, end = 0, offset = 0;
    std::string perms;           // "rwxp"
    std::string path;            // empty for anonymous memory
    bool dontDump = false;       // marked so by its owner (the sanitizers' shadow memory)
    uint64_t privateAnonKb = 0;  // pages written since mapped (copies of file pages included)
};

// The memory map of `pid` from its smaps file; empty when it cannot be read.
std::vector<Mapping> ReadMappings(pid_t pid);

// Writes an ELF core file of the stopped process `pid` to `fd`: one status note per thread (the
// crashing thread first, with the registers of the fault), the process notes, and the memory the
// kernel itself would dump. `memFd` is the process's open mem file.
bool WriteCoreFile(int fd, int memFd, pid_t pid, const CrashRecord& record,
                   const std::vector<ThreadState>& threads, const std::vector<Mapping>& maps);

// The registers of the fault as the kernel's user_regs_struct; the selectors and bases the
// signal context lacks come from `ptraceRegs` of the same thread.
user_regs_struct RegistersOfContext(const ucontext_t& context, const user_regs_struct& ptraceRegs);

// What the report writer needs beyond the record.
struct ReportInput {
    pid_t pid = 0;
    int memFd = -1;
    const CrashRecord* record = nullptr;
    const std::vector<ThreadState>* threads = nullptr;
    const std::vector<Mapping>* maps = nullptr;
};

// The module of the fault, the log summary and the report. `report` null: only the log lines
// and "error writing error report". Works on the stopped process.
void WriteReportAndSummary(const ReportInput& input, std::FILE* report);

// The helper's life: waits for the handler, then stops the process, writes the dump and the
// report and wakes the handler. Never returns.
[[noreturn]] void RunHelper(int socket, pid_t target, CrashRecord* record);

}  // namespace kd::crash
