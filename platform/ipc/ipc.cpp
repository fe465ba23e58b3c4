/*
 * Passes small framed messages between processes of the same user over a Unix stream socket whose
 * path comes from the runtime folder and a class name. Each client call opens one connection per
 * message: Connect checks that the listener runs under the caller's effective uid, Post writes one
 * frame and closes, and SendCopyData also waits for a Reply frame that carries a 32-bit result.
 * Server::Start makes the socket appear under its final name all at once, by binding a temporary
 * name and renaming it, then runs Run on its own thread. Run accepts one connection at a time,
 * checks the peer's uid, reads one frame, calls the handler and answers CopyData frames only. The
 * eventfd wakes that thread so the destructor can join it before it closes and unlinks the socket.
 */
#include "platform/ipc/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/system/folders.h"

namespace kd::ipc {
namespace {

// Three little-endian words: payload length, kind, argument. A payload "ab" with argument 7
// therefore encodes to 14 bytes.
constexpr size_t kHeaderSize = 12;
// A peer gets this long to deliver its whole frame; frames are a few hundred bytes at most.
constexpr int kServerReadMs = 2000;

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds and never goes below 0. Once the deadline has passed, poll makes
// one check without waiting, and WaitReady then reports ETIMEDOUT.
int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void PutWord(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetWord(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Frames whose kind word lies outside 1..5 are refused as EPROTO before any payload is read.
bool KnownKind(uint32_t kind) {
    return kind >= 1 && kind <= 5;
}

// Waits until `fd` is ready for `events` or the deadline passes (ETIMEDOUT).
bool WaitReady(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, MsLeft(deadline));
        if (r > 0) return true;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

bool ReadExact(int fd, void* buf, size_t size, Clock::time_point deadline) {
    auto* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < size) {
        if (!WaitReady(fd, POLLIN, deadline)) return false;
        // MSG_DONTWAIT keeps a spurious wakeup from blocking past the deadline: EAGAIN loops back
        // into WaitReady with the same deadline.
        ssize_t n = recv(fd, p + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            // The peer closing before the count is complete is reported as ECONNRESET. Run relies
            // on this to stay quiet about EndpointExists probes.
            errno = ECONNRESET;
            return false;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
    }
    return true;
}

// The process at the other end of a connected Unix socket.
bool PeerCredentials(int fd, ucred& cred) {
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
}

bool PeerUid(int fd, uid_t& uid) {
    ucred cred{};
    if (!PeerCredentials(fd, cred)) return false;
    uid = cred.uid;
    return true;
}

// sun_path needs room for a terminating zero, so a path of exactly sizeof(sun_path) bytes is
// already refused.
bool FillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // No trusted runtime folder: an empty path would bind an anonymous socket.
    if (path.empty()) {
        errno = EACCES;
        return false;
    }
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Connects to the endpoint and makes sure its owner is this user. -1 with errno otherwise.
int Connect(const char* className) {
    sockaddr_un addr;
    if (!FillAddress(EndpointPath(className), addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    uid_t uid = 0;
    // A socket at the expected path that belongs to any other uid is refused with EPERM, so a
    // message never reaches another user's listener. getsockopt failure is treated the same way.
    if (!PeerUid(fd, uid) || uid != geteuid()) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool Post(const char* className, const Message& m) {
    int fd = Connect(className);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, EncodeFrame(m), 5000);
    // errno is saved before close, which may change it. On success errno is set to 0.
    int e = errno;
    close(fd);
    errno = ok ? 0 : e;
    return ok;
}

}  // namespace

// Returns empty when there is no runtime folder; FillAddress then turns that into EACCES rather
// than a relative path.
std::string EndpointPath(const char* className) {
    std::string dir = kd::sys::RuntimeDir();
    if (dir.empty()) return {};  // never the current folder in its place
    return kd::sys::JoinPath(dir, kd::sys::ObjectName(className));
}

std::string EncodeFrame(const Message& message) {
    std::string out;
    out.reserve(kHeaderSize + message.payload.size());
    // The length is cut to 32 bits. Receivers refuse anything above kMaxPayload, so senders must
    // stay within it.
    PutWord(out, static_cast<uint32_t>(message.payload.size()));
    PutWord(out, static_cast<uint32_t>(message.kind));
    PutWord(out, message.argument);
    out += message.payload;
    return out;
}

bool ReadFrame(int fd, Message& out, int timeoutMs) {
    // One deadline covers both the header and the payload. A slow sender cannot stretch the limit
    // by trickling the payload after a prompt header.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    unsigned char header[kHeaderSize];
    if (!ReadExact(fd, header, sizeof header, deadline)) return false;
    uint32_t length = GetWord(header), kind = GetWord(header + 4);
    if (length > kMaxPayload || !KnownKind(kind)) {
        errno = EPROTO;
        return false;
    }
    out.kind = static_cast<MessageKind>(kind);
    out.argument = GetWord(header + 8);
    // On a failed payload read, `out` keeps the header fields and a partly zero payload; callers
    // must check the result.
    out.payload.assign(length, '\0');
    return length == 0 || ReadExact(fd, out.payload.data(), length, deadline);
}

bool WriteAll(int fd, const std::string& bytes, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t sent = 0;
    while (sent < bytes.size()) {
        if (!WaitReady(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // process. A return of 0 simply loops.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
    }
    return true;
}

bool EndpointExists(const char* className) {
    int fd = Connect(className);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool PostCommand(const char* className, uint32_t commandId) {
    return Post(className, {MessageKind::Command, commandId, {}});
}

bool PostDestroy(const char* className) {
    return Post(className, {MessageKind::Destroy, 0, {}});
}

bool PostRegistered(const char* className, const char* messageName) {
    return Post(className, {MessageKind::Registered, 0, messageName ? messageName : ""});
}

bool SendCopyData(const char* className, uint32_t dataKind, const void* data, size_t size,
                  uint32_t* reply, int timeoutMs) {
    // The reply is cleared first, so callers never see a stale value after a failure.
    if (reply) *reply = 0;
    if (size > kMaxPayload || (size && !data)) {
        errno = EINVAL;
        return false;
    }
    int fd = Connect(className);
    if (fd < 0) return false;
    Message m{MessageKind::CopyData, dataKind,
              std::string(static_cast<const char*>(data), data ? size : 0)};
    Message answer;
    // timeoutMs applies to the write and the read separately, so the whole exchange can take up to
    // twice as long.
    bool ok = WriteAll(fd, EncodeFrame(m), timeoutMs) && ReadFrame(fd, answer, timeoutMs);
    if (ok && answer.kind != MessageKind::Reply) {
        errno = EPROTO;
        ok = false;
    }
    int e = errno;
    close(fd);
    if (ok && reply) *reply = answer.argument;
    errno = ok ? 0 : e;
    return ok;
}

// ---- Server -------------------------------------------------------------------------------------

struct Server::Impl {
    // The listening socket, renamed into place at the endpoint path; the destructor unlinks the
    // path only when this is open.
    int listenFd = -1;
    // Written once by the destructor to make Run return.
    int wakeFd = -1;
    Handler handler;
    Reporter reporter;
    std::thread thread;

    void Report(const std::string& line) {
        if (reporter) reporter(line);
    }
};

std::unique_ptr<Server> Server::Start(const char* className, Handler handler, Reporter reporter) {
    std::string path = EndpointPath(className);
    sockaddr_un addr;
    // Checked against the final path first, so a missing runtime folder or an overlong path fails
    // before anything is created.
    if (!FillAddress(path, addr)) return nullptr;
    // A socket file whose owner still answers belongs to a live endpoint; one that refuses
    // connections was left behind by a crash and may go.
    if (EndpointExists(className)) {
        errno = EADDRINUSE;
        return nullptr;
    }

    auto server = std::unique_ptr<Server>(new Server());
    server->path_ = path;
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->reporter = std::move(reporter);

    // Bind under a private name, narrow the mode, then rename into place: the endpoint never
    // exists with wider permissions, and a connecting client never sees a half-made socket.
    std::string temp = path + ".tmp" + std::to_string(getpid());
    sockaddr_un tempAddr;
    if (!FillAddress(temp, tempAddr)) return nullptr;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return nullptr;
    // Removes a leftover from an earlier process that had the same pid, since bind fails on an
    // existing name.
    unlink(temp.c_str());
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&tempAddr), sizeof tempAddr) == 0 &&
              chmod(temp.c_str(), 0600) == 0 && listen(fd, 16) == 0 &&
              rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        int e = errno;
        close(fd);
        unlink(temp.c_str());
        errno = e;
        return nullptr;
    }
    impl->listenFd = fd;
    impl->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wakeFd < 0) {
        int e = errno;
        close(fd);
        // The rename already succeeded, so the endpoint path itself must go.
        unlink(path.c_str());
        errno = e;
        return nullptr;
    }
    server->impl_ = std::move(impl);
    Server* self = server.get();
    try {
        // The raw pointer stays valid because the destructor joins this thread before impl_ or the
        // Server is freed.
        server->impl_->thread = std::thread([self] { self->Run(); });
    } catch (...) {
        errno = EAGAIN;
        return nullptr;  // the destructor closes and removes what was made
    }
    return server;
}

void Server::Run() {
    Impl& s = *impl_;
    for (;;) {
        pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.wakeFd, POLLIN, 0}};
        // No timeout is needed: only a connection or the eventfd can wake it.
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            s.Report(std::string("ipc: poll failed: ") + std::strerror(errno));
            return;
        }
        // Shutdown is checked before the listener, so pending connections are dropped once the
        // eventfd fires.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int conn = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // The listener is non-blocking, so a connection that vanished between poll and accept
        // gives an error here instead of hanging.
        if (conn < 0) continue;
        ucred cred{};
        if (!PeerCredentials(conn, cred) || cred.uid != geteuid()) {
            // When getsockopt failed, cred stays zeroed and the report shows uid 0.
            s.Report("ipc: refused a connection of user " + std::to_string(cred.uid));
            close(conn);
            continue;
        }
        Message m;
        // Connections are served one at a time, so one silent peer delays others by up to
        // kServerReadMs.
        if (!ReadFrame(conn, m, kServerReadMs)) {
            // A peer that only looked whether the endpoint exists closes without a frame.
            if (errno != ECONNRESET)
                s.Report(std::string("ipc: bad frame: ") + std::strerror(errno));
            close(conn);
            continue;
        }
        // Peer identity comes from the kernel, not from anything in the frame.
        m.peerPid = cred.pid;
        m.peerUid = cred.uid;
        if (m.kind == MessageKind::Reply) {
            s.Report("ipc: unexpected reply frame");
            close(conn);
            continue;
        }
        // Without a handler the result is 0. Only CopyData senders wait for it; other kinds just
        // see the connection close.
        uint32_t result = s.handler ? s.handler(m) : 0;
        if (m.kind == MessageKind::CopyData) {
            if (!WriteAll(conn, EncodeFrame({MessageKind::Reply, result, {}}), kServerReadMs))
                s.Report(std::string("ipc: reply not delivered: ") + std::strerror(errno));
        }
        close(conn);
    }
}

Server::~Server() {
    if (!impl_) return;
    if (impl_->thread.joinable()) {
        uint64_t one = 1;
        // Adds 1 to the eventfd counter, which makes it readable so Run's poll returns.
        if (write(impl_->wakeFd, &one, sizeof one) < 0) {
            // The eventfd cannot be full here; nothing else to do.
        }
        impl_->thread.join();
    }
    if (impl_->listenFd >= 0) {
        close(impl_->listenFd);
        unlink(path_.c_str());
    }
    if (impl_->wakeFd >= 0) close(impl_->wakeFd);
}

}  // namespace kd::ipc
