/*
 * Serves the fax queue over a local Unix socket and answers the questions about users that this
 * needs. Listen takes over the socket path unless a running service still answers there. Serve
 * accepts connections and gives each its own thread once the peer's uid passes the per-user and
 * total limits. Connection answers hello, enum and submit requests until the client goes quiet or
 * away. Closed hands a finished connection's serial to closed_, which Serve reaps on its next
 * round, and the destructor shuts every open socket down so those threads end. Users and groups
 * come from the reentrant password and group lookups, and settings from the machine hive under the
 * service's key.
 */
#include "platform/faxservice/service.h"

#include <errno.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "base/text/control.h"
#include "platform/faxservice/documents.h"
#include "platform/faxservice/fax_paths.h"
#include "platform/faxservice/faxd_log.h"
#include "platform/faxservice/wire.h"
#include "platform/registry/registry.h"
#include "platform/system/folders.h"

namespace kd::faxd {

namespace wire = kd::fax::wire;

namespace {

// Longest text field of a job.
constexpr size_t kMaxField = 255;

// Looks the uid up with getpwuid_r and makes the scratch buffer four times larger each time the
// call reports ERANGE, for at most four sizes (with no sysconf hint: 16384, 65536, 262144 and
// 1048576 bytes). Any other result stops the loop at once. The result is false when no entry was
// found or its name is empty, and `gid` is optional and receives the primary group.
bool UserOf(uid_t uid, std::string* name, gid_t* gid) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    for (int tries = 0; tries < 4; ++tries) {
        int rc = getpwuid_r(uid, &pw, scratch.data(), scratch.size(), &found);
        if (rc != ERANGE) break;
        scratch.resize(scratch.size() * 4);
    }
    if (found == nullptr || pw.pw_name == nullptr || *pw.pw_name == '\0') return false;
    *name = pw.pw_name;
    if (gid) *gid = pw.pw_gid;
    return true;
}

// True when the user belongs to the named group, its primary group included, because getgrouplist
// is given the passwd entry's gid. The list starts with room for 64 groups; when that is too
// small, getgrouplist returns -1 and sets count to the number needed, so one retry with that size
// follows. False when the user or group is unknown or a lookup fails.
bool InGroup(uid_t uid, const std::string& group) {
    std::string name;
    gid_t primary = 0;
    if (!UserOf(uid, &name, &primary)) return false;
    struct group gr {};
    struct group* found = nullptr;
    std::vector<char> scratch(16384);
    if (getgrnam_r(group.c_str(), &gr, scratch.data(), scratch.size(), &found) != 0 || !found)
        return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) return false;
    }
    for (int i = 0; i < count; ++i)
        if (groups[static_cast<size_t>(i)] == found->gr_gid) return true;
    return false;
}

// An error reply is a single field: the errno value in decimal.
wire::Fields Error(int e) {
    return {wire::Number(static_cast<uint64_t>(e))};
}

}  // namespace

// gethostname is given one byte less than the zero-filled buffer, so the host name stays
// NUL-terminated even when it is truncated. A user without a name shows as its decimal uid after
// the backslash.
std::string AccountName(uid_t uid) {
    char host[HOST_NAME_MAX + 1] = {};
    gethostname(host, sizeof host - 1);
    std::string name;
    if (!UserOf(uid, &name, nullptr)) name = std::to_string(uid);
    return std::string(host) + "\\" + name;
}

// Root is answered without any lookup. For other users the QueueReaders value is split into words,
// and the first entry that matches grants access; a missing value grants nothing.
bool MaySeeEveryJob(uid_t uid) {
    if (uid == 0) return true;
    kd::reg::Value v;
    if (!kd::reg::GetValue(kd::reg::Root::LocalMachine, kServiceKey, "QueueReaders", v))
        return false;
    std::string list = v.data;
    std::vector<std::string> entries;
    std::string word;
    // The appended comma flushes the last word. Commas, blanks, tabs, semicolons and NULs all
    // separate words, so "alice, 1001;@fax" yields alice, 1001 and @fax, and a value holding
    // several NUL-separated strings splits the same way. Empty words are dropped, so e[0] below
    // always exists.
    for (char c : list + ",") {
        if (c == ',' || c == ' ' || c == '\t' || c == ';' || c == '\0') {
            if (!word.empty()) entries.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    std::string name;
    // An entry is compared with the user name only when the user database knows the uid; the
    // decimal uid is compared in any case.
    const bool named = UserOf(uid, &name, nullptr);
    for (const std::string& e : entries) {
        if (e == "*") return true;
        if (e[0] == '@') {
            if (InGroup(uid, e.substr(1))) return true;
        } else if ((named && e == name) || e == std::to_string(uid)) {
            return true;
        }
    }
    return false;
}

namespace {

// A dword setting of the service; `fallback` when missing, of another type or 0.
uint32_t Setting(const char* name, uint32_t fallback) {
    // A value of zero counts as missing, so a setting of 0 falls back to the default instead of
    // setting a limit of zero.
    kd::reg::Value v;
    uint32_t n = 0;
    if (!kd::reg::GetValue(kd::reg::Root::LocalMachine, kServiceKey, name, v) ||
        !kd::reg::DwordOf(v, n) || n == 0)
        return fallback;
    return n;
}

}  // namespace

UserQuota ReadUserQuota() {
    const UserQuota defaults;
    UserQuota q;
    // QueueUserKilobytes is kept in KiB and shifted to bytes after widening to 64 bits: the
    // default of 200 MiB is offered as 204800, and a stored 1024 gives 1048576 bytes.
    q.jobs = Setting("QueueUserJobs", defaults.jobs);
    q.bytes = uint64_t(Setting("QueueUserKilobytes", static_cast<uint32_t>(defaults.bytes >> 10)))
              << 10;
    return q;
}

std::chrono::milliseconds ReadJobLifetime(std::chrono::milliseconds fallback) {
    // The fallback is cut to whole hours to serve as the default: 48 h stays 48, and 90 minutes
    // becomes 1. Because the setting is in hours, the result is always a whole number of hours.
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(fallback).count();
    return std::chrono::hours(Setting("QueueJobLifetimeHours", static_cast<uint32_t>(hours)));
}

Service::~Service() {
    std::map<uint32_t, std::thread> connections;
    {
        // The threads are joined outside lock_, because each connection thread ends in Closed,
        // which takes lock_; joining while holding the lock would wait forever. Shutting the
        // sockets down makes any pending Receive return, so those threads end.
        std::lock_guard<std::mutex> guard(lock_);
        connections.swap(connections_);
        // A client that keeps its connection open must not hold the service's end.
        for (auto& [serial, fd] : sockets_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& [serial, t] : connections)
        if (t.joinable()) t.join();
    // The socket file is removed only when this service bound it.
    if (listen_ >= 0) {
        close(listen_);
        unlink(path_.c_str());
    }
}

bool Service::Listen() {
    path_ = kd::fax::ServiceSocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path must leave room for its terminating NUL in sun_path; longer paths get ENAMETOOLONG.
    if (path_.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // The socket's folder is everything before the last slash, and it is created with mode 0755
    // before the probe.
    const std::string folder = path_.substr(0, path_.rfind('/'));
    if (!kd::sys::MakeDirs(folder, 0755)) return false;
    // A live service answers on the socket; a file left by a crashed one does not.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        const bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(probe);
        if (live) {
            errno = EADDRINUSE;
            return false;
        }
    }
    // A leftover socket file is unlinked so that bind can succeed. Any other kind of file at the
    // path is left in place and reported as EEXIST.
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return false;
        }
        unlink(path_.c_str());
    }
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) return false;
    // Mode 0666 lets every local user connect; users are told apart by their peer credentials, not
    // by file permissions. On failure, errno is saved across close so the caller sees the error of
    // the call that failed.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path_.c_str(), 0666) != 0 || listen(listen_, 32) != 0) {
        const int e = errno;
        close(listen_);
        listen_ = -1;
        errno = e;
        return false;
    }
    return true;
}

void Service::Serve(const std::atomic<bool>& stop) {
    // Serials start at 1 and key both connections_ and sockets_, so a connection stays
    // identifiable after its descriptor number has been reused.
    uint32_t serial = 0;
    while (!stop.load()) {
        {
            // Threads of finished connections are reaped first. A serial reaches closed_ only from
            // Closed, and after that its thread only returns, so joining here while holding lock_
            // never waits on the lock.
            std::vector<std::thread> done;
            std::lock_guard<std::mutex> guard(lock_);
            for (uint32_t s : closed_) {
                auto it = connections_.find(s);
                if (it == connections_.end()) continue;
                done.push_back(std::move(it->second));
                connections_.erase(it);
            }
            closed_.clear();
            for (auto& t : done) t.join();
        }
        pollfd p{listen_, POLLIN, 0};
        // The 200 ms timeout bounds how long a set stop flag goes unnoticed. A timeout, an
        // interrupted poll and a failed accept all simply start the next round.
        int n = poll(&p, 1, 200);
        if (n <= 0) continue;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel's peer credentials identify the user; a connection whose credentials cannot
        // be read is dropped.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            close(fd);
            continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        // Each user's own share: one user's connections never keep another user out.
        size_t& mine = perUser_[cred.uid];
        // perUser_[uid] creates a zero entry for a uid it has not seen. A connection is refused
        // when its uid already has connectionsPerUser connections open or the service has
        // `connections` in all. With the defaults, a uid holding 16 is refused while other users
        // still get in, up to 512 connections together.
        if (mine >= limits_.connectionsPerUser || connections_.size() >= limits_.connections) {
            // Only the first refusal for a uid is logged, until that uid closes a connection and
            // Closed clears the flag, so a client that keeps retrying cannot flood the log.
            if (!refusalLogged_[cred.uid])
                Log("connection of uid %u refused: it has %zu of %zu open, %zu in all",
                    static_cast<unsigned>(cred.uid), mine, limits_.connectionsPerUser,
                    connections_.size());
            refusalLogged_[cred.uid] = true;
            // The entry that operator[] created is removed again when the uid has nothing open, so
            // refused uids leave no counters behind.
            if (mine == 0) perUser_.erase(cred.uid);
            close(fd);
            continue;
        }
        ++mine;
        const uint32_t s = ++serial;
        sockets_[s] = fd;
        // The thread gets its own copies of fd, serial and credentials. It is registered while
        // lock_ is held, so Closed and the destructor always find it.
        connections_[s] = std::thread([this, fd, s, cred] { Connection(fd, s, cred); });
    }
}

// Runs on the connection's own thread as its last step. It closes the descriptor and drops it from
// the shutdown list, queues the serial for Serve to join, and frees one of the uid's connection
// slots (erasing the count when it reaches zero). It also lets the next refusal of that uid be
// logged again.
void Service::Closed(int fd, uint32_t serial, uid_t uid) {
    std::lock_guard<std::mutex> guard(lock_);
    close(fd);
    sockets_.erase(serial);
    closed_.push_back(serial);
    auto it = perUser_.find(uid);
    if (it != perUser_.end() && --it->second == 0) perUser_.erase(it);
    refusalLogged_.erase(uid);
}

void Service::Connection(int fd, uint32_t serial, ucred cred) {
    // The account name is resolved once per connection and used in every reply and log line.
    const std::string user = AccountName(cred.uid);
    for (;;) {
        wire::Fields request;
        int doc = -1;
        // Each request must arrive within limits_.idle; a timeout, a closed peer or a malformed
        // message ends the connection. A descriptor sent with the request arrives in doc.
        if (!wire::Receive(fd, request, &doc, static_cast<int>(limits_.idle.count()))) break;
        wire::Fields reply;
        // An empty request has no verb and falls through to the EPROTO reply.
        const std::string verb = request.empty() ? std::string() : request[0];
        if (verb == "hello") {
            reply = {"0", user};
        } else if (verb == "enum") {
            // Numbers, senders and document names are the submitter's business.
            const bool everyone = MaySeeEveryJob(cred.uid);
            std::vector<Job> jobs = queue_.Snapshot();
            // Other users' jobs are removed unless the caller may see every job.
            std::erase_if(jobs, [&](const Job& j) { return !everyone && j.uid != cred.uid; });
            // The reply is "0", then the job count, then kJobFieldCount fields for each job in
            // snapshot order.
            reply = {"0", wire::Number(jobs.size())};
            for (const Job& j : jobs) {
                const JobParams& p = j.params;
                wire::Fields f(wire::kJobFieldCount);
                f[wire::kJobId] = wire::Number(j.id);
                f[wire::kJobUser] = j.user;
                f[wire::kJobType] = wire::Number(JT_SEND);
                f[wire::kJobQueueStatus] = wire::Number(j.queueStatus);
                f[wire::kJobStatus] = wire::Number(j.deviceStatus);
                // Sizes that need more than 32 bits are clamped to 0xFFFFFFFF. The page count, job
                // type, schedule action and delivery report type are sent as fixed values.
                f[wire::kJobSize] = wire::Number(j.size > 0xFFFFFFFFu ? 0xFFFFFFFFu : j.size);
                f[wire::kJobPages] = "0";
                f[wire::kJobRecipientNumber] = p.recipientNumber;
                f[wire::kJobRecipientName] = p.recipientName;
                f[wire::kJobTsid] = p.tsid;
                f[wire::kJobSenderName] = p.senderName;
                f[wire::kJobSenderCompany] = p.senderCompany;
                f[wire::kJobSenderDept] = p.senderDept;
                f[wire::kJobBillingCode] = p.billingCode;
                f[wire::kJobScheduleAction] = wire::Number(JSA_NOW);
                f[wire::kJobDeliveryReportType] = wire::Number(DRT_NONE);
                f[wire::kJobDeliveryReportAddress] = p.deliveryReportAddress;
                f[wire::kJobDocumentName] = p.documentName;
                reply.insert(reply.end(), f.begin(), f.end());
            }
        } else if (verb == "submit") {
            // The checks run in order and the first failure wins. The request needs a document
            // descriptor and exactly kSubmitFieldCount fields after the verb, each at most
            // kMaxField bytes long and free of control characters, and the recipient number must
            // not be empty.
            int error = 0;
            std::string why;
            if (doc < 0) {
                error = EINVAL;
                why = "no document";
            } else if (request.size() != 1 + wire::kSubmitFieldCount) {
                error = EINVAL;
                why = "malformed request";
            } else {
                for (size_t i = 1; i < request.size() && error == 0; ++i) {
                    // Every field may end up in a protocol line or a log line.
                    if (request[i].size() > kMaxField ||
                        kd::text::HasControlCharacter(request[i])) {
                        error = EINVAL;
                        why = "a parameter is too long or holds a control character";
                    }
                }
                if (error == 0 && request[1 + wire::kSubmitRecipientNumber].empty()) {
                    error = EINVAL;
                    why = "no recipient number";
                }
            }
            // The quota is read again for every submission. Checking with 0 bytes only asks
            // whether the user may queue one more job before any document is read; Add checks
            // again with the real size.
            const UserQuota quota = ReadUserQuota();
            if (error == 0 && (error = queue_.CheckQuota(cred.uid, 0, quota)) != 0)
                why = "the user's quota of queued jobs is used up";
            uint32_t id = 0;
            // ReserveId reports failure as 0 with errno set.
            if (error == 0 && (id = queue_.ReserveId()) == 0) {
                error = errno;
                why = "no job number can be kept";
            }
            if (error == 0) {
                Job job;
                job.id = id;
                job.uid = cred.uid;
                job.user = user;
                auto field = [&](size_t i) { return request[1 + i]; };
                job.params.recipientNumber = field(wire::kSubmitRecipientNumber);
                job.params.recipientName = field(wire::kSubmitRecipientName);
                job.params.tsid = field(wire::kSubmitTsid);
                job.params.senderName = field(wire::kSubmitSenderName);
                job.params.senderCompany = field(wire::kSubmitSenderCompany);
                job.params.senderDept = field(wire::kSubmitSenderDept);
                job.params.billingCode = field(wire::kSubmitBillingCode);
                job.params.deliveryReportAddress = field(wire::kSubmitDeliveryReportAddress);
                job.params.documentName = field(wire::kSubmitDocumentName);
                // The image goes straight to its place in the queue folder, named after the
                // reserved id.
                job.file = queue_.ImagePath(job.id);
                // The submitter's connection: a document is no longer read once it goes away.
                DocumentResult d = TakeDocument(doc, job.file, cred.uid, fd, renderLimits_);
                if (d.error != 0) {
                    error = d.error;
                    why = d.why;
                } else {
                    job.size = d.size;
                    // The image path and the values logged below are copied first because job is
                    // moved into Add.
                    const std::string image = job.file;
                    const std::string to = job.params.recipientNumber;
                    const std::string name = job.params.documentName;
                    error = queue_.Add(std::move(job), quota);
                    if (error != 0) {
                        // Add leaves the image of a refused job to the caller, so it is removed
                        // here.
                        unlink(image.c_str());
                        why = error == EDQUOT
                                  ? "the user's quota of queued bytes or jobs is used up"
                                  : "the job file cannot be written";
                    } else {
                        Log("job %u submitted by <%s> for <%s>: %s document <%s>", id,
                            Shown(user).c_str(), Shown(to).c_str(), d.kind, Shown(name).c_str());
                        reply = {"0", wire::Number(id)};
                    }
                }
            }
            // Every refusal is logged with its reason and answered with the errno alone.
            if (error != 0) {
                Log("submission of <%s> refused: %s (%s)", Shown(user).c_str(), Shown(why).c_str(),
                    std::strerror(error));
                reply = Error(error);
            }
        } else {
            reply = Error(EPROTO);
        }
        // A passed descriptor is closed after each request whatever the verb, so descriptors sent
        // along with hello or enum do not pile up.
        if (doc >= 0) close(doc);
        // A failed send ends the connection just as a failed receive does.
        if (!wire::Send(fd, reply)) break;
    }
    // Closed runs whichever way the loop ended.
    Closed(fd, serial, cred.uid);
}

}  // namespace kd::faxd
