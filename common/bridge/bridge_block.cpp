#include "common/bridge/bridge_block.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "platform/system/folders.h"

namespace {

// Shared memory objects and named semaphores are files in this folder (the semaphores with
// "sem." in front of their names). Opening them as files lets every one of the three be opened
// the same safe way and checked before it is used.
constexpr const char kShmFolder[] = "/dev/shm";
constexpr mode_t kObjectMode = 0600;

// ---- Surviving a block cut short ---------------------------------------------------------------
//
// A block's owner can truncate it under the view of every process that maps it, root's fax
// service included. A read or write of a page past its end then raises SIGBUS. The handler puts
// private zero pages in place of the lost range, so the access completes (reading zeros, which
// no slot protocol step takes for a request) and the process goes on; the view is mapped from the
// object again once it is whole.
//
// One record per mapped view. Records are made under the module's lock and never freed (a closed
// view's record is reused), so the handler can walk the list without a lock.

struct GuardedView {
    std::atomic<uintptr_t> start{0}, end{0};
    std::atomic<bool> cut{false};
    GuardedView* next = nullptr;  // fixed before the record is published
    bool used = false;            // under the module's lock
};

std::atomic<GuardedView*> g_views{nullptr};
uintptr_t g_pageSize = 4096;
struct sigaction g_previousBus;

void OnBus(int sig, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardedView* v = g_views.load(); info->si_code > 0 && v != nullptr; v = v->next) {
        const uintptr_t start = v->start.load(), end = v->end.load();
        if (start == 0 || address < start || address >= end) continue;
        const uintptr_t page = address & ~(g_pageSize - 1);
        void* zero = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zero != MAP_FAILED) {
            v->cut = true;
            return;  // the access runs again, on the zero pages
        }
        break;
    }
    // Not ours: as if this handler were not here.
    if ((g_previousBus.sa_flags & SA_SIGINFO) != 0 && g_previousBus.sa_sigaction != nullptr) {
        g_previousBus.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previousBus.sa_handler != SIG_DFL && g_previousBus.sa_handler != SIG_IGN &&
        g_previousBus.sa_handler != nullptr) {
        g_previousBus.sa_handler(sig);
        return;
    }
    signal(sig, SIG_DFL);
    if (info->si_code <= 0) raise(sig);  // sent, not a fault: deliver it as it was meant
}

void InstallBusGuard() {
    static std::once_flag once;
    std::call_once(once, [] {
        long page = sysconf(_SC_PAGESIZE);
        if (page > 0) g_pageSize = static_cast<uintptr_t>(page);
        struct sigaction sa {};
        sa.sa_sigaction = OnBus;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGBUS, &sa, &g_previousBus) != 0)
            LogSystemError("sigaction(SIGBUS)", static_cast<uint32_t>(errno));
    });
}

// A record for a new view (under the module's lock).
GuardedView* GuardView(void* view, size_t length) {
    GuardedView* v = g_views.load();
    while (v != nullptr && v->used) v = v->next;
    if (v == nullptr) {
        v = new GuardedView;  // lives as long as the process: the handler may look at it
        v->next = g_views.load();
        g_views.store(v);
    }
    v->used = true;
    v->cut = false;
    const auto start = reinterpret_cast<uintptr_t>(view);
    v->end = start + length;
    v->start = start;
    return v;
}

void UnguardView(GuardedView* v) {
    if (v == nullptr) return;
    v->start = 0;
    v->end = 0;
    v->cut = false;
    v->used = false;
}

// ---- The blocks this process holds, by user ---------------------------------------------------

struct BlockState {
    bool held = false;  // an attempt got as far as the object; its result stays until closed
    TransferRequest* view = nullptr;
    size_t length = 0;
    int fd = -1;       // kept open: the object's size is asked on it, and the view is mapped again
    std::string path;  // the object's file, for the log
    GuardedView* guard = nullptr;
    bool refusalLogged = false;  // a refusal is logged once, until the block opens
};

// Never destroyed: a provider's threads may still follow their requests while the process exits.
std::mutex& Lock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<uid_t, BlockState>& Blocks() {
    static auto* blocks = new std::map<uid_t, BlockState>;
    return *blocks;
}

std::string BaseName(uid_t user) {
    return kd::sys::ObjectName("/sp_shared." + std::to_string(user));
}
std::string ObjectPath(const std::string& name) {
    return kShmFolder + name;
}
std::string SemaphorePath(const std::string& name) {
    return std::string(kShmFolder) + "/sem." + name.substr(1);
}

// "error: ftruncate(/dev/shm/sp_shared.1000): 27 File too large": the call that failed, the object
// it was made on, and the error with its text. Leaves errno as it was.
void LogCallError(const char* call, const std::string& path, int code) {
    const int saved = errno;
    char text[256];
    FormatSystemError(static_cast<uint32_t>(code), text, sizeof text);
    LogPrintf("error: %s(%s): %d %s", call, path.c_str(), code, text);
    errno = saved;
}

uint64_t ObjectSize(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

enum class Found { Opened, Missing, Refused, Failed };

void NoteRefusal(BlockState& s, uid_t user, const std::string& why) {
    if (s.refusalLogged) return;
    s.refusalLogged = true;
    LogPrintf(
        "error: shared block of uid %u refused: %s; it must be a file of uid %u with mode 0600",
        static_cast<unsigned>(user), why.c_str(), static_cast<unsigned>(user));
}

// Opens one of the block's objects, never through a link, and keeps it only when the kernel
// says it is a regular file of `user` with mode 0600: whoever else made it could read or write
// the user's requests.
Found OpenOwned(const std::string& path, uid_t user, BlockState& s, int* fd) {
    *fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (*fd < 0) {
        const int e = errno;
        if (e == ENOENT) return Found::Missing;
        if (e == ELOOP || e == EACCES || e == EPERM) {
            NoteRefusal(s, user, "open(" + path + ", O_NOFOLLOW): " + std::strerror(e));
            errno = EACCES;
            return Found::Refused;
        }
        LogCallError("open", path, e);
        errno = e;
        return Found::Failed;
    }
    struct stat st {};
    if (fstat(*fd, &st) != 0) {
        const int e = errno;
        LogCallError("fstat", path, e);
        close(*fd);
        *fd = -1;
        errno = e;
        return Found::Failed;
    }
    if (S_ISREG(st.st_mode) && st.st_uid == user && (st.st_mode & 07777) == kObjectMode)
        return Found::Opened;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    NoteRefusal(s, user,
                "fstat(" + path + ") gives owner " + std::to_string(st.st_uid) + ", mode " + mode +
                    (S_ISREG(st.st_mode) ? "" : ", not a regular file"));
    close(*fd);
    *fd = -1;
    errno = EACCES;
    return Found::Refused;
}

bool WriteAll(int fd, const void* data, size_t length) {
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EIO;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Makes an object complete before it gets its name: an unnamed file with its contents, owner
// and mode, linked into place at the end. Nobody ever meets it half made, and a process of
// another user never meets it at all. EEXIST when someone else was first.
int MakeObject(const std::string& path, uid_t user, const void* data, size_t length, off_t size) {
    const int fd = open(kShmFolder, O_TMPFILE | O_RDWR | O_CLOEXEC, kObjectMode);
    if (fd < 0) {
        LogCallError("open(O_TMPFILE)", kShmFolder, errno);
        return -1;
    }
    const char* failed = nullptr;
    if (data != nullptr && !WriteAll(fd, data, length))
        failed = "write";
    else if (size != 0 && ftruncate(fd, size) != 0)
        failed = "ftruncate";
    else if (user != geteuid() && fchown(fd, user, static_cast<gid_t>(-1)) != 0)
        failed = "fchown";
    else if (fchmod(fd, kObjectMode) != 0)
        failed = "fchmod";
    if (failed == nullptr) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
            failed = "linkat";
    }
    if (failed != nullptr) {
        const int e = errno;
        // Another process made it first: not an error, the caller opens that one.
        if (e != EEXIST || std::strcmp(failed, "linkat") != 0) LogCallError(failed, path, e);
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Checks a semaphore of the block, making it when it is missing: a creator that died before it
// got so far leaves the block without them, and the next opener completes it.
bool EnsureSemaphore(const std::string& path, uid_t user, unsigned value, BlockState& s) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = -1;
        switch (OpenOwned(path, user, s, &fd)) {
            case Found::Opened:
                close(fd);
                return true;
            case Found::Refused:
            case Found::Failed:  // logged where it failed
                return false;
            case Found::Missing:
                break;
        }
        // What sem_open would write into a new one: a process-shared semaphore.
        sem_t initial;
        std::memset(static_cast<void*>(&initial), 0, sizeof initial);
        if (sem_init(&initial, 1, value) != 0) {
            LogCallError("sem_init", path, errno);
            return false;
        }
        fd = MakeObject(path, user, &initial, sizeof initial, 0);
        sem_destroy(&initial);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (errno != EEXIST) return false;  // logged in MakeObject
    }
    // Made by another process each time, and gone again before it could be opened.
    LogCallError("linkat", path, EEXIST);
    errno = EEXIST;
    return false;
}

void CloseLocked(BlockState& s) {
    if (s.view != nullptr) {
        UnguardView(s.guard);
        munmap(s.view, s.length);
    }
    if (s.fd >= 0) close(s.fd);
    s.view = nullptr;
    s.length = 0;
    s.fd = -1;
    s.guard = nullptr;
    s.held = false;
}

BlockState* FindView(const TransferRequest* block) {
    if (block == nullptr) return nullptr;
    for (auto& [user, s] : Blocks())
        if (s.view == block) return &s;
    return nullptr;
}

}  // namespace

BridgeObjectPaths BridgeObjects(uid_t user) {
    const std::string base = BaseName(user);
    return {ObjectPath(base), SemaphorePath(base + "_mutex"), SemaphorePath(base + "_event")};
}

TransferRequest* OpenBridgeBlock(uint32_t size, bool create, uid_t user) {
    std::lock_guard<std::mutex> guard(Lock());
    BlockState& s = Blocks()[user];
    if (s.held) {
        if (s.view == nullptr) errno = kBridgeErrorIncompatible;
        return s.view;
    }
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }
    // Only root hands blocks to users; anyone else has only their own.
    if (geteuid() != 0 && geteuid() != user) {
        errno = EPERM;
        return nullptr;
    }

    const BridgeObjectPaths paths = BridgeObjects(user);
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        switch (OpenOwned(paths.block, user, s, &fd)) {
            case Found::Opened:
                break;
            case Found::Refused:
                return nullptr;
            case Found::Failed:  // logged where it failed
                return nullptr;
            case Found::Missing:
                if (!create) {
                    errno = ENOENT;  // nobody has made it yet
                    return nullptr;
                }
                // A new object grows with zeros: that is the creator's filling of the block.
                fd = MakeObject(paths.block, user, nullptr, 0, size);
                if (fd < 0 && errno != EEXIST) return nullptr;  // logged in MakeObject
                break;
        }
    }
    if (fd < 0) {
        // Made by another process each time, and gone again before it could be opened.
        LogCallError("linkat", paths.block, EEXIST);
        errno = EEXIST;
        return nullptr;
    }

    uint64_t have = ObjectSize(fd);
    if (have == 0) {
        // Half made by a creator that does not make it whole before naming it, or cut to nothing
        // by its owner. Empty, it holds no request; a creator completes it, and the others wait.
        if (!create) {
            close(fd);
            errno = ENOENT;
            return nullptr;
        }
        if (ftruncate(fd, size) != 0) {
            const int e = errno;
            LogCallError("ftruncate", paths.block, e);
            close(fd);
            errno = e;
            return nullptr;
        }
        have = ObjectSize(fd);
    }
    if (have < size) {
        close(fd);
        s.held = true;  // refused for good until closed
        errno = kBridgeErrorIncompatible;
        return nullptr;
    }

    if (!EnsureSemaphore(paths.mutex, user, 1, s) || !EnsureSemaphore(paths.event, user, 0, s)) {
        const int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }

    const auto length = static_cast<size_t>(have);
    void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        const int e = errno;
        close(fd);
        LogCallError("mmap", paths.block, e);
        errno = e;
        return nullptr;
    }
    InstallBusGuard();
    s.view = static_cast<TransferRequest*>(view);
    s.length = length;
    s.fd = fd;
    s.path = paths.block;
    s.guard = GuardView(view, length);
    s.held = true;
    s.refusalLogged = false;
    return s.view;
}

BridgeBlockHealth CheckBridgeBlock(const TransferRequest* block, uint64_t* size) {
    std::lock_guard<std::mutex> guard(Lock());
    if (size) *size = 0;
    BlockState* s = FindView(block);
    if (s == nullptr) return BridgeBlockHealth::Closed;
    const uint64_t have = ObjectSize(s->fd);
    if (size) *size = have;
    if (have < s->length) return BridgeBlockHealth::CutShort;
    if (!s->guard->cut.exchange(false)) return BridgeBlockHealth::Whole;
    // Zero pages stand in for part of the view: map the object again over all of it.
    void* again =
        mmap(s->view, s->length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, s->fd, 0);
    if (again == MAP_FAILED) {
        LogCallError("mmap(MAP_FIXED)", s->path, errno);
        s->guard->cut = true;
        return BridgeBlockHealth::CutShort;
    }
    return BridgeBlockHealth::Remapped;
}

bool BridgeSlotIntact(const TransferRequest* block, int index) {
    uint64_t size = 0;
    const BridgeBlockHealth h = CheckBridgeBlock(block, &size);
    if (h == BridgeBlockHealth::Closed || index < 0) return false;
    return size >= (static_cast<uint64_t>(index) + 1) * sizeof(TransferRequest) &&
           h != BridgeBlockHealth::CutShort;
}

void CloseBridgeBlock(uid_t user) {
    std::lock_guard<std::mutex> guard(Lock());
    auto it = Blocks().find(user);
    if (it != Blocks().end()) CloseLocked(it->second);
}

void RemoveBridgeObjects(uid_t user) {
    const BridgeObjectPaths paths = BridgeObjects(user);
    for (const std::string* p : {&paths.block, &paths.mutex, &paths.event}) unlink(p->c_str());
}
