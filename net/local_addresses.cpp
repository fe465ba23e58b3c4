// The machine's own addresses, and the watcher thread that keeps them current: a netlink route
// socket tells of every address (and link) change, after which the list is read again.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/cpp/log.h"
#include "net/net.h"
#include "net/net_internal.h"

namespace kd::net {
namespace {

// Shared by the watcher thread and every caller. Each field is read and written only under `lock`.
// A reset moves the watcher's thread and stopFd out under it before stopping the thread.
struct AddressState {
    std::mutex lock;  // the list, the handlers, the watcher's handles
    LocalAddressList list;
    std::map<int, std::function<void()>> handlers;
    int nextHandler = 1;
    bool ready = false;  // NetInit has run
    std::thread watcher;
    int stopFd = -1;  // written to end the watcher
};

// The function-local static is built once in a thread-safe way, so NetInit and the public
// functions may race on first use.
AddressState& State() {
    static auto* state = new AddressState;  // never destroyed: the watcher may outlive main
    return *state;
}

// Only the IPv4 127/8 block and the single IPv6 loopback address count as loopback.
// ReadInterfaceAddresses drops these from the list.
bool IsLoopback(const NetAddress& a) {
    if (a.family == kFamilyIPv4) return a.address[0] == 127;
    static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.family == kFamilyIPv6 && std::memcmp(a.address, kLoop6, 16) == 0;
}

// Order matters: the same addresses in another order count as a change. For IPv4 entries, bytes
// 4-7 (the netmask) are compared as well, because SameAddress leaves them out. A changed netmask
// alone therefore replaces and logs the list.
bool SameList(const LocalAddressList& a, const NetAddress* entries, int count) {
    if (a.count != count) return false;
    for (int i = 0; i < count; ++i)
        if (!SameAddress(a.entries[i], entries[i]) ||
            (entries[i].family == kFamilyIPv4 &&
             std::memcmp(a.entries[i].address + 4, entries[i].address + 4, 4) != 0))
            return false;
    return true;
}

void LogList(const NetAddress* entries, int count) {
    std::string line = count >= 2 ? "host addresses: " : "host address: ";
    if (count == 0) line += "<none>";
    for (int i = 0; i < count; ++i) {
        char text[64];
        if (i) line += ", ";
        line += AddressText(text, sizeof text, entries[i]);
    }
    LogPrintf("%s", line.c_str());
}

// Reads the list; replaces and logs it when it changed. True when it changed.
bool Refresh(int* countOut) {
    NetAddress entries[kMaxLocalAddresses];
    int count = ReadInterfaceAddresses(entries, kMaxLocalAddresses);
    // On a failed read the stored list stays as it was and *countOut gets the old count. A passing
    // getifaddrs error neither empties the list nor reaches the handlers.
    if (count < 0) {
        LogPrintf("error getting local ip addresses: code %d", WinsockCodeOfErrno(errno));
        AddressState& s = State();
        std::lock_guard<std::mutex> g(s.lock);
        if (countOut) *countOut = s.list.count;
        return false;
    }
    if (countOut) *countOut = count;
    int previous;
    {
        AddressState& s = State();
        std::lock_guard<std::mutex> g(s.lock);
        // Comparing and replacing under one lock means that, of two concurrent refreshes (watcher
        // and RefreshLocalAddresses) reading the same new list, only one reports a change.
        if (SameList(s.list, entries, count)) return false;
        previous = s.list.count;
        s.list.previousCount = previous;
        s.list.count = count;
        // Slots past `count` are reset to empty addresses, so the copy GetLocalAddresses returns
        // holds nothing stale beyond `count`.
        for (int i = 0; i < kMaxLocalAddresses; ++i)
            s.list.entries[i] = i < count ? entries[i] : NetAddress{};
    }
    if (count > 0 || previous > 0) LogList(entries, count);
    return true;
}

void Notify() {
    // Handlers run from a copy taken under the lock and are called without it. A handler may
    // therefore add or remove handlers, or read the list, without deadlock. A handler removed
    // during a round still runs in that round.
    std::map<int, std::function<void()>> handlers;
    {
        AddressState& s = State();
        std::lock_guard<std::mutex> g(s.lock);
        handlers = s.handlers;
    }
    for (auto& [id, handler] : handlers) handler();
}

// Runs until stopFd becomes readable or poll or recv fails. It owns `nl` and closes it on the way
// out; stopFd is closed by whoever stopped it.
void Watch(int nl, int stopFd) {
    char buf[8192];
    for (;;) {
        pollfd p[2] = {{nl, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            LogPrintf("error: address watch: poll(): %s", NetErrnoName(errno));
            break;
        }
        // The stop request is checked before draining, so it ends the loop even while address
        // messages are pending.
        if (p[1].revents) break;
        // Several messages usually come together; read them all, then look once.
        bool failed = false;
        // Message contents are never parsed; they only signal that something changed. The cap of
        // 1000 reads keeps a steady flood from starving the refresh.
        for (int drained = 0; drained < 1000; ++drained) {
            ssize_t n = recv(nl, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            if (n < 0 && errno == ENOBUFS) continue;  // missed messages: the look below covers them
            // A recv of 0 is logged as ECONNRESET. Any failure ends the watcher for good; after
            // that the list changes only through RefreshLocalAddresses.
            LogPrintf("error: address watch: recv(): %s", NetErrnoName(n < 0 ? errno : ECONNRESET));
            failed = true;
            break;
        }
        if (failed) break;
        // Handlers are called only when the list really differs, not for every netlink message.
        if (Refresh(nullptr)) Notify();
    }
    close(nl);
}

// Every failure is logged and leaves no watcher, yet NetInit still marks the layer ready. `nl`
// passes to the thread; if the thread cannot be created, both descriptors are closed here.
void StartWatcher(AddressState& s) {
    int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (nl < 0) {
        LogPrintf("error: address watch: socket(): %s", NetErrnoName(errno));
        return;
    }
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    // Subscribes to IPv4 and IPv6 address events and to link events.
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
    if (bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        LogPrintf("error: address watch: bind(): %s", NetErrnoName(errno));
        close(nl);
        return;
    }
    int stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        LogPrintf("error: address watch: eventfd(): %s", NetErrnoName(errno));
        close(nl);
        return;
    }
    try {
        s.watcher = std::thread(Watch, nl, stopFd);
        // stopFd is stored only once the thread exists, so a reset never signals a descriptor no
        // thread polls.
        s.stopFd = stopFd;
    } catch (...) {
        LogPrintf("error: address watch: the thread did not start");
        close(nl);
        close(stopFd);
    }
}

}  // namespace

// Returns -1 with errno from getifaddrs on failure. Skips entries with no address, interfaces not
// up, families FromSockaddr rejects, and loopback addresses. Entries beyond `max` are dropped.
int ReadInterfaceAddresses(NetAddress* entries, int max) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return -1;
    int count = 0;
    for (ifaddrs* ifa = list; ifa && count < max; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
        NetAddress a;
        if (!FromSockaddr(ifa->ifa_addr, &a, nullptr) || IsLoopback(a)) continue;
        if (a.family == kFamilyIPv4 && ifa->ifa_netmask && ifa->ifa_netmask->sa_family == AF_INET) {
            sockaddr_in mask;
            // Copied out rather than cast, since ifa_netmask is only a generic sockaddr pointer.
            // The mask lands in bytes 4-7, after the IPv4 address.
            std::memcpy(&mask, ifa->ifa_netmask, sizeof mask);
            std::memcpy(a.address + 4, &mask.sin_addr, 4);
        }
        entries[count++] = a;
    }
    freeifaddrs(list);
    return count;
}

// Takes the thread and stop descriptor under the lock but signals and joins outside it. The
// watcher's Refresh and Notify need that same lock, so joining while holding it could hang.
void ResetLocalAddressesForTest() {
    AddressState& s = State();
    std::thread watcher;
    int stopFd;
    {
        std::lock_guard<std::mutex> g(s.lock);
        watcher = std::move(s.watcher);
        stopFd = s.stopFd;
        s.stopFd = -1;
        s.handlers.clear();
        s.list = LocalAddressList{};
        s.ready = false;
    }
    if (stopFd >= 0) {
        uint64_t one = 1;
        // Adding 1 to the eventfd makes it readable, which wakes the watcher's poll.
        if (write(stopFd, &one, sizeof one) != sizeof one) {
            // the watcher cannot be told; leave it running rather than wait forever
            watcher.detach();
        }
    }
    if (watcher.joinable()) watcher.join();
    if (stopFd >= 0) close(stopFd);
}

}  // namespace kd::net

int NetInit() {
    kd::net::AddressState& s = kd::net::State();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.ready) return 1;
        // A peer that goes away must end a write with an error, not the process.
        struct sigaction old {};
        // SIGPIPE is set to ignored only while it still has the default action, so a disposition
        // the program chose stays.
        if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
        // The watcher listens before the first look, so no change falls between the two.
        kd::net::StartWatcher(s);
        s.ready = true;
    }
    // Runs outside the lock, since Refresh takes it itself. Later NetInit calls return early and
    // do not refresh again.
    kd::net::Refresh(nullptr);
    return 1;
}

LocalAddressList GetLocalAddresses() {
    kd::net::AddressState& s = kd::net::State();
    std::lock_guard<std::mutex> g(s.lock);
    // Returned by value, so the caller keeps a consistent snapshot while the watcher replaces the
    // list.
    return s.list;
}

int RefreshLocalAddresses() {
    int count = 0;
    // Never calls the change handlers, even when the list changed. On a failed read the unchanged
    // count comes back.
    kd::net::Refresh(&count);
    return count;
}

int AddAddressChangeHandler(std::function<void()> handler) {
    if (!handler) return 0;
    kd::net::AddressState& s = kd::net::State();
    std::lock_guard<std::mutex> g(s.lock);
    // Ids start at 1 and only grow, so 0 is never an id and a removed id is never handed out
    // again.
    int id = s.nextHandler++;
    s.handlers[id] = std::move(handler);
    return id;
}

void RemoveAddressChangeHandler(int id) {
    kd::net::AddressState& s = kd::net::State();
    std::lock_guard<std::mutex> g(s.lock);
    // An unknown or already removed id is ignored.
    s.handlers.erase(id);
}
