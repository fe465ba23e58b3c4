// Pieces of the socket layer shared by its files and reachable by tests.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "net/net.h"

namespace kd::net {

// NetAddress <-> socket address. ToSockaddr: false for family 0.
bool ToSockaddr(const NetAddress& address, uint16_t port, sockaddr_storage* out, socklen_t* len);
// False when the family is neither IPv4 nor IPv6.
bool FromSockaddr(const sockaddr* sa, NetAddress* address, uint16_t* port);
int SystemFamily(uint32_t family);  // AF_INET, AF_INET6 or AF_UNSPEC

// Milliseconds of a monotonic clock.
uint64_t NowMs();

// Waits for `events` on the socket for at most `timeoutMs` (-1: no limit). 1 ready (also for
// error or hang-up, which the next call reports), 0 time out, -1 error with errno.
int WaitSocket(int sock, short events, int timeoutMs);

// Where the hosts file is looked for, in order: "hosts" in the program's folder, in its parent
// and in the folder above that, then in "<machine data folder>/KELDORA".
std::vector<std::string> HostsFileCandidates(const std::string& programFolder,
                                             const std::string& machineDataDir);
// The first existing candidate, else the last one.
std::string ChooseHostsFile(const std::vector<std::string>& candidates);

// The private hosts table's part of ResolveHost (reloads a changed file first).
bool LookupPrivateHosts(const char* name, int familyWish, NetAddress* out);

// The local address list as getifaddrs gives it (loopback addresses left out, at most 64).
int ReadInterfaceAddresses(NetAddress* entries, int max);

// Test only: forgets the hosts file, stops the address watcher, clears the handlers and the
// local list, frees the TLS context, so the next call starts as a new process would.
void ResetForTest();
// Test only: how long UdpOpen keeps retrying a port in use.
void SetBindRetryLimitForTest(uint32_t milliseconds);

// Parts of ResetForTest, one per file.
void ResetHostsForTest();
void ResetLocalAddressesForTest();
void ResetTlsForTest();

}  // namespace kd::net
