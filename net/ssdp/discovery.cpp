// The discovery thread: one loop over all its sockets (the group listener on port 1900 and one
// search socket per local address), woken by datagrams, by address changes and by the stop.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/cpp/csection/csection.h"
#include "common/cpp/ini.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "net/net_internal.h"
#include "net/ssdp/ssdp.h"
#include "net/ssdp/ssdp_events.h"

namespace kd::ssdp {
namespace {

// Every TableLock waits this long, 30 s, for the table's mutex. If the lock is not granted, held()
// is false and each caller falls back: readers return empty or zero, and Handle and ExpireIfDue
// give up the pass's update.
constexpr int kLockLimitMs = 30000;
// Expiry is looked at this often (seconds of the ageing clock) ...
constexpr int64_t kExpiryCheckSeconds = 360;
// ... but not for this long after the machine slept, so the servers get time to answer the
// search sent on waking before their entries are judged.
constexpr uint64_t kHoldOffMs = 90000;
// More sleep than this between two passes counts as a suspend.
constexpr int64_t kSuspendMs = 3000;
// Datagrams taken from one socket per pass, so one flooded socket cannot starve the others
// (or the stop).
constexpr int kDatagramsPerPass = 64;
// Change flags collect in pendingFlags_ and go to the callback at most once per interval. Run also
// uses this as its poll timeout while flags wait, so they are delivered even when no datagram
// arrives.
constexpr uint64_t kCallbackEveryMs = 1000;

// Converts to whole milliseconds. For example, 12 s and 345678901 ns gives 12345.
int64_t ClockMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The ageing clock: time since boot, suspends included, so a wall-clock change never ages the
// table.
int64_t BootSeconds() {
    // Integer division truncates, so the ageing clock moves in whole seconds.
    return ClockMs(CLOCK_BOOTTIME) / 1000;
}

// Set by SetClockForTest. It is atomic because the discovery thread reads it through AgeNow while
// a test may store it from another thread.
std::atomic<int64_t (*)()> g_clock{nullptr};

// The seconds handed to the table for ageing and expiry: the test clock when one is set, otherwise
// BootSeconds.
int64_t AgeNow() {
    int64_t (*c)() = g_clock.load();
    return c != nullptr ? c() : BootSeconds();
}

// The table and everything read from other threads.
struct Shared {
    std::mutex lock;  // taken through the lock diagnostics
    DeviceTable table;
    // Devices removed by expiry, capped at kHeardKept by ExpireIfDue, which drops the oldest
    // first.
    std::vector<Device> expired;
    std::deque<Heard> heard;
    // Counts every datagram recorded since start or ResetForTest, including those already pushed
    // out of `heard`.
    uint64_t heardCount = 0;
    // Rewritten by each Reconcile and cleared by CloseAll.
    std::vector<std::string> listening;
    // The USN last picked by ChosenServerText. ChooseServer prefers it while it is still
    // available, and it is empty when nothing was found.
    std::string chosenUsn;
};

// Creates the single Shared on first use. Initialising a function-local static is thread-safe, so
// the first concurrent callers still get one instance.
Shared& S() {
    static auto* s = new Shared;  // never destroyed: the thread may outlive main's statics
    return *s;
}

// Scoped, time-limited hold on S().lock. It releases only when entering succeeded, so every user
// must check held() before touching Shared.
class TableLock {
  public:
    TableLock() : held_(KD_LOCK_ENTER(S().lock, kLockLimitMs)) {}
    ~TableLock() {
        if (held_) KD_LOCK_LEAVE(S().lock);
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    bool held() const { return held_; }

  private:
    bool held_;
};

// One per local IPv4 address. It sends the search from that address and receives the unicast
// answers. ifindex stays 0 when no interface has the address, and then no group membership is
// taken for it.
struct SearchSocket {
    int fd = -1;
    NetAddress address;
    unsigned ifindex = 0;
    std::string label;  // "10.1.2.3 (eth0)"
    bool sendFailed = false;
};

// The running service; touched by Start/Stop under `control` and by the thread it owns.
struct Service {
    std::mutex control;
    std::atomic<bool> running{false};
    std::thread thread;
    // Made once and never closed: an address-change handler that was already on its way when
    // the service stopped may still write to it.
    std::atomic<int> wakeFd{-1};
    // Handle from AddAddressChangeHandler, removed by SsdpStop or by a Start that fails to create
    // the thread.
    int watchId = 0;
    // Set by the address handler and exchanged back to false by the loop, so several changes
    // between two passes cause a single Reconcile.
    std::atomic<bool> addressesChanged{false};
    std::atomic<bool> searchRequested{false};
    SsdpChangeCallback callback;
    std::atomic<bool> writeLogs{true};
};

// Same lifetime pattern as S(): created once and never destroyed.
Service& Svc() {
    static auto* s = new Service;
    return *s;
}

void Wake() {
    // Adds 1 to the eventfd counter, which makes the wake descriptor readable and ends the loop's
    // poll at once. Before the first Start created the eventfd, nothing happens.
    uint64_t one = 1;
    const int fd = Svc().wakeFd.load();
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        // the counter is full: the thread is awake anyway
    }
}

// The interface index of a local IPv4 address, 0 when none has it.
unsigned IfIndexOf(const NetAddress& a, std::string* name) {
    // Walks the interface list until the first entry whose address equals `a` and whose name
    // resolves to a nonzero index. An entry whose name does not resolve leaves index 0, so the
    // walk continues.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    unsigned index = 0;
    for (ifaddrs* i = list; i != nullptr && index == 0; i = i->ifa_next) {
        NetAddress here;
        if (i->ifa_addr == nullptr || !kd::net::FromSockaddr(i->ifa_addr, &here, nullptr) ||
            !SameAddress(here, a))
            continue;
        std::string n = i->ifa_name;
        // A name without a colon stays whole, because find gives npos and substr keeps everything.
        n = n.substr(0, n.find(':'));  // "eth0:1" is a label of eth0
        index = if_nametoindex(n.c_str());
        if (name) *name = n;
    }
    freeifaddrs(list);
    return index;
}

// Lives wholly on the discovery thread, so its members need no lock. It reaches Shared only
// through TableLock and Service only through atomics.
class Loop {
  public:
    explicit Loop(bool writeLogs) : events_(writeLogs) {}
    void Run();

  private:
    void OpenListener();
    void Reconcile();
    void Join(unsigned ifindex, bool join);
    void Search(SearchSocket& s);
    void ReadFrom(int fd);
    void Handle(const char* data, size_t size, bool truncated, const NetAddress& from,
                uint16_t port);
    void ExpireIfDue(int64_t now, uint64_t mono);
    void CloseAll();
    bool OwnSearchPort(const NetAddress& from, uint16_t port) const;

    Events events_;
    int listener_ = -1;
    std::map<std::string, SearchSocket> search_;  // by address text
    // A reference count per interface. Several addresses on one interface join the group once and
    // leave it when the last of them goes.
    std::map<unsigned, int> joined_;              // interface index -> addresses using it
    uint32_t pendingFlags_ = 0;
    uint64_t lastCallbackMs_ = 0;
    // In ageing-clock seconds. checkedOnce_ makes the first pass check at once, whatever value the
    // clock starts at.
    int64_t lastExpiryCheck_ = 0;
    bool checkedOnce_ = false;
    // Monotonic milliseconds before which expiry is skipped. 0 means no hold-off.
    uint64_t holdOffUntil_ = 0;
};

void Loop::OpenListener() {
    // On failure listener_ stays negative: Join then does nothing, Run leaves it out of poll, and
    // only answers on the search sockets are heard.
    listener_ = UdpOpen(kFamilyIPv4, kGroupPort);
    if (listener_ < 0) {
        events_.Log("SSDP error: no listener on port %u: announcements are not heard", kGroupPort);
        return;
    }
    // Our own search, looped back to the listener, must not come back as news.
    unsigned char loop = 1;
    setsockopt(listener_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
}

// Joins or leaves the discovery group on one interface. EADDRINUSE on join means the listener is
// already a member and is not logged. Failures to leave are never logged.
void Loop::Join(unsigned ifindex, bool join) {
    if (listener_ < 0) return;
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(0xEFFFFFFA);  // 239.255.255.250
    m.imr_ifindex = static_cast<int>(ifindex);
    if (setsockopt(listener_, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m,
                   sizeof m) != 0 &&
        join && errno != EADDRINUSE)
        events_.Log("SSDP error: joining the group on interface %u: %s", ifindex,
                    NetErrnoName(errno));
}

// Brings the search sockets in line with the current IPv4 addresses plus loopback. Sockets are
// keyed by address text, so an address that stays keeps its socket and is not searched again. Each
// newly opened socket searches at once, and the labels are then published under the lock.
void Loop::Reconcile() {
    std::vector<NetAddress> wanted;
    LocalAddressList list = GetLocalAddresses();
    for (int i = 0; i < list.count; ++i)
        if (list.entries[i].family == kFamilyIPv4) wanted.push_back(list.entries[i]);
    NetAddress loopback;
    // Loopback is always included, so a server on this machine can be found even with no other
    // address.
    ParseAddress("127.0.0.1", &loopback);
    wanted.push_back(loopback);

    std::set<std::string> keep;
    for (const NetAddress& a : wanted) {
        char text[64];
        std::string key = AddressText(text, sizeof text, a);
        keep.insert(key);
        if (search_.count(key) != 0) continue;
        SearchSocket s;
        s.address = a;
        std::memset(s.address.address + 4, 0, 4);  // the netmask is not part of the address
        std::string name;
        s.ifindex = IfIndexOf(s.address, &name);
        s.label = name.empty() ? key : key + " (" + name + ")";
        // Port 0 lets the system choose a port. Answers to the search come back to it, and
        // OwnSearchPort compares against it.
        s.fd = UdpOpenOn(s.address, 0);
        if (s.fd < 0) continue;  // logged by the socket layer
        in_addr ifaddr;
        std::memcpy(&ifaddr, s.address.address, 4);
        // The search leaves through this address's interface rather than the default route.
        setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
        // Discovery stays on the local network: two hops at most.
        unsigned char ttl = 2;
        setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        // Post-increment makes only the first address on an interface join. With two addresses on
        // eth0 the count goes 0→1, which joins, then 1→2, which does not.
        if (s.ifindex != 0 && joined_[s.ifindex]++ == 0) Join(s.ifindex, true);
        events_.Log("SSDP listening on %s", s.label.c_str());
        // Stored in the map first so that Search sets sendFailed on the kept copy, not on the
        // local one.
        auto& placed = search_[key] = s;
        Search(placed);
    }
    for (auto it = search_.begin(); it != search_.end();) {
        if (keep.count(it->first) != 0) {
            ++it;
            continue;
        }
        events_.Log("SSDP no longer listening on %s", it->second.label.c_str());
        NetClose(it->second.fd);
        unsigned ifindex = it->second.ifindex;
        // Leaves the group only when the count reaches 0, and erases the entry so the map holds no
        // zero counts.
        if (ifindex != 0 && --joined_[ifindex] == 0) {
            Join(ifindex, false);
            joined_.erase(ifindex);
        }
        // erase returns the next iterator, so the walk continues without touching the removed
        // element.
        it = search_.erase(it);
    }
    std::vector<std::string> labels;
    for (const auto& [key, s] : search_) labels.push_back(s.label);
    TableLock hold;
    // If the lock is not granted, the published list stays stale until the next Reconcile.
    if (hold.held()) S().listening = labels;
}

void Loop::Search(SearchSocket& s) {
    // Built once and reused for every search for the life of the process.
    static const std::string request = SearchRequest();
    NetAddress group;
    ParseAddress(kGroupAddress, &group);
    // A short send counts as a failure, just like an error.
    if (UdpSend(s.fd, group, kGroupPort, request.data(), request.size()) <
        static_cast<int>(request.size())) {
        // Once per socket: a loopback without multicast fails every time.
        if (!s.sendFailed) events_.Log("SSDP error: sending UDP packet: %d", errno);
        s.sendFailed = true;
    }
}

// Whether a datagram came from one of this loop's own search sockets, matched by each socket's
// bound address and port. It only affects the reason recorded for a rejected M-SEARCH.
bool Loop::OwnSearchPort(const NetAddress& from, uint16_t port) const {
    for (const auto& [key, s] : search_) {
        NetAddress own;
        uint16_t ownPort = 0;
        if (SockName(s.fd, &own, &ownPort) && ownPort == port && SameAddress(own, from))
            return true;
    }
    return false;
}

void Loop::ReadFrom(int fd) {
    // One byte more than the cap shows a datagram that is too large without keeping it.
    static thread_local char buf[kMaxDatagram + 1];
    // Reads without blocking and stops early when the socket is empty or fails. Anything left is
    // still readable at the next poll, so it is read on a later pass.
    for (int i = 0; i < kDatagramsPerPass; ++i) {
        sockaddr_storage sa;
        socklen_t len = sizeof sa;
        // With MSG_TRUNC, recvfrom returns the datagram's full length even when only part fits,
        // which is what makes got > kMaxDatagram a reliable size test.
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&sa), &len);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                events_.Log("network error: recvfrom(): %s", NetErrnoName(errno));
            return;
        }
        NetAddress from;
        uint16_t port = 0;
        // A sender that cannot be converted is skipped, but it still counts toward this pass's
        // limit.
        if (!kd::net::FromSockaddr(reinterpret_cast<sockaddr*>(&sa), &from, &port)) continue;
        size_t got = static_cast<size_t>(n);
        // An oversized datagram is passed with size 0, so none of its content is parsed. It is
        // recorded as "too large".
        Handle(buf, got > kMaxDatagram ? 0 : got, got > kMaxDatagram, from, port);
    }
}

// Tests the datagram in order: private sender, size, parse, announcement. The first failure gives
// the recorded reason, and only a valid announcement reaches the table. Each datagram is then
// recorded in `heard`, unless a lock times out, in which case it is dropped without a record.
void Loop::Handle(const char* data, size_t size, bool truncated, const NetAddress& from,
                  uint16_t port) {
    std::string_view datagram(data, size);
    Heard h;
    // Wall-clock seconds, used for the record and as Apply's wallNow. Ageing uses AgeNow instead.
    h.time = static_cast<int64_t>(time(nullptr));
    h.from = from;
    h.port = port;
    h.what = Printable(datagram.substr(0, datagram.find_first_of("\r\n")), 80);
    Outcome o;
    Message m;
    Announcement a;
    std::string why;
    if (!IsPrivateAddress(from)) {
        o.ignored = "not a private address";
    } else if (truncated) {
        o.ignored = "too large";
    } else if (!ParseMessage(datagram, &m, &why)) {
        o.ignored = why;
    } else if (!ReadAnnouncement(m, &a, &why)) {
        // A rejected M-SEARCH sent from one of this loop's sockets is labelled as such. Any other
        // rejection keeps the parser's reason.
        o.ignored = m.method == "m-search" && OwnSearchPort(from, port) ? "our own search" : why;
        if (!m.values[kUsn].empty()) h.what += " " + Printable(m.values[kUsn], 80);
    } else {
        h.what += " " + a.usn;
        TableLock hold;
        if (!hold.held()) return;
        o = S().table.Apply(a, from, AgeNow(), h.time);
    }
    // Either "ignored: <reason>", or the events joined by JoinEvents, which gives "no change" when
    // there were none.
    h.outcome = o.ignored.empty() ? JoinEvents(o.events) : "ignored: " + o.ignored;
    {
        TableLock hold;
        if (!hold.held()) return;
        Shared& s = S();
        s.heard.push_back(h);
        // Keeps at most kHeardKept entries by dropping the oldest.
        if (s.heard.size() > kHeardKept) s.heard.pop_front();
        ++s.heardCount;
    }
    // Logged after the lock is released, so the file writes do not hold the table.
    for (const std::string& e : o.events) events_.TableEvent(from, e);
    pendingFlags_ |= o.flags;
}

// Runs at most once per kExpiryCheckSeconds of ageing clock, the first time at once, and never
// during a hold-off. A check at 1000 means the next one comes at 1360 or later. Removed devices
// are copied into `expired`.
void Loop::ExpireIfDue(int64_t now, uint64_t mono) {
    if (mono < holdOffUntil_) return;
    if (checkedOnce_ && now - lastExpiryCheck_ < kExpiryCheckSeconds) return;
    checkedOnce_ = true;
    lastExpiryCheck_ = now;
    std::vector<Device> gone;
    {
        TableLock hold;
        if (!hold.held()) return;
        gone = S().table.Expire(now);
        for (const Device& d : gone) {
            S().expired.push_back(d);
            if (S().expired.size() > kHeardKept) S().expired.erase(S().expired.begin());
        }
    }
    // Events and flags are handled outside the lock, as in Handle.
    for (const Device& d : gone) {
        events_.TableEvent(d.address, StrFormat("removed %s (timeout)", d.usn.c_str()));
        pendingFlags_ |= kDeviceRemoved;
    }
}

// Runs once when the thread ends. The table and the heard records are left as they are.
void Loop::CloseAll() {
    for (auto& [key, s] : search_) NetClose(s.fd);
    search_.clear();
    NetClose(listener_);
    listener_ = -1;
    TableLock hold;
    if (hold.held()) S().listening.clear();
}

// Each pass detects a suspend, expires, reconciles, searches, delivers the callback, then polls
// and reads. The loop ends when `running` is false, which SsdpStop follows with Wake so poll
// returns at once, or when poll fails.
void Loop::Run() {
    Service& svc = Svc();
    OpenListener();
    Reconcile();
    events_.Log("SSDP service started");
    // Boot time minus monotonic time is the total time spent suspended since boot. It grows only
    // across a suspend.
    int64_t sleptBefore = ClockMs(CLOCK_BOOTTIME) - ClockMs(CLOCK_MONOTONIC);
    while (svc.running.load()) {
        const uint64_t mono = static_cast<uint64_t>(ClockMs(CLOCK_MONOTONIC));
        const int64_t slept = ClockMs(CLOCK_BOOTTIME) - static_cast<int64_t>(mono);
        // For example, with sleptBefore at 10000 ms, a 60 s suspend makes slept 70000. The
        // difference of 60000 exceeds 3000, so expiry is held off for 90 s and a search is
        // requested. Drifts under 3 s are ignored.
        if (slept - sleptBefore > kSuspendMs) {
            events_.Log("SSDP: the machine slept %lld s; searching again",
                        static_cast<long long>((slept - sleptBefore) / 1000));
            holdOffUntil_ = mono + kHoldOffMs;
            // Picked up a few lines below in this same pass, so the search goes out before the
            // next poll.
            svc.searchRequested = true;
        }
        sleptBefore = slept;
        ExpireIfDue(AgeNow(), mono);
        if (svc.addressesChanged.exchange(false)) Reconcile();
        if (svc.searchRequested.exchange(false))
            for (auto& [key, s] : search_) Search(s);
        // lastCallbackMs_ starts at 0, so the first flags go out at once. The flags are cleared
        // before the call, and the callback runs on this thread.
        if (pendingFlags_ != 0 && mono - lastCallbackMs_ >= kCallbackEveryMs) {
            uint32_t flags = pendingFlags_;
            pendingFlags_ = 0;
            lastCallbackMs_ = mono;
            if (svc.callback) svc.callback(flags);
        }

        std::vector<pollfd> fds;
        fds.push_back({svc.wakeFd.load(), POLLIN, 0});
        if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
        for (auto& [key, s] : search_) fds.push_back({s.fd, POLLIN, 0});
        // Both branches wait at most a second, so `running`, expiry and suspends are looked at
        // about once a second even when nothing arrives.
        int timeout = pendingFlags_ != 0 ? static_cast<int>(kCallbackEveryMs) : 1000;
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            events_.Log("SSDP error: poll(): %s", NetErrnoName(errno));
            break;
        }
        // Reading resets the eventfd counter to 0, so the next poll does not return at once. The
        // descriptor is non-blocking, so a read with nothing to drain does not block.
        if (fds[0].revents != 0) {
            uint64_t count;
            if (read(svc.wakeFd.load(), &count, sizeof count) < 0) {
                // nothing to drain
            }
        }
        // Index 0 is the wake descriptor, and the others are the sockets in the order they were
        // added. Any revents, errors included, leads to ReadFrom, which logs and returns on
        // failure.
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents != 0) ReadFrom(fds[i].fd);
    }
    CloseAll();
}

}  // namespace

// Returns 0 when the profile switches discovery off, network init fails, or the eventfd or thread
// cannot be made, and 1 once running. `control` serialises Start against SsdpStop. `running` is
// set before the thread exists, so the loop's first check sees true.
int Start(const StartOptions& options, SsdpChangeCallback onChange) {
    if (options.honourSetting && IniGetYesNo("ssdp", "disable") == 1) return 0;
    Service& svc = Svc();
    std::lock_guard<std::mutex> g(svc.control);
    if (svc.running.load()) return 1;
    if (!NetInit()) return 0;
    // Created once and kept across stops, so a later Start reuses it.
    if (svc.wakeFd.load() < 0) svc.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (svc.wakeFd.load() < 0) {
        if (options.writeLogs) LogPrintf("SSDP error: eventfd(): %s", NetErrnoName(errno));
        return 0;
    }
    svc.callback = std::move(onChange);
    svc.writeLogs = options.writeLogs;
    svc.running = true;
    // The handler only sets a flag and wakes the loop. Reconcile itself runs on the discovery
    // thread.
    svc.watchId = AddAddressChangeHandler([] {
        Svc().addressesChanged = true;
        Wake();
    });
    try {
        // Loop is constructed on the new thread, so all sockets are opened there.
        svc.thread = std::thread([writeLogs = options.writeLogs] { Loop(writeLogs).Run(); });
    } catch (...) {
        if (options.writeLogs) LogPrintf("SSDP error: the discovery thread did not start");
        RemoveAddressChangeHandler(svc.watchId);
        svc.running = false;
        return 0;
    }
    return 1;
}

bool Running() {
    return Svc().running.load();
}

// When discovery is not running, the flag stays set and is acted on in the first pass after the
// next start.
void SearchAgain() {
    Svc().searchRequested = true;
    Wake();
}

std::vector<Heard> RecentlyHeard() {
    TableLock hold;
    if (!hold.held()) return {};
    return {S().heard.begin(), S().heard.end()};
}

uint64_t HeardCount() {
    TableLock hold;
    return hold.held() ? S().heardCount : 0;
}

std::vector<std::string> ListeningOn() {
    TableLock hold;
    return hold.held() ? S().listening : std::vector<std::string>{};
}

std::vector<Device> Devices() {
    TableLock hold;
    return hold.held() ? S().table.Devices() : std::vector<Device>{};
}

std::vector<Device> Expired() {
    TableLock hold;
    return hold.held() ? S().expired : std::vector<Device>{};
}

// Only reads the table and records nothing. It prefers chosenUsn while it is still available,
// otherwise takes the first available device in key order. When none is available, found stays
// false and `why` says whether anything was heard.
Choice ChooseServer() {
    Choice c;
    TableLock hold;
    if (!hold.held()) {
        c.why = "the device table is busy";
        return c;
    }
    Shared& s = S();
    std::vector<Device> available = s.table.Devices(true);
    if (available.empty()) {
        size_t heard = s.table.size();
        c.why = heard == 0 ? std::string("no server has announced itself")
                           : StrFormat("%zu server%s heard, none announced as available", heard,
                                       heard == 1 ? "" : "s");
        if (!Running()) c.why += " (discovery is not running)";
        return c;
    }
    c.found = true;
    for (const Device& d : available) {
        if (d.usn == s.chosenUsn) {
            c.device = d;
            c.why = "chosen before and still announced as available";
            return c;
        }
    }
    c.device = available.front();
    c.why = available.size() == 1
                ? std::string("the only server announced as available")
                : StrFormat("the first of %zu servers announced as available", available.size());
    return c;
}

// Stores the choice as chosenUsn so later calls keep it, or clears it when none is found. A found
// server is logged only when it differs from the previous choice.
std::string ChosenServerText() {
    Choice c = ChooseServer();
    std::string previous;
    {
        TableLock hold;
        if (!hold.held()) return {};
        previous = S().chosenUsn;
        S().chosenUsn = c.found ? c.device.usn : std::string();
    }
    char text[64];
    if (!c.found) {
        // A previous choice that is now lost is always logged, even when writeLogs is off.
        if (!previous.empty() || Svc().writeLogs.load()) {
            // With discovery not listening, what the table lacks says nothing about the network.
            if (Running())
                LogPrintf("no FaxServerName and no server found by discovery: %s", c.why.c_str());
            else if (IniGetYesNo("ssdp", "disable") == 1)
                LogPrintf("no FaxServerName and discovery is switched off ([ssdp] disable=yes)");
            else
                LogPrintf("no FaxServerName and discovery is not running");
        }
        return {};
    }
    // The address text is copied into the returned std::string before `text` goes out of scope.
    const char* address = AddressText(text, sizeof text, c.device.address);
    if (c.device.usn != previous)
        LogPrintf("no FaxServerName: using server %s (%s, state %u) found by discovery: %s",
                  address, c.device.usn.c_str(), c.device.state, c.why.c_str());
    return address;
}

void SetClockForTest(int64_t (*now)()) {
    g_clock.store(now);
}

void ResetForTest() {
    TableLock hold;
    if (!hold.held()) return;
    Shared& s = S();
    // A fresh table replaces the old one, with the same capacity limits.
    s.table = DeviceTable{};
    s.expired.clear();
    s.heard.clear();
    s.heardCount = 0;
    s.chosenUsn.clear();
}

}  // namespace kd::ssdp

int SsdpStart(uint32_t roles, SsdpChangeCallback onChange) {
    (void)roles;  // the client only ever discovers
    // `roles` is ignored. The default options honour the profile setting and write logs.
    return kd::ssdp::Start(kd::ssdp::StartOptions{}, std::move(onChange));
}

int SsdpStop() {
    using kd::ssdp::Svc;
    kd::ssdp::Service& svc = Svc();
    std::lock_guard<std::mutex> g(svc.control);
    if (!svc.running.load()) return 1;
    const bool writeLogs = svc.writeLogs.load();
    // Cleared before Wake, so the loop's next check ends it. The callback is cleared only after
    // join, because the thread may call it until then. The table and the heard records are kept.
    svc.running = false;
    RemoveAddressChangeHandler(svc.watchId);
    svc.watchId = 0;
    kd::ssdp::Wake();
    if (svc.thread.joinable()) svc.thread.join();
    svc.callback = nullptr;
    if (writeLogs) LogPrintf("SSDP service stopped");
    return 1;
}

int SsdpServers(NetAddress* out, int capacity, bool availableOnly) {
    kd::ssdp::TableLock hold;
    // A lock timeout returns 0, the same as an empty table.
    if (!hold.held()) return 0;
    return kd::ssdp::S().table.Servers(out, capacity, availableOnly);
}
