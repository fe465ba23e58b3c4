// The fax service's socket: every local user may connect; each connection is served on a thread
// of its own and knows its user from the kernel's peer credentials. Requests: "hello" (who am
// I), "submit" (a document as a descriptor with the job's parameters), "enum" (the queue, for
// the users the setting QueueReaders allows).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/faxservice/documents.h"
#include "platform/faxservice/queue.h"

namespace kd::faxd {

// Who may list the queue: the machine hive's value QueueReaders under the fax service's key
// "SOFTWARE\Microsoft\Fax", a text (or text list) of user names and "@group" entries separated
// by commas or blanks. Missing, empty or "*": every local user. Root always may.
inline constexpr const char kServiceKey[] = "SOFTWARE\\Microsoft\\Fax";
bool MayListQueue(uid_t uid);
// "host\name" for a user id (its number when the user database has no name).
std::string AccountName(uid_t uid);

class Service {
  public:
    Service(Queue& queue, RenderLimits renderLimits) : queue_(queue), renderLimits_(renderLimits) {}
    ~Service();
    // Binds the socket (mode 0666). False with errno; EADDRINUSE when a live service answers.
    bool Listen();
    // Serves until `stop` is set (looked at every 200 ms).
    void Serve(const std::atomic<bool>& stop);

  private:
    void Connection(int fd, uint32_t serial);
    int listen_ = -1;
    std::string path_;
    Queue& queue_;
    RenderLimits renderLimits_;
    std::mutex lock_;
    std::map<uint32_t, std::thread> connections_;
    std::map<uint32_t, int> sockets_;  // of the open connections, shut down when the service ends
    std::vector<uint32_t> closed_;
};

}  // namespace kd::faxd
