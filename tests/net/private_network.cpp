#include "tests/net/private_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kd::test {
namespace {

// Stays non-empty until EnterPrivateNetwork succeeds, so tests that check it skip when main never
// called it.
std::string g_problem = "EnterPrivateNetwork was not called";

// Reads errno, so it must run straight after the call that failed.
std::string Failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

sockaddr Ipv4(const char* text) {
    sockaddr sa{};
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, text, &in->sin_addr);
    return sa;
}

class Socket {
  public:
    Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::string EnterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) return g_problem = Failed("no network namespace (unshare)");
    Socket s;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return g_problem = Failed("SIOCGIFFLAGS lo");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return g_problem = Failed("SIOCSIFFLAGS lo");
    // Multicast goes out over the loopback, where every member of the group hears it.
    rtentry route{};
    route.rt_dst = Ipv4("224.0.0.0");
    route.rt_genmask = Ipv4("240.0.0.0");
    route.rt_flags = RTF_UP;
    char dev[] = "lo";
    route.rt_dev = dev;
    if (ioctl(s.get(), SIOCADDRT, &route) != 0) return g_problem = Failed("SIOCADDRT 224/4");
    return g_problem = "";
}

const std::string& PrivateNetworkProblem() {
    return g_problem;
}

std::string AddLoopbackAddress(const char* label, const char* address, const char* netmask) {
    Socket s;
    ifreq ifr{};
    // The copy stops one byte short of IFNAMSIZ, so the zeroed last byte of ifr ends the name.
    std::strncpy(ifr.ifr_name, label, IFNAMSIZ - 1);
    ifr.ifr_addr = Ipv4(address);
    if (ioctl(s.get(), SIOCSIFADDR, &ifr) != 0) return Failed("SIOCSIFADDR");
    ifr.ifr_netmask = Ipv4(netmask);
    if (ioctl(s.get(), SIOCSIFNETMASK, &ifr) != 0) return Failed("SIOCSIFNETMASK");
    return "";
}

std::string RemoveLoopbackAddress(const char* label) {
    Socket s;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, label, IFNAMSIZ - 1);
    ifr.ifr_addr = Ipv4("0.0.0.0");
    if (ioctl(s.get(), SIOCSIFADDR, &ifr) != 0) return Failed("SIOCSIFADDR 0.0.0.0");
    return "";
}

}  // namespace kd::test
