/*
 * Runs the per-user telephony service. It takes a listening Unix socket passed by the service
 * manager or binds its own, loads the registered providers into a Host, and serves each
 * application connection on its own thread. Each connection thread reads request frames and has
 * Handle map them onto Host calls for that connection's one line and one call, answering with a
 * Reply frame. Providers report through OnEvent, which only queues the event. A single dispatcher
 * thread drains the queue, records call states under lock_ and writes LINE_CALLSTATE frames to the
 * owning connection. Run accepts and reaps connections until it must stop, then joins the
 * connection threads, shuts the providers down and stops the dispatcher last.
 */
#include "platform/telephony/service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/text/utf.h"
#include "platform/system/session_lock.h"
#include "platform/telephony/host.h"
#include "platform/telephony/wire.h"

namespace kd::tel {
namespace {

// Connections accepted beyond this many live ones are closed at once, without a reply.
constexpr int kMaxConnections = 32;
// The time limit, in milliseconds, given to WriteWire for every reply and event frame.
constexpr int kWriteTimeoutMs = 2000;

// One application's connection. It holds the socket, which the destructor closes, and a lock that
// orders writes from its own thread and from the dispatcher. It also holds the flag Run uses to
// reap it once Serve has returned.
struct Connection {
    int fd = -1;
    std::mutex writeLock;
    std::atomic<bool> finished{false};
    std::thread thread;
    // The application's line and call; touched by its own thread, and the state also by the
    // event dispatcher (under the service's lock).
    bool lineOpen = false;
    DWORD device = 0;
    // htCall is the service's own call handle and the key into calls_; hdCall is the provider's
    // handle, passed to Dial and Drop.
    HTAPICALL htCall = 0;
    HDRVCALL hdCall = 0;
    DWORD callState = 0;   // as last reported; 0 when there is no call
    bool dropped = false;  // the application dropped it

    ~Connection() {
        if (fd >= 0) close(fd);
    }
};

struct Event {
    HTAPICALL htCall;
    DWORD msg;
    DWORD_PTR p1, p2, p3;
};

// The first descriptor the service manager passes (SD_LISTEN_FDS_START).
constexpr int kFirstPassedFd = 3;

// Parses LISTEN_FDS as a plain decimal from 0 to 1024. It returns -1 for anything else, such as
// empty text, trailing characters or a negative number.
int ParseCount(const char* text) {
    if (text == nullptr || *text == '\0') return -1;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > 1024) return -1;
    return static_cast<int>(v);
}

}  // namespace

int TakeListenSocket(std::string& why) {
    why.clear();
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    // Without both variables no socket was passed; -1 tells Run to bind its own.
    if (pid == nullptr || fds == nullptr) return -1;
    // The variables were meant for this process only: a process started from here must not
    // take them for its own, whoever they were for.
    const std::string pidText = pid, fdsText = fds;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    char* end = nullptr;
    errno = 0;
    const long forPid = std::strtol(pidText.c_str(), &end, 10);
    // Variables naming another process's pid were inherited and not meant for this one, so they
    // count as no passed socket (-1), not as an error.
    if (errno != 0 || *end != '\0' || forPid != static_cast<long>(getpid())) return -1;
    const int count = ParseCount(fdsText.c_str());
    // From here on a problem gives -2: the variables were meant for this process, but its socket
    // cannot be used.
    if (count <= 0) {
        why = "LISTEN_FDS=" + fdsText + " passes no socket";
        return -2;
    }
    // One socket is what the unit declares; any more are not ours to serve, nor to keep open.
    for (int fd = kFirstPassedFd + 1; fd < kFirstPassedFd + count; ++fd) close(fd);
    const int fd = kFirstPassedFd;
    int accepting = 0, type = 0;
    socklen_t len = sizeof accepting;
    sockaddr_un addr{};
    socklen_t addrLen = sizeof addr;
    // SO_ACCEPTCONN reports whether listen was called on the socket; getsockname gives its address
    // family for the check below.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0) {
        why = "the passed descriptor 3 is no socket: " + std::string(std::strerror(errno));
        return -2;
    }
    len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
        addr.sun_family != AF_UNIX || accepting == 0) {
        why = "the passed descriptor 3 is not a listening Unix stream socket";
        return -2;
    }
    // Accepted connections and started providers must not inherit it.
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        why = "fcntl(F_SETFD) on the passed socket: " + std::string(std::strerror(errno));
        return -2;
    }
    return fd;
}

namespace {

// 0 means there is no call; DISCONNECTED and UNKNOWN count as ended, so Leave does not drop such a
// call again.
bool CallInProgress(DWORD state) {
    return state != 0 && state != LINECALLSTATE_DISCONNECTED && state != LINECALLSTATE_UNKNOWN;
}

class Service {
  public:
    Service(const ServiceOptions& o, const std::atomic<bool>& stop) : opts_(o), stop_(stop) {}
    int Run();

  private:
    void Log(const std::string& line) {
        if (opts_.log) opts_.log(line);
    }
    void Serve(std::shared_ptr<Connection> c);
    void Handle(const std::shared_ptr<Connection>& self, const WireFrame& f);
    void Reply(Connection& c, uint32_t seq, LONG result, const std::string& payload = {});
    void Leave(Connection& c);
    void Dispatch();
    void OnEvent(HTAPILINE, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3);
    bool Busy();

    ServiceOptions opts_;
    const std::atomic<bool>& stop_;
    std::atomic<bool> ending_{false};
    std::unique_ptr<Host> host_;

    std::mutex lock_;  // connections_, calls_, the connections' call state
    std::list<std::shared_ptr<Connection>> connections_;
    std::map<HTAPICALL, std::weak_ptr<Connection>> calls_;
    // Handles start at 1, so 0 can mean no call in Connection::htCall.
    HTAPICALL nextCall_ = 1;

    // OnEvent takes only this lock, and it is held just long enough to push or pop one event,
    // never during a provider call or a socket write.
    std::mutex eventLock_;
    std::condition_variable eventReady_;
    std::deque<Event> events_;
    bool dispatcherStop_ = false;
};

void Service::OnEvent(HTAPILINE, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                      DWORD_PTR p3) {
    // Providers call this on their own threads, often holding their own locks: hand it on and
    // return at once.
    std::lock_guard<std::mutex> g(eventLock_);
    events_.push_back({htCall, msg, p1, p2, p3});
    eventReady_.notify_one();
}

void Service::Dispatch() {
    for (;;) {
        Event e;
        {
            std::unique_lock<std::mutex> g(eventLock_);
            // Wakes for a new event or for the stop request. Events still queued at stop are
            // delivered first: the loop returns only once the queue is empty.
            eventReady_.wait(g, [&] { return dispatcherStop_ || !events_.empty(); });
            if (events_.empty()) return;
            e = events_.front();
            events_.pop_front();
        }
        // Only call-state messages reach applications; every other provider message is dropped
        // here.
        if (e.msg != LINE_CALLSTATE) continue;
        std::shared_ptr<Connection> c;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = calls_.find(e.htCall);
            // A connection that has already been reaped yields null from the weak pointer, and its
            // event is discarded.
            if (it != calls_.end()) c = it->second.lock();
            // The state is stored only while the event's call is still the connection's current
            // one.
            if (c && c->htCall == e.htCall) c->callState = static_cast<DWORD>(e.p1);
        }
        if (!c) continue;
        WireFrame f;
        f.kind = WireKind::Event;
        f.a = e.msg;
        // b carries the new LINECALLSTATE_ value and c the event's second parameter, which reaches
        // the application as kdt_event's detail.
        f.b = static_cast<uint32_t>(e.p1);
        f.c = static_cast<uint32_t>(e.p2);
        // writeLock keeps this frame from interleaving with a Reply written by the connection's
        // own thread.
        std::lock_guard<std::mutex> w(c->writeLock);
        WriteWire(c->fd, f, kWriteTimeoutMs);  // an application that does not read loses it
    }
}

void Service::Reply(Connection& c, uint32_t seq, LONG result, const std::string& payload) {
    WireFrame f;
    f.kind = WireKind::Reply;
    f.seq = seq;
    f.a = static_cast<uint32_t>(result);
    f.payload = payload;
    std::lock_guard<std::mutex> w(c.writeLock);
    WriteWire(c.fd, f, kWriteTimeoutMs);
}

void Service::Handle(const std::shared_ptr<Connection>& self, const WireFrame& f) {
    Connection& c = *self;
    const LONG kNoLine = static_cast<LONG>(LINEERR_INVALLINEHANDLE);
    switch (f.kind) {
        case WireKind::Lines: {
            std::string list;
            for (const HostLine& l : host_->lines())
                list += std::to_string(l.deviceId) + "\t" + l.name + "\n";
            // The list is cut at the wire's payload limit, which may fall inside a line.
            if (list.size() > kWireMaxPayload) list.resize(kWireMaxPayload);
            Reply(c, f.seq, 0, list);
            return;
        }
        case WireKind::OpenLine: {
            // Each connection has one line: a second open is refused while the first is still
            // open.
            if (c.lineOpen) return Reply(c, f.seq, static_cast<LONG>(LINEERR_ALLOCATED));
            LONG r = host_->OpenLine(f.a);
            if (r == 0) {
                c.lineOpen = true;
                c.device = f.a;
            }
            return Reply(c, f.seq, r);
        }
        case WireKind::CloseLine: {
            if (!c.lineOpen) return Reply(c, f.seq, kNoLine);
            Leave(c);
            return Reply(c, f.seq, 0);
        }
        case WireKind::MakeCall: {
            if (!c.lineOpen) return Reply(c, f.seq, kNoLine);
            const std::u16string dest = kd::text::Utf8ToUtf16(f.payload);
            HTAPICALL htCall, previous;
            DWORD previousState;
            {
                std::lock_guard<std::mutex> g(lock_);
                htCall = nextCall_++;
                // Known before the provider hears of the call: its first event may come before
                // the make call returns.
                calls_[htCall] = self;
                // The previous call's handle and state are kept, so a failed make call can put
                // them back unchanged.
                previous = c.htCall;
                previousState = c.callState;
                c.htCall = htCall;
                c.callState = LINECALLSTATE_IDLE;
            }
            HDRVCALL hd = 0;
            // f.b says whether a destination was sent; without one the provider gets null and the
            // call waits for Dial. f.a is the country code.
            LONG r = host_->MakeCall(c.device, htCall, &hd, f.b ? dest.c_str() : nullptr, f.a);
            {
                std::lock_guard<std::mutex> g(lock_);
                if (r == 0) {
                    // On success the previous call's entry is removed, so its late events no
                    // longer reach the application.
                    if (previous != 0) calls_.erase(previous);
                    c.hdCall = hd;
                    c.dropped = false;
                } else {
                    calls_.erase(htCall);
                    c.htCall = previous;
                    c.callState = previousState;
                }
            }
            return Reply(c, f.seq, r);
        }
        case WireKind::Dial: {
            if (!c.lineOpen) return Reply(c, f.seq, kNoLine);
            // Dial and Drop need a call made on this connection; after Leave the handle is 0.
            if (c.htCall == 0) return Reply(c, f.seq, static_cast<LONG>(LINEERR_INVALCALLHANDLE));
            const std::u16string dest = kd::text::Utf8ToUtf16(f.payload);
            return Reply(c, f.seq, host_->Dial(c.device, c.hdCall, dest.c_str(), f.a));
        }
        case WireKind::Drop: {
            if (!c.lineOpen) return Reply(c, f.seq, kNoLine);
            if (c.htCall == 0) return Reply(c, f.seq, static_cast<LONG>(LINEERR_INVALCALLHANDLE));
            LONG r = host_->Drop(c.device, c.hdCall);
            // The call stays known: its IDLE event may still be on its way to the application.
            if (r == 0) {
                std::lock_guard<std::mutex> g(lock_);
                c.dropped = true;
            }
            return Reply(c, f.seq, r);
        }
        case WireKind::Reply:
        case WireKind::Event:
            // Frame kinds that only the service sends are answered as unsupported.
            return Reply(c, f.seq, static_cast<LONG>(LINEERR_OPERATIONUNAVAIL));
    }
}

// The application leaves its line: its call goes first if it is still in progress.
void Service::Leave(Connection& c) {
    // Without an open line Leave does nothing, so Serve's final Leave after a CloseLine request
    // does not close the line twice.
    if (!c.lineOpen) return;
    bool drop;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The state is read under lock_ because the dispatcher writes it. The provider's Drop runs
        // outside the lock, since holding lock_ across a provider call would stall the dispatcher
        // for as long as that call takes.
        drop = c.htCall != 0 && !c.dropped && CallInProgress(c.callState);
    }
    if (drop) host_->Drop(c.device, c.hdCall);
    {
        std::lock_guard<std::mutex> g(lock_);
        if (c.htCall != 0) calls_.erase(c.htCall);
        c.htCall = 0;
        c.callState = 0;
    }
    // The line is closed only after the call is dropped and forgotten, so no event of it is
    // matched to this connection afterwards.
    host_->CloseLine(c.device);
    c.lineOpen = false;
}

void Service::Serve(std::shared_ptr<Connection> c) {
    while (!stop_.load() && !ending_.load()) {
        pollfd p{c->fd, POLLIN, 0};
        // The 250 ms poll lets the thread notice stop_ or ending_ while its application is silent.
        int r = poll(&p, 1, 250);
        // EINTR only repeats the loop; any other poll error ends the connection.
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        WireFrame f;
        // A frame begun must arrive whole in reasonable time.
        if (!ReadWire(c->fd, f, 5000)) break;
        Handle(c, f);
    }
    // However the loop ended (peer gone, bad frame, stop), the line and any call in progress are
    // released before the connection is marked finished for Run to reap.
    Leave(*c);
    c->finished.store(true);
}

bool Service::Busy() {
    std::lock_guard<std::mutex> g(lock_);
    return !connections_.empty();
}

int Service::Run() {
    // The session lock makes this the only service of the user. EWOULDBLOCK means another service
    // holds it, reported as exit status 3, apart from 1 for other failures.
    auto lock = kd::sys::SessionLock::Acquire(kServiceLockName);
    if (!lock) {
        if (errno == EWOULDBLOCK) {
            Log("another telephony service of this user runs already");
            return 3;
        }
        Log(std::string("no runtime folder for the service: ") + std::strerror(errno));
        return 1;
    }
    const std::string path = ServiceSocketPath();
    std::string why;
    int fd = TakeListenSocket(why);
    // Started by the service manager on the first connection to its socket: that socket is the
    // manager's, which keeps it for the next start, so it is neither made nor removed here.
    const bool passed = fd >= 0;
    // -2 means a socket was passed for this process but cannot be used; the service ends rather
    // than binding its own.
    if (fd == -2) {
        Log("cannot use the socket the service manager passed: " + why);
        return 1;
    }
    if (passed) {
        sockaddr_un addr{};
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        const std::string bound(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
        // A passed socket at another path is still served; the mismatch is only logged.
        if (bound != path) Log("the passed socket is " + bound + ", applications look for " + path);
    } else {
        sockaddr_un addr{};
        if (path.empty() || path.size() >= sizeof addr.sun_path) {
            Log("no usable socket path for the service");
            return 1;
        }
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 1;
        // The lock says no other service runs: a socket file left behind is stale.
        unlink(path.c_str());
        // With umask 0177, bind creates the socket file with mode 0600 (0777 & ~0177), so only
        // this user can open it. The old mask is restored right after.
        const mode_t old = umask(0177);
        int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        umask(old);
        if (bound != 0 || listen(fd, 16) != 0) {
            Log("cannot listen on " + path + ": " + std::strerror(errno));
            close(fd);
            return 1;
        }
    }

    // Provider events are routed to OnEvent, and the Host's messages go to this service's log.
    host_ = Host::Create([this](HTAPILINE l, HTAPICALL c, DWORD m, DWORD_PTR a, DWORD_PTR b,
                                DWORD_PTR d) { OnEvent(l, c, m, a, b, d); },
                         [this](const std::string& line) { Log(line); });
    if (!host_) {
        close(fd);
        return 1;
    }
    host_->LoadRegistered();
    for (const HostLine& l : host_->lines())
        Log("line " + std::to_string(l.deviceId) + " \"" + l.name + "\" of " + l.provider);
    // The dispatcher starts after the providers are loaded and before any application can connect.
    std::thread dispatcher([this] { Dispatch(); });
    Log("listening on " + path + (passed ? " (socket of the service manager)" : ""));

    struct stat mine {};
    // The socket file's inode and device identify the file this service created, for the loop's
    // check and the final unlink.
    stat(path.c_str(), &mine);
    auto idleSince = std::chrono::steady_clock::now();
    while (!stop_.load()) {
        // The session's runtime folder goes at logout, and with it our socket: nobody can reach
        // the service any more, so it ends too.
        // (The service manager's socket goes with the manager, which then ends us itself.)
        struct stat now {};
        if (!passed && (stat(path.c_str(), &now) != 0 || now.st_ino != mine.st_ino ||
                        now.st_dev != mine.st_dev)) {
            Log("the socket " + path + " has gone, ending");
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 250);
        {
            std::lock_guard<std::mutex> g(lock_);
            // Only connections whose Serve has returned are joined, so join here returns promptly.
            // Removing them drops the list's reference.
            for (auto it = connections_.begin(); it != connections_.end();) {
                if ((*it)->finished.load()) {
                    (*it)->thread.join();
                    it = connections_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Any live connection resets the idle timer. For example, with idleExitSeconds 60 the
        // service ends about 60 s after its last connection was reaped, checked once per 250 ms
        // poll.
        if (Busy()) idleSince = std::chrono::steady_clock::now();
        if (opts_.idleExitSeconds > 0 && std::chrono::steady_clock::now() - idleSince >
                                             std::chrono::seconds(opts_.idleExitSeconds)) {
            Log("no applications for a while, ending");
            break;
        }
        if (r <= 0) continue;
        int cfd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        // Only peers with this process's uid are served, a check on top of the socket file's mode.
        if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            Log("refused a connection of another user");
            close(cfd);
            continue;
        }
        std::lock_guard<std::mutex> g(lock_);
        // The limit is checked under the same lock that guards the list it counts.
        if (connections_.size() >= static_cast<size_t>(kMaxConnections)) {
            close(cfd);
            continue;
        }
        auto c = std::make_shared<Connection>();
        c->fd = cfd;
        connections_.push_back(c);
        // The thread is assigned while lock_ is held, and the reaping loop also takes lock_, so it
        // never joins a Connection whose thread is not yet set.
        c->thread = std::thread([this, c] { Serve(c); });
    }

    // ending_ tells every Serve loop to stop within one poll interval.
    ending_.store(true);
    close(fd);
    struct stat last {};
    // The file is removed only if it is still the one this service bound; a file made since by
    // another service is left in place.
    if (!passed && stat(path.c_str(), &last) == 0 && last.st_ino == mine.st_ino &&
        last.st_dev == mine.st_dev)
        unlink(path.c_str());
    std::list<std::shared_ptr<Connection>> rest;
    {
        std::lock_guard<std::mutex> g(lock_);
        rest.swap(connections_);
    }
    for (auto& c : rest) c->thread.join();  // they see ending_ or their peer's end
    host_.reset();                          // the providers shut down
    {
        std::lock_guard<std::mutex> g(eventLock_);
        // The dispatcher is stopped last, so events the providers queued while shutting down are
        // drained before it returns.
        dispatcherStop_ = true;
        eventReady_.notify_all();
    }
    dispatcher.join();
    return 0;
}

}  // namespace

// Builds the service on the caller's stop flag and runs it to the end on this thread, returning
// Run's exit status.
int RunService(const ServiceOptions& options, const std::atomic<bool>& stop) {
    Service s(options, stop);
    return s.Run();
}

}  // namespace kd::tel
