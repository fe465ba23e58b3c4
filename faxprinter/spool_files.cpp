/*
 * Filesystem helpers for the spool folder. They create folder chains, make exclusive temporary
 * files, copy and write with retries on EINTR, flush files and folders, and give a temporary file
 * its final name without replacing an existing one. Errors come back as text built by SystemError
 * from errno.
 */
#include "faxprinter/spool_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kd::faxprinter {

std::string SystemError(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

bool MakeSpoolDirs(const std::string& path, unsigned mode, std::string& error) {
    if (path.empty()) {
        error = "empty spool folder name";
        return false;
    }
    // Each prefix ending before a slash, plus the whole path, is created in turn: "/a/b" makes
    // "/a", then "/a/b". Starting at 1 skips the empty prefix of an absolute path.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        // EEXIST is accepted even when the name is a file; the stat below catches that. `mode`,
        // further reduced by the umask, applies only to folders created here.
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            error = SystemError("cannot create " + part, errno);
            return false;
        }
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "not a folder: " + path;
        return false;
    }
    return true;
}

int CreateTemp(const std::string& dir, std::string& path, std::string& error) {
    std::string tmpl = dir + "/" + kTempPrefix + "XXXXXX.part";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // The 5 is the length of ".part". mkostemps replaces XXXXXX and creates the file exclusively.
    int fd = mkostemps(buf.data(), 5, O_CLOEXEC);
    if (fd < 0) {
        error = SystemError("cannot create a temporary file in " + dir, errno);
        return -1;
    }
    path = buf.data();
    return fd;
}

bool CopyStream(int in, int out, uint64_t maxBytes, const volatile sig_atomic_t* cancel,
                std::string& error) {
    std::vector<char> buf(64 * 1024);
    uint64_t total = 0;
    for (;;) {
        // Checked before every read. Because an interrupted read retries through the loop, a
        // signal is seen on the next pass.
        if (cancel && *cancel) {
            error = "cancelled";
            return false;
        }
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = SystemError("cannot read the document", errno);
            return false;
        }
        if (n == 0) return true;
        total += static_cast<uint64_t>(n);
        // The limit is checked before writing, so a document of exactly maxBytes passes and
        // nothing past the limit is written.
        if (total > maxBytes) {
            error = "document larger than " + std::to_string(maxBytes >> 20) + " MiB";
            return false;
        }
        if (!WriteAll(out, std::string(buf.data(), static_cast<size_t>(n)), error)) return false;
    }
}

bool WriteAll(int fd, const std::string& data, std::string& error) {
    size_t done = 0;
    while (done < data.size()) {
        // Partial writes are continued from where they stopped.
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = SystemError("cannot write", errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SyncPath(const std::string& path, std::string& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = SystemError("cannot open " + path, errno);
        return false;
    }
    int rc = fsync(fd);
    // errno is saved before close can change it.
    int err = errno;
    close(fd);
    if (rc != 0) {
        error = SystemError("cannot flush " + path, err);
        return false;
    }
    return true;
}

int PlaceFile(const std::string& temp, const std::string& dir, const std::string& name,
              std::string& error) {
    std::string target = dir + "/" + name;
    // Returns 1 when placed, 0 when the name exists (the temporary stays), and -1 on error.
    // RENAME_NOREPLACE makes the check and the rename one step.
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EEXIST) return 0;
        if (err != EINVAL && err != ENOSYS) {
            error = SystemError("cannot rename to " + target, err);
            return -1;
        }
        // File systems without the no-replace rename: a hard link fails on an existing name too.
        if (link(temp.c_str(), target.c_str()) != 0) {
            if (errno == EEXIST) return 0;
            error = SystemError("cannot rename to " + target, errno);
            return -1;
        }
        // After the link the file has both names; dropping the temporary one completes the move.
        unlink(temp.c_str());
    }
    // The folder is flushed so the new entry survives a crash. If this fails, -1 is returned
    // although the file already has its new name.
    return SyncPath(dir, error) ? 1 : -1;
}

}  // namespace kd::faxprinter
