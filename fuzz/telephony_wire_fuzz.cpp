// What an application sends the telephony service: frames read from its socket, and the
// destinations that make call and dial carry to the providers.
//
// The bytes are decoded twice, from a buffer and through ReadWire on a socket pair, and both must
// agree frame by frame. Every frame read encodes back to exactly the bytes it came from.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text/utf.h"
#include "platform/telephony/wire.h"

namespace {

using kd::tel::WireFrame;
using kd::tel::WireKind;

bool Same(const WireFrame& x, const WireFrame& y) {
    return x.kind == y.kind && x.seq == y.seq && x.a == y.a && x.b == y.b && x.c == y.c &&
           x.payload == y.payload;
}

// A destination as the service hands it on: valid UTF-16 that says the same as the payload
// wherever the payload was valid UTF-8.
void CheckDestination(const std::string& payload) {
    const std::u16string dest = kd::text::Utf8ToUtf16(payload);
    if (dest.size() > payload.size()) __builtin_trap();
    bool replaced = false;
    for (size_t i = 0; i < dest.size(); ++i) {
        const char16_t c = dest[i];
        replaced |= c == 0xFFFD;
        if (c >= 0xDC00 && c <= 0xDFFF) __builtin_trap();  // a low surrogate alone
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= dest.size() || dest[i + 1] < 0xDC00 || dest[i + 1] > 0xDFFF)
                __builtin_trap();
            ++i;
        }
    }
    const std::string back = kd::text::Utf16ToUtf8(dest);
    // Only what was replaced may read differently.
    if (back != payload && !replaced) __builtin_trap();
    if (kd::text::Utf8ToUtf16(back) != dest) __builtin_trap();
}

// The frames of `bytes` decoded from memory; `error` is the errno ReadWire must end with.
std::vector<WireFrame> DecodeBuffer(const uint8_t* data, size_t size, int& error) {
    std::vector<WireFrame> frames;
    size_t pos = 0;
    for (;;) {
        if (size - pos < kd::tel::kWireHeaderSize) {
            error = ECONNRESET;
            return frames;
        }
        WireFrame f;
        uint32_t length = 0;
        if (!kd::tel::DecodeWireHeader(data + pos, f, length)) {
            if (errno != EPROTO) __builtin_trap();
            error = EPROTO;
            return frames;
        }
        if (length > kd::tel::kWireMaxPayload) __builtin_trap();
        if (size - pos - kd::tel::kWireHeaderSize < length) {
            error = ECONNRESET;
            return frames;
        }
        f.payload.assign(reinterpret_cast<const char*>(data + pos + kd::tel::kWireHeaderSize),
                         length);
        const std::string again = kd::tel::EncodeWire(f);
        if (again.size() != kd::tel::kWireHeaderSize + length ||
            again.compare(0, again.size(), reinterpret_cast<const char*>(data + pos),
                          again.size()) != 0)
            __builtin_trap();
        pos += again.size();
        frames.push_back(std::move(f));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Well below the socket pair's buffer, so the whole input is written before it is read.
    if (size > 32 * 1024) return 0;
    int error = 0;
    const std::vector<WireFrame> frames = DecodeBuffer(data, size, error);
    for (const WireFrame& f : frames)
        if (f.kind == WireKind::MakeCall || f.kind == WireKind::Dial) CheckDestination(f.payload);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[0], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fds[0], SHUT_WR);
    if (sent == size) {
        size_t read = 0;
        WireFrame f;
        // Everything is there already: no read waits.
        while (kd::tel::ReadWire(fds[1], f, 0)) {
            if (read >= frames.size() || !Same(f, frames[read])) __builtin_trap();
            ++read;
        }
        if (read != frames.size() || errno != error) __builtin_trap();
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}
