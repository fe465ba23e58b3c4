// The crash report a support person reads without tools, and its summary in the log: the
// exception, its module and section, the registers, the symbolised stack of every thread
// (unwound by libdw from the stopped process, the crashing thread from the registers of the
// fault) and the loaded modules.
#include <cxxabi.h>
#include <elf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>

#include "common/cpp/crash.h"
#include "common/cpp/crash_internal.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"

namespace kd::crash {

namespace {

// A broken stack can make an unwinder walk in circles.
constexpr int kMaxFrames = 128;
// The dashed line between report sections; the report's first and last lines are a rule of '=' of
// the same width.
const std::string kRule(70, '-');

// Left null so that dwfl_standard_find_debuginfo uses libdwfl's default search path.
char* gDebuginfoPath = nullptr;
// Module files are found through the process's /proc entries and debug info by the standard
// search.
const Dwfl_Callbacks kCallbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                   &gDebuginfoPath};

// The unwinder's view of the stopped process.
struct Unwind {
    // The process's mem file, where file offsets are the process's addresses.
    int memFd = -1;
    const std::vector<ThreadState>* threads = nullptr;
    // Index of the thread NextThread hands out next.
    size_t next = 0;
};

// libdwfl calls this repeatedly to enumerate threads; they come in vector order, 0 ends the list,
// and the ThreadState becomes the thread argument that SetInitialRegisters receives.
pid_t NextThread(Dwfl*, void* arg, void** threadArg) {
    auto* u = static_cast<Unwind*>(arg);
    if (u->next >= u->threads->size()) return 0;
    const ThreadState* t = &(*u->threads)[u->next++];
    *threadArg = const_cast<ThreadState*>(t);
    return t->tid;
}

// Used by dwfl_getthread_frames for one tid; false when the tid is not among the stopped threads.
bool GetThread(Dwfl*, pid_t tid, void* arg, void** threadArg) {
    auto* u = static_cast<Unwind*>(arg);
    for (const auto& t : *u->threads) {
        if (t.tid != tid) continue;
        *threadArg = const_cast<ThreadState*>(&t);
        return true;
    }
    return false;
}

// Reads one word at `addr`; a short read or an error reports failure to the unwinder.
bool MemoryRead(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void* arg) {
    auto* u = static_cast<Unwind*>(arg);
    return pread(u->memFd, result, sizeof *result, static_cast<off_t>(addr)) ==
           static_cast<ssize_t>(sizeof *result);
}

// A thread without registers fails here, so none of its frames are produced and the report prints
// "(no stack)" for it.
bool SetInitialRegisters(Dwfl_Thread* thread, void* threadArg) {
    const auto* t = static_cast<const ThreadState*>(threadArg);
    if (!t->haveRegs) return false;
    const user_regs_struct& r = t->regs;
    // DWARF numbering of x86-64: rax rdx rcx rbx rsi rdi rbp rsp r8..r15, then the return
    // address column, which is the program counter.
    Dwarf_Word regs[17] = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                           r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
    if (!dwfl_thread_state_registers(thread, 0, 17, regs)) return false;
    dwfl_thread_state_register_pc(thread, r.rip);
    return true;
}

// There are no detach callbacks: the helper, not libdwfl, keeps the process stopped and lets it
// go.
const Dwfl_Thread_Callbacks kThreadCallbacks = {NextThread,          GetThread, MemoryRead,
                                                SetInitialRegisters, nullptr,   nullptr};

struct DwflDeleter {
    void operator()(Dwfl* d) const { dwfl_end(d); }
};
using DwflPtr = std::unique_ptr<Dwfl, DwflDeleter>;

// Reports every module of `pid` from its /proc maps. dwfl_report_end runs before the result is
// checked so the session is always closed for reporting; returns null when the session cannot be
// created or the report fails.
DwflPtr OpenModules(pid_t pid) {
    DwflPtr dwfl(dwfl_begin(&kCallbacks));
    if (!dwfl) return nullptr;
    dwfl_report_begin(dwfl.get());
    int rc = dwfl_linux_proc_report(dwfl.get(), pid);
    dwfl_report_end(dwfl.get(), nullptr, nullptr);
    if (rc != 0) return nullptr;
    return dwfl;
}

// A name that does not demangle, such as the C symbol "main", comes back unchanged; null gives an
// empty string.
std::string Demangle(const char* name) {
    if (!name) return {};
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && d ? d : name;
    std::free(d);
    return out;
}

struct Place {
    std::string module;
    uint32_t section = 0;
    uint64_t offset = 0;
    bool found = false;
};

// `rel` enters as the absolute address and leaves as the offset within the matching section. When
// no section matches, `found` is still true but section and offset stay 0. A null session yields
// not found.
Place PlaceOf(Dwfl* dwfl, uint64_t address) {
    Place p;
    Dwfl_Module* mod = dwfl ? dwfl_addrmodule(dwfl, address) : nullptr;
    if (!mod) return p;
    const char* name =
        dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    p.module = name ? name : "";
    p.found = true;
    Dwarf_Addr rel = address;
    Dwarf_Addr bias = 0;
    if (Elf_Scn* scn = dwfl_module_address_section(mod, &rel, &bias)) {
        p.section = static_cast<uint32_t>(elf_ndxscn(scn));
        p.offset = rel;
    }
    return p;
}

struct FrameText {
    Dwfl* dwfl;
    std::FILE* out;
    int count = 0;
};

// Prints one line per frame: pc and sp, then symbol+offset, then either the source line or
// module:section:offset. Returning DWARF_CB_ABORT ends the walk of this thread.
int OnFrame(Dwfl_Frame* frame, void* arg) {
    auto* ft = static_cast<FrameText*>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
    Dwarf_Word sp = 0;
    // DWARF register 7 is rsp in the numbering above; an unknown sp prints as zero.
    if (dwfl_frame_reg(frame, 7, &sp) != 0) sp = 0;
    std::fprintf(ft->out, "%016llx %016llx", static_cast<unsigned long long>(pc),
                 static_cast<unsigned long long>(sp));
    // A zero pc, as after a call through a null function pointer, can only be printed, not
    // resolved, so the walk stops there.
    if (pc == 0) {
        std::fputs(" NULL\n", ft->out);
        return DWARF_CB_ABORT;
    }
    // A return address points behind the call; the call itself tells where the caller was.
    Dwarf_Addr at = activation ? pc : pc - 1;
    Dwfl_Module* mod = dwfl_addrmodule(ft->dwfl, at);
    const char* symbol = nullptr;
    GElf_Off symOffset = 0;
    GElf_Sym sym;
    if (mod) symbol = dwfl_module_addrinfo(mod, at, &symOffset, &sym, nullptr, nullptr, nullptr);
    if (symbol)
        std::fprintf(ft->out, " %s+0x%llx", Demangle(symbol).c_str(),
                     static_cast<unsigned long long>(symOffset));
    Dwfl_Line* line = mod ? dwfl_module_getsrc(mod, at) : nullptr;
    int lineNo = 0;
    const char* source =
        line ? dwfl_lineinfo(line, nullptr, &lineNo, nullptr, nullptr, nullptr) : nullptr;
    // The source line is preferred; without debug info the line reads like
    // "/lib/libfoo.so:000d:0001a2b0", the module, the section index and the offset in that
    // section.
    if (source) {
        std::fprintf(ft->out, " %s (l.%u)", source, static_cast<unsigned>(lineNo));
    } else {
        Place p = PlaceOf(ft->dwfl, at);
        if (p.found)
            std::fprintf(ft->out, " %s:%04x:%08llx", p.module.c_str(), p.section,
                         static_cast<unsigned long long>(p.offset));
    }
    std::fputc('\n', ft->out);
    // Also caps the walk at kMaxFrames printed frames.
    return ++ft->count >= kMaxFrames ? DWARF_CB_ABORT : DWARF_CB_OK;
}

// Empty when the comm file cannot be read; the trailing newline is cut off.
std::string ThreadName(pid_t pid, pid_t tid) {
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm";
    char buf[64] = "";
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        if (!std::fgets(buf, sizeof buf, f)) buf[0] = '\0';
        std::fclose(f);
    }
    buf[std::strcspn(buf, "\r\n")] = '\0';
    return buf;
}

// Registers come from the signal context, so they are those of the fault.
void WriteRegisters(std::FILE* out, const ucontext_t& uc) {
    const greg_t* g = uc.uc_mcontext.gregs;
    auto v = [&](int r) { return static_cast<unsigned long long>(g[r]); };
    std::fprintf(out, " rax:%016llx rbx:%016llx rcx:%016llx rdx:%016llx\n", v(REG_RAX), v(REG_RBX),
                 v(REG_RCX), v(REG_RDX));
    std::fprintf(out, " rsi:%016llx rdi:%016llx rbp:%016llx rsp:%016llx\n", v(REG_RSI), v(REG_RDI),
                 v(REG_RBP), v(REG_RSP));
    std::fprintf(out, "  r8:%016llx  r9:%016llx r10:%016llx r11:%016llx\n", v(REG_R8), v(REG_R9),
                 v(REG_R10), v(REG_R11));
    std::fprintf(out, " r12:%016llx r13:%016llx r14:%016llx r15:%016llx\n", v(REG_R12), v(REG_R13),
                 v(REG_R14), v(REG_R15));
    // REG_CSGSFS packs cs, gs and fs as 16-bit fields at bits 0, 16 and 32; 0x33 gives cs 0x33, gs
    // 0, fs 0.
    unsigned long long seg = v(REG_CSGSFS);
    std::fprintf(out, " rip:%016llx  cs:%04llx  gs:%04llx  fs:%04llx\n", v(REG_RIP), seg & 0xffff,
                 (seg >> 16) & 0xffff, (seg >> 32) & 0xffff);
    std::fprintf(out, " flg:%08llx err:%08llx trp:%08llx cr2:%016llx\n", v(REG_EFL), v(REG_ERR),
                 v(REG_TRAPNO), v(REG_CR2));
}

// A module is a mapping at the start of an ELF file (the vDSO among them): shared memory and
// mapped data files are no modules.
void WriteModules(std::FILE* out, const std::vector<Mapping>& maps, int memFd) {
    std::fprintf(out, "Address          Module\n");
    std::set<std::string> listed;
    for (const auto& m : maps) {
        // Only offset-0 mappings of absolute paths, plus the vDSO, can start a module.
        if (m.offset != 0 || m.path.empty() || (m.path[0] != '/' && m.path != "[vdso]")) continue;
        char magic[SELFMAG];
        // A short read, or memory that does not begin with the ELF magic, skips the mapping.
        if (pread(memFd, magic, SELFMAG, static_cast<off_t>(m.start)) != SELFMAG ||
            std::memcmp(magic, ELFMAG, SELFMAG) != 0)
            continue;
        // A path seen before is listed only at its first mapping in map order.
        if (!listed.insert(m.path).second) continue;
        std::fprintf(out, "%016llx %s\n", static_cast<unsigned long long>(m.start), m.path.c_str());
    }
}

}  // namespace

// The log summary is written before anything else, so it exists even when `report` is null or
// later writes fail. The report's sections follow in order: header, exception, registers, stacks
// and modules.
void WriteReportAndSummary(const ReportInput& in, std::FILE* report) {
    const CrashRecord& rec = *in.record;
    const greg_t* g = rec.context.uc_mcontext.gregs;
    const uint64_t pc = static_cast<uint64_t>(g[REG_RIP]);
    const uint64_t sp = static_cast<uint64_t>(g[REG_RSP]);
    const uint64_t faultAddr = reinterpret_cast<uint64_t>(rec.info.si_addr);
    // The stack pointer is what lets ExceptionCode tell a stack overflow from an access violation.
    const uint32_t code = ExceptionCode(rec.signo, rec.info.si_code, faultAddr, sp);
    const std::string name = ExceptionName(code);
    const char* flag = IsContinuable(rec.signo, rec.info.si_code) ? "" : "non-";

    // The session may be null; then the module reads "?", section and offset are 0, and the stacks
    // give way to a "no stack" line.
    DwflPtr dwfl = OpenModules(in.pid);
    Place place = PlaceOf(dwfl.get(), pc);
    const char* module = place.found ? place.module.c_str() : "?";

    LogPrintf("=====================");
    LogPrintf(" error: exception raised");
    LogPrintf("module: %s", module);
    LogPrintf("  code: 0x%08x (%s)", code, name.c_str());
    LogPrintf("  addr: 0x%08llx", static_cast<unsigned long long>(pc));
    LogPrintf("  flag: %scontinuable", flag);
    LogPrintf("---------------------");
    if (!report) {
        LogPrintf("error writing error report");
        return;
    }

    std::FILE* out = report;
    std::fprintf(out, "%s\n", std::string(70, '=').c_str());
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    // The date is day.month.year; tm_mon counts from 0 and tm_year from 1900.
    std::fprintf(out, "Error report %d.%d.%d, %d:%02d:%02d\n\n", t.tm_mday, t.tm_mon + 1,
                 t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
#ifdef NDEBUG
    // Whether NDEBUG was set at compile time decides which build kind is printed.
    std::fprintf(out, "ZORV Parlomat %d.%d.%d.%d (release build)\n", 3, 0, 22, 30);
#else
    std::fprintf(out, "ZORV Parlomat %d.%d.%d.%d (debug build)\n", 3, 0, 22, 30);
#endif
    LogCpuLine(out);
    LogOsLine(out);
    LogUserLine(out);
    std::fprintf(out, "%s\n", kRule.c_str());

    std::fprintf(out, "module: %s\n", module);
    std::fprintf(out, "thread: 0x%08x\n", static_cast<unsigned>(rec.tid));
    std::fprintf(out, "  code: 0x%08x (%s)\n", code, name.c_str());
    const char* abbrev = sigabbrev_np(rec.signo);
    std::fprintf(out, "signal: SIG%s, code %d\n", abbrev ? abbrev : "?", rec.info.si_code);
    if (code == kAccessViolation || code == kStackOverflow) {
        // The page fault's error code says whether the access was a write.
        bool write = (static_cast<uint64_t>(g[REG_ERR]) & 2) != 0;
        std::fprintf(out, "    op: %s at 0x%08llx\n", write ? "write" : "read",
                     static_cast<unsigned long long>(faultAddr));
    }
    std::fprintf(out, "  addr: 0x%08llx\n", static_cast<unsigned long long>(pc));
    std::fprintf(out, "  flag: %scontinuable\n", flag);
    // Zero when the pc's module or section is unknown.
    std::fprintf(out, "   sec: 0x%04x\n", place.section);
    std::fprintf(out, "   ofs: 0x%08llx\n", static_cast<unsigned long long>(place.offset));

    std::fprintf(out, "%s\n", kRule.c_str());
    WriteRegisters(out, rec.context);

    Unwind unwind;
    unwind.memFd = in.memFd;
    unwind.threads = in.threads;
    // With a null ELF, libdwfl takes the architecture from the reported modules; memory reads need
    // the mem file, so without it no stack is walked.
    if (dwfl && in.memFd >= 0 &&
        dwfl_attach_state(dwfl.get(), nullptr, in.pid, &kThreadCallbacks, &unwind)) {
        std::fprintf(out, "%s\n", kRule.c_str());
        for (const auto& th : *in.threads) {
            // The crashing thread gets no heading: its stack follows the registers directly.
            if (!th.crashed)
                std::fprintf(out, "\nthread 0x%08x %s\n", static_cast<unsigned>(th.tid),
                             ThreadName(in.pid, th.tid).c_str());
            std::fprintf(out, "Address          Stack            Location\n");
            FrameText ft{dwfl.get(), out};
            // The result is ignored; a walk that fails partway keeps the frames already printed,
            // and a walk with none prints "(no stack)".
            dwfl_getthread_frames(dwfl.get(), th.tid, OnFrame, &ft);
            if (ft.count == 0) std::fprintf(out, "(no stack)\n");
        }
    } else {
        // dwfl_errmsg(-1) gives libdwfl's most recent error.
        std::fprintf(out, "%s\nno stack: %s\n", kRule.c_str(), dwfl_errmsg(-1));
    }
    std::fprintf(out, "%s\n", kRule.c_str());
    WriteModules(out, *in.maps, in.memFd);
    std::fprintf(out, "%s\n", std::string(70, '=').c_str());
    // Buffered write errors only show up at the flush; they are logged in the same words as a
    // missing report.
    if (std::fflush(out) != 0) LogPrintf("error writing error report");
}

}  // namespace kd::crash

// Runs the same lookup on the calling process, opening a new libdwfl session from its /proc maps
// on every call. On failure `buf` holds an empty string; null outputs are skipped.
bool ModuleOfAddress(const void* address, char* buf, size_t size, uint32_t* section,
                     uint64_t* offset) {
    if (buf && size) buf[0] = '\0';
    kd::crash::DwflPtr dwfl = kd::crash::OpenModules(getpid());
    kd::crash::Place p = kd::crash::PlaceOf(dwfl.get(), reinterpret_cast<uint64_t>(address));
    if (!p.found) return false;
    if (buf && size) StrCopy(buf, size, p.module);
    if (section) *section = p.section;
    if (offset) *offset = p.offset;
    return true;
}
