/*
 * Frames requests and replies on a stream socket and can carry one descriptor alongside. A message
 * is a 4-byte little-endian length followed by its fields, each a 4-byte little-endian length and
 * its bytes. Send builds the whole frame first, and Receive reads it and splits it into fields;
 * both enforce kMaxMessage and kMaxFields. Every read and write first waits in poll and then makes
 * a non-blocking call, so one deadline covers the whole message.
 */
#include "platform/faxservice/wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kd::fax::wire {

namespace {

using Clock = std::chrono::steady_clock;

void PutWord(std::string& out, uint32_t v) {
    // Little-endian: 261 (0x105) is written as 05 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetWord(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

// Milliseconds left before the deadline for poll; -1 without one.
int Left(bool limited, Clock::time_point deadline) {
    if (!limited) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline that has already passed gives 0, so poll returns at once and the wait ends as a
    // timeout.
    return ms.count() < 0 ? 0 : static_cast<int>(ms.count());
}

bool WaitFor(int fd, short events, bool limited, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        // EINTR restarts the wait with the time still left; a timeout is reported as ETIMEDOUT.
        int n = poll(&p, 1, Left(limited, deadline));
        if (n > 0) return true;
        if (n == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

// Reads exactly `n` bytes; the first read takes a descriptor when `passedFd` is given.
bool ReadExactly(int fd, char* buf, size_t n, int* passedFd, bool limited,
                 Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        if (!WaitFor(fd, POLLIN, limited, deadline)) return false;
        iovec iov{buf + got, n - got};
        // There is room for four descriptors, so a message carrying several is still received
        // whole and the extra ones can be closed.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec. An EAGAIN after poll only
        // leads to another wait.
        ssize_t r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // Descriptors are handled before the end-of-stream check, so none received with the last
        // read is left open.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                // One descriptor per message; any further one is not ours to keep.
                if (passedFd != nullptr && *passedFd < 0)
                    *passedFd = passed;
                else
                    close(passed);
            }
        }
        // A read of 0 bytes means the peer closed in the middle of a message.
        if (r == 0) {
            errno = ECONNRESET;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

bool Send(int fd, const Fields& fields, int passFd, int timeoutMs) {
    std::string body;
    for (const std::string& f : fields) {
        PutWord(body, static_cast<uint32_t>(f.size()));
        body += f;
    }
    // Sizes are checked once the body is built and before anything is written, so an oversized
    // message sends nothing at all.
    if (body.size() > kMaxMessage || fields.size() > kMaxFields) {
        errno = EMSGSIZE;
        return false;
    }
    std::string out;
    PutWord(out, static_cast<uint32_t>(body.size()));
    out += body;
    const bool limited = timeoutMs >= 0;
    // A negative timeout means no limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    size_t sent = 0;
    bool fdSent = passFd < 0;
    while (sent < out.size()) {
        if (!WaitFor(fd, POLLOUT, limited, deadline)) return false;
        iovec iov{out.data() + sent, out.size() - sent};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        // The descriptor goes only with the first sendmsg that succeeds; later partial writes
        // carry bytes only.
        if (!fdSent) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
        }
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
        ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        fdSent = true;
        sent += static_cast<size_t>(r);
    }
    return true;
}

namespace {

bool ReceiveMessage(int fd, Fields& fields, int* passedFd, int timeoutMs) {
    const bool limited = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    char head[4];
    if (!ReadExactly(fd, head, sizeof head, passedFd, limited, deadline)) return false;
    const uint32_t length = GetWord(head);
    // The length is checked before anything is allocated, so a peer cannot make the reader reserve
    // more than kMaxMessage bytes.
    if (length > kMaxMessage) {
        errno = EPROTO;
        return false;
    }
    std::string body(length, '\0');
    if (length > 0 && !ReadExactly(fd, body.data(), length, passedFd, limited, deadline))
        return false;
    size_t at = 0;
    while (at < body.size()) {
        // Each field needs its 4-byte length; a trailing fragment or more than kMaxFields fields
        // makes the message malformed (EPROTO).
        if (body.size() - at < 4 || fields.size() >= kMaxFields) {
            errno = EPROTO;
            return false;
        }
        const uint32_t n = GetWord(body.data() + at);
        at += 4;
        // A field length that reaches past the body is refused. For example, a 6-byte body whose
        // first length is 5 leaves only 2 bytes after that length, so it fails.
        if (n > body.size() - at) {
            errno = EPROTO;
            return false;
        }
        fields.emplace_back(body, at, n);
        at += n;
    }
    return true;
}

}  // namespace

bool Receive(int fd, Fields& fields, int* passedFd, int timeoutMs) {
    fields.clear();
    int passed = -1;
    // On failure, any received descriptor is closed and the fields are cleared with the original
    // errno kept, so a caller owns nothing after a false return.
    if (!ReceiveMessage(fd, fields, &passed, timeoutMs)) {
        const int e = errno;
        if (passed >= 0) close(passed);
        fields.clear();
        errno = e;
        return false;
    }
    // The descriptor is closed when the caller does not ask for it.
    if (passedFd != nullptr)
        *passedFd = passed;
    else if (passed >= 0)
        close(passed);
    return true;
}

std::string Number(uint64_t v) {
    return std::to_string(v);
}

// Accepts decimal digits only, with no sign or blanks. The check before each step keeps v*10+d
// within max: with max 255, "255" passes (25 is not above 250/10) and "256" fails (25 is above
// 249/10).
bool ParseNumber(const std::string& field, uint64_t max, uint64_t* out) {
    if (field.empty() || field.size() > 20) return false;
    uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

}  // namespace kd::fax::wire
