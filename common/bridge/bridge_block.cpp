#include "common/bridge/bridge_block.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
// gives the creator this long before it counts as too small.
constexpr int kSizeWaitSteps = 100;
constexpr auto kSizeWaitStep = std::chrono::milliseconds(10);

struct BlockState {
    std::mutex lock;
    bool held = false;  // an attempt got as far as the object; its result stays until closed
    TransferRequest* view = nullptr;
    size_t length = 0;
    sem_t* mutex = SEM_FAILED;
    sem_t* event = SEM_FAILED;
};

BlockState& State() {
    static BlockState state;
    return state;
}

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

void CloseLocked(BlockState& s) {
    if (s.view != nullptr) munmap(s.view, s.length);
    if (s.mutex != SEM_FAILED) sem_close(s.mutex);
    if (s.event != SEM_FAILED) sem_close(s.event);
    s.view = nullptr;
    s.length = 0;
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
        uint32_t have = GetSectionSize(fd);
        for (int i = 0; have == 0 && i < kSizeWaitSteps; ++i) {
            std::this_thread::sleep_for(kSizeWaitStep);
            have = GetSectionSize(fd);
        }
        if (have < size) {
            close(fd);
            s.held = true;  // refused for good until closed
            errno = kBridgeErrorIncompatible;
            return nullptr;
        }
    }

    const size_t length = created ? size : GetSectionSize(fd);
    void* view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int mapErr = errno;
    close(fd);  // the mapping keeps the object
    if (view == MAP_FAILED) {
        LogError("MapViewOfFile", mapErr);
        CloseLocked(s);
        errno = mapErr;
        return nullptr;
    }
    s.view = static_cast<TransferRequest*>(view);
    s.length = length;

    if (created) {
        std::memset(view, 0, length);
    } else {
        s.mutex = sem_open(MutexName().c_str(), 0);
        if (s.mutex == SEM_FAILED) {
            int e = errno;
            LogError("OpenMutex", e);
            CloseLocked(s);
            errno = e;
            return nullptr;
        }
        s.event = sem_open(EventName().c_str(), 0);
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
