/*
 * Announces the server on the SSDP multicast group and answers searches from one background
 * thread. Start checks the listen address, opens a sending socket bound to it and, optionally, a
 * receiving socket joined to the group, then starts Run. Run sends "ssdp:alive" at once and then
 * every interval, and replies by unicast to matching M-SEARCH requests. Stop wakes Run through a
 * pipe, joins the thread, then sends the byebye from the caller and closes every descriptor.
 */
#include "counterparts/server/ssdp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "counterparts/server/util.h"

namespace ksim {
namespace {

// The standard SSDP multicast group and port.
constexpr char kGroup[] = "239.255.255.250";
constexpr int kPort = 1900;

// Builds a version-4 style UUID: the third group is forced to 4xxx and the fourth to 8xxx–bxxx.
// The 36 characters fit in 40 with the terminator.
std::string RandomUuid() {
    std::random_device rd;
    char text[40];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%04x%08x", rd(), rd() & 0xFFFF,
                  (rd() & 0x0FFF) | 0x4000, (rd() & 0x3FFF) | 0x8000, rd() & 0xFFFF, rd());
    return text;
}

sockaddr_in Ipv4(const char* text, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, text, &sa.sin_addr);
    return sa;
}

// The header value of `name` in a request head, or empty (names without case, values trimmed).
std::string HeaderValue(std::string_view head, std::string_view name) {
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find('\n', pos);
        // A last line without '\n' is taken up to the end of the head.
        std::string_view line = head.substr(pos, end == std::string_view::npos ? end : end - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            EqualsNoCase(TrimBlanks(line.substr(0, colon)), name))
            return std::string(TrimBlanks(line.substr(colon + 1)));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return {};
}

}  // namespace

bool SsdpAnnouncer::Start(std::string* error) {
    in_addr source{};
    if (inet_pton(AF_INET, opts_.address.c_str(), &source) != 1) {
        *error = "--ssdp needs an IPv4 --listen address";
        return false;
    }
    // The USN is made once and stored in opts_, so usn() and every later message carry the same
    // value.
    if (opts_.usn.empty()) opts_.usn = "uuid:" + RandomUuid() + "::upnp:rootdevice";
    send_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Ipv4(opts_.address.c_str(), 0);
    // Binding to the listen address with port 0 fixes the source address of every datagram; the
    // kernel picks the port.
    if (send_ < 0 || bind(send_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        *error = std::string("ssdp: cannot bind the sending socket: ") + std::strerror(errno);
        return false;
    }
    // These results are not checked. Multicast goes out on the interface of the listen address,
    // with a TTL of 2.
    setsockopt(send_, IPPROTO_IP, IP_MULTICAST_IF, &source, sizeof source);
    unsigned char ttl = 2;
    setsockopt(send_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (opts_.answerSearch) {
        listen_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // Lets the bind to port 1900 succeed beside other sockets already bound there on the host.
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any = Ipv4("0.0.0.0", kPort);
        ip_mreqn m{};
        inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
        // Joins the group on the interface that owns the listen address.
        m.imr_address = source;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            setsockopt(listen_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
            *error = std::string("ssdp: cannot listen for searches: ") + std::strerror(errno);
            return false;
        }
    }
    if (pipe2(stopPipe_, O_CLOEXEC) != 0) {
        *error = std::string("ssdp: pipe: ") + std::strerror(errno);
        return false;
    }
    // started_ is set before the thread starts, so a Stop after a successful Start always joins
    // it.
    started_ = true;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void SsdpAnnouncer::Stop() {
    // exchange makes Stop run only once; the destructor after an explicit Stop does nothing.
    if (!started_.exchange(false)) return;
    char c = 1;
    if (write(stopPipe_[1], &c, 1) < 0) {
        // the thread ends at its next wake-up anyway
    }
    thread_.join();
    // Sent only after the join, so it never interleaves with the thread's own sends on send_.
    if (opts_.byebye) Announce("ssdp:byebye");
    for (int fd : {send_, listen_, stopPipe_[0], stopPipe_[1]})
        if (fd >= 0) close(fd);
    send_ = listen_ = stopPipe_[0] = stopPipe_[1] = -1;
}

std::string SsdpAnnouncer::Notify(const char* nts) const {
    return "NOTIFY * HTTP/1.1\r\n"
           "SERVER: KELDORA 3.0.13\r\n"
           "HOST: 239.255.255.250:1900\r\n"
           "LOCATION: http://" +
           opts_.address + ":" + std::to_string(opts_.kxtpPort) +
           "/keldora.xml\r\n"
           "NT: upnp:rootdevice\r\n"
           "NTS: " +
           nts +
           "\r\n"
           "USN: " +
           opts_.usn +
           "\r\n"
           "CACHE-CONTROL: max-age=1800\r\n"
           "X-KX-ROLE: server\r\n"
           "X-KX-STATE: " +
           std::to_string(opts_.state) + "\r\n\r\n";
}

std::string SsdpAnnouncer::SearchAnswer() const {
    return "HTTP/1.1 200 OK\r\n"
           "SERVER: KELDORA 3.0.13\r\n"
           "LOCATION: http://" +
           opts_.address + ":" + std::to_string(opts_.kxtpPort) +
           "/keldora.xml\r\n"
           "CACHE-CONTROL: max-age=1800\r\n"
           "EXT:\r\n"
           "ST: upnp:rootdevice\r\n"
           "USN: " +
           opts_.usn +
           "\r\n"
           "X-KX-ROLE: server\r\n"
           "X-KX-STATE: " +
           std::to_string(opts_.state) + "\r\n\r\n";
}

bool SsdpAnnouncer::SendTo(const std::string& message, const void* sa, unsigned len) {
    // Counts as sent only when the whole message went out in one datagram.
    return sendto(send_, message.data(), message.size(), MSG_NOSIGNAL,
                  static_cast<const sockaddr*>(sa), len) == static_cast<ssize_t>(message.size());
}

void SsdpAnnouncer::Announce(const char* nts) {
    sockaddr_in group = Ipv4(kGroup, kPort);
    if (!SendTo(Notify(nts), &group, sizeof group))
        std::fprintf(stderr, "ssdp: %s not sent: %s\n", nts, std::strerror(errno));
}

void SsdpAnnouncer::Run() {
    // A deadline of now makes the first "ssdp:alive" go out immediately.
    Deadline next = Clock::now();
    char buf[2048];
    for (;;) {
        if (Clock::now() >= next) {
            Announce("ssdp:alive");
            next = After(opts_.intervalSeconds * 1000);
        }
        pollfd p[2] = {{stopPipe_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
        // Sleeps until the next announcement is due. The loop then checks the time again, so early
        // wake-ups send nothing.
        int n = poll(p, listen_ >= 0 ? 2 : 1, MsLeft(next));
        if (n < 0 && errno != EINTR) return;
        // Any event on the stop pipe ends the thread, error flags included.
        if (p[0].revents != 0) return;
        if (listen_ < 0 || (p[1].revents & POLLIN) == 0) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        ssize_t got = recvfrom(listen_, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&peer), &len);
        if (got <= 0) continue;
        std::string_view head(buf, static_cast<size_t>(got));
        // The match on "M-SEARCH " is case-sensitive, and so is the ST comparison below.
        if (head.substr(0, 9) != "M-SEARCH ") continue;
        std::string st = HeaderValue(head, "st");
        if (st != "upnp:rootdevice" && st != "ssdp:all") continue;
        // The reply goes from the sending socket straight to the searcher's address and port.
        SendTo(SearchAnswer(), &peer, len);
    }
}

}  // namespace ksim
