// The dump: an ELF core file of the stopped process, as the kernel would write it, so that gdb
// opens it together with the executable. Memory is taken as the kernel's default dump filter
// takes it: anonymous memory, pages written since they were mapped (the data of every module
// among them, which holds the loader's list of libraries), the first page of each mapped ELF
// file, and the vDSO; memory its owner marked as not to be dumped is left out.
#include <elf.h>
#include <fcntl.h>
#include <sys/procfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/cpp/crash_internal.h"

namespace kd::crash {

namespace {

// The process's memory is copied in blocks of this many bytes (1 MiB); a block that cannot be read
// whole is read again page by page.
constexpr size_t kChunk = 1 << 20;

// The limit is checked before each 4096-byte read, so the result may pass it by up to 4095 bytes;
// callers that need a hard bound cut it again. A file that cannot be opened gives an empty string.
std::string ReadWholeFile(const std::string& path, size_t limit = 1 << 20) {
    std::ifstream in(path, std::ios::binary);
    std::string data;
    char buf[4096];
    while (in && data.size() < limit) {
        in.read(buf, sizeof buf);
        data.append(buf, static_cast<size_t>(in.gcount()));
    }
    return data;
}

std::string ProcPath(pid_t pid, const char* what) {
    return "/proc/" + std::to_string(pid) + "/" + what;
}

// ELF notes pad both the name and the descriptor to a multiple of 4 bytes.
void Align4(std::string& out) {
    while (out.size() % 4) out.push_back('\0');
}

// Appends one note as header, name with its terminating zero, padding, descriptor, padding. For
// "CORE", n_namesz is 5 and the name takes 8 bytes.
void AddNote(std::string& out, const char* name, uint32_t type, const void* desc, size_t size) {
    Elf64_Nhdr h{};
    h.n_namesz = static_cast<Elf64_Word>(std::strlen(name) + 1);
    h.n_descsz = static_cast<Elf64_Word>(size);
    h.n_type = type;
    out.append(reinterpret_cast<const char*>(&h), sizeof h);
    out.append(name, h.n_namesz);
    Align4(out);
    out.append(static_cast<const char*>(desc), size);
    Align4(out);
}

// Mappings that no file backs: no name, the kernel's "[anon..." names, the heap and the stacks.
bool IsAnonymousPath(const std::string& path) {
    return path.empty() || path.rfind("[anon", 0) == 0 || path == "[heap]" ||
           path.rfind("[stack", 0) == 0;
}

// A mapped file that was unlinked afterwards; the name must be longer than the suffix itself.
bool IsDeleted(const std::string& path) {
    static const std::string kDeleted = " (deleted)";
    return path.size() > kDeleted.size() &&
           path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
}

// How many bytes of the mapping the dump holds.
uint64_t DumpSize(const Mapping& m, int memFd, long page) {
    uint64_t size = m.end - m.start;
    // Memory marked "dd" in VmFlags, unreadable memory and malformed permissions give no bytes;
    // later tests read perms[3], which this length check guards.
    if (m.dontDump || m.perms.size() < 4 || m.perms[0] != 'r') return 0;
    if (m.path == "[vdso]") return size;  // no file holds it
    if (m.path == "[vvar]" || m.path == "[vsyscall]") return 0;
    if (m.perms[3] == 's')  // shared memory without a file name, not shared files
        return IsAnonymousPath(m.path) || IsDeleted(m.path) ? size : 0;
    // privateAnonKb adds up the smaps "Anonymous" and "Swap" sizes, so a single written or swapped
    // page dumps the whole mapping, file-backed or not.
    if (m.privateAnonKb > 0) return size;
    // Anonymous memory with no private pages was never written.
    if (IsAnonymousPath(m.path)) return 0;  // never written: zeros
    // Of an unwritten file mapping, only one page is kept, and only when it starts the file and
    // the memory there begins with the ELF magic.
    if (m.offset == 0) {
        char magic[SELFMAG];
        if (pread(memFd, magic, SELFMAG, static_cast<off_t>(m.start)) == SELFMAG &&
            std::memcmp(magic, ELFMAG, SELFMAG) == 0)
            return static_cast<uint64_t>(page);
    }
    return 0;
}

// Loops over short writes and retries on EINTR. A write of zero bytes counts as a failure, so the
// loop cannot spin.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t w = write(fd, p, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

// Copies [start, start+size) of the process to the file at its offset. Pages that cannot be
// read are left as zeros; pages of zeros stay holes in the file.
bool CopyMemory(int fd, int memFd, uint64_t start, uint64_t size, long page) {
    // zeros is built once from the first call's page size, which does not change within a process.
    std::string buf(kChunk, '\0');
    static const std::string zeros(static_cast<size_t>(page), '\0');
    for (uint64_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - done));
        ssize_t r = pread(memFd, buf.data(), n, static_cast<off_t>(start + done));
        // A short or failed read of the whole block leads to a retry per page. Pages that still
        // fail stay zero and so become holes below.
        if (r != static_cast<ssize_t>(n)) {
            // Somewhere in this chunk is a page that cannot be read: page by page.
            for (size_t off = 0; off < n; off += static_cast<size_t>(page)) {
                size_t len = std::min(n - off, static_cast<size_t>(page));
                if (pread(memFd, buf.data() + off, len, static_cast<off_t>(start + done + off)) !=
                    static_cast<ssize_t>(len))
                    std::memset(buf.data() + off, 0, len);
            }
        }
        // Pages of zeros are skipped with lseek rather than written. The file offset still moves
        // on, so the next page lands at its right place.
        for (size_t off = 0; off < n; off += static_cast<size_t>(page)) {
            size_t len = std::min(n - off, static_cast<size_t>(page));
            if (std::memcmp(buf.data() + off, zeros.data(), len) == 0) {
                if (lseek(fd, static_cast<off_t>(len), SEEK_CUR) < 0) return false;
            } else if (!WriteAll(fd, buf.data() + off, len)) {
                return false;
            }
        }
        done += n;
    }
    return true;
}

// Fields stay 0 when the /proc files cannot be read.
struct ProcessIds {
    pid_t ppid = 0, pgrp = 0, sid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    int nice = 0;
};

// Reads the ids from /proc/<pid>/stat and the user and group from /proc/<pid>/status.
ProcessIds ReadIds(pid_t pid) {
    ProcessIds ids;
    std::string stat = ReadWholeFile(ProcPath(pid, "stat"));
    // After the command name in parentheses: state ppid pgrp session ... (nice is field 19).
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream in(stat.substr(close + 1));
        std::string state;
        long v[17] = {};
        in >> state;
        // v[0] is field 4 (ppid), so v[15] is field 19 (nice). Missing fields leave zeros.
        for (long& x : v) in >> x;
        ids.ppid = static_cast<pid_t>(v[0]);
        ids.pgrp = static_cast<pid_t>(v[1]);
        ids.sid = static_cast<pid_t>(v[2]);
        ids.nice = static_cast<int>(v[15]);
    }
    std::istringstream status(ReadWholeFile(ProcPath(pid, "status")));
    for (std::string line; std::getline(status, line);) {
        // Of the four ids on the line, stoul takes the first, the real one.
        if (line.rfind("Uid:", 0) == 0) ids.uid = static_cast<uid_t>(std::stoul(line.substr(4)));
        if (line.rfind("Gid:", 0) == 0) ids.gid = static_cast<gid_t>(std::stoul(line.substr(4)));
    }
    return ids;
}

// The NT_FILE payload is a count and the page size, then one (start, end, file offset in pages)
// triple per file, then the names, each ending in a zero, in the same order. For example, offset
// 0x3000 with 4096-byte pages is stored as 3.
std::string FileNote(const std::vector<Mapping>& maps, long page) {
    std::string entries, names;
    uint64_t count = 0;
    for (const auto& m : maps) {
        // Shared memory without a name is no file anybody can open.
        if (m.path.empty() || m.path[0] != '/' || m.path.rfind("/dev/zero", 0) == 0) continue;
        uint64_t e[3] = {m.start, m.end, m.offset / static_cast<uint64_t>(page)};
        entries.append(reinterpret_cast<const char*>(e), sizeof e);
        names.append(m.path);
        names.push_back('\0');
        ++count;
    }
    uint64_t head[2] = {count, static_cast<uint64_t>(page)};
    return std::string(reinterpret_cast<const char*>(head), sizeof head) + entries + names;
}

}  // namespace

// A header line is "start-end perms offset dev inode [path]": %n marks where the path starts after
// the skipped device and inode. The lines after it add sizes and flags to the last mapping.
std::vector<Mapping> ReadMappings(pid_t pid) {
    std::vector<Mapping> maps;
    std::ifstream in(ProcPath(pid, "smaps"));
    for (std::string line; std::getline(in, line);) {
        unsigned long long start = 0, end = 0, offset = 0;
        char perms[8] = "";
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset,
                        &pathAt) >= 4 &&
            line.find('-') < line.find(' ')) {
            Mapping m;
            m.start = start;
            m.end = end;
            m.offset = offset;
            m.perms = perms;
            if (pathAt > 0 && static_cast<size_t>(pathAt) <= line.size())
                m.path = line.substr(pathAt);
            maps.push_back(m);
            continue;
        }
        // Attribute lines before any header have no mapping to belong to.
        if (maps.empty()) continue;
        unsigned long long kb = 0;
        // "Swap:" does not match "SwapPss:", whose fourth character differs.
        if (std::sscanf(line.c_str(), "Anonymous: %llu kB", &kb) == 1 ||
            std::sscanf(line.c_str(), "Swap: %llu kB", &kb) == 1)
            maps.back().privateAnonKb += kb;
        else if (line.rfind("VmFlags:", 0) == 0)
            maps.back().dontDump = (" " + line.substr(8) + " ").find(" dd ") != std::string::npos;
    }
    return maps;
}

// Starts from the ptrace registers, for the segment bases and other fields the signal context
// lacks. Those registers show the thread inside the handler, so the general registers, flags and
// instruction pointer are overwritten with the ones saved at the fault. cs is the low 16 bits of
// the packed REG_CSGSFS.
user_regs_struct RegistersOfContext(const ucontext_t& context, const user_regs_struct& ptraceRegs) {
    user_regs_struct r = ptraceRegs;
    const greg_t* g = context.uc_mcontext.gregs;
    auto u = [](greg_t v) { return static_cast<unsigned long long>(v); };
    r.r8 = u(g[REG_R8]);
    r.r9 = u(g[REG_R9]);
    r.r10 = u(g[REG_R10]);
    r.r11 = u(g[REG_R11]);
    r.r12 = u(g[REG_R12]);
    r.r13 = u(g[REG_R13]);
    r.r14 = u(g[REG_R14]);
    r.r15 = u(g[REG_R15]);
    r.rdi = u(g[REG_RDI]);
    r.rsi = u(g[REG_RSI]);
    r.rbp = u(g[REG_RBP]);
    r.rbx = u(g[REG_RBX]);
    r.rdx = u(g[REG_RDX]);
    r.rax = u(g[REG_RAX]);
    r.rcx = u(g[REG_RCX]);
    r.rsp = u(g[REG_RSP]);
    r.rip = u(g[REG_RIP]);
    r.eflags = u(g[REG_EFL]);
    r.cs = u(g[REG_CSGSFS]) & 0xffff;
    r.orig_rax = ~0ULL;  // not in a system call
    return r;
}

// File layout: the ELF header, one PT_NOTE header and one PT_LOAD header per mapping, the notes,
// then each mapping's bytes at a page-aligned offset. threads[0] must be the crashing thread,
// because the process-wide notes follow only its status.
bool WriteCoreFile(int fd, int memFd, pid_t pid, const CrashRecord& record,
                   const std::vector<ThreadState>& threads, const std::vector<Mapping>& maps) {
    const long page = sysconf(_SC_PAGESIZE);
    ProcessIds ids = ReadIds(pid);

    // Notes: the crashing thread's status, the process notes, its floating-point registers;
    // then the other threads.
    std::string notes;
    for (size_t i = 0; i < threads.size(); ++i) {
        const ThreadState& t = threads[i];
        // Every thread's status carries the signal of the crash.
        elf_prstatus st{};
        st.pr_info.si_signo = record.signo;
        st.pr_info.si_code = record.info.si_code;
        st.pr_cursig = static_cast<short>(record.signo);
        st.pr_pid = t.tid;
        st.pr_ppid = ids.ppid;
        st.pr_pgrp = ids.pgrp;
        st.pr_sid = ids.sid;
        static_assert(sizeof st.pr_reg == sizeof t.regs);
        std::memcpy(&st.pr_reg, &t.regs, sizeof t.regs);
        st.pr_fpvalid = t.haveFp ? 1 : 0;
        AddNote(notes, "CORE", NT_PRSTATUS, &st, sizeof st);
        if (i == 0) {
            elf_prpsinfo ps{};
            ps.pr_state = 0;
            ps.pr_sname = 'R';
            ps.pr_nice = static_cast<char>(ids.nice);
            ps.pr_uid = ids.uid;
            ps.pr_gid = ids.gid;
            ps.pr_pid = pid;
            ps.pr_ppid = ids.ppid;
            ps.pr_pgrp = ids.pgrp;
            ps.pr_sid = ids.sid;
            // The trailing newline of comm is dropped. strncpy leaves the zeroed last byte, so the
            // name always ends.
            std::string comm = ReadWholeFile(ProcPath(pid, "comm"), 64);
            while (!comm.empty() && comm.back() == '\n') comm.pop_back();
            std::strncpy(ps.pr_fname, comm.c_str(), sizeof ps.pr_fname - 1);
            std::string args = ReadWholeFile(ProcPath(pid, "cmdline"), sizeof ps.pr_psargs);
            // The arguments in cmdline are separated by zeros; spaces make them one line.
            std::replace(args.begin(), args.end(), '\0', ' ');
            std::strncpy(ps.pr_psargs, args.c_str(), sizeof ps.pr_psargs - 1);
            AddNote(notes, "CORE", NT_PRPSINFO, &ps, sizeof ps);
            AddNote(notes, "CORE", NT_SIGINFO, &record.info, sizeof record.info);
            std::string auxv = ReadWholeFile(ProcPath(pid, "auxv"));
            AddNote(notes, "CORE", NT_AUXV, auxv.data(), auxv.size());
            std::string files = FileNote(maps, page);
            AddNote(notes, "CORE", NT_FILE, files.data(), files.size());
        }
        if (t.haveFp) AddNote(notes, "CORE", NT_FPREGSET, &t.fp, sizeof t.fp);
    }

    // "[vsyscall]" gets no header at all; "[vvar]" gets one with no bytes in the file.
    std::vector<const Mapping*> loads;
    for (const auto& m : maps)
        if (m.path != "[vsyscall]") loads.push_back(&m);

    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
    eh.e_type = ET_CORE;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    size_t phnum = 1 + loads.size();
    // 65535 or more headers would need extended numbering, which is not written, so the dump fails
    // instead.
    if (phnum >= PN_XNUM) return false;
    eh.e_phnum = static_cast<Elf64_Half>(phnum);

    std::vector<Elf64_Phdr> ph(phnum);
    uint64_t offset = sizeof eh + phnum * sizeof(Elf64_Phdr);
    ph[0].p_type = PT_NOTE;
    ph[0].p_offset = offset;
    ph[0].p_filesz = notes.size();
    ph[0].p_align = 4;
    offset += notes.size();
    std::vector<uint64_t> sizes(loads.size());
    for (size_t i = 0; i < loads.size(); ++i) {
        const Mapping& m = *loads[i];
        // Rounds up to a page: with 4096-byte pages, offset 5000 becomes 8192.
        offset = (offset + page - 1) / page * page;
        sizes[i] = DumpSize(m, memFd, page);
        Elf64_Phdr& p = ph[i + 1];
        p.p_type = PT_LOAD;
        p.p_offset = offset;
        p.p_vaddr = m.start;
        p.p_memsz = m.end - m.start;
        p.p_filesz = sizes[i];
        p.p_flags = (m.perms[0] == 'r' ? PF_R : 0) | (m.perms[1] == 'w' ? PF_W : 0) |
                    (m.perms[2] == 'x' ? PF_X : 0);
        p.p_align = static_cast<uint64_t>(page);
        // Only the bytes kept move the offset; a header with no file bytes still records an
        // aligned offset.
        offset += sizes[i];
    }

    // The header, program headers and notes are written in sequence from the file's start; each
    // mapping's bytes are then placed with a seek to its p_offset.
    if (!WriteAll(fd, &eh, sizeof eh) || !WriteAll(fd, ph.data(), ph.size() * sizeof ph[0]) ||
        !WriteAll(fd, notes.data(), notes.size()))
        return false;
    for (size_t i = 0; i < loads.size(); ++i) {
        if (sizes[i] == 0) continue;
        if (lseek(fd, static_cast<off_t>(ph[i + 1].p_offset), SEEK_SET) < 0) return false;
        if (!CopyMemory(fd, memFd, loads[i]->start, sizes[i], page)) return false;
    }
    // Trailing holes give the file its full length.
    return ftruncate(fd, static_cast<off_t>(offset)) == 0;
}

}  // namespace kd::crash
