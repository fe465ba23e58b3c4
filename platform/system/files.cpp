/*
 * Reads whole files under a size cap, replaces files by writing a temporary file and renaming it
 * over the target, and holds exclusive flock locks. The `identity` overload of ReadWholeFile and
 * the `written` stat of WriteFileAtomic both come from fstat on the open descriptor, so a caller
 * can compare inode and times to tell whether a file is still the one it read or wrote. FileLock
 * takes its lock in the constructor and releases it only by closing the descriptor in the
 * destructor.
 */
#include "platform/system/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kd::sys {
namespace {

// "a/b" gives "a", "/x" gives "/", and "x" gives ".", so the folder fsync after a rename opens the
// folder that really holds the file.
std::string FolderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // A short write just moves `p` on and loops; an interrupted call is retried.
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes) {
    return ReadWholeFile(path, out, maxBytes, nullptr);
}

bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes,
                   struct stat* identity) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // fstat on the descriptor, not on the path, so the identity matches the bytes read even if the
    // path is replaced meanwhile.
    if (identity && fstat(fd, identity) != 0) {
        // close may overwrite errno, so the first error is saved and restored.
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        // Checked before appending: with maxBytes 10, 8 bytes held and 5 more read, the call fails
        // with EFBIG; a file of exactly maxBytes passes.
        if (out.size() + static_cast<size_t>(n) > maxBytes) {
            close(fd);
            errno = EFBIG;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode,
                     struct stat* written) {
    // The temporary file sits in the same folder as the target, so the rename stays on one file
    // system.
    std::string tmp = path + ".tmp.XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // The && chain stops at the first failing step, leaving its errno; fstat runs before the
    // rename, so `written` describes the file that will be at `path`.
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0 &&
              (written == nullptr || fstat(fd, written) == 0);
    int e = errno;
    // A failing close only counts when nothing failed before, so the first error is the one
    // reported.
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    // On any failure the temporary file is removed and the target is left untouched.
    if (!ok) {
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    // The rename itself must survive a power cut too.
    int dfd = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The result stays true whatever happens to the folder sync; the rename has already taken
    // place.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

FileLock::FileLock(const std::string& path) {
    // O_CREAT makes the lock file on first use; its contents are never read or written.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    // Interrupted waits are retried; any other error leaves fd_ at -1, so locked() reports false.
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            fd_ = -1;
            return;
        }
    }
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the flock
}

}  // namespace kd::sys
