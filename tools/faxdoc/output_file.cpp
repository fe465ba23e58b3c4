/*
 * Faxdoc outputs appear under their target name only when complete. WriteOutput passes in-memory
 * data to an atomic file write. OutputFile creates an empty temporary file beside the target for
 * writers that need a path. Commit syncs that file, renames it over the target, then syncs the
 * folder, and the destructor removes any temporary file that was never committed.
 */
#include "tools/faxdoc/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/system/files.h"

bool WriteOutput(const std::string& path, const std::string& data) {
    return kd::sys::WriteFileAtomic(path, data);
}

OutputFile::OutputFile(const std::string& target) : target_(target) {
    std::string tmp = target + ".tmp.XXXXXX";
    // mkostemp fills in the XXXXXX of tmp's own buffer and creates the file with mode 0600; the
    // fchmod widens it to 0644.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return;
    fchmod(fd, 0644);
    close(fd);
    temp_ = tmp;
}

OutputFile::~OutputFile() {
    if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

bool OutputFile::Commit() {
    if (temp_.empty()) return false;
    int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool synced = fsync(fd) == 0;
    // errno is saved because close may change it, and Commit promises errno when it returns false.
    int e = errno;
    close(fd);
    if (!synced) {
        errno = e;
        return false;
    }
    if (rename(temp_.c_str(), target_.c_str()) != 0) return false;
    committed_ = true;
    size_t slash = target_.rfind('/');
    // For example, "out.pdf" gives ".", "/out.pdf" gives "/", and "a/b/out.pdf" gives "a/b".
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : target_.substr(0, slash);
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}
