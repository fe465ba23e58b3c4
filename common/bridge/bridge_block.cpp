#include "common/bridge/bridge_block.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "platform/system/folders.h"

namespace {

constexpr mode_t kObjectMode = 0666;
// A creator makes the object first and sizes it right after; an opener that finds it empty
// gives the creator this long before it completes the object itself.
constexpr int kSizeWaitSteps = 100;
constexpr auto kSizeWaitStep = std::chrono::milliseconds(10);

struct BlockState {
    std::mutex lock;
    bool held = false;  // an attempt got as far as the object; its result stays until closed
    TransferRequest* view = nullptr;
    size_t length = 0;
    int fd = -1;  // kept open: the object's size is asked on it, and the view is mapped again
    sem_t* mutex = SEM_FAILED;
    sem_t* event = SEM_FAILED;
};

BlockState& State() {
    static BlockState state;
    return state;
}

// ---- Surviving a block cut short ---------------------------------------------------------------
//
// The object is writable by every local user, so anyone can truncate it under our view. A read
// or write of a page past its end then raises SIGBUS. The handler puts private zero pages in
// place of the lost range, so the access completes (reading zeros, which no slot protocol step
// takes for a request) and the process goes on; the view is mapped from the object again once
// it is whole.

std::atomic<uintptr_t> g_viewStart{0}, g_viewEnd{0};
std::atomic<bool> g_cut{false};
uintptr_t g_pageSize = 4096;
struct sigaction g_previousBus;

void OnBus(int sig, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t start = g_viewStart.load(), end = g_viewEnd.load();
    if (info->si_code > 0 && start != 0 && address >= start && address < end) {
        const uintptr_t page = address & ~(g_pageSize - 1);
        void* zero = mmap(reinterpret_cast<void*>(page), end - page, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zero != MAP_FAILED) {
            g_cut = true;
            return;  // the access runs again, on the zero pages
        }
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

void GuardView(void* view, size_t length) {
    const auto start = reinterpret_cast<uintptr_t>(view);
    g_viewEnd = view ? start + length : 0;
    g_viewStart = view ? start : 0;
    g_cut = false;
}

// ---- Names and opening
// ---------------------------------------------------------------------------

std::string ShmName() {
    return kd::sys::ObjectName("/sp_shared");
}
std::string MutexName() {
    return kd::sys::ObjectName("/sp_shared_mutex");
}
std::string EventName() {
    return kd::sys::ObjectName("/sp_shared_event");
}

void LogError(const char* call, int code) {
    LogPrintf("error: %s(): %u", call, static_cast<unsigned>(code));
}

// Named semaphores are created through the umask; other users must be able to open them.
void OpenUpSemaphore(const std::string& name) {
    std::string path = "/dev/shm/sem." + name.substr(1);
    chmod(path.c_str(), kObjectMode);
}

// Opens a semaphore of the block, making it when it is missing: a creator that died before it
// got so far leaves the block without them, and the next opener completes it.
sem_t* OpenSemaphore(const std::string& name, unsigned value) {
    sem_t* sem = sem_open(name.c_str(), 0);
    if (sem != SEM_FAILED || errno != ENOENT) return sem;
    sem = sem_open(name.c_str(), O_CREAT, kObjectMode, value);
    if (sem != SEM_FAILED) OpenUpSemaphore(name);
    return sem;
}

uint64_t ObjectSize(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

void CloseLocked(BlockState& s) {
    if (s.view != nullptr) {
        GuardView(nullptr, 0);
        munmap(s.view, s.length);
    }
    if (s.fd >= 0) close(s.fd);
    if (s.mutex != SEM_FAILED) sem_close(s.mutex);
    if (s.event != SEM_FAILED) sem_close(s.event);
    s.view = nullptr;
    s.length = 0;
    s.fd = -1;
    s.mutex = SEM_FAILED;
    s.event = SEM_FAILED;
    s.held = false;
}

}  // namespace

TransferRequest* OpenBridgeBlock(uint32_t size, bool create) {
    BlockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.held) {
        if (s.view == nullptr) errno = kBridgeErrorIncompatible;
        return s.view;
    }
    if (size == 0) {
        errno = EINVAL;
        return nullptr;
    }

    const std::string name = ShmName();
    bool created = false;
    int fd = -1;
    if (create) {
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode);
        if (fd >= 0) {
            created = true;
        } else if (errno == EEXIST) {
            fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        }
        if (fd < 0) {
            int e = errno;
            if (e != EACCES) LogError("CreateFileMapping", e);
            errno = e;
            return nullptr;
        }
    } else {
        fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            int e = errno;
            if (e != ENOENT) LogError("OpenFileMapping", e);
            errno = e;
            return nullptr;
        }
    }

    if (created) {
        // The semaphores come before the size: an opener waits for the size and then finds them.
        int err = 0;
        const char* failed = nullptr;
        if (fchmod(fd, kObjectMode) != 0) {
            err = errno;
            failed = "CreateFileMapping";
        }
        if (failed == nullptr) {
            s.mutex = sem_open(MutexName().c_str(), O_CREAT, kObjectMode, 1);
            if (s.mutex == SEM_FAILED) {
                err = errno;
                failed = "CreateMutex";
            } else {
                OpenUpSemaphore(MutexName());
            }
        }
        if (failed == nullptr) {
            s.event = sem_open(EventName().c_str(), O_CREAT, kObjectMode, 0);
            if (s.event == SEM_FAILED) {
                err = errno;
                failed = "CreateEvent";
            } else {
                OpenUpSemaphore(EventName());
            }
        }
        // A new object grows with zeros: that is the creator's filling of the block.
        if (failed == nullptr && ftruncate(fd, size) != 0) {
            err = errno;
            failed = "CreateFileMapping";
        }
        if (failed != nullptr) {
            LogError(failed, err);
            close(fd);
            shm_unlink(name.c_str());
            CloseLocked(s);
            errno = err;
            return nullptr;
        }
    } else {
        uint64_t have = ObjectSize(fd);
        // The client does not wait (it looks again on its next tick).
        for (int i = 0; create && have == 0 && i < kSizeWaitSteps; ++i) {
            std::this_thread::sleep_for(kSizeWaitStep);
            have = ObjectSize(fd);
        }
        if (have == 0) {
            // Half made: its creator died before sizing it, or someone cut it to nothing. Empty,
            // it holds no request; a provider completes it, and the client waits for that.
            if (!create) {
                close(fd);
                errno = ENOENT;
                return nullptr;
            }
            if (ftruncate(fd, size) != 0) {
                int e = errno;
                LogError("CreateFileMapping", e);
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
    }

    const size_t length = created ? size : static_cast<size_t>(ObjectSize(fd));
    void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int mapErr = errno;
    if (view == MAP_FAILED) {
        close(fd);
        LogError("MapViewOfFile", mapErr);
        CloseLocked(s);
        errno = mapErr;
        return nullptr;
    }
    s.view = static_cast<TransferRequest*>(view);
    s.length = length;
    s.fd = fd;
    InstallBusGuard();
    GuardView(view, length);

    if (!created) {
        s.mutex = OpenSemaphore(MutexName(), 1);
        if (s.mutex == SEM_FAILED) {
            int e = errno;
            LogError("OpenMutex", e);
            CloseLocked(s);
            errno = e;
            return nullptr;
        }
        s.event = OpenSemaphore(EventName(), 0);
        if (s.event == SEM_FAILED) {
            int e = errno;
            LogError("OpenEvent", e);
            CloseLocked(s);
            errno = e;
            return nullptr;
        }
    }
    s.held = true;
    return s.view;
}

BridgeBlockHealth CheckBridgeBlock(uint64_t* size) {
    BlockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (size) *size = 0;
    if (s.view == nullptr) return BridgeBlockHealth::Closed;
    const uint64_t have = ObjectSize(s.fd);
    if (size) *size = have;
    if (have < s.length) return BridgeBlockHealth::CutShort;
    if (!g_cut.exchange(false)) return BridgeBlockHealth::Whole;
    // Zero pages stand in for part of the view: map the object again over all of it.
    void* again = mmap(s.view, s.length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, s.fd, 0);
    if (again == MAP_FAILED) {
        LogError("MapViewOfFile", errno);
        g_cut = true;
        return BridgeBlockHealth::CutShort;
    }
    return BridgeBlockHealth::Remapped;
}

bool BridgeSlotIntact(int index) {
    uint64_t size = 0;
    const BridgeBlockHealth h = CheckBridgeBlock(&size);
    if (h == BridgeBlockHealth::Closed || index < 0) return false;
    return size >= (static_cast<uint64_t>(index) + 1) * sizeof(TransferRequest) &&
           h != BridgeBlockHealth::CutShort;
}

void CloseBridgeBlock() {
    BlockState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    CloseLocked(s);
}

void RemoveBridgeObjects() {
    shm_unlink(ShmName().c_str());
    sem_unlink(MutexName().c_str());
    sem_unlink(EventName().c_str());
}
