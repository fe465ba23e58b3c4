/*
 * Appends each entry as one compact JSON line to a file opened with O_APPEND. Write does nothing
 * until Open has succeeded.
 */
#include "counterparts/server/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ksim {

std::string DumpJson(const Json& j) {
    // An indent of -1 gives single-line output, so an entry can never span several journal lines.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Journal::~Journal() {
    if (fd_ >= 0) close(fd_);
}

bool Journal::Open(const std::string& path, std::string* error) {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        *error = "cannot open journal " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Journal::Write(const Json& entry) {
    if (fd_ < 0) return;
    std::string line = DumpJson(entry) + "\n";
    std::lock_guard<std::mutex> lock(mu_);
    size_t done = 0;
    // The loop retries partial writes and EINTR while holding the lock. On any other failure it
    // reports to stderr and drops the rest of the line.
    while (done < line.size()) {
        ssize_t n = write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "journal write failed: %s\n", std::strerror(errno));
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace ksim
