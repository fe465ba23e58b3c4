// The frames between applications and keldora-telephony over its Unix socket.
//
// A frame is a 24-byte header of six little-endian 32-bit words (payload length, kind, sequence
// number, three arguments) and the payload (UTF-8 text, at most kWireMaxPayload bytes). Every
// request is answered by one Reply with its sequence number; events come between replies at any
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kd::tel {

inline constexpr uint32_t kWireMaxPayload = 1024;
inline constexpr size_t kWireHeaderSize = 24;

enum class WireKind : uint32_t {
    OpenLine = 1,  // a: device identifier
    CloseLine = 2,
    MakeCall = 3,  // a: country code, b: 1 when the payload is the destination
    Dial = 4,      // a: country code, payload: destination
    Drop = 5,
    Lines = 6,    // reply payload: one line per device, "<id>\t<name>"
    Reply = 100,  // a: the result (a LINEERR_ value or 0)
    Event = 101,  // a: message (LINE_CALLSTATE), b: state, c: detail
};

struct WireFrame {
    WireKind kind = WireKind::Reply;
    uint32_t seq = 0;
    uint32_t a = 0, b = 0, c = 0;
    std::string payload;
};

std::string EncodeWire(const WireFrame& f);
// Decodes the kWireHeaderSize bytes at `header`: the fields go to `out` (its payload is left
// alone) and the payload's length to `length`. False with errno EPROTO for a frame that is too
// long or of an unknown kind; `out` is then untouched.
bool DecodeWireHeader(const unsigned char* header, WireFrame& out, uint32_t& length);
// Reads one frame within `timeoutMs` (-1: no limit). False with errno: ETIMEDOUT, ECONNRESET at
// the end of the stream, EPROTO for a frame that is too long or of an unknown kind.
bool ReadWire(int fd, WireFrame& out, int timeoutMs);
// Writes the whole frame within `timeoutMs`.
bool WriteWire(int fd, const WireFrame& f, int timeoutMs);

// The service's socket and its single-instance lock name, both in the runtime folder with the
// object prefix.
std::string ServiceSocketPath();
inline constexpr const char kServiceLockName[] = "keldora-telephony";

}  // namespace kd::tel
