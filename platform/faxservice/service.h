// The fax service's socket: every local user may connect; each connection is served on a thread
// of its own and knows its user from the kernel's peer credentials. Requests: "hello" (who am
// I), "submit" (a document as a descriptor with the job's parameters), "enum" (the caller's own
// jobs, or every job for root and the users the setting QueueReaders names). Each user may hold
// a few connections at once, so that no user can shut the others out, and idle ones are closed.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/faxservice/documents.h"
#include "platform/faxservice/queue.h"

namespace kd::faxd {

// The fax service's settings live in the machine hive under "SOFTWARE\Microsoft\Fax".
inline constexpr const char kServiceKey[] = "SOFTWARE\\Microsoft\\Fax";
// Whether `uid` sees every user's jobs in the queue, not only its own: root always; others when
// the value QueueReaders (a text or text list of user names, uids and "@group" entries
// separated by commas or blanks, "*" for everyone) names them.
bool MaySeeEveryJob(uid_t uid);
// The quota of every user: the dword values QueueUserJobs and QueueUserKilobytes; defaults for
// missing or unusable values.
UserQuota ReadUserQuota();
// How long an unsent job stays queued: the dword value QueueJobLifetimeHours (at least 1).
std::chrono::milliseconds ReadJobLifetime(std::chrono::milliseconds fallback);
// "host\name" for a user id (its number when the user database has no name).
std::string AccountName(uid_t uid);

struct ServiceLimits {
    size_t connectionsPerUser = 16;  // open connections of one uid
    size_t connections = 512;        // of all users together: bounds the service's threads
    // A connection that sends no request for this long is closed.
    std::chrono::milliseconds idle{std::chrono::seconds(30)};
};

class Service {
  public:
    Service(Queue& queue, RenderLimits renderLimits, ServiceLimits limits = {})
        : queue_(queue), renderLimits_(renderLimits), limits_(limits) {}
    ~Service();
    // Binds the socket (mode 0666). False with errno; EADDRINUSE when a live service answers.
    bool Listen();
    // Serves until `stop` is set (looked at every 200 ms).
    void Serve(const std::atomic<bool>& stop);

  private:
    void Connection(int fd, uint32_t serial, ucred cred);
    void Closed(int fd, uint32_t serial, uid_t uid);
    int listen_ = -1;
    std::string path_;
    Queue& queue_;
    RenderLimits renderLimits_;
    ServiceLimits limits_;
    std::mutex lock_;
    std::map<uid_t, size_t> perUser_;      // open connections of each uid
    std::map<uid_t, bool> refusalLogged_;  // one log line per uid until it closes one
    std::map<uint32_t, std::thread> connections_;
    std::map<uint32_t, int> sockets_;  // of the open connections, shut down when the service ends
    std::vector<uint32_t> closed_;
};

}  // namespace kd::faxd
