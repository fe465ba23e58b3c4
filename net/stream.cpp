// Blocking-style reads and writes over a non-blocking socket or a TLS session on it. A call that
// would block waits in poll for the remaining time; line reads look at what has arrived (peek)
// and take only up to the line's end, so the next read finds the rest where it was.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "net/net.h"
#include "net/net_internal.h"

namespace kd::net {

// One TLS session must not be entered by two threads at once, but the transfer reads on one
// thread while the body goes out on another. Every call into a session takes the lock of its
// stripe; the calls never block (the socket is non-blocking), so the other side waits briefly.
std::mutex& SessionLock(const SSL* ssl) {
    static std::mutex stripes[64];
    return stripes[(std::hash<const void*>{}(ssl) >> 4) % 64];
}

namespace {

enum : int {
    kIoBlocked = -1,  // wait for Io::wait on the socket, then try again
    kIoClosed = -2,
    kIoError = -3,  // errno set, logged
};

struct Io {
    int sock;
    SSL* ssl;
    short wait = 0;
};

void LogFailure(const char* call, int err) {
    LogPrintf("network error: %s: %s", call, NetErrnoName(err));
    errno = err;
}

// The outcome of a failed TLS call, under the session's lock.
int SslFailure(Io& io, int r, const char* call) {
    int e = SSL_get_error(io.ssl, r);
    switch (e) {
        case SSL_ERROR_WANT_READ:
            io.wait = POLLIN;
            return kIoBlocked;
        case SSL_ERROR_WANT_WRITE:
            io.wait = POLLOUT;
            return kIoBlocked;
        case SSL_ERROR_ZERO_RETURN:
            return kIoClosed;
        case SSL_ERROR_SYSCALL:
            if (errno == 0 && ERR_peek_error() == 0) return kIoClosed;  // plain end of input
            if (errno != 0) {
                LogFailure(call, errno);
                return kIoError;
            }
            break;
        default:
            break;
    }
    char text[256] = "unknown";
    if (unsigned long code = ERR_peek_last_error()) ERR_error_string_n(code, text, sizeof text);
    LogPrintf("SSL error: %s: %d %s", call, e, text);
    ERR_clear_error();
    errno = EPROTO;
    return kIoError;
}

// Up to `n` bytes, left in place when `peek`. A count > 0, or one of the kIo codes.
int Receive(Io& io, void* buf, size_t n, bool peek) {
    int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (io.ssl) {
        std::lock_guard<std::mutex> g(SessionLock(io.ssl));
        ERR_clear_error();
        errno = 0;
        int r = peek ? SSL_peek(io.ssl, buf, want) : SSL_read(io.ssl, buf, want);
        if (r > 0) return r;
        return SslFailure(io, r, peek ? "SSL_peek()" : "SSL_read()");
    }
    for (;;) {
        ssize_t r =
            recv(io.sock, buf, static_cast<size_t>(want), MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
        if (r > 0) return static_cast<int>(r);
        if (r == 0) return kIoClosed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            io.wait = POLLIN;
            return kIoBlocked;
        }
        LogFailure("recv()", errno);
        return kIoError;
    }
}

// Up to `n` bytes sent: a count > 0, 0 when the peer took nothing, or one of the kIo codes.
int Send(Io& io, const void* data, size_t n) {
    int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (io.ssl) {
        std::lock_guard<std::mutex> g(SessionLock(io.ssl));
        ERR_clear_error();
        errno = 0;
        int r = SSL_write(io.ssl, data, want);
        if (r > 0) return r;
        int result = SslFailure(io, r, "SSL_write()");
        return result == kIoClosed ? 0 : result;
    }
    for (;;) {
        ssize_t r = send(io.sock, data, static_cast<size_t>(want), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return static_cast<int>(r);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            io.wait = POLLOUT;
            return kIoBlocked;
        }
        LogFailure("send()", errno);
        return kIoError;
    }
}

// Time left until `deadline` (0: none) for poll: -1 without a limit, 0 when it has passed.
int Remaining(uint64_t deadline) {
    if (deadline == 0) return -1;
    uint64_t now = NowMs();
    if (now >= deadline) return 0;
    uint64_t left = deadline - now;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits after kIoBlocked. kStreamTimeout, kStreamError, or 0 to go on.
int WaitMore(Io& io, uint64_t deadline) {
    int left = Remaining(deadline);
    if (left == 0) return kStreamTimeout;
    int r = WaitSocket(io.sock, io.wait, left);
    if (r == 0) return kStreamTimeout;
    if (r < 0) {
        LogFailure("poll()", errno);
        return kStreamError;
    }
    return 0;
}

int StreamResult(int io) {
    return io == kIoClosed ? kStreamClosed : kStreamError;
}

uint64_t DeadlineOf(uint32_t timeoutMs) {
    return timeoutMs ? NowMs() + timeoutMs : 0;
}

// Takes `n` bytes that a peek has shown to be there.
int Consume(Io& io, size_t n) {
    char sink[512];
    while (n > 0) {
        int r = Receive(io, sink, n < sizeof sink ? n : sizeof sink, false);
        if (r == kIoBlocked) {  // cannot happen for shown bytes; do not spin if it does
            errno = EIO;
            LogFailure("recv()", errno);
            return kStreamError;
        }
        if (r < 0) return StreamResult(r);
        n -= static_cast<size_t>(r);
    }
    return 0;
}

}  // namespace
}  // namespace kd::net

using namespace kd::net;

int ReadLine(int sock, SSL* ssl, char* buf, size_t size, uint32_t timeoutMs) {
    if (sock < 0 || !buf || size == 0) {
        errno = sock < 0 ? EBADF : EINVAL;
        return kStreamError;
    }
    buf[0] = '\0';
    const size_t maxLine = size >= 4 ? size - 4 : 0;
    if (maxLine > INT_MAX - 1) {
        errno = EINVAL;
        return kStreamError;
    }
    Io io{sock, ssl};
    const uint64_t deadline = DeadlineOf(timeoutMs);
    size_t len = 0;
    bool pendingCr = false;  // the last byte taken was a CR not yet known to end the line
    char chunk[512];
    for (;;) {
        int n = Receive(io, chunk, sizeof chunk, true);
        if (n == kIoBlocked) {
            int w = WaitMore(io, deadline);
            if (w < 0) return w;
            continue;
        }
        if (n < 0) return StreamResult(n);
        // The outcome once `used` bytes of the chunk are taken; -100 to go on.
        int outcome = -100;
        size_t used = 0;
        for (; used < static_cast<size_t>(n) && outcome == -100; ++used) {
            char c = chunk[used];
            if (pendingCr) {
                pendingCr = false;
                if (c == '\n') {
                    buf[len] = '\0';
                    outcome = static_cast<int>(len);
                    continue;
                }
                if (len >= maxLine) {
                    outcome = kStreamFull;
                    continue;
                }
                buf[len++] = '\r';  // a CR inside the line is an ordinary character
            }
            if (c == '\r') {
                pendingCr = true;
            } else if (c == '\0') {
                errno = EBADMSG;
                LogPrintf("network error: a line with a NUL byte");
                outcome = kStreamError;
            } else if (len >= maxLine) {
                outcome = kStreamFull;
            } else {
                buf[len++] = c;
            }
        }
        buf[len] = '\0';
        int saved = errno;
        int taken = Consume(io, used);
        if (taken < 0) return taken;
        errno = saved;
        if (outcome != -100) return outcome;
    }
}

int ReadExact(int sock, SSL* ssl, void* buf, size_t count, uint32_t timeoutMs) {
    if (sock < 0 || (!buf && count)) {
        errno = sock < 0 ? EBADF : EINVAL;
        return kStreamError;
    }
    if (count == 0) return 0;
    if (count > INT_MAX) {
        errno = EINVAL;
        return kStreamError;
    }
    Io io{sock, ssl};
    const uint64_t deadline = DeadlineOf(timeoutMs);
    size_t got = 0;
    auto* out = static_cast<char*>(buf);
    while (got < count) {
        int n = Receive(io, out + got, count - got, false);
        if (n == kIoBlocked) {
            int w = WaitMore(io, deadline);
            if (w < 0) return w;
            continue;
        }
        if (n < 0) return StreamResult(n);
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(count);
}

int WriteAll(int sock, SSL* ssl, const void* data, size_t length) {
    if (sock < 0 || (!data && length)) {
        errno = sock < 0 ? EBADF : EINVAL;
        return kStreamError;
    }
    if (length > INT_MAX) {
        errno = EINVAL;
        return kStreamError;
    }
    Io io{sock, ssl};
    size_t sent = 0;
    auto* in = static_cast<const char*>(data);
    while (sent < length) {
        int n = Send(io, in + sent, length - sent);
        if (n == kIoBlocked) {
            int w = WaitMore(io, 0);
            if (w < 0) return w;
            continue;
        }
        if (n == 0) return 0;
        if (n < 0) return kStreamError;
        sent += static_cast<size_t>(n);
    }
    return static_cast<int>(length);
}

int WriteLine(int sock, SSL* ssl, const char* text) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    // One write for the line and its end, so the peer never sees half a line on its own.
    char small[1024];
    std::string large;
    char* line = small;
    if (n + 2 > sizeof small) {
        large.assign(text, n);
        large += "\r\n";
        return WriteAll(sock, ssl, large.data(), large.size());
    }
    std::memcpy(line, text, n);
    line[n] = '\r';
    line[n + 1] = '\n';
    return WriteAll(sock, ssl, line, n + 2);
}
