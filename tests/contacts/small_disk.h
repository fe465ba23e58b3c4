// A tiny file system of the test's own for the data folder, to run the contacts database out of
// space for real. The test process first moves into a mount namespace of its own (programs it
// starts inherit it), so a test that dies half-way leaves no mount behind on the machine; the
// destructor unmounts in any case. Mounting needs root, as the tests run; elsewhere the test
// says why it skips.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kd::test {

class SmallDisk {
  public:
    // Mounts a tmpfs of `kilobytes` on `where` (made when missing). Check ready() after.
    SmallDisk(const std::string& where, int kilobytes) : where_(where) {
        if (unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no mount namespace: ") + std::strerror(errno);
            return;
        }
        // Nothing mounted here may reach the machine's own namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
            return;
        }
        mkdir(where.c_str(), 0700);
        std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0700";
        if (mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) umount2(where_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ready() const { return mounted_; }
    const std::string& why() const { return why_; }

    // Writes a filler file until the file system refuses more, then gives `leaveBytes` back;
    // true when it ran full.
    bool Fill(off_t leaveBytes = 0) {
        std::string path = where_ + "/filler";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        char block[4096];
        std::memset(block, 'x', sizeof block);
        bool full = false;
        off_t size = 0;
        // The file system is small: the loop is bounded far above its size in blocks.
        for (int i = 0; i < 1 << 16 && !full; ++i) {
            ssize_t n = write(fd, block, sizeof block);
            if (n > 0) size += n;
            full = n < 0 && errno == ENOSPC;
            if (n < 0 && !full) break;
        }
        if (full && leaveBytes > 0)
            full = ftruncate(fd, size > leaveBytes ? size - leaveBytes : 0) == 0;
        close(fd);
        return full;
    }
    void Free() { unlink((where_ + "/filler").c_str()); }

  private:
    std::string where_;
    std::string why_;
    bool mounted_ = false;
};

}  // namespace kd::test
