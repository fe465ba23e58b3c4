// Discovery datagrams: the parser of what arrives on the discovery group, and the search request
// the client sends. Everything here is pure: bytes in, a message or the reason it was refused out.
//
// Every datagram comes from anyone on the network, so the parser holds to caps and refuses
// rather than repairs: a refused datagram changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kd::ssdp {

// The discovery group and port.
inline constexpr char kGroupAddress[] = "239.255.255.250";
inline constexpr uint16_t kGroupPort = 1900;

// Caps on one datagram. Our servers send about 300 bytes in 11 lines.
constexpr size_t kMaxDatagram = 8192;   // larger datagrams are refused whole
constexpr size_t kMaxLines = 32;        // start line and header lines
constexpr size_t kMaxLineLength = 512;  // bytes of one line without its line end
constexpr size_t kMaxUsnLength = 255;   // the device table's key

// The headers the client reads, by number.
enum Header : int {
    kLocation = 0,
    kServer,
    kHost,
    kCacheControl,
    kExt,
    kSt,
    kNt,
    kNts,
    kUsn,
    kDate,
    kMan,
    kMx,
    kOpt,
    kRole,   // x-kx-role
    kState,  // x-kx-state
    kHeaderCount
};

struct Message {
    bool response = false;             // "HTTP/1.1 <status> ..." rather than a request
    int status = 0;                    // of a response
    std::string method;                // of a request, lower case ("notify", "m-search")
    std::string target;                // of a request
    std::string values[kHeaderCount];  // trimmed; empty when missing
    bool present[kHeaderCount] = {};
};

// Splits a datagram into its start line and the headers of the table; unknown headers are
// skipped. Lines end at LF, CR LF or a lone CR; an empty line ends the message. Refused (false,
// and *why says so in a few English words) when the datagram is larger than kMaxDatagram, holds
// a NUL byte, has more than kMaxLines lines or a longer line than kMaxLineLength, a start line
// of fewer than three words, a response status that is not a decimal number from 1 to 999, a
// control character in a value the table reads, or one of those headers twice (two answers to
// one question: which would be meant is anyone's guess).
bool ParseMessage(std::string_view datagram, Message* out, std::string* why);

// What a message says about a server.
struct Announcement {
    bool alive = true;        // ssdp:alive (and search responses); false for ssdp:byebye
    bool fromSearch = false;  // a response to our search rather than a NOTIFY
    std::string usn;          // printable ASCII without blanks, 1 to kMaxUsnLength bytes
    uint32_t state = 0;       // x-kx-state; bit value 1: available to clients
    std::string server;       // the SERVER header, for people to read (printable, cut to 64)
};

// A NOTIFY of a root device (alive or byebye) or a response to a root-device search, from a
// KELDORA server (x-kx-role "server"), with a usable USN and, when alive, a decimal state (empty
// reads as 0). Values compare exactly as written. False with *why for everything else,
// including other clients' searches.
bool ReadAnnouncement(const Message& message, Announcement* out, std::string* why);

// The search request, lines ended by CR LF and the empty line.
std::string SearchRequest();

// `text` with control characters and bytes outside printable ASCII replaced by '?', cut to
// `max` bytes: what may go into a log line or onto a terminal from a datagram.
std::string Printable(std::string_view text, size_t max);

}  // namespace kd::ssdp
