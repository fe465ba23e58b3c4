/*
 * Implements Stream on a non-blocking socket. Each operation tries the call, and when it would
 * block asks WaitFor to poll the socket and the stop descriptor together until the deadline. With
 * TLS, TlsStep turns OpenSSL's result into the direction to wait for: a TLS read may need the
 * socket writable, and a write may need it readable. On kError, lastError_ holds the text.
 */
#include "counterparts/server/stream.h"

#include <errno.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ksim {

// Text for logs. "?" appears only for a value outside the enum.
const char* IoName(Io io) {
    switch (io) {
        case Io::kOk:
            return "ok";
        case Io::kEof:
            return "closed by peer";
        case Io::kTimeout:
            return "timeout";
        case Io::kStopped:
            return "server stopping";
        case Io::kError:
            return "error";
    }
    return "?";
}

Stream::Stream(int fd, SSL* ssl, int stopFd) : fd_(fd), ssl_(ssl), stopFd_(stopFd) {}

// Abort and CloseGracefully set fd_ to -1, so the descriptor is never closed twice.
Stream::~Stream() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
}

Io Stream::WaitFor(Want want, Deadline d) {
    for (;;) {
        pollfd p[2] = {{fd_, static_cast<short>(want == Want::kRead ? POLLIN : POLLOUT), 0},
                       {stopFd_, POLLIN, 0}};
        int left = MsLeft(d);
        int rc = poll(p, 2, left);
        if (rc < 0) {
            if (errno == EINTR) continue;
            lastError_ = std::string("poll: ") + std::strerror(errno);
            return Io::kError;
        }
        // The stop descriptor is checked first, so a shutdown wins when both are ready.
        if (p[1].revents) return Io::kStopped;
        // Errors and hang-ups count as ready: the following read or write reports them.
        if (p[0].revents) return Io::kOk;
        // left == 0 means the deadline had already passed before this poll. Otherwise the deadline
        // is re-read, since a zero return from poll may still round to a few milliseconds left.
        if (left == 0 || MsLeft(d) == 0) return Io::kTimeout;
    }
}

// Turns the result of an SSL_* call into what to do next.
Io Stream::TlsStep(int rc, Want* want) {
    int e = SSL_get_error(ssl_, rc);
    switch (e) {
        case SSL_ERROR_WANT_READ:
            *want = Want::kRead;
            return Io::kOk;
        case SSL_ERROR_WANT_WRITE:
            *want = Want::kWrite;
            return Io::kOk;
        case SSL_ERROR_ZERO_RETURN:
            return Io::kEof;
        case SSL_ERROR_SYSCALL:
            // errno 0 here means the peer closed without close_notify; like a reset or broken
            // pipe, it is treated as a plain close.
            if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return Io::kEof;
            lastError_ = std::string("TLS: ") + std::strerror(errno);
            return Io::kError;
        default: {
            // Only the first queued OpenSSL error is reported.
            unsigned long code = ERR_get_error();
            char text[256] = "unknown TLS error";
            if (code) ERR_error_string_n(code, text, sizeof text);
            lastError_ = text;
            return Io::kError;
        }
    }
}

Io Stream::Handshake(Deadline d) {
    if (!ssl_) return Io::kOk;
    for (;;) {
        // The error queue is cleared before each call, so SSL_get_error judges only this call.
        ERR_clear_error();
        int rc = SSL_accept(ssl_);
        if (rc == 1) return Io::kOk;
        Want want = Want::kRead;
        Io io = TlsStep(rc, &want);
        // A peer that closes during the handshake is reported as an error, not as an orderly
        // close.
        if (io != Io::kOk) return io == Io::kEof ? Io::kError : io;
        io = WaitFor(want, d);
        if (io != Io::kOk) return io;
    }
}

Io Stream::Read(char* buf, size_t cap, size_t* got, Deadline d) {
    *got = 0;
    for (;;) {
        if (ssl_) {
            ERR_clear_error();
            size_t n = 0;
            int rc = SSL_read_ex(ssl_, buf, cap, &n);
            if (rc == 1) {
                *got = n;
                return Io::kOk;
            }
            Want want = Want::kRead;
            Io io = TlsStep(rc, &want);
            if (io != Io::kOk) return io;
            io = WaitFor(want, d);
            if (io != Io::kOk) return io;
            continue;
        }
        ssize_t n = recv(fd_, buf, cap, 0);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return Io::kOk;
        }
        if (n == 0) return Io::kEof;
        if (errno == EINTR) continue;
        // A reset is reported as a close by the peer rather than as an error.
        if (errno == ECONNRESET) return Io::kEof;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            lastError_ = std::string("recv: ") + std::strerror(errno);
            return Io::kError;
        }
        Io io = WaitFor(Want::kRead, d);
        if (io != Io::kOk) return io;
    }
}

// Partial writes are resumed until every byte is out; the deadline covers the whole write.
Io Stream::WriteAll(std::string_view data, Deadline d) {
    size_t done = 0;
    while (done < data.size()) {
        if (ssl_) {
            ERR_clear_error();
            size_t n = 0;
            int rc = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
            if (rc == 1) {
                done += n;
                continue;
            }
            Want want = Want::kWrite;
            Io io = TlsStep(rc, &want);
            if (io != Io::kOk) return io;
            io = WaitFor(want, d);
            if (io != Io::kOk) return io;
            continue;
        }
        // MSG_NOSIGNAL makes a closed peer produce EPIPE instead of a SIGPIPE.
        ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return Io::kEof;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lastError_ = std::string("send: ") + std::strerror(errno);
            return Io::kError;
        }
        Io io = WaitFor(Want::kWrite, d);
        if (io != Io::kOk) return io;
    }
    return Io::kOk;
}

// Returns only on something other than kOk: kEof when the peer closed, or kTimeout, kStopped or
// kError.
Io Stream::WaitForPeerClose(Deadline d) {
    char sink[4096];
    for (;;) {
        size_t got = 0;
        Io io = Read(sink, sizeof sink, &got, d);
        if (io != Io::kOk) return io;
    }
}

// Returns true when the time ran out or poll failed, and false as soon as the stop descriptor is
// readable.
bool Stream::Pause(int ms) {
    if (ms <= 0) return true;
    Deadline d = After(ms);
    for (;;) {
        pollfd p{stopFd_, POLLIN, 0};
        int left = MsLeft(d);
        int rc = poll(&p, 1, left);
        if (rc > 0) return false;
        if (rc < 0 && errno != EINTR) return true;
        if (MsLeft(d) == 0) return true;
    }
}

void Stream::CloseGracefully(int lingerMs) {
    if (fd_ < 0) return;
    if (ssl_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // close_notify; the peer's reply is not awaited
    }
    // The half-close sends FIN so the peer sees the end of our data while we keep reading.
    shutdown(fd_, SHUT_WR);
    Deadline d = After(lingerMs);
    char sink[4096];
    size_t total = 0;
    // Raw reads on purpose: after close_notify the TLS layer has nothing more to say to us.
    while (total < (1u << 20)) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        int rc = poll(p, 2, MsLeft(d));
        if (rc <= 0 || p[1].revents) break;
        ssize_t n = recv(fd_, sink, sizeof sink, 0);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    close(fd_);
    fd_ = -1;
}

// Closes without close_notify or half-close. Unread input left on the socket may make the kernel
// answer with a reset.
void Stream::Abort() {
    if (fd_ < 0) return;
    close(fd_);
    fd_ = -1;
}

}  // namespace ksim
