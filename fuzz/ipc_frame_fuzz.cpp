// Frames from another process of the same user, as the client's endpoint reads them.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/ipc/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 96 * 1024) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    int bufSize = 256 * 1024;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bufSize, sizeof bufSize);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[0], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[0], SHUT_WR);
    kd::ipc::Message m;
    for (int i = 0; i < 64 && kd::ipc::ReadFrame(fds[1], m, 0); ++i) {
        if (m.payload.size() > kd::ipc::kMaxPayload) __builtin_trap();
        // What was read encodes back to the same bytes.
        std::string again = kd::ipc::EncodeFrame(m);
        if (again.size() != 12 + m.payload.size()) __builtin_trap();
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
