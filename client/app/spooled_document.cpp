/*
 * Opens a fax document named by an untrusted path only when it lies inside the spool folder. The
 * path is matched against the folder as configured or resolved, split into names with . and ..
 * refused, and walked one directory at a time from the resolved folder without following links;
 * the open file's real location is checked again before the descriptor is returned.
 */
#include "client/app/spooled_document.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "platform/system/folders.h"

namespace kd::client {

namespace {

// Owns one descriptor: closed on destruction or reset, handed out unclosed by release.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// The path of an open descriptor as the kernel knows it; empty on failure.
std::string RealPathOf(int fd) {
    char buf[PATH_MAX];
    // A failed or empty read gives an empty string, which the location check below rejects.
    ssize_t n = readlink(DescriptorPath(fd).c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// Always false; why may be null.
bool Fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

std::string DescriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

int OpenSpooledDocument(const char* path, std::string* why) {
    const std::string folder = kd::sys::JoinPath(kd::sys::PublicDocumentsDir(), "faxspool");
    char real[PATH_MAX];
    // The spool folder itself belongs to the machine; only what lies below it is the
    // requesters'.
    if (realpath(folder.c_str(), real) == nullptr) {
        Fail(why, "no fax spool folder");
        return -1;
    }
    const std::string spool = real;
    std::string_view rest(path);
    bool inside = false;
    // Either spelling of the folder is accepted: for /a/faxspool resolving to /b/faxspool,
    // /a/faxspool/u1/doc.tif leaves rest u1/doc.tif. The character after the prefix must be '/',
    // so /a/faxspool2/x does not match.
    for (const std::string& prefix : {folder, spool}) {
        if (rest.size() > prefix.size() && rest.compare(0, prefix.size(), prefix) == 0 &&
            rest[prefix.size()] == '/') {
            rest.remove_prefix(prefix.size() + 1);
            inside = true;
            break;
        }
    }
    if (!inside) {
        Fail(why, "not in the fax spool");
        return -1;
    }

    std::vector<std::string> parts;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        // Empty names from doubled or trailing slashes are skipped: u1//doc.tif gives u1 and
        // doc.tif.
        if (part.empty()) continue;
        if (part == "." || part == "..") {
            Fail(why, "not in the fax spool");
            return -1;
        }
        parts.emplace_back(part);
    }
    // A path naming the folder itself, such as /a/faxspool/, leaves no names.
    if (parts.empty()) {
        Fail(why, "not a file");
        return -1;
    }

    // The walk starts from the resolved folder, so links in the folder's own path are allowed but
    // none below it.
    Fd dir(open(spool.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        Fail(why, "no fax spool folder");
        return -1;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        // O_NOFOLLOW with O_DIRECTORY refuses a link in place of any intermediate folder.
        int next =
            openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            Fail(why, "folder " + parts[i] + " is a link or missing");
            return -1;
        }
        dir.reset(next);
    }
    // Non-blocking, so a pipe put in place of the document cannot stall the main thread.
    Fd doc(openat(dir.get(), parts.back().c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (doc.get() < 0) {
        Fail(why, "document is a link or unreadable");
        return -1;
    }
    struct stat st {};
    if (fstat(doc.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Fail(why, "not a regular file");
        return -1;
    }
    // A folder renamed out of the spool while the walk went on leaves us outside: the open file's
    // own location decides.
    const std::string where = RealPathOf(doc.get());
    // The kernel's path must start with the resolved folder plus '/' and name something below it.
    if (where.size() <= spool.size() + 1 || where.compare(0, spool.size(), spool) != 0 ||
        where[spool.size()] != '/') {
        Fail(why, "not in the fax spool");
        return -1;
    }
    // Ownership passes to the caller, who must close it.
    return doc.release();
}

}  // namespace kd::client
