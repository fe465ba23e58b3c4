// Threads that run detached and end by themselves, with a handle to wait for their end.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/cpp/sysutil.h"

// Shared by the thread and its owner; whoever lets go last frees it.
struct ThreadHandle {
    ThreadEntry entry = nullptr;
    void* parameter = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;  // tid is valid
    bool done = false;
    uint32_t tid = 0;
    std::atomic<int> refs{2};

    void Release() {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
};

namespace {

// A stack for signal handlers beside the thread's own, for the thread's life: a thread that runs
// out of its stack can still have its crash reported.
class AlternateStack {
  public:
    AlternateStack() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mem = mmap(nullptr, kSize + page_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mem == MAP_FAILED) return;
        mprotect(mem, page_, PROT_NONE);  // running out of this one faults too
        stack_t st{};
        st.ss_sp = static_cast<char*>(mem) + page_;
        st.ss_size = kSize;
        if (sigaltstack(&st, nullptr) != 0) {
            munmap(mem, kSize + page_);
            return;
        }
        mem_ = mem;
    }
    ~AlternateStack() {
        if (!mem_) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(mem_, kSize + page_);
    }
    AlternateStack(const AlternateStack&) = delete;
    AlternateStack& operator=(const AlternateStack&) = delete;

  private:
    static constexpr size_t kSize = 64 * 1024;
    size_t page_ = 4096;
    void* mem_ = nullptr;
};

void* Run(void* arg) {
    AlternateStack altStack;
    auto* h = static_cast<ThreadHandle*>(arg);
    {
        std::lock_guard<std::mutex> g(h->lock);
        h->tid = static_cast<uint32_t>(syscall(SYS_gettid));
        h->started = true;
    }
    h->changed.notify_all();
    h->entry(h->parameter);
    {
        std::lock_guard<std::mutex> g(h->lock);
        h->done = true;
    }
    h->changed.notify_all();
    h->Release();
    return nullptr;
}

}  // namespace

ThreadHandle* StartThread(ThreadEntry entry, void* parameter, uint32_t* threadId) {
    if (threadId) *threadId = 0;
    if (!entry) {
        errno = EINVAL;
        return nullptr;
    }
    auto* h = new (std::nothrow) ThreadHandle;
    if (!h) {
        errno = ENOMEM;
        return nullptr;
    }
    h->entry = entry;
    h->parameter = parameter;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, Run, h);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete h;
        errno = rc;
        return nullptr;
    }
    if (threadId) {
        // The kernel's id exists only once the thread runs; it reports it at its first step.
        std::unique_lock<std::mutex> g(h->lock);
        h->changed.wait(g, [h] { return h->started; });
        *threadId = h->tid;
    }
    return h;
}

bool WaitThread(ThreadHandle* thread, uint32_t milliseconds) {
    if (!thread) {
        errno = EINVAL;
        return false;
    }
    std::unique_lock<std::mutex> g(thread->lock);
    if (milliseconds == kWaitForever) {
        thread->changed.wait(g, [thread] { return thread->done; });
        return true;
    }
    if (thread->changed.wait_for(g, std::chrono::milliseconds(milliseconds),
                                 [thread] { return thread->done; }))
        return true;
    errno = ETIMEDOUT;
    return false;
}

void CloseThread(ThreadHandle* thread) {
    if (thread) thread->Release();
}
