// "zorvclient -discover [seconds]": listens for servers for a while and explains, on standard
// output, what the client's discovery would make of the network: the addresses it listened on,
// every datagram it heard (from where, and what became of it), the servers in its table, the
// ones that expired, and which server a client would use and why, or why none.
//
// It only reads: no setting, profile key, log line or "ssdp.log" line is written, and no server
// is contacted. It can run beside a running client.
#pragma once

#include <cstdio>
#include <string>

namespace kd::client {

// Exit codes.
enum : int {
    kDiscoverServerFound = 0,   // the client would use a server (configured or discovered)
    kDiscoverNoServer = 1,      // it would use none
    kDiscoverUsage = 2,         // bad arguments (the usage went to `err`)
    kDiscoverCannotListen = 3,  // no socket could be opened
};

// Listening time: default and largest, in seconds.
constexpr int kDiscoverDefaultSeconds = 5;
constexpr int kDiscoverMaxSeconds = 60;

// `args` is the whole argument text ("-discover 3").
int RunDiscoverCommand(const std::string& args, FILE* out, FILE* err);

}  // namespace kd::client
