#include "platform/faxservice/documents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ghostscript/ghostscript.h"

namespace kd::faxd {

namespace {

DocumentResult Failed(int error, std::string why) {
    DocumentResult r;
    r.error = error;
    r.why = std::move(why);
    return r;
}

// Removes the file it names unless released.
struct Remove {
    std::string path;
    ~Remove() {
        if (!path.empty()) unlink(path.c_str());
    }
};

bool CopyAll(int from, int to, uint64_t* copied, std::string* why) {
    char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::string("cannot read the document: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        at += n;
        *copied += static_cast<uint64_t>(n);
        if (*copied > kMaxDocumentBytes) {
            errno = EFBIG;
            *why = "the document is larger than the service takes";
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                *why = std::string("cannot write the queue file: ") + std::strerror(errno);
                return false;
            }
            done += w;
        }
    }
}

int CreateNew(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

DocumentResult TakeDocument(int fd, const std::string& target, uid_t owner,
                            std::chrono::milliseconds renderLimit) {
    struct stat st {};
    // Only a regular file: a pipe or a device could keep the service waiting for ever.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Failed(EINVAL, "the document is not a regular file");
    if (static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes)
        return Failed(EFBIG, "the document is larger than the service takes");

    char head[1024];
    ssize_t n = pread(fd, head, sizeof head, 0);
    if (n < 0) return Failed(errno, std::string("cannot read the document: ") + strerror(errno));
    const kd::gs::DocumentKind kind =
        kd::gs::DetectDocumentKind(std::string_view(head, static_cast<size_t>(n)));
    if (kind == kd::gs::DocumentKind::Unknown)
        return Failed(EBADMSG, n == 0 ? "the document is empty"
                                      : "the document is neither TIFF, PDF nor PostScript");

    DocumentResult r;
    Remove image{target};
    if (kind == kd::gs::DocumentKind::Tiff) {
        int out = CreateNew(target);
        if (out < 0) return Failed(errno, "cannot create the queue file");
        uint64_t copied = 0;
        std::string why;
        bool ok = CopyAll(fd, out, &copied, &why) && fsync(out) == 0;
        const int e = errno;
        close(out);
        if (!ok) return Failed(e, why);
        r.kind = "TIFF";
    } else {
        // Ghostscript reads a path: the document is copied beside the image first.
        Remove input{target + ".in"};
        int in = CreateNew(input.path);
        if (in < 0) {
            input.path.clear();
            return Failed(errno, "cannot create the queue file");
        }
        uint64_t copied = 0;
        std::string why;
        bool ok = CopyAll(fd, in, &copied, &why);
        const int e = errno;
        close(in);
        if (!ok) return Failed(e, why);
        int out = CreateNew(target);
        if (out < 0) return Failed(errno, "cannot create the queue file");
        close(out);
        kd::gs::GhostscriptRun gs = kd::gs::RunGhostscript(
            "gs", kd::gs::FaxArguments(input.path, target), renderLimit, nullptr);
        if (!gs.started) return Failed(EBADMSG, "Ghostscript cannot start: " + gs.messages);
        if (gs.timedOut) return Failed(EBADMSG, "Ghostscript did not finish in time");
        if (gs.exitCode != 0)
            return Failed(EBADMSG, "Ghostscript failed with exit code " +
                                       std::to_string(gs.exitCode) + ": " +
                                       kd::gs::GhostscriptComplaint(gs.messages));
        r.kind = kind == kd::gs::DocumentKind::Pdf ? "PDF" : "PostScript";
    }
    struct stat img {};
    if (lstat(target.c_str(), &img) != 0 || !S_ISREG(img.st_mode) || img.st_size <= 0)
        return Failed(EBADMSG, "no pages came out of the document");
    // The image belongs to its submitter, so a provider can hand it on to that user alone.
    if (chown(target.c_str(), owner, static_cast<gid_t>(-1)) != 0 ||
        chmod(target.c_str(), 0600) != 0)
        return Failed(errno,
                      std::string("cannot give the queue file its owner: ") + std::strerror(errno));
    r.size = static_cast<uint64_t>(img.st_size);
    image.path.clear();
    return r;
}

}  // namespace kd::faxd
