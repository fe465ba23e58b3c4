// Listening sockets on a numeric address.
#pragma once

#include <sys/socket.h>

#include <string>

namespace ksim {

struct Listener {
    int fd = -1;
    int port = 0;      // the bound port (the real one when 0 was asked for)
    std::string text;  // "127.0.0.1:7667" or "[::1]:7667"
};

// Binds and listens on `address` (numeric IPv4 or IPv6) and `port` (0 = any free port).
bool OpenListener(const std::string& address, int port, Listener* out, std::string* error);

// "127.0.0.1:54321" or "[::1]:54321" for a peer address.
std::string FormatPeer(const sockaddr_storage& sa);

}  // namespace ksim
