/*
 * Stages an output file under a hidden random name beside its destination, then moves it into
 * place. Create makes the empty temporary file and records both names, the writer fills
 * tempPath(), and Commit or Finish syncs and renames it. Discard, which the destructor also calls,
 * unlinks whatever is still staged; an empty temp_ is the only mark that nothing is staged.
 */
#include "client/faxdoc/staged_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/cpp/log.h"

namespace kd::faxdoc {

namespace {

// The leading dot keeps the half-written file out of folder listings that skip hidden names;
// ".part" out of the spool scan, which only takes image and job names.
std::string TempNameFor(const std::string& path) {
    uint32_t r = 0;
    // When the kernel cannot give random bytes at once, the process id and CPU clock are used
    // instead; O_EXCL in Create still refuses any name that exists.
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        r = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(clock());
    }
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", r);
    return dir + "." + base + suffix + ".part";
}

}  // namespace

StagedFile::~StagedFile() {
    Discard();
}

bool StagedFile::Create(const std::string& path) {
    // Drops any file staged earlier, so one object stages one file at a time.
    Discard();
    if (path.empty()) {
        errno = EINVAL;
        return false;
    }
    // A clash with another writer's temporary name is unlikely; a few tries settle it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temp = TempNameFor(path);
        // O_EXCL never opens an existing file, so a clash shows as EEXIST. The descriptor is
        // closed at once because the writer opens tempPath() itself.
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            close(fd);
            final_ = path;
            temp_ = temp;
            return true;
        }
        // Only a name clash is retried; any other error returns at once with open's errno.
        if (errno != EEXIST) return false;
    }
    return false;
}

bool StagedFile::Commit() {
    if (temp_.empty()) {
        errno = EINVAL;
        return false;
    }
    // Reopened by name because Create closed its descriptor; fsync flushes the writer's data
    // before the rename shows it under the final name.
    int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = fd >= 0 && fsync(fd) == 0;
    // Saved before close, which may change errno.
    int err = errno;
    if (fd >= 0) close(fd);
    if (ok && rename(temp_.c_str(), final_.c_str()) == 0) {
        temp_.clear();
        return true;
    }
    // When the sync succeeded, the failure was the rename, so its errno is reported instead.
    if (ok) err = errno;
    Discard();
    errno = err;
    return false;
}

void StagedFile::Discard() {
    if (!temp_.empty()) {
        int err = errno;
        unlink(temp_.c_str());
        errno = err;
        temp_.clear();
    }
}

bool StagedFile::Finish(bool written, const std::string& path) {
    if (!written) {
        LogPrintf("file write error: <%s> could not be written completely", path.c_str());
        Discard();
        return false;
    }
    if (!Commit()) {
        LogPrintf("file write error: can't put <%s> in place: %d %s", path.c_str(), errno,
                  strerror(errno));
        return false;
    }
    return true;
}

}  // namespace kd::faxdoc
