// A network of this test process's own: a new network namespace with only the loopback
// interface, up, able to carry multicast (the discovery group is routed over it). Nothing sent
// there can leave the machine. Addresses added to it are labels of the loopback ("lo:1").
#pragma once

#include <string>

namespace kd::test {

// Moves the calling process into a new network namespace; call it first thing in main(), before
// any thread starts (children inherit it). Empty on success, else why it could not be made (the
// tests then skip with that reason).
std::string EnterPrivateNetwork();
// What EnterPrivateNetwork said, for the tests.
const std::string& PrivateNetworkProblem();

// Adds an IPv4 address with its netmask under the loopback label `label` ("lo:1"), or takes the
// label's address away. Empty on success, else the failing call.
std::string AddLoopbackAddress(const char* label, const char* address, const char* netmask);
std::string RemoveLoopbackAddress(const char* label);

}  // namespace kd::test
