/*
 * Encodes the service's frames and moves them over a socket within a deadline. ReadWire reads the
 * fixed header, checks its length and kind through DecodeWireHeader, then reads the payload.
 * WriteWire encodes the whole frame first and sends it in pieces. Both wait with poll before each
 * recv or send, and report failure through errno.
 */
#include "platform/telephony/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/system/folders.h"

namespace kd::tel {
namespace {

// Appends v least significant byte first, so 0x01020304 gives the bytes 04 03 02 01.
void Put(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t Get(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Accepts exactly the WireKind values; any other number makes the header a protocol error.
bool KnownKind(uint32_t k) {
    return (k >= 1 && k <= 6) || k == 100 || k == 101;
}

using Clock = std::chrono::steady_clock;

// A negative timeout gives poll -1, waiting without limit. A deadline already passed gives 0, so
// poll returns at once and the caller reports ETIMEDOUT.
int Remaining(Clock::time_point deadline, int timeoutMs) {
    if (timeoutMs < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool ReadExactly(int fd, char* buf, size_t n, Clock::time_point deadline, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, Remaining(deadline, timeoutMs));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        ssize_t k = recv(fd, buf + got, n - got, 0);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        // A read of zero bytes after poll reported data means the peer closed the stream.
        if (k == 0) {
            errno = ECONNRESET;
            return false;
        }
        got += static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

std::string EncodeWire(const WireFrame& f) {
    std::string out;
    Put(out, static_cast<uint32_t>(f.payload.size()));
    Put(out, static_cast<uint32_t>(f.kind));
    Put(out, f.seq);
    Put(out, f.a);
    Put(out, f.b);
    Put(out, f.c);
    out += f.payload;
    return out;
}

bool DecodeWireHeader(const unsigned char* header, WireFrame& out, uint32_t& length) {
    const uint32_t size = Get(header);
    const uint32_t kind = Get(header + 4);
    if (size > kWireMaxPayload || !KnownKind(kind)) {
        errno = EPROTO;
        return false;
    }
    out.kind = static_cast<WireKind>(kind);
    out.seq = Get(header + 8);
    out.a = Get(header + 12);
    out.b = Get(header + 16);
    out.c = Get(header + 20);
    length = size;
    return true;
}

bool ReadWire(int fd, WireFrame& out, int timeoutMs) {
    // One deadline covers both header and payload, so a slow sender cannot stretch a frame past
    // timeoutMs. With a negative timeout the time point is unused.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    unsigned char h[kWireHeaderSize];
    if (!ReadExactly(fd, reinterpret_cast<char*>(h), sizeof h, deadline, timeoutMs)) return false;
    uint32_t length = 0;
    if (!DecodeWireHeader(h, out, length)) return false;
    out.payload.assign(length, '\0');
    return length == 0 || ReadExactly(fd, out.payload.data(), length, deadline, timeoutMs);
}

bool WriteWire(int fd, const WireFrame& f, int timeoutMs) {
    // Refused here as well, since the reader rejects any frame above kWireMaxPayload.
    if (f.payload.size() > kWireMaxPayload) {
        errno = EMSGSIZE;
        return false;
    }
    const std::string bytes = EncodeWire(f);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, Remaining(deadline, timeoutMs));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // MSG_NOSIGNAL makes a closed peer fail with EPIPE instead of raising SIGPIPE.
        ssize_t k = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        sent += static_cast<size_t>(k);
    }
    return true;
}

std::string ServiceSocketPath() {
    const std::string dir = kd::sys::RuntimeDir();
    // Without a runtime folder there is no path, and the caller gets an empty string.
    if (dir.empty()) return {};
    return kd::sys::JoinPath(dir, kd::sys::ObjectName("keldora-telephony.sock"));
}

}  // namespace kd::tel
