// The socket layer: one address record for IPv4 and IPv6, address texts, name resolution that
// asks the private "hosts" file before the system resolver, TCP and UDP sockets, the machine's
// own addresses (kept current by a watcher thread), and stream functions that read and write the
// same way over a plain socket or a TLS session.
//
// Results are plain: 1 or 0, a socket or -1, a count or a negative code. A failing call leaves
// errno set for the caller. Failures are logged with the Windows Sockets name of the error
// ("WSAECONNREFUSED"), which is what administrators' log readers look for (NetErrnoName).
// Nothing here throws.
#pragma once

#include <openssl/types.h>  // SSL

#include <cstddef>
#include <cstdint>
#include <functional>

// ---- Addresses ----------------------------------------------------------------------------------

enum : uint32_t {
    kFamilyNone = 0,
    kFamilyIPv4 = 1,  // AF_INET
    kFamilyIPv6 = 2,  // AF_INET6
};

// A value type; a port always travels beside it as a 16-bit number in host order.
struct NetAddress {
    uint32_t family = kFamilyNone;
    // IPv4: the 4 address bytes in network order, followed (in the local address list only) by
    // the 32-bit netmask in network order; IPv6: the 16 address bytes.
    uint8_t address[16] = {};
    uint32_t scope = 0;  // IPv6 scope id (interface index); 0 for IPv4
};

// Same family, address bytes (4 for IPv4, netmask not compared) and scope.
bool SameAddress(const NetAddress& a, const NetAddress& b);

// The address as text: IPv4 "a.b.c.d"; IPv6 always in brackets ("[2001:db8::1]", "[::1]",
// "[::ffff:10.1.2.3]", "[fe80::1%2]"); family 0 an empty text. With a null buffer the text goes
// to a buffer of the calling thread (valid until its next such call). Returns the text.
const char* AddressText(char* buf, size_t size, const NetAddress& address);

// A numeric IPv4 or IPv6 address text ("10.1.2.3", "::1", "fe80::1%2", "[::1]") without any
// name lookup. 1 and the address, or 0 (the address is then family 0).
int ParseAddress(const char* text, NetAddress* out);

// 1 for loopback, private, link-local, documentation, multicast and reserved ranges:
// IPv4 0/8, 10/8, 127/8, 172.16/12, 169.254/16, 192.0.2/24, 192.88.99/24, 192.168/16,
// 198.18/15, 224/4, 240/4; IPv6 fd00::/8, fe80::/10 and ::1. Else 0.
int IsPrivateAddress(const NetAddress& address);

// ---- Start, errors ------------------------------------------------------------------------------

// Once per process (later calls return 1 at once): fills and logs the local address list and
// starts the address watcher thread. 1 when ready, 0 when the layer cannot start (a later call
// tries again).
int NetInit();

// The Windows Sockets name of a Winsock error code: "No Error" for 0, the constant's name for
// the codes 10004-10071, 10091-10093, 10101 and 11001-11004 ("WSAECONNREFUSED"), any other code
// "Unknown Error (%d)" (in a buffer of the calling thread).
const char* NetErrorName(int winsockCode);
// The Winsock code that stands for a Linux errno value (ECONNREFUSED -> 10061); 0 for 0; the
// errno value itself when Winsock has no counterpart.
int WinsockCodeOfErrno(int err);
// NetErrorName(WinsockCodeOfErrno(err)): what the log shows for a failed system call.
const char* NetErrnoName(int err);

// ---- Names --------------------------------------------------------------------------------------

// Family wish for ResolveHost.
enum : int { kResolveAny = 0, kResolveIPv4 = 1, kResolveIPv6 = 2 };

// The private hosts table first (the file is re-read when it changed), then the system resolver
// (first result of the wished family, in result order). 1 found, 0 not (missing or empty host
// included).
int ResolveHost(NetAddress* out, int familyWish, const char* host);

// The hosts file this process uses: the first existing of the candidates, else the last one
// (which is then watched for appearing). Searched once per process.
const char* HostsFilePath();

// ---- Sockets ------------------------------------------------------------------------------------

// Resolves `host` (ResolveHost, any family) and connects a stream socket to it. Unresolvable,
// empty host or port 0: -1 and nothing logged. `timeoutMs` bounds the connect; 0 leaves it to
// the system's own connect timeout. The connected socket is returned non-blocking; on failure
// -1 with errno set (ETIMEDOUT for the time limit) and the failure logged as
// "network error: connect to %s port %u failed: %s".
int TcpConnect(const char* host, uint16_t port, uint32_t timeoutMs = 0);

// A datagram socket with SO_REUSEADDR, non-blocking, bound to the wildcard address of `family`
// (kFamilyIPv4 or kFamilyIPv6) or to `address`, and `port` (0: any). While the port is in use
// the bind is retried every 100 ms for up to 5 seconds. The socket, or -1.
int UdpOpen(uint32_t family, uint16_t port);
int UdpOpenOn(const NetAddress& address, uint16_t port);
// Waits up to `timeoutSeconds` for one datagram. Bytes received (sender in *from, *fromPort;
// either may be null), 0 on timeout (at once for a timeout <= 0), -1 on error.
int UdpReceive(int sock, void* buf, size_t size, int timeoutSeconds, NetAddress* from,
               uint16_t* fromPort);
// Bytes sent, 0 when the socket would block, -1 on error.
int UdpSend(int sock, const NetAddress& to, uint16_t port, const void* data, size_t length);

// The socket's own and its peer's address and port. 1, or 0 when the call fails or the family
// is neither IPv4 nor IPv6.
int SockName(int sock, NetAddress* address, uint16_t* port);
int PeerName(int sock, NetAddress* address, uint16_t* port);

// Closes a socket of this layer (-1 is ignored).
void NetClose(int sock);

// ---- The machine's own addresses ----------------------------------------------------------------

constexpr int kMaxLocalAddresses = 64;

// A consistent copy of the list: the addresses of the machine's interfaces (loopback addresses
// left out), IPv4 entries with their netmask. `previousCount` is the count before the last
// refresh.
struct LocalAddressList {
    NetAddress entries[kMaxLocalAddresses];
    int count = 0;
    int previousCount = 0;
};
LocalAddressList GetLocalAddresses();

// Reads the list again and logs it ("host address: ..." / "host addresses: a, b" / "<none>")
// when it is not empty or was not empty before. Returns the new count. The watcher calls it
// after every change.
int RefreshLocalAddresses();

// Called on the watcher thread after every refresh it made (after the list was replaced).
// Returns an id for removing the handler, or 0 for a null handler.
int AddAddressChangeHandler(std::function<void()> handler);
void RemoveAddressChangeHandler(int id);

// ---- Stream functions over a socket or a TLS session --------------------------------------------
// With `ssl` set, the TLS session carries the data (the socket is still used to wait on). A
// socket that would block is waited on with poll for the remaining time. Line reads take what the
// peer has ready without ever consuming past the line's end, so ReadLine and ReadExact can follow
// each other on the same connection. Calls on one TLS session are serialised, so one thread may
// read while another writes.

enum : int {
    kStreamClosed = -1,   // the peer closed the connection
    kStreamError = -2,    // any other failure (errno set; socket -1 included)
    kStreamFull = -3,     // the line does not fit (ReadLine)
    kStreamTimeout = -4,  // the time limit passed
};

// Reads one line ending in CR LF (a bare LF is part of the line). The line without CR LF goes
// to `buf`, zero-terminated; returns its length. A line longer than size - 4 characters gives
// kStreamFull; a NUL byte in the line kStreamError (errno EBADMSG). `timeoutMs` bounds the
// whole line; 0 means no limit.
int ReadLine(int sock, SSL* ssl, char* buf, size_t size, uint32_t timeoutMs);
// Reads exactly `count` bytes (0 returns 0 at once): `count`, or kStreamClosed, kStreamError,
// kStreamTimeout.
int ReadExact(int sock, SSL* ssl, void* buf, size_t count, uint32_t timeoutMs);
// Writes the text and CR LF: as WriteAll.
int WriteLine(int sock, SSL* ssl, const char* text);
// Writes everything: `length`, 0 when the peer stopped accepting, kStreamError on an error or
// for socket -1. No time limit.
int WriteAll(int sock, SSL* ssl, const void* data, size_t length);
