/*
 * Turns one document into a placed fax image plus a job file in the spool folder. PrintToSpool
 * copies the input into a temporary file there and detects its kind. A TIFF is passed through or
 * converted; PDF and PostScript are rendered by Ghostscript. The result is re-inspected, flushed,
 * and renamed under a free GUID-based name; then the job file is written, flushed and placed under
 * the matching name. Each temporary or placed file is held by a TempFile, which unlinks it on any
 * early return until Release hands it on.
 */
#include "faxprinter/print_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <string_view>

#include "common/cpp/timetext.h"
#include "common/fax/job_file.h"
#include "faxprinter/fax_tiff.h"
#include "faxprinter/spool_files.h"
#include "platform/ghostscript/ghostscript.h"

namespace kd::faxprinter {
namespace {

using kd::gs::DocumentKind;
using kd::gs::GhostscriptComplaint;
using kd::gs::GhostscriptRun;

// The copied document may be at most 1 GiB (1 << 30 bytes).
constexpr uint64_t kMaxDocument = 1ull << 30;
constexpr int kNameAttempts = 20;

// Removes the temporary file it owns unless it was handed on.
class TempFile {
  public:
    TempFile() = default;
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // The file already held is removed first. The source's path is cleared so only one owner ever
    // unlinks it. With copying deleted and no move constructor declared, objects are moved only by
    // assignment.
    TempFile& operator=(TempFile&& o) noexcept {
        Remove();
        path_ = std::move(o.path_);
        o.path_.clear();
        return *this;
    }
    ~TempFile() { Remove(); }
    const std::string& path() const { return path_; }
    // Forgets the path without unlinking; used once the file has been renamed into place.
    void Release() { path_.clear(); }
    void Remove() {
        if (!path_.empty()) unlink(path_.c_str());
        path_.clear();
    }

  private:
    std::string path_;
};

// The kind of the document from its first bytes; `empty` tells an empty file.
kd::gs::DocumentKind DetectKind(const std::string& path, bool& empty) {
    char head[1024];
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kd::gs::DocumentKind::Unknown;
    // At most 1024 bytes are read. If open fails, `empty` is left as the caller set it, so the
    // document counts as of unknown kind.
    ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    empty = n <= 0;
    if (n <= 0) return kd::gs::DocumentKind::Unknown;
    return kd::gs::DetectDocumentKind(std::string_view(head, static_cast<size_t>(n)));
}

std::string AbsoluteFolder(const std::string& dir) {
    // A relative folder is joined to the current directory so the returned paths are full. If
    // getcwd fails, the folder stays relative.
    if (!dir.empty() && dir[0] == '/') return dir;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return dir;
    return std::string(cwd) + "/" + dir;
}

PrintResult Fail(Failure f, std::string error) {
    PrintResult r;
    r.failure = f;
    r.error = std::move(error);
    return r;
}

// Short names: FILE holds at most 31 characters in the client.
std::string BaseName(const std::string& guid) {
    // Hyphens are dropped and 12 characters kept: "01234567-89ab-..." gives "fx_0123456789ab", 19
    // characters with ".tif".
    std::string hex;
    for (char c : guid)
        if (c != '-') hex += c;
    return "fx_" + hex.substr(0, 12);
}

}  // namespace

PrintResult PrintToSpool(const PrintRequest& rq) {
    std::string error;
    const std::string dir = AbsoluteFolder(rq.spoolDir);
    if (!MakeSpoolDirs(dir, 0700, error)) return Fail(Failure::Environment, error);

    // The document is copied first: it may be a pipe, and Ghostscript reads it from a path.
    std::string path;
    int fd = CreateTemp(dir, path, error);
    if (fd < 0) return Fail(Failure::Environment, error);
    TempFile document(path);
    // Cancellation is told from other copy failures by the flag itself, not by the error text.
    bool copied = CopyStream(rq.input, fd, kMaxDocument, rq.cancel, error);
    close(fd);
    if (!copied)
        return Fail(rq.cancel && *rq.cancel ? Failure::Cancelled : Failure::Environment, error);

    bool empty = false;
    DocumentKind kind = DetectKind(document.path(), empty);
    if (empty) return Fail(Failure::Document, "the document is empty");
    if (kind == DocumentKind::Unknown)
        return Fail(Failure::Document, "the document is neither PDF, PostScript nor TIFF");

    TempFile image;
    TiffFacts facts;
    if (kind == DocumentKind::Tiff) {
        if (!InspectTiff(document.path(), facts, error)) return Fail(Failure::Document, error);
        if (facts.isFax) {
            // Moving clears `document`, so the later document.Remove() leaves the image alone.
            image = std::move(document);  // already a fax image: it is passed on as it is
        } else {
            fd = CreateTemp(dir, path, error);
            if (fd < 0) return Fail(Failure::Environment, error);
            close(fd);
            // The target is a fresh, closed temporary. Owning it as `image` removes partial output
            // if conversion fails.
            image = TempFile(path);
            unsigned pages = 0;
            bool writeFailed = false;
            if (!ConvertTiffToFax(document.path(), image.path(), pages, writeFailed, error))
                return Fail(writeFailed ? Failure::Environment : Failure::Document,
                            "cannot convert the TIFF: " + error);
        }
    } else {
        fd = CreateTemp(dir, path, error);
        if (fd < 0) return Fail(Failure::Environment, error);
        close(fd);
        image = TempFile(path);
        GhostscriptRun gs = kd::gs::RunGhostscript(
            rq.ghostscript, kd::gs::FaxArguments(document.path(), image.path()), rq.timeout,
            rq.cancel);
        if (!gs.started) return Fail(Failure::Environment, gs.messages);
        if (gs.cancelled) return Fail(Failure::Cancelled, "cancelled");
        // timeout is in milliseconds, so the count is divided by 1000 for the message.
        if (gs.timedOut)
            return Fail(Failure::Document, "Ghostscript did not finish within " +
                                               std::to_string(rq.timeout.count() / 1000) +
                                               " seconds");
        if (gs.exitCode != 0)
            return Fail(Failure::Document, "Ghostscript failed with exit code " +
                                               std::to_string(gs.exitCode) + ": " +
                                               GhostscriptComplaint(gs.messages));
        // Ghostscript also ends well on a PDF it could not open, having drawn nothing.
        off_t size = 0;
        // The size comes from seeking to the end. If open fails, size stays 0 and the run counts
        // as having produced no pages.
        int ifd = open(image.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (ifd >= 0) {
            size = lseek(ifd, 0, SEEK_END);
            close(ifd);
        }
        if (size <= 0) {
            std::string why = GhostscriptComplaint(gs.messages);
            return Fail(Failure::Document,
                        "Ghostscript produced no pages" + (why.empty() ? "" : ": " + why));
        }
    }
    document.Remove();

    // The image as it will be sent must itself be a readable fax image.
    if (!InspectTiff(image.path(), facts, error))
        return Fail(Failure::Document, "the fax image is unreadable: " + error);
    if (!facts.isFax || facts.pages == 0)
        return Fail(Failure::Document, "the rendered pages are not a fax image");
    // The data is flushed before the rename, so the named image is whole after a crash.
    if (!SyncPath(image.path(), error)) return Fail(Failure::Environment, error);

    kd::fax::JobFields job;
    job.dcnr = rq.dcnr;
    job.dcnm = rq.documentName;
    job.nmbr = rq.number;
    job.name = rq.name;
    job.odlg = rq.dialog.value_or(0);
    job.odlgChosen = rq.dialog.has_value();
    // Seconds since the epoch, cut to 32 bits.
    job.date = static_cast<uint32_t>(time(nullptr));
    job.pgnm = facts.pages;

    // The image first, under a name nobody has; then the job file that points to it.
    std::string imageName;
    // PlaceFile returns 0 when the name is taken, so a new GUID is drawn; 1 ends the loop with the
    // name set.
    for (int i = 0; i < kNameAttempts && imageName.empty(); ++i) {
        job.guid = NewGuidText();
        if (job.guid.empty()) return Fail(Failure::Environment, "no random numbers for a GUID");
        std::string candidate = BaseName(job.guid) + ".tif";
        int placed = PlaceFile(image.path(), dir, candidate, error);
        if (placed < 0) return Fail(Failure::Environment, error);
        if (placed == 1) imageName = candidate;
    }
    if (imageName.empty()) return Fail(Failure::Environment, "no free file name in " + dir);
    // The temporary name no longer exists after the rename; placedImage now owns the final name.
    image.Release();
    TempFile placedImage(dir + "/" + imageName);  // removed again if the job file fails
    job.file = imageName;

    fd = CreateTemp(dir, path, error);
    if (fd < 0) return Fail(Failure::Environment, error);
    TempFile jobTemp(path);
    // The job text is written, flushed and closed, with each error checked, before it gets a
    // visible name.
    bool written = WriteAll(fd, kd::fax::FormatJobText(job), error);
    if (written && fsync(fd) != 0) {
        error = SystemError("cannot flush the job file", errno);
        written = false;
    }
    if (close(fd) != 0 && written) {
        error = SystemError("cannot write the job file", errno);
        written = false;
    }
    if (!written) return Fail(Failure::Environment, error);

    // The job shares the image's stem: "fx_0123456789ab.tif" gives "fx_0123456789ab.kdj". If that
    // name is taken, a fresh GUID stem is used, while the GUID inside the job keeps the image's.
    std::string jobName = imageName.substr(0, imageName.size() - 4) + ".kdj";
    for (int i = 1; i <= kNameAttempts; ++i) {
        int placed = PlaceFile(jobTemp.path(), dir, jobName, error);
        if (placed < 0) return Fail(Failure::Environment, error);
        if (placed == 1) break;
        if (i == kNameAttempts) return Fail(Failure::Environment, "no free file name in " + dir);
        jobName = BaseName(NewGuidText()) + ".kdj";
    }
    // Both files are kept only once the job file is in place.
    jobTemp.Release();
    placedImage.Release();

    PrintResult r;
    r.jobFile = dir + "/" + jobName;
    r.imageFile = dir + "/" + imageName;
    r.pages = facts.pages;
    return r;
}

}  // namespace kd::faxprinter
