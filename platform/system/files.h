// Whole-file reads and crash-safe replacement of files.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace kd::sys {

// Writes all `n` bytes, going on after short writes and interrupted calls. False with errno.
bool WriteAll(int fd, const void* data, size_t n);

// Reads the whole file, refusing files larger than `maxBytes` (errno EFBIG). False with errno.
bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes = 64u << 20);
// The same, and `identity` receives the fstat of the very file that was read (inode, size, times),
// so a caller can tell later whether the file is still the one it read.
bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes,
                   struct stat* identity);

// Replaces `path` atomically: writes a temporary file beside it, fsyncs it, renames it over the
// target and fsyncs the folder. Readers see either the old or the new file, never a mixture;
// a full disk or a crash leaves the old file as it was. False with errno set. `written`, when
// given, receives the status of the new file (a rename keeps its inode and modification time).
bool WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode = 0644,
                     struct stat* written = nullptr);

// An exclusive advisory lock on `path` (created when missing), released by the destructor.
class FileLock {
  public:
    explicit FileLock(const std::string& path);  // blocks until the lock is taken
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();
    bool locked() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace kd::sys
