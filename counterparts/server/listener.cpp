/*
 * Resolves a numeric address, opens a non-blocking listening socket on it, and reports the address
 * and port actually bound, formatted as text.
 */
#include "counterparts/server/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace ksim {

std::string FormatPeer(const sockaddr_storage& sa) {
    // The buffer starts as "?", so the text stays printable even if inet_ntop fails.
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (sa.ss_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (sa.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        // Appended piece by piece: GCC 12 sees a false overlap in "[" + std::string at -O3.
        std::string text = "[";
        text += host;
        text += "]:";
        text += std::to_string(port);
        return text;
    }
    // Any other family, such as a Unix socket, is formatted as "?".
    return "?";
}

bool OpenListener(const std::string& address, int port, Listener* out, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The numeric flags keep getaddrinfo from doing any DNS or service lookup, so a host name
    // fails here. Only the first result is used.
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(address.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        *error = "not a numeric address: " + address + " (" + gai_strerror(rc) + ")";
        return false;
    }
    int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        freeaddrinfo(res);
        return false;
    }
    int one = 1;
    // SO_REUSEADDR lets a restarted server bind the port while old connections are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPV6_V6ONLY keeps an IPv6 socket, including one on "::", from also accepting IPv4-mapped
    // peers.
    if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 128) != 0) {
        *error = "cannot listen on " + address + " port " + service + ": " + std::strerror(errno);
        close(fd);
        freeaddrinfo(res);
        return false;
    }
    freeaddrinfo(res);
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // getsockname reports the real port when 0 was requested. For example, 0 may yield 54321,
    // which then appears in both port and text.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    out->fd = fd;
    out->text = FormatPeer(bound);
    out->port = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return true;
}

}  // namespace ksim
