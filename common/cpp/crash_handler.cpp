// The signal handlers of the crash reporter and the start of its helper process.
//
// A process that has just faulted may hold any lock, its heap may be broken and its stack used
// up, so the handler does nothing that needs them: it copies the signal's context into memory
// shared with the helper, wakes the helper over a socket and waits for its answer. The helper,
// forked at installation while the process was still sound, stops every thread with ptrace and
// does the real work from outside. Then the handler lets the signal take its default course,
// so the process ends as killed by it and whoever waits for it learns that it crashed.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/cpp/crash.h"
#include "common/cpp/crash_internal.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"

namespace {

using kd::crash::CrashRecord;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kAltStackSize = 64 * 1024;
// Writing the dump of a large process takes a while; a helper that never answers must not keep
// a dead process around for ever.
constexpr int kHelperWaitMs = 120 * 1000;

std::atomic<bool> gInstalled{false};
CrashRecord* gRecord = nullptr;
int gSocket = -1;
// How many times the handler has started in this process, and the thread whose fault is being
// reported.
std::atomic<int> gEntries{0};
std::atomic<pid_t> gReporter{0};
// The thread running an earlier handler right now, so a fault inside that one is not passed to
// it again.
std::atomic<pid_t> gInPrevious{0};
struct sigaction gPrevious[65];

long long MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool Notify(char what) {
    return send(gSocket, &what, 1, MSG_NOSIGNAL) == 1;
}

// Waits for the helper's answer, for its end (the socket closes), or for the time limit.
void WaitForHelper() {
    long long deadline = MonotonicMs() + kHelperWaitMs;
    for (;;) {
        long long left = deadline - MonotonicMs();
        if (left <= 0) return;
        pollfd p{gSocket, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;  // the helper's ptrace stop interrupts the wait
        if (r <= 0) return;
        char c = 0;
        (void)recv(gSocket, &c, 1, MSG_DONTWAIT);
        return;
    }
}

// Ends the process by the signal itself: the default action, without a second dump from the
// kernel beside ours.
[[noreturn]] void Die(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    rlimit noCore{};
    if (getrlimit(RLIMIT_CORE, &noCore) == 0) {
        noCore.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &noCore);
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    syscall(SYS_tgkill, getpid(), gettid(), sig);
    _exit(128 + sig);  // not reached: the signal's default action ends the process
}

// An earlier handler gets the fault first, as a handler nearer the fault would. It does not
// return when the fault was its own (it jumps back into its guarded code).
void CallPrevious(int sig, siginfo_t* info, void* context) {
    const struct sigaction& prev = gPrevious[sig];
    bool isFunction = (prev.sa_flags & SA_SIGINFO)
                          ? prev.sa_sigaction != nullptr
                          : (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN);
    if (!isFunction) return;
    pid_t self = gettid();
    pid_t none = 0;
    if (!gInPrevious.compare_exchange_strong(none, self)) return;
    if (prev.sa_flags & SA_SIGINFO)
        prev.sa_sigaction(sig, info, context);
    else
        prev.sa_handler(sig);
    gInPrevious.store(0);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context) {
    CallPrevious(sig, info, context);
    pid_t self = gettid();
    if (gEntries.fetch_add(1) > 0) {
        if (gReporter.load() == self) {
            // A fault while this thread was reporting: the helper logs it, the process ends.
            Notify('R');
            Die(sig);
        }
        // Another thread is reporting; its end ends this one too.
        long long deadline = MonotonicMs() + kHelperWaitMs + 5000;
        while (MonotonicMs() < deadline) {
            timespec ts{0, 100 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        Die(sig);
    }
    gReporter.store(self);
    gRecord->signo = sig;
    if (info) memcpy(&gRecord->info, info, sizeof *info);
    auto* uc = static_cast<ucontext_t*>(context);
    if (uc) {
        memcpy(&gRecord->context, uc, sizeof *uc);
        if (uc->uc_mcontext.fpregs) {
            memcpy(&gRecord->fp, uc->uc_mcontext.fpregs, sizeof gRecord->fp);
            gRecord->haveFp = 1;
        }
    }
    gRecord->tid = self;
    if (Notify('C')) WaitForHelper();
    Die(sig);
}

// A stack for the handler beside the thread's own, which may be used up: a guard page below it,
// so that even running out of this one ends in a fault rather than in somebody's memory.
bool SetAlternateStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackSize)
        return true;
    long page = sysconf(_SC_PAGESIZE);
    void* mem = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return false;
    mprotect(mem, page, PROT_NONE);
    stack_t st{};
    st.ss_sp = static_cast<char*>(mem) + page;
    st.ss_size = kAltStackSize;
    if (sigaltstack(&st, nullptr) != 0) {
        munmap(mem, kAltStackSize + page);
        return false;
    }
    return true;
}

}  // namespace

bool InstallCrashHandler() {
    if (gInstalled.exchange(true)) return true;
    void* shared = mmap(nullptr, sizeof(CrashRecord), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        LogSystemError("InstallCrashHandler: mmap", static_cast<uint32_t>(errno));
        gInstalled = false;
        return false;
    }
    gRecord = new (shared) CrashRecord;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        LogSystemError("InstallCrashHandler: socketpair", static_cast<uint32_t>(errno));
        munmap(shared, sizeof(CrashRecord));
        gInstalled = false;
        return false;
    }
    pid_t self = getpid();
    pid_t helper = fork();
    if (helper == 0) {
        close(sv[0]);
        kd::crash::RunHelper(sv[1], self, gRecord);
    }
    close(sv[1]);
    if (helper < 0) {
        LogSystemError("InstallCrashHandler: fork", static_cast<uint32_t>(errno));
        close(sv[0]);
        munmap(shared, sizeof(CrashRecord));
        gInstalled = false;
        return false;
    }
    gSocket = sv[0];
    // Where the kernel lets only ancestors trace a process, the helper needs our leave; without
    // that security module the call fails harmlessly.
    prctl(PR_SET_PTRACER, helper, 0, 0, 0);

    if (!SetAlternateStack()) LogSystemError("InstallCrashHandler: sigaltstack", errno);
    bool ok = true;
    for (int sig : kFatalSignals) {
        struct sigaction sa {};
        sa.sa_sigaction = OnFatalSignal;
        sigemptyset(&sa.sa_mask);
        // SA_NODEFER: a fault inside the handler runs it again (which ends the process) instead
        // of the kernel killing it without a word.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        if (sigaction(sig, &sa, &gPrevious[sig]) != 0) {
            LogSystemError("InstallCrashHandler: sigaction", static_cast<uint32_t>(errno));
            ok = false;
        }
    }
    return ok;
}
