#include "platform/faxservice/documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/ghostscript/ghostscript.h"
#include "platform/system/folders.h"

namespace kd::faxd {

namespace {

// Root's documents are read by the unprivileged overflow account: uid 0 without capabilities
// still owns the system's files.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// Files the page check may write (its log).
constexpr uint64_t kCheckFileBytes = 16ull << 20;
// Less than this left on the queue's file system when a render fails: the disk was full.
constexpr uint64_t kFullBelow = 256ull << 10;
constexpr int kMaxTreeDepth = 16;
constexpr std::string_view kWorkSuffix = ".work";

DocumentResult Failed(int error, std::string why) {
    DocumentResult r;
    r.error = error;
    r.why = std::move(why);
    return r;
}

std::string SystemText(const char* what, int e) {
    return std::string(what) + ": " + std::strerror(e);
}

// Removes the file it names unless released.
struct Remove {
    std::string path;
    ~Remove() {
        if (!path.empty()) unlink(path.c_str());
    }
};

// Removes `name` below `parent`, a folder with whatever a user's program left in it; nothing
// is followed.
void RemoveTree(int parent, const char* name, int depth) {
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && depth < kMaxTreeDepth) {
        if (DIR* d = fdopendir(fd)) {
            std::vector<std::string> names;
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.push_back(e->d_name);
            for (const std::string& n : names) RemoveTree(dirfd(d), n.c_str(), depth + 1);
            closedir(d);
            fd = -1;
        }
    }
    if (fd >= 0) close(fd);
    unlinkat(parent, name, AT_REMOVEDIR);
}

// A folder of the queue that one reader works in, owned by the user it runs as; removed with
// everything in it at the end. Only that reader reaches it: the queue around it is root's own.
class WorkFolder {
  public:
    WorkFolder(const std::string& path, uid_t uid, gid_t gid) : path_(path) {
        const std::string parent = path.substr(0, path.rfind('/'));
        parent_ = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent_ < 0) return;
        name_ = path.substr(path.rfind('/') + 1);
        RemoveTree(parent_, name_.c_str(), 0);  // left by a service that ended meanwhile
        if (mkdirat(parent_, name_.c_str(), 0700) != 0) return;
        fd_ = openat(parent_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ >= 0 && (fchown(fd_, uid, gid) != 0 || fchmod(fd_, 0700) != 0)) {
            const int e = errno;
            close(fd_);
            fd_ = -1;
            errno = e;
        }
    }
    ~WorkFolder() {
        if (fd_ >= 0) close(fd_);
        if (parent_ >= 0) {
            RemoveTree(parent_, name_.c_str(), 0);
            close(parent_);
        }
    }
    int fd() const { return fd_; }

  private:
    std::string path_, name_;
    int parent_ = -1;
    int fd_ = -1;
};

// The documents being read per submitter.
class ReaderSlot {
  public:
    ReaderSlot(uid_t uid, int most) : uid_(uid) {
        std::lock_guard<std::mutex> guard(Lock());
        int& n = Running()[uid];
        held_ = n < most;
        if (held_) ++n;
    }
    ~ReaderSlot() {
        if (!held_) return;
        std::lock_guard<std::mutex> guard(Lock());
        if (--Running()[uid_] == 0) Running().erase(uid_);
    }
    bool held() const { return held_; }

  private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::map<uid_t, int>& Running() {
        static std::map<uid_t, int> running;
        return running;
    }
    uid_t uid_;
    bool held_ = false;
};

// Who reads the documents of `owner`: that user with their groups, or nobody for root and for
// a user the user database does not know.
kd::gs::Confinement ReaderOf(uid_t owner) {
    kd::gs::Confinement c;
    c.uid = owner == 0 ? kNobody : owner;
    c.gid = kNoGroup;
    if (owner == 0) return c;
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    for (int tries = 0; tries < 4; ++tries) {
        int rc = getpwuid_r(owner, &pw, scratch.data(), scratch.size(), &found);
        if (rc != ERANGE) break;
        scratch.resize(scratch.size() * 4);
    }
    if (found == nullptr || pw.pw_name == nullptr) return c;
    c.gid = pw.pw_gid;
    int count = 64;
    c.groups.resize(static_cast<size_t>(count));
    if (getgrouplist(pw.pw_name, pw.pw_gid, c.groups.data(), &count) < 0) {
        c.groups.resize(static_cast<size_t>(count));
        if (getgrouplist(pw.pw_name, pw.pw_gid, c.groups.data(), &count) < 0) count = 0;
    }
    c.groups.resize(static_cast<size_t>(count));
    return c;
}

// Copies `from` from its start to `to`'s current position; errno and `why` on failure.
bool CopyAll(int from, int to, uint64_t limit, uint64_t* copied, std::string* why) {
    char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = SystemText("cannot read the document", errno);
            return false;
        }
        if (n == 0) return true;
        at += n;
        *copied += static_cast<uint64_t>(n);
        if (*copied > limit) {
            errno = EFBIG;
            *why = "the document is larger than the service takes";
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                *why = SystemText("cannot write the queue file", errno);
                return false;
            }
            done += w;
        }
    }
}

int CreateNew(int folder, const std::string& name, mode_t mode) {
    return openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Copies a document into a new file of `folder`, synced.
DocumentResult CopyInto(int document, int folder, const std::string& name, mode_t mode) {
    int out = CreateNew(folder, name, mode);
    if (out < 0) return Failed(errno, SystemText("cannot create the queue file", errno));
    uint64_t copied = 0;
    std::string why;
    int e = 0;
    if (!CopyAll(document, out, kMaxDocumentBytes, &copied, &why)) {
        e = errno;
    } else if (fsync(out) != 0) {
        e = errno;
        why = SystemText("cannot write the queue file", e);
    }
    if (close(out) != 0 && e == 0) {
        e = errno;
        why = SystemText("cannot write the queue file", e);
    }
    if (e != 0) return Failed(e, why);
    return {};
}

bool DiskFull(int folder, const std::string& messages) {
    struct statvfs fs {};
    if (fstatvfs(folder, &fs) == 0 &&
        static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize) < kFullBelow)
        return true;
    return messages.find(std::strerror(ENOSPC)) != std::string::npos;
}

// A failed reader's run as the submitter's error.
DocumentResult ReaderFailed(const kd::gs::GhostscriptRun& run, const char* who, int folder,
                            const RenderLimits& limits) {
    if (!run.started) return Failed(EBADMSG, std::string(who) + " cannot start: " + run.messages);
    if (run.peerGone)
        return Failed(ECONNABORTED, "the submitter went away; its document was no longer read");
    if (run.tooManyPages)
        return Failed(EFBIG, "the document has more than " + std::to_string(limits.pages) +
                                 " pages; stopped after " + std::to_string(run.pages));
    if (run.tooLarge) return Failed(EFBIG, std::string(who) + " wrote more than it may");
    if (run.timedOut)
        return Failed(EBADMSG, std::string(who) + " did not finish in time (" +
                                   std::to_string(limits.time.count() / 1000) + " s)");
    if (DiskFull(folder, run.messages))
        return Failed(ENOSPC, std::string(who) + " found the disk full");
    return Failed(EBADMSG, std::string(who) + " failed with exit code " +
                               std::to_string(run.exitCode) + ": " +
                               kd::gs::GhostscriptComplaint(run.messages));
}

kd::gs::Confinement Limited(kd::gs::Confinement c, int folder, int connection,
                            const RenderLimits& limits) {
    c.folder = folder;
    c.peer = connection;
    c.maxMemory = limits.memory;
    c.maxCpuSeconds = static_cast<unsigned>((limits.time.count() + 999) / 1000);
    return c;
}

// Checks every page of the fax image `image` (read through a descriptor of its own, which the
// reader cannot write through) with the fax documents library's own reader.
DocumentResult CheckPages(const std::string& image, const kd::gs::Confinement& reader,
                          const RenderLimits& limits) {
    int in = open(image.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return Failed(errno, SystemText("cannot open the queue file", errno));
    kd::gs::Confinement c = reader;
    c.input = in;
    c.maxFileSize = kCheckFileBytes;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The helpers of a sanitizer build reserve terabytes of address space for their shadow
    // memory and take their options from the environment; the limit on pages and time stays.
    c.maxMemory = 0;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char* v = std::getenv(name)) c.environment.push_back(std::string(name) + "=" + v);
#endif
    kd::gs::GhostscriptRun run =
        kd::gs::RunGhostscript(PageCheckProgram(), {"check", "-"}, limits.time, nullptr, &c);
    close(in);
    if (run.started && !run.timedOut && !run.peerGone && run.exitCode == 0) return {};
    if (run.started && !run.timedOut && !run.peerGone && run.exitCode == 1) {
        std::string text = kd::gs::GhostscriptComplaint(run.messages);
        return Failed(EBADMSG, "the fax image's pages do not read" +
                                   (text.empty() ? std::string() : ": " + text));
    }
    return ReaderFailed(run, "the page check", reader.folder, limits);
}

}  // namespace

void RemoveWorkFolders(const std::string& queue) {
    int fd = open(queue.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        const std::string_view n(e->d_name);
        if (n.size() > kWorkSuffix.size() && n.substr(n.size() - kWorkSuffix.size()) == kWorkSuffix)
            names.emplace_back(n);
    }
    for (const std::string& n : names) RemoveTree(dirfd(d), n.c_str(), 0);
    closedir(d);
}

std::string PageCheckProgram() {
    const char* env = std::getenv("KELDORA_FAXDOC");
    if (env != nullptr && env[0] == '/') return env;
    // The service is installed in sbin, the tool in bin beside it.
    const std::string installed = kd::sys::JoinPath(kd::sys::ProgramFolder(), "../bin/faxdoc");
    if (access(installed.c_str(), X_OK) == 0) return installed;
    return "faxdoc";
}

DocumentResult TakeDocument(int fd, const std::string& target, uid_t owner, int connection,
                            const RenderLimits& limits) {
    struct stat st {};
    // Only a regular file: a pipe or a device could keep the service waiting for ever.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Failed(EINVAL, "the document is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes)
        return Failed(EFBIG, "the document is larger than the service takes");

    char head[1024];
    ssize_t n = pread(fd, head, sizeof head, 0);
    if (n < 0) return Failed(errno, SystemText("cannot read the document", errno));
    const kd::gs::DocumentKind kind =
        kd::gs::DetectDocumentKind(std::string_view(head, static_cast<size_t>(n)));
    if (kind == kd::gs::DocumentKind::Unknown)
        return Failed(EBADMSG, n == 0 ? "the document is empty"
                                      : "the document is neither TIFF, PDF nor PostScript");

    ReaderSlot slot(owner, limits.perUser);
    if (!slot.held())
        return Failed(EBUSY, std::to_string(limits.perUser) +
                                 " documents of this user are being read already");
    kd::gs::Confinement reader = ReaderOf(owner);
    WorkFolder work(target + std::string(kWorkSuffix), reader.uid, reader.gid);
    if (work.fd() < 0) return Failed(errno, SystemText("cannot make a work folder", errno));
    reader = Limited(reader, work.fd(), connection, limits);

    const std::string queue = target.substr(0, target.rfind('/'));
    const std::string name = target.substr(target.rfind('/') + 1);
    int queueFd = open(queue.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (queueFd < 0) return Failed(errno, SystemText("cannot open the queue folder", errno));
    struct CloseFd {
        int fd;
        ~CloseFd() { close(fd); }
    } closeQueue{queueFd};

    DocumentResult r;
    Remove image{target};
    if (kind == kd::gs::DocumentKind::Tiff) {
        // The copy that is queued is the copy that is checked; the check cannot change it.
        r = CopyInto(fd, queueFd, name, 0600);
        if (r.error != 0) return r;
        r = CheckPages(target, reader, limits);
        if (r.error != 0) return r;
        r.kind = "TIFF";
    } else {
        // The reader's own folder holds the document (root's, readable) and the image it makes.
        r = CopyInto(fd, work.fd(), "document", 0644);
        if (r.error != 0) return r;
        kd::gs::Confinement c = reader;
        c.maxFileSize = kMaxDocumentBytes;
        c.maxPages = limits.pages;
        kd::gs::GhostscriptRun gs = kd::gs::RunGhostscript(
            "gs", kd::gs::FaxArguments("document", "image.tif", true), limits.time, nullptr, &c);
        // Ghostscript ends well with its pages cut short when the disk fills up under it.
        if (!gs.started || gs.peerGone || gs.tooManyPages || gs.tooLarge || gs.timedOut ||
            gs.exitCode != 0 || DiskFull(work.fd(), gs.messages))
            return ReaderFailed(gs, "Ghostscript", work.fd(), limits);
        // Whatever the reader left under the name: only a plain file of its own with no other
        // name is taken. The queue links the very file looked at, so no name the reader could
        // still change is followed, and the image is not copied on a disk that may be full.
        int out = openat(work.fd(), "image.tif", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat made {};
        if (out < 0 || fstat(out, &made) != 0 || !S_ISREG(made.st_mode) ||
            made.st_uid != reader.uid || made.st_nlink != 1 || made.st_size <= 0) {
            if (out >= 0) close(out);
            return Failed(EBADMSG, "no pages came out of the document");
        }
        const std::string self = "/proc/self/fd/" + std::to_string(out);
        const bool linked =
            fchown(out, owner, static_cast<gid_t>(-1)) == 0 && fchmod(out, 0600) == 0 &&
            linkat(AT_FDCWD, self.c_str(), queueFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        const int e = errno;
        close(out);
        if (!linked) return Failed(e, SystemText("cannot put the image into the queue", e));
        r.kind = kind == kd::gs::DocumentKind::Pdf ? "PDF" : "PostScript";
    }
    struct stat img {};
    if (lstat(target.c_str(), &img) != 0 || !S_ISREG(img.st_mode) || img.st_size <= 0)
        return Failed(EBADMSG, "no pages came out of the document");
    // The image belongs to its submitter, so a provider can hand it on to that user alone.
    if (chown(target.c_str(), owner, static_cast<gid_t>(-1)) != 0 ||
        chmod(target.c_str(), 0600) != 0)
        return Failed(errno, SystemText("cannot give the queue file its owner", errno));
    r.size = static_cast<uint64_t>(img.st_size);
    image.path.clear();
    return r;
}

}  // namespace kd::faxd
