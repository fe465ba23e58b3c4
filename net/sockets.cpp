// Name resolution, TCP connections and UDP sockets.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/cpp/log.h"
#include "net/net.h"
#include "net/net_internal.h"

namespace kd::net {
namespace {

// Atomic because a test may set it while another thread is in OpenUdp's retry loop. It is read on
// each round, so a change takes effect at once.
std::atomic<uint32_t> bindRetryLimitMs{5000};

// The address a socket gets bound to when none is named.
NetAddress Wildcard(uint32_t family) {
    // Only the family is set; address bytes and scope stay zero.
    NetAddress a;
    a.family = family;
    return a;
}

// Shared by UdpOpen and UdpOpenOn; `wildcard` only chooses the wording of the failure log. A
// family other than IPv4 or IPv6 fails with EAFNOSUPPORT before any socket exists.
int OpenUdp(const NetAddress& address, uint16_t port, bool wildcard) {
    int family = SystemFamily(address.family);
    int sock = family == AF_UNSPEC ? (errno = EAFNOSUPPORT, -1)
                                   : socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        LogPrintf("network error: UDP system failed: %s", NetErrnoName(errno));
        return -1;
    }
    int on = 1;
    // The option's result is not checked; the bind runs either way.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // As on the other system: an IPv6 socket takes IPv6 only, so both families can share a port.
    if (family == AF_INET6) setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_storage sa;
    socklen_t len;
    // Its result is not checked, since SystemFamily has already accepted the family.
    ToSockaddr(address, port, &sa, &len);
    uint64_t start = NowMs();
    bool warned = false;
    for (;;) {
        if (bind(sock, reinterpret_cast<sockaddr*>(&sa), len) == 0) return sock;
        // Only EADDRINUSE is retried, every 100 ms until the limit: the default 5000 ms allows
        // about 50 further tries. Any other bind error fails at once, and a limit of 0 gives a
        // single try.
        if (errno != EADDRINUSE || NowMs() - start >= bindRetryLimitMs.load()) break;
        if (!warned) {
            // Logged once per call, not on every retry.
            LogPrintf("network warning: port %d already in use, retrying ...", port);
            warned = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // errno is saved before logging and close and restored afterwards, so the caller sees the bind
    // error.
    int err = errno;
    if (wildcard)
        LogPrintf("network error: unable to bind to port %d (%s): %s", port,
                  address.family == kFamilyIPv4 ? "IPv4" : "IPv6", NetErrnoName(err));
    else
        LogPrintf("network error: unable to bind to port %s:%d: %s",
                  AddressText(nullptr, 0, address), port, NetErrnoName(err));
    close(sock);
    errno = err;
    return -1;
}

}  // namespace

// A steady clock, so deadlines built on it do not move when the wall clock is changed.
uint64_t NowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The deadline is fixed once, so a poll interrupted by a signal is retried with only the time
// left. With 1000 ms and an interruption after 400 ms, the next poll waits 600 ms. A negative
// timeout waits without limit; 0 checks once without waiting.
int WaitSocket(int sock, short events, int timeoutMs) {
    uint64_t deadline = timeoutMs < 0 ? 0 : NowMs() + static_cast<uint64_t>(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            uint64_t now = NowMs();
            wait = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        pollfd p{sock, events, 0};
        int r = poll(&p, 1, wait);
        if (r > 0) {
            // A descriptor that is not open is reported as an error with EBADF rather than as
            // ready.
            if (p.revents & POLLNVAL) {
                errno = EBADF;
                return -1;
            }
            return 1;
        }
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

void SetBindRetryLimitForTest(uint32_t milliseconds) {
    bindRetryLimitMs = milliseconds;
}

}  // namespace kd::net

using kd::net::FromSockaddr;
using kd::net::ToSockaddr;

// `out` is cleared to family 0 first, so every failure leaves an empty address. The lookup order
// is the private hosts table, then a numeric text, then getaddrinfo.
int ResolveHost(NetAddress* out, int familyWish, const char* host) {
    NetAddress found;
    if (out) *out = found;
    if (!host || !*host) {
        errno = EINVAL;
        return 0;
    }
    if (kd::net::LookupPrivateHosts(host, familyWish, &found)) {
        if (out) *out = found;
        return 1;
    }
    // Numeric texts need no resolver (and may come in brackets, as AddressText writes them).
    if (ParseAddress(host, &found)) {
        bool wanted = familyWish == kResolveAny ||
                      (familyWish == kResolveIPv4 && found.family == kFamilyIPv4) ||
                      (familyWish == kResolveIPv6 && found.family == kFamilyIPv6);
        // A numeric address of the unwished family fails here; the system resolver is not asked.
        if (!wanted) return 0;
        if (out) *out = found;
        return 1;
    }
    addrinfo* list = nullptr;
    // With no hints, getaddrinfo returns all families and socket types; the loop below takes the
    // first entry of a wished family. Any resolver failure becomes ENOENT.
    if (getaddrinfo(host, nullptr, nullptr, &list) != 0 || !list) {
        errno = ENOENT;
        return 0;
    }
    int result = 0;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        bool v4 = ai->ai_family == AF_INET && familyWish != kResolveIPv6;
        bool v6 = ai->ai_family == AF_INET6 && familyWish != kResolveIPv4;
        if ((v4 || v6) && FromSockaddr(ai->ai_addr, &found, nullptr)) {
            if (out) *out = found;
            result = 1;
            break;
        }
    }
    freeaddrinfo(list);
    if (!result) errno = ENOENT;
    return result;
}

int TcpConnect(const char* host, uint16_t port, uint32_t timeoutMs) {
    NetAddress address;
    if (!host || !*host || port == 0) {
        errno = EINVAL;
        return -1;
    }
    // Nothing is logged here; ResolveHost has already set errno.
    if (!ResolveHost(&address, kResolveAny, host)) return -1;
    int sock = socket(kd::net::SystemFamily(address.family),
                      SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) {
        LogPrintf("network error: TCP system failed: %s", NetErrnoName(errno));
        return -1;
    }
    sockaddr_storage sa;
    socklen_t len;
    ToSockaddr(address, port, &sa, &len);
    int err = 0;
    // On this non-blocking socket, connect usually reports EINPROGRESS, and the outcome is read
    // from SO_ERROR once the socket becomes writable. An immediate success leaves err at 0 and
    // skips the wait.
    if (connect(sock, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        err = errno;
        if (err == EINPROGRESS || err == EINTR) {
            int waited =
                kd::net::WaitSocket(sock, POLLOUT, timeoutMs ? static_cast<int>(timeoutMs) : -1);
            if (waited == 0) {
                // The wait ran out; this is reported as ETIMEDOUT.
                err = ETIMEDOUT;
            } else if (waited < 0) {
                err = errno;
            } else {
                socklen_t errLen = sizeof err;
                if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
            }
        }
    }
    if (err != 0) {
        char text[64];
        LogPrintf("network error: connect to %s port %u failed: %s",
                  AddressText(text, sizeof text, address), port, NetErrnoName(err));
        close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

int UdpOpen(uint32_t family, uint16_t port) {
    return kd::net::OpenUdp(kd::net::Wildcard(family), port, true);
}

int UdpOpenOn(const NetAddress& address, uint16_t port) {
    return kd::net::OpenUdp(address, port, false);
}

// Tries recvfrom first and waits only when nothing is queued, so a datagram already waiting
// returns at once. A datagram longer than `size` is cut to `size` bytes and the rest is lost. A
// wake-up for an error or hang-up leads back to recvfrom, which reports it.
int UdpReceive(int sock, void* buf, size_t size, int timeoutSeconds, NetAddress* from,
               uint16_t* fromPort) {
    if (timeoutSeconds <= 0) return 0;
    // Seconds are widened to 64 bits before multiplying: 30 gives a deadline 30000 ms ahead.
    uint64_t deadline = kd::net::NowMs() + static_cast<uint64_t>(timeoutSeconds) * 1000;
    for (;;) {
        sockaddr_storage sa;
        socklen_t len = sizeof sa;
        ssize_t n = recvfrom(sock, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
        if (n >= 0) {
            NetAddress sender;
            uint16_t port = 0;
            FromSockaddr(reinterpret_cast<sockaddr*>(&sa), &sender, &port);
            if (from) *from = sender;
            if (fromPort) *fromPort = port;
            return static_cast<int>(n);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            int err = errno;
            LogPrintf("network error: recvfrom(): %s", NetErrnoName(err));
            errno = err;
            return -1;
        }
        uint64_t now = kd::net::NowMs();
        // Reached after a wait ended without data; this check is what ends the call with 0 at the
        // deadline.
        if (now >= deadline) return 0;
        if (kd::net::WaitSocket(sock, POLLIN, static_cast<int>(deadline - now)) < 0) {
            int err = errno;
            LogPrintf("network error: recvfrom(): %s", NetErrnoName(err));
            errno = err;
            return -1;
        }
    }
}

int UdpSend(int sock, const NetAddress& to, uint16_t port, const void* data, size_t length) {
    sockaddr_storage sa;
    socklen_t len;
    // An address ToSockaddr refuses (family 0) fails with EAFNOSUPPORT before anything is sent.
    if (!ToSockaddr(to, port, &sa, &len)) {
        errno = EAFNOSUPPORT;
        LogPrintf("network error: UDPWrite(): %s", NetErrnoName(errno));
        return -1;
    }
    for (;;) {
        // MSG_NOSIGNAL keeps a failing send from raising SIGPIPE. MSG_DONTWAIT makes a full send
        // buffer return 0 at once instead of blocking, with no log line.
        ssize_t n = sendto(sock, data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<sockaddr*>(&sa), len);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        int err = errno;
        LogPrintf("network error: UDPWrite(): %s", NetErrnoName(err));
        errno = err;
        return -1;
    }
}

namespace {

// Shared by SockName and PeerName. When the system call fails, its errno is left for the caller;
// an address of any other family gives EAFNOSUPPORT.
int NameOf(int sock, NetAddress* address, uint16_t* port, bool peer) {
    sockaddr_storage sa;
    socklen_t len = sizeof sa;
    std::memset(&sa, 0, sizeof sa);
    int r = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(&sa), &len)
                 : getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
    if (r != 0) return 0;
    if (!FromSockaddr(reinterpret_cast<sockaddr*>(&sa), address, port)) {
        errno = EAFNOSUPPORT;
        return 0;
    }
    return 1;
}

}  // namespace

int SockName(int sock, NetAddress* address, uint16_t* port) {
    return NameOf(sock, address, port, false);
}

int PeerName(int sock, NetAddress* address, uint16_t* port) {
    return NameOf(sock, address, port, true);
}

void NetClose(int sock) {
    // Negative values are skipped, so callers may pass a socket that never opened.
    if (sock >= 0) close(sock);
}
