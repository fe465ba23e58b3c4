/*
 * Turns SIGTERM, SIGHUP and SIGINT into bytes on a non-blocking self-pipe for a loop that watches
 * ReadFd and calls Take, and waits with a deadline for the client's transfers to settle. Until
 * Install has run, ReadFd gives -1 and Take gives 0.
 */
#include "client/app/session_end.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "client/app/client_state.h"
#include "client/protocol/protocol_state.h"
#include "common/cpp/log.h"

namespace kd::client {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
constexpr auto kPoll = std::chrono::milliseconds(20);

// Atomic, so the handler can read the write end without a lock; -1 until Install.
std::atomic<int> gReadFd{-1};
std::atomic<int> gWriteFd{-1};

void OnSignal(int signal) {
    // Only write() is used here, which may run in a handler; errno is saved and restored so the
    // interrupted code sees its own.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds enough news of the end.
    ssize_t w = write(gWriteFd.load(std::memory_order_relaxed), &byte, 1);
    (void)w;
    errno = saved;
}

bool InstallOnce() {
    int fds[2];
    // Non-blocking both ways: a full pipe drops the handler's byte instead of hanging it, and Take
    // on an empty pipe returns 0 instead of waiting.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    // The ends are stored before any handler is set, so a handler never writes to -1.
    gReadFd = fds[0];
    gWriteFd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // the other threads' calls go on undisturbed
    for (int s : kSignals)
        if (sigaction(s, &sa, nullptr) != 0) return false;
    return true;
}

}  // namespace

bool SessionSignals::Install() {
    static std::once_flag once;
    static bool ok = false;
    static int err = 0;
    // The outcome and its errno are kept, so every later call returns the same result and errno.
    std::call_once(once, [] {
        ok = InstallOnce();
        err = ok ? 0 : errno;
    });
    if (!ok) errno = err;
    return ok;
}

int SessionSignals::ReadFd() {
    return gReadFd.load();
}

int SessionSignals::Take() {
    int fd = gReadFd.load();
    if (fd < 0) return 0;
    unsigned char byte = 0;
    for (;;) {
        ssize_t n = read(fd, &byte, 1);
        if (n == 1) return byte;
        // An interrupted read is retried; no data (EAGAIN), end of file or another error gives 0.
        if (n < 0 && errno == EINTR) continue;
        return 0;
    }
}

const char* SessionSignalName(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGINT:
            return "SIGINT";
        default:
            return "another signal";
    }
}

bool WaitForTransfers(std::chrono::milliseconds limit, ThreadHandle* serverTest) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto settled = [&] {
        return PrivateSlots().BusyCount() == 0 && ActiveConnections() == 0 &&
               (serverTest == nullptr || WaitThread(serverTest, 0));
    };
    // Polls every 20 ms; with a 5 s limit that is at most about 250 checks before the report
    // below.
    while (!settled()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            SlotTable& slots = PrivateSlots();
            for (int i = 0; i < kSlotCount; ++i) {
                TransferRequest& s = slots.at(i);
                // Only the words the transfer publishes are read: its texts are its own now.
                if (LoadField(s.thread) != 0)
                    LogPrintf("stop: callback in slot %d still running, status %08x", i,
                              static_cast<unsigned>(LoadField(s.status)));
            }
            if (int open = ActiveConnections(); open > 0)
                LogPrintf("stop: %d server connections still open", open);
            if (serverTest && !WaitThread(serverTest, 0))
                LogPrintf("stop: server test still running");
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

}  // namespace kd::client
