// Runs the address watcher in a network namespace of its own and changes the addresses there:
// lo comes up, an IPv4 and an IPv6 address are added, the IPv6 one is removed again. After each
// step it waits (bounded) until the watcher has seen the change and prints the list:
//   step <name>: <address>/<netmask>, ...
// Exit 0 when every change was seen, 1 when one was not, 77 when no namespace can be made here.
#include <arpa/inet.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "net/net.h"

namespace {

std::mutex lock;
std::condition_variable changed;
int changes = 0;

std::string ListText() {
    LocalAddressList list = GetLocalAddresses();
    std::string out;
    for (int i = 0; i < list.count; ++i) {
        const NetAddress& a = list.entries[i];
        if (!out.empty()) out += ", ";
        out += AddressText(nullptr, 0, a);
        if (a.family == kFamilyIPv4) {
            char mask[16];
            inet_ntop(AF_INET, a.address + 4, mask, sizeof mask);
            out += std::string("/") + mask;
        }
    }
    return out.empty() ? "<none>" : out;
}

// Waits up to 5 s until the list reads `expected`.
bool Expect(const char* step, const std::string& expected) {
    std::unique_lock<std::mutex> g(lock);
    bool ok = changed.wait_for(g, std::chrono::seconds(5), [&] { return ListText() == expected; });
    std::printf("step %s: %s\n", step, ListText().c_str());
    if (!ok) std::printf("expected: %s\n", expected.c_str());
    std::fflush(stdout);
    return ok;
}

bool Ioctl(int sock, unsigned long request, void* arg, const char* what) {
    if (ioctl(sock, request, arg) == 0) return true;
    std::printf("%s: %s\n", what, std::strerror(errno));
    return false;
}

}  // namespace

int main() {
    if (unshare(CLONE_NEWNET) != 0) {
        std::printf("no network namespace: %s\n", std::strerror(errno));
        return 77;
    }
    AddAddressChangeHandler([] {
        std::lock_guard<std::mutex> g(lock);
        ++changes;
        changed.notify_all();
    });
    NetInit();
    if (!Expect("start", "<none>")) return 1;

    int s4 = socket(AF_INET, SOCK_DGRAM, 0);
    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (!Ioctl(s4, SIOCGIFFLAGS, &ifr, "SIOCGIFFLAGS")) return 1;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (!Ioctl(s4, SIOCSIFFLAGS, &ifr, "SIOCSIFFLAGS")) return 1;
    // 127.0.0.1 and ::1 arrive now; loopback addresses stay out of the list.

    ifreq addr{};
    std::strncpy(addr.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&addr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "10.9.8.7", &sin->sin_addr);
    if (!Ioctl(s4, SIOCSIFADDR, &addr, "SIOCSIFADDR")) return 1;
    inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
    if (!Ioctl(s4, SIOCSIFNETMASK, &addr, "SIOCSIFNETMASK")) return 1;
    if (!Expect("ipv4", "10.9.8.7/255.255.255.0")) return 1;

    in6_ifreq six{};
    inet_pton(AF_INET6, "fd00::7", &six.ifr6_addr);
    six.ifr6_prefixlen = 64;
    six.ifr6_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (!Ioctl(s6, SIOCSIFADDR, &six, "SIOCSIFADDR inet6")) return 1;
    if (!Expect("ipv6", "10.9.8.7/255.255.255.0, [fd00::7]") &&
        !Expect("ipv6", "[fd00::7], 10.9.8.7/255.255.255.0"))
        return 1;

    if (!Ioctl(s6, SIOCDIFADDR, &six, "SIOCDIFADDR inet6")) return 1;
    if (!Expect("removed", "10.9.8.7/255.255.255.0")) return 1;

    std::lock_guard<std::mutex> g(lock);
    std::printf("changes %d\n", changes);
    close(s4);
    close(s6);
    return 0;
}
