// TCP connections and UDP sockets on loopback, with the failures as the log shows them.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/net/net_fixture.h"

namespace kd::test {
namespace {

using Clock = std::chrono::steady_clock;

// Also counts ".", ".." and the descriptor of the open directory itself. Only the difference
// between two calls is ever checked, so these constant extras cancel out.
int OpenFdCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// True only when a socket of family IPv6 can be bound to ::1. The IPv6 parts of the tests skip
// otherwise.
bool HaveIpv6Loopback() {
    Fd s(socket(AF_INET6, SOCK_STREAM, 0));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    return s.get() >= 0 && bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

using TcpConnectTest = NetTest;

TEST_F(TcpConnectTest, ConnectsNonBlockingToIPv4AndIPv6) {
    uint16_t port = 0;
    Fd listener = LoopbackTcp(4, &port);
    Fd s(TcpConnect("127.0.0.1", port));
    ASSERT_GE(s.get(), 0) << NetErrnoName(errno);
    EXPECT_TRUE(fcntl(s.get(), F_GETFL) & O_NONBLOCK);
    NetAddress peer;
    uint16_t peerPort = 0;
    ASSERT_EQ(PeerName(s.get(), &peer, &peerPort), 1);
    EXPECT_STREQ(AddressText(nullptr, 0, peer), "127.0.0.1");
    EXPECT_EQ(peerPort, port);
    NetAddress self;
    uint16_t selfPort = 0;
    ASSERT_EQ(SockName(s.get(), &self, &selfPort), 1);
    EXPECT_STREQ(AddressText(nullptr, 0, self), "127.0.0.1");
    EXPECT_NE(selfPort, 0);

    // A name from the private hosts file, with a time limit that is not reached.
    kd::sys::MakeDirs(kd::sys::JoinPath(kd::sys::MachineDataDir(), "KELDORA"));
    // The folder is made first because the file lies in a folder that does not exist in a fresh
    // sandbox. The layer reads the file at the next lookup.
    WriteFile(HostsFilePath(), "127.0.0.1 faxserver.test\n");
    // The third argument is the time limit in milliseconds; 5000 is far above what a loopback
    // connect needs.
    Fd named(TcpConnect("faxserver.test", port, 5000));
    EXPECT_GE(named.get(), 0);

    if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    Fd l6(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(l6.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(l6.get(), 4), 0);
    socklen_t len = sizeof sa;
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back.
    getsockname(l6.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    Fd s6(TcpConnect("::1", ntohs(sa.sin6_port)));
    ASSERT_GE(s6.get(), 0);
    ASSERT_EQ(PeerName(s6.get(), &peer, &peerPort), 1);
    EXPECT_STREQ(AddressText(nullptr, 0, peer), "[::1]");
}

TEST_F(TcpConnectTest, RefusedConnectionIsLoggedUnderItsWinsockName) {
    uint16_t port = 0;
    // A backlog of -1 makes LoopbackTcp skip listen().
    Fd bound = LoopbackTcp(-1, &port);  // bound but not listening: the kernel refuses
    // Counted after the bound socket exists, so a difference can only come from TcpConnect's own
    // socket.
    int before = OpenFdCount();
    // Cleared so that the check below can only see the value TcpConnect left.
    errno = 0;
    EXPECT_EQ(TcpConnect("127.0.0.1", port), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(OpenFdCount(), before);  // the socket was closed
    // The log names ECONNREFUSED by its Winsock name, and the connect must be logged exactly once.
    EXPECT_EQ(CountInLog("network error: connect to 127.0.0.1 port " + std::to_string(port) +
                         " failed: WSAECONNREFUSED"),
              1u)
        << LogText();
}

TEST_F(TcpConnectTest, TimeLimitEndsAConnectThatGetsNoAnswer) {
    // A listener whose accept queue is full drops further connection requests unanswered.
    uint16_t port = 0;
    // With a backlog of 0 the kernel still completes a few connections before the queue is full.
    // The loop fills those and stops at the first connect that fails.
    Fd listener = LoopbackTcp(0, &port);
    std::vector<Fd> fillers;
    int limited = -1;
    // If all 8 connects succeed, limited stays -1 and the assertion below fails with its message.
    for (int i = 0; i < 8 && limited < 0; ++i) {
        errno = 0;
        int s = TcpConnect("127.0.0.1", port, 300);
        // Successful sockets are kept in fillers so that they go on occupying the queue.
        if (s >= 0)
            fillers.emplace_back(s);
        else
            limited = errno;
    }
    ASSERT_EQ(limited, ETIMEDOUT) << "every connect was taken";
    EXPECT_GE(CountInLog("failed: WSAETIMEDOUT"), 1u) << LogText();
    // The time limit, not the system's minutes: measured for one more attempt.
    auto start = Clock::now();
    EXPECT_EQ(TcpConnect("127.0.0.1", port, 200), -1);
    auto took = Clock::now() - start;
    // 190 ms rather than 200 ms leaves room for timer granularity. The upper bound of 10 s
    // separates the given limit from the system's own connect timeout.
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(TcpConnectTest, NoHostOrNoPortFailsWithoutASocketOrALogLine) {
    int before = OpenFdCount();
    // Port 0, an empty host and a null host are all refused before any socket is made, so the
    // descriptor count stays the same and nothing is logged.
    EXPECT_EQ(TcpConnect("127.0.0.1", 0), -1);
    EXPECT_EQ(TcpConnect("", 7667), -1);
    EXPECT_EQ(TcpConnect(nullptr, 7667), -1);
    EXPECT_EQ(OpenFdCount(), before);
    // LogText also gives "" when no log file exists yet.
    EXPECT_EQ(LogText(), "");
}

using UdpTest = NetTest;

TEST_F(UdpTest, DatagramsTravelBetweenLoopbackSockets) {
    Fd receiver(UdpOpenOn(Addr("127.0.0.1"), 0));
    ASSERT_GE(receiver.get(), 0);
    // Port 0: the kernel picks a free port for the sender.
    Fd sender(UdpOpen(kFamilyIPv4, 0));
    ASSERT_GE(sender.get(), 0);
    EXPECT_TRUE(fcntl(receiver.get(), F_GETFL) & O_NONBLOCK);
    NetAddress at;
    uint16_t port = 0;
    ASSERT_EQ(SockName(receiver.get(), &at, &port), 1);
    EXPECT_STREQ(AddressText(nullptr, 0, at), "127.0.0.1");

    const char msg[] = "M-SEARCH * HTTP/1.1\r\n\r\n";
    // The terminating NUL is not sent. buf was zeroed and holds 64 bytes, so the received text
    // stays terminated.
    EXPECT_EQ(UdpSend(sender.get(), at, port, msg, sizeof msg - 1), int(sizeof msg - 1));
    char buf[64] = {};
    NetAddress from;
    uint16_t fromPort = 0;
    uint16_t senderPort = 0;
    // The sender's port is read back so the source port of the datagram can be checked. A null
    // address pointer is accepted.
    SockName(sender.get(), nullptr, &senderPort);
    // The fourth argument is the wait in seconds, as the timing test below measures.
    EXPECT_EQ(UdpReceive(receiver.get(), buf, sizeof buf, 2, &from, &fromPort),
              int(sizeof msg - 1));
    EXPECT_EQ(std::string(buf), msg);
    EXPECT_STREQ(AddressText(nullptr, 0, from), "127.0.0.1");
    EXPECT_EQ(fromPort, senderPort);

    if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    Fd r6(UdpOpenOn(Addr("::1"), 0));
    Fd s6(UdpOpen(kFamilyIPv6, 0));
    ASSERT_GE(r6.get(), 0);
    ASSERT_GE(s6.get(), 0);
    ASSERT_EQ(SockName(r6.get(), &at, &port), 1);
    EXPECT_EQ(UdpSend(s6.get(), at, port, "six", 3), 3);
    EXPECT_EQ(UdpReceive(r6.get(), buf, sizeof buf, 2, &from, nullptr), 3);
    EXPECT_STREQ(AddressText(nullptr, 0, from), "[::1]");
}

TEST_F(UdpTest, ReceiveTimesOutAfterItsSeconds) {
    Fd s(UdpOpenOn(Addr("127.0.0.1"), 0));
    ASSERT_GE(s.get(), 0);
    char buf[16];
    auto start = Clock::now();
    // A limit of 0 seconds returns 0 at once when no datagram is waiting.
    EXPECT_EQ(UdpReceive(s.get(), buf, sizeof buf, 0, nullptr, nullptr), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));  // a passed limit: at once
    start = Clock::now();
    EXPECT_EQ(UdpReceive(s.get(), buf, sizeof buf, 1, nullptr, nullptr), 0);
    auto took = Clock::now() - start;
    // 990 ms rather than 1 s leaves room for timer granularity.
    EXPECT_GE(took, std::chrono::milliseconds(990));
    EXPECT_LT(took, std::chrono::seconds(5));
    // Descriptor -1 makes recvfrom fail with EBADF, which is logged under its Winsock name.
    EXPECT_EQ(UdpReceive(-1, buf, sizeof buf, 1, nullptr, nullptr), -1);
    EXPECT_GE(CountInLog("network error: recvfrom(): WSAEBADF"), 1u) << LogText();
}

TEST_F(UdpTest, PortHeldWithoutReuseIsRetriedThenGivenUp) {
    // Shortens the retrying before binding gives up, so the test takes about 400 ms.
    kd::net::SetBindRetryLimitForTest(400);
    // Bound without address reuse, so UdpOpenOn cannot share the port and has to retry.
    Fd holder(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(holder.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    uint16_t port = ntohs(sa.sin_port);

    auto start = Clock::now();
    EXPECT_EQ(UdpOpenOn(Addr("127.0.0.1"), port), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(390));
    std::string p = std::to_string(port);
    // One warning when retrying starts and one error when binding gives up, each exactly once.
    EXPECT_EQ(CountInLog("network warning: port " + p + " already in use, retrying ..."), 1u);
    EXPECT_EQ(
        CountInLog("network error: unable to bind to port 127.0.0.1:" + p + ": WSAEADDRINUSE"), 1u)
        << LogText();

    // UdpOpen's failure is logged with the family in place of an address.
    EXPECT_EQ(UdpOpen(kFamilyIPv4, port), -1);
    EXPECT_EQ(CountInLog("network error: unable to bind to port " + p + " (IPv4): WSAEADDRINUSE"),
              1u)
        << LogText();
}

TEST_F(UdpTest, SendFailuresAndForeignSockets) {
    Fd s(UdpOpen(kFamilyIPv4, 0));
    ASSERT_GE(s.get(), 0);
    // kFamilyNone cannot make a socket; the system's EAFNOSUPPORT is logged.
    EXPECT_EQ(UdpOpen(kFamilyNone, 0), -1);
    EXPECT_EQ(CountInLog("network error: UDP system failed: WSAEAFNOSUPPORT"), 1u) << LogText();
    // An empty NetAddress as the destination and descriptor -1 each fail, and each logs a
    // UDPWrite() line, hence at least two.
    EXPECT_EQ(UdpSend(s.get(), NetAddress{}, 9, "x", 1), -1);
    EXPECT_EQ(UdpSend(-1, Addr("127.0.0.1"), 9, "x", 1), -1);
    EXPECT_GE(CountInLog("network error: UDPWrite(): "), 2u) << LogText();
    // A socket of another family has no address of ours.
    int pair[2];
    // A Unix-domain pair has no IP address, so SockName and PeerName report 0 instead of filling
    // addr.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd a(pair[0]), b(pair[1]);
    NetAddress addr;
    uint16_t port;
    EXPECT_EQ(SockName(a.get(), &addr, &port), 0);
    EXPECT_EQ(PeerName(a.get(), &addr, &port), 0);
    EXPECT_EQ(PeerName(-1, &addr, &port), 0);
}

using LocalAddressTest = NetTest;

TEST_F(LocalAddressTest, InitFillsTheListFromTheInterfacesWithoutLoopback) {
    // A second NetInit still reports success.
    EXPECT_EQ(NetInit(), 1);
    EXPECT_EQ(NetInit(), 1);
    LocalAddressList list = GetLocalAddresses();
    NetAddress direct[kMaxLocalAddresses];
    // The interfaces are read directly, to compare with the list NetInit built, entry by entry in
    // the same order.
    int n = kd::net::ReadInterfaceAddresses(direct, kMaxLocalAddresses);
    ASSERT_GE(n, 0);
    ASSERT_EQ(list.count, n);
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(SameAddress(list.entries[i], direct[i]));
        // rfind("127.", 0) is 0 only for a text that begins with "127.", so no IPv4 loopback
        // address is in the list.
        EXPECT_NE(std::string(AddressText(nullptr, 0, list.entries[i])).rfind("127.", 0), 0u);
        EXPECT_STRNE(AddressText(nullptr, 0, list.entries[i]), "[::1]");
    }
    if (n > 0) {
        // The singular or plural form is logged according to the count, once. With no addresses
        // nothing is logged.
        EXPECT_EQ(CountInLog(n > 1 ? "host addresses: " : "host address: "), 1u) << LogText();
    } else {
        EXPECT_EQ(CountInLog("host address"), 0u) << LogText();
    }
    int id = AddAddressChangeHandler([] {});
    EXPECT_GT(id, 0);
    // A real handler gets a positive id; a null handler is refused with 0.
    EXPECT_EQ(AddAddressChangeHandler(nullptr), 0);
    RemoveAddressChangeHandler(id);
}

}  // namespace
}  // namespace kd::test
