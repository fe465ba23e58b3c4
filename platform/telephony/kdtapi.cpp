/*
 * Gives applications a C interface to the telephony service over a Unix socket whose peer must run
 * as the same user. kdtInitialize connects, starting the service on demand when nobody answers,
 * and records a start failure per thread for kdtStartFailure. Each request goes out as a WireFrame
 * with the next sequence number. Call then reads frames until the reply with that number arrives,
 * queuing events that come meanwhile; kdtNextEvent hands those out before reading more. After an
 * I/O failure the session is marked gone and later requests fail at once, while the name functions
 * turn TAPI codes into text.
 */
#include "platform/telephony/kdtapi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "platform/system/files.h"
#include "platform/system/folders.h"
#include "platform/telephony/wire.h"

using kd::tel::WireFrame;
using kd::tel::WireKind;

// seq numbers each request sent. events holds those events Await received before its reply. gone
// is set on a socket failure and is never cleared.
struct kdt_session {
    int fd = -1;
    uint32_t seq = 0;
    std::deque<kdt_event> events;  // arrived while a reply was awaited
    bool gone = false;
};

namespace {

// A make call may wait for the client's pick-up (30 seconds) and more.
constexpr int kReplyTimeoutMs = 120000;
// Bounds both the wait for the start report and the polling for the new service's socket.
constexpr int kStartWaitMs = 10000;

LONG Err(uint32_t code) {
    return static_cast<LONG>(code);
}

int Connect() {
    const std::string path = kd::tel::ServiceSocketPath();
    sockaddr_un addr{};
    // sun_path must hold the path and its terminating NUL, so a path of sizeof sun_path bytes or
    // more is refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only a service of this very user may hear our numbers.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

// The environment variable wins when it is set and not empty. Next comes a keldora-telephony
// executable beside this program, and otherwise the bare name, which execvp searches in PATH.
std::string ServiceProgram() {
    const char* env = std::getenv("KELDORA_TELEPHONY_SERVICE");
    if (env != nullptr && *env != '\0') return env;
    const std::string beside = kd::sys::JoinPath(kd::sys::ProgramFolder(), "keldora-telephony");
    if (access(beside.c_str(), X_OK) == 0) return beside;
    return "keldora-telephony";
}

// Why the last start of the service in this thread failed: the program and its errno.
thread_local std::string tStartProgram;
// Read by kdtStartFailure. kdtInitialize resets both on every call, so they describe only this
// thread's last attempt.
thread_local int tStartError = 0;

// Starts the service detached from this process (its own session; the intermediate child is
// reaped here, so no zombie is left to the application). 0 when the program was executed;
// otherwise the errno of what failed (fork, setsid, exec), which the children send back through
// a close-on-exec pipe: a successful exec closes it without a word, so the caller learns of a
// missing or unusable program at once instead of waiting for a service that never comes.
int StartService(const std::string& program) {
    // The argument list is made before the fork: the children only make system calls.
    const bool path = program.find('/') != std::string::npos;
    // program outlives the exec and is not changed, so its c_str stays valid in the children.
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--on-demand"),
                          nullptr};
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    pid_t child = fork();
    if (child < 0) {
        const int e = errno;
        close(report[0]);
        close(report[1]);
        return e;
    }
    // Intermediate child: it makes a new session, forks the service and exits, so the service is
    // reparented away from the application.
    if (child == 0) {
        close(report[0]);
        int out = report[1];
        // Standard input and output become /dev/null below: keep the report out of their way.
        if (out < 3) {
            out = fcntl(out, F_DUPFD_CLOEXEC, 3);
            if (out < 0) _exit(127);
        }
        int e = 0;
        if (setsid() < 0) {
            e = errno;
            kd::sys::WriteAll(out, &e, sizeof e);  // only write(2): safe after fork
            _exit(127);
        }
        pid_t grandchild = fork();
        if (grandchild < 0) {
            e = errno;
            kd::sys::WriteAll(out, &e, sizeof e);  // only write(2): safe after fork
        }
        // Only the grandchild goes on. The intermediate child exits with 0, or with 127 after
        // reporting a failed fork.
        if (grandchild != 0) _exit(grandchild < 0 ? 127 : 0);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        // execv for a path: a file that is no program is an error, not a shell script.
        if (path)
            execv(argv[0], argv);
        else
            execvp(argv[0], argv);
        // Reached only when the exec failed; its errno goes back through the pipe.
        e = errno;
        kd::sys::WriteAll(out, &e, sizeof e);
        _exit(127);
    }
    // The parent's copy of the write end must be closed, or the read below would never see end of
    // file.
    close(report[1]);
    int status = 0;
    // Reaps the intermediate child, which exits right after its fork. Its status is not used,
    // because the pipe carries the answer.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The end of the pipe comes with the exec or the children's end. A fork of another thread
    // of the application might hold the writing end a while: that wait is bounded.
    int error = 0;
    size_t got = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    // Collects exactly sizeof(int) bytes, across short reads. End of file with no bytes (a
    // successful exec) gives 0; a full int gives that errno; a time-out or a partial int also
    // gives 0.
    while (got < sizeof error) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{report[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = read(report[0], reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(report[0]);
    return got == sizeof error ? error : 0;
}

// Stamps the frame with the next sequence number. A write not done within 5000 ms marks the
// session gone.
bool Send(kdt_session* s, WireFrame& f) {
    f.seq = ++s->seq;
    if (!kd::tel::WriteWire(s->fd, f, 5000)) {
        s->gone = true;
        return false;
    }
    return true;
}

// Waits for the reply to `seq`, keeping the events that come first.
bool Await(kdt_session* s, uint32_t seq, WireFrame& reply) {
    // The 120 s bound covers the whole wait, not each read. Replies with another sequence number,
    // such as late answers to given-up requests, are dropped.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    while (!s->gone) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        WireFrame f;
        if (!kd::tel::ReadWire(s->fd, f, static_cast<int>(left.count()))) {
            // A time-out leaves the session usable; any other read failure marks it gone.
            if (errno != ETIMEDOUT) s->gone = true;
            return false;
        }
        if (f.kind == WireKind::Event) {
            s->events.push_back({f.a, f.b, f.c});
        } else if (f.kind == WireKind::Reply && f.seq == seq) {
            reply = f;
            return true;
        }
    }
    return false;
}

// The reply's a field carries the result code. The frame is taken by value, so Send stamps its
// sequence on a copy.
LONG Call(kdt_session* s, WireFrame f, std::string* payload = nullptr) {
    if (s == nullptr) return Err(LINEERR_INVALPOINTER);
    if (s->gone || !Send(s, f)) return Err(LINEERR_OPERATIONFAILED);
    WireFrame reply;
    if (!Await(s, f.seq, reply)) return Err(LINEERR_OPERATIONFAILED);
    if (payload) *payload = reply.payload;
    return static_cast<LONG>(reply.a);
}

// Fetches the line list as the payload; the two functions below parse it as newline-ended entries
// of id, tab, name.
LONG Lines(kdt_session* s, std::string* list) {
    WireFrame f;
    f.kind = WireKind::Lines;
    return Call(s, f, list);
}

}  // namespace

extern "C" {

// When nothing answers, starts the service and retries every 20 ms for up to 10 s. A service that
// is already running is simply used.
LONG kdtInitialize(kdt_session** session) {
    if (session == nullptr) return Err(LINEERR_INVALPOINTER);
    *session = nullptr;
    tStartProgram.clear();
    tStartError = 0;
    int fd = Connect();
    if (fd < 0) {
        const std::string program = ServiceProgram();
        // A service that could not be started fails at once with its errno, which is saved for
        // kdtStartFailure.
        if (int e = StartService(program); e != 0) {
            tStartProgram = program;
            tStartError = e;
            errno = e;
            return Err(LINEERR_NODRIVER);
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            fd = Connect();
        }
    }
    // Started but never reachable in time: errno is ETIMEDOUT and kdtStartFailure returns 0.
    if (fd < 0) {
        errno = ETIMEDOUT;
        return Err(LINEERR_NODRIVER);
    }
    auto* s = new (std::nothrow) kdt_session;
    if (s == nullptr) {
        close(fd);
        return Err(LINEERR_NOMEM);
    }
    s->fd = fd;
    *session = s;
    return 0;
}

LONG kdtGetLineCount(kdt_session* session, DWORD* count) {
    if (count == nullptr) return Err(LINEERR_INVALPOINTER);
    std::string list;
    LONG r = Lines(session, &list);
    if (r != 0) return r;
    DWORD n = 0;
    // Counts newline characters: two newline-ended entries give 2, and a last entry without a
    // newline is not counted.
    for (char c : list) n += c == '\n';
    *count = n;
    return 0;
}

LONG kdtGetLineName(kdt_session* session, DWORD deviceId, char* name, DWORD size) {
    if (name == nullptr || size == 0) return Err(LINEERR_INVALPOINTER);
    std::string list;
    LONG r = Lines(session, &list);
    if (r != 0) return r;
    // The tab in the key keeps device 1 from matching the entry of device 11.
    const std::string key = std::to_string(deviceId) + "\t";
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find('\n', pos);
        if (end == std::string::npos) end = list.size();
        if (list.compare(pos, key.size(), key) == 0) {
            std::string n = list.substr(pos + key.size(), end - pos - key.size());
            // Cut to size-1 bytes plus the NUL; with size 4, "Modem" becomes "Mod".
            if (n.size() >= size) n.resize(size - 1);
            std::memcpy(name, n.c_str(), n.size() + 1);
            return 0;
        }
        pos = end + 1;
    }
    return Err(LINEERR_BADDEVICEID);
}

LONG kdtLineOpen(kdt_session* session, DWORD deviceId) {
    WireFrame f;
    f.kind = WireKind::OpenLine;
    f.a = deviceId;
    return Call(session, f);
}

LONG kdtLineMakeCall(kdt_session* session, const char* destination, DWORD countryCode) {
    WireFrame f;
    f.kind = WireKind::MakeCall;
    f.a = countryCode;
    // b=1 marks a number as present, so an empty string still differs from null, which asks for
    // the call without a number.
    if (destination != nullptr) {
        f.b = 1;
        f.payload = destination;
        // Too long a number is refused here, before anything is sent.
        if (f.payload.size() > kd::tel::kWireMaxPayload) return Err(LINEERR_INVALADDRESS);
    }
    return Call(session, f);
}

LONG kdtLineDial(kdt_session* session, const char* destination, DWORD countryCode) {
    if (destination == nullptr) return Err(LINEERR_INVALPOINTER);
    WireFrame f;
    f.kind = WireKind::Dial;
    f.a = countryCode;
    f.payload = destination;
    if (f.payload.size() > kd::tel::kWireMaxPayload) return Err(LINEERR_INVALADDRESS);
    return Call(session, f);
}

LONG kdtLineDrop(kdt_session* session) {
    WireFrame f;
    f.kind = WireKind::Drop;
    return Call(session, f);
}

LONG kdtLineClose(kdt_session* session) {
    WireFrame f;
    f.kind = WireKind::CloseLine;
    return Call(session, f);
}

int kdtNextEvent(kdt_session* s, kdt_event* event, int timeoutMs) {
    if (s == nullptr || event == nullptr) return -1;
    // Events queued by Await come out first, in arrival order, even after the session is gone.
    if (!s->events.empty()) {
        *event = s->events.front();
        s->events.pop_front();
        return 1;
    }
    if (s->gone) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = -1;
        // A negative timeoutMs leaves left at -1, which is handed to ReadWire as it is. Otherwise
        // the remaining time is recomputed on each pass, and 0 is returned once it runs out.
        if (timeoutMs >= 0) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (ms.count() <= 0) return 0;
            left = static_cast<int>(ms.count());
        }
        WireFrame f;
        if (!kd::tel::ReadWire(s->fd, f, left)) {
            if (errno == ETIMEDOUT) return 0;
            s->gone = true;
            return -1;
        }
        // Anything that is not an event is skipped, and the wait goes on within the same deadline.
        if (f.kind == WireKind::Event) {
            *event = {f.a, f.b, f.c};
            return 1;
        }
        // A late reply to a request that was given up: nothing waits for it.
    }
}

// Null is ignored; the session must not be used afterwards.
void kdtShutdown(kdt_session* session) {
    if (session == nullptr) return;
    if (session->fd >= 0) close(session->fd);
    delete session;
}

// Unknown states give "?", never null, so the result can be printed directly.
const char* kdtCallStateName(DWORD state) {
    switch (state) {
        case LINECALLSTATE_IDLE:
            return "IDLE";
        case LINECALLSTATE_OFFERING:
            return "OFFERING";
        case LINECALLSTATE_ACCEPTED:
            return "ACCEPTED";
        case LINECALLSTATE_DIALTONE:
            return "DIALTONE";
        case LINECALLSTATE_DIALING:
            return "DIALING";
        case LINECALLSTATE_RINGBACK:
            return "RINGBACK";
        case LINECALLSTATE_BUSY:
            return "BUSY";
        case LINECALLSTATE_SPECIALINFO:
            return "SPECIALINFO";
        case LINECALLSTATE_CONNECTED:
            return "CONNECTED";
        case LINECALLSTATE_PROCEEDING:
            return "PROCEEDING";
        case LINECALLSTATE_ONHOLD:
            return "ONHOLD";
        case LINECALLSTATE_CONFERENCED:
            return "CONFERENCED";
        case LINECALLSTATE_ONHOLDPENDCONF:
            return "ONHOLDPENDCONF";
        case LINECALLSTATE_ONHOLDPENDTRANSFER:
            return "ONHOLDPENDTRANSFER";
        case LINECALLSTATE_DISCONNECTED:
            return "DISCONNECTED";
        case LINECALLSTATE_UNKNOWN:
            return "UNKNOWN";
        default:
            return "?";
    }
}

const char* kdtDisconnectModeName(DWORD mode) {
    switch (mode) {
        case LINEDISCONNECTMODE_NORMAL:
            return "NORMAL";
        case LINEDISCONNECTMODE_UNKNOWN:
            return "UNKNOWN";
        case LINEDISCONNECTMODE_REJECT:
            return "REJECT";
        case LINEDISCONNECTMODE_PICKUP:
            return "PICKUP";
        case LINEDISCONNECTMODE_FORWARDED:
            return "FORWARDED";
        case LINEDISCONNECTMODE_BUSY:
            return "BUSY";
        case LINEDISCONNECTMODE_NOANSWER:
            return "NOANSWER";
        case LINEDISCONNECTMODE_BADADDRESS:
            return "BADADDRESS";
        case LINEDISCONNECTMODE_UNREACHABLE:
            return "UNREACHABLE";
        case LINEDISCONNECTMODE_CONGESTION:
            return "CONGESTION";
        case LINEDISCONNECTMODE_INCOMPATIBLE:
            return "INCOMPATIBLE";
        case LINEDISCONNECTMODE_UNAVAIL:
            return "UNAVAIL";
        case LINEDISCONNECTMODE_NODIALTONE:
            return "NODIALTONE";
        default:
            return "?";
    }
}

// Copies the program of this thread's last failed start, cut to size-1 bytes. Returns its errno,
// or 0 when the last kdtInitialize in this thread did not fail to start the service.
int kdtStartFailure(char* program, DWORD size) {
    if (program != nullptr && size > 0) {
        const size_t n = std::min<size_t>(tStartProgram.size(), size - 1);
        std::memcpy(program, tStartProgram.data(), n);
        program[n] = '\0';
    }
    return tStartError;
}

// Unlike the name functions above, this gives null for an unknown code, so callers must handle
// null.
const char* kdtErrorName(LONG code) {
    switch (static_cast<uint32_t>(code)) {
        case LINEERR_ALLOCATED:
            return "ALLOCATED";
        case LINEERR_BADDEVICEID:
            return "BADDEVICEID";
        case LINEERR_INCOMPATIBLEAPIVERSION:
            return "INCOMPATIBLEAPIVERSION";
        case LINEERR_INUSE:
            return "INUSE";
        case LINEERR_INVALADDRESS:
            return "INVALADDRESS";
        case LINEERR_INVALCALLHANDLE:
            return "INVALCALLHANDLE";
        case LINEERR_INVALCALLSTATE:
            return "INVALCALLSTATE";
        case LINEERR_INVALLINEHANDLE:
            return "INVALLINEHANDLE";
        case LINEERR_INVALPARAM:
            return "INVALPARAM";
        case LINEERR_INVALPOINTER:
            return "INVALPOINTER";
        case LINEERR_NODEVICE:
            return "NODEVICE";
        case LINEERR_NODRIVER:
            return "NODRIVER";
        case LINEERR_NOMEM:
            return "NOMEM";
        case LINEERR_OPERATIONFAILED:
            return "OPERATIONFAILED";
        case LINEERR_OPERATIONUNAVAIL:
            return "OPERATIONUNAVAIL";
        case LINEERR_RESOURCEUNAVAIL:
            return "RESOURCEUNAVAIL";
        case LINEERR_STRUCTURETOOSMALL:
            return "STRUCTURETOOSMALL";
        case LINEERR_UNINITIALIZED:
            return "UNINITIALIZED";
        case LINEERR_NOMULTIPLEINSTANCE:
            return "NOMULTIPLEINSTANCE";
        default:
            return nullptr;
    }
}

}  // extern "C"
