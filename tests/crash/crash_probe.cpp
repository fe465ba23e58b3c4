// crash_probe MODE: prunes old crash files and installs the crash reporter as the client does at
// start, says "ready" on standard output, then:
//   null    writes through a null pointer          abort   calls abort()
//   stack   recurses until the stack is used up     thread  reads through a null pointer in a
//   divide  divides an integer by zero                      second thread
//   guarded faults (SIGBUS) inside an access guarded by a handler installed before the reporter,
//           as the bridge guards its mapping; prints "recovered" and exits
//   none    exits normally
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cpp/crash.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"

extern "C" {

__attribute__((noinline)) void CrashNullWrite() {
    volatile int* p = nullptr;
    *p = 42;
}

__attribute__((noinline)) void CrashAbort() {
    abort();
}

// Recurses while the depth stays below the limit, which it does until the stack runs out.
__attribute__((noinline)) int CrashRecurse(int depth, int limit) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth >= limit) return pad[0];
    return CrashRecurse(depth + 1, limit) + pad[0];
}

__attribute__((noinline)) int CrashDivide(int divisor) {
    volatile int d = divisor;
    return 1000 / d;
}

__attribute__((noinline)) void CrashThreadBody(void*) {
    volatile int* p = nullptr;
    std::printf("%d\n", *p);
}

}  // extern "C"

namespace {

sigjmp_buf gGuardJump;
volatile sig_atomic_t gGuarded = 0;

void Guard(int, siginfo_t*, void*) {
    if (gGuarded) siglongjmp(gGuardJump, 1);
    // Not our access: return, and the crash reporter takes it.
}

int GuardedFault() {
    struct sigaction sa {};
    sa.sa_sigaction = Guard;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGBUS, &sa, nullptr);
    return 0;
}

int TouchTruncatedMapping() {
    char path[] = "/tmp/crash-probe-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 2;
    unlink(path);
    if (ftruncate(fd, 4096) != 0) return 2;
    auto* p =
        static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED) return 2;
    if (ftruncate(fd, 0) != 0) return 2;  // the page has no file behind it any more
    if (sigsetjmp(gGuardJump, 1) == 0) {
        gGuarded = 1;
        p[0] = 1;
        gGuarded = 0;
        std::printf("no fault\n");
        return 3;
    }
    gGuarded = 0;
    std::printf("recovered\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "none";
    SetLogMode(LogUser);
    if (std::strcmp(mode, "guarded") == 0) GuardedFault();
    PruneCrashFiles(14, 16);
    if (!InstallCrashHandler()) return 2;
    LogPrintf("crash probe %s", mode);
    std::printf("ready\n");
    std::fflush(stdout);
    if (std::strcmp(mode, "null") == 0) CrashNullWrite();
    if (std::strcmp(mode, "abort") == 0) CrashAbort();
    if (std::strcmp(mode, "stack") == 0) return CrashRecurse(0, 1 << 30);
    if (std::strcmp(mode, "divide") == 0) return CrashDivide(0);
    if (std::strcmp(mode, "thread") == 0) {
        ThreadHandle* t = StartThread(CrashThreadBody, nullptr);
        WaitThread(t, 60000);
        return 4;
    }
    if (std::strcmp(mode, "guarded") == 0) return TouchTruncatedMapping();
    return 0;
}
