// A submitted document into the queue: fax images (TIFF) go as they are once their pages read
// well, PDF and PostScript are rendered into a fax TIFF by Ghostscript as the fax printer renders
// them; anything else is refused as invalid data. Whatever reads a document runs as its
// submitter, without privileges and within limits, never with the service's root rights.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kd::faxd {

inline constexpr uint64_t kMaxDocumentBytes = 256ull << 20;
// The most pages the fax documents library reads from one document.
inline constexpr int kMaxDocumentPages = 2000;

struct RenderLimits {
    std::chrono::milliseconds time{std::chrono::minutes(2)};  // also its processor time
    uint64_t memory = 1ull << 30;                             // address space of a reader
    int pages = kMaxDocumentPages;
    int perUser = 2;  // documents of one user read at once; more are refused with EBUSY
};

struct DocumentResult {
    // 0, or the errno for the submitter: EBADMSG a document nobody can read, EFBIG too large or
    // too many pages, ENOSPC the disk is full, EBUSY the user's documents are being read already.
    int error = 0;
    std::string why;    // for the log
    uint64_t size = 0;  // bytes of the fax image
    const char* kind = "";
};

// Reads the open document `fd` (a regular file, up to kMaxDocumentBytes) and writes the fax image
// `target` (made anew, mode 0600, owned by `owner`). Nothing is left behind on failure. A reader
// is killed as soon as the other end of `connection` (the submitter's, or -1) goes away.
DocumentResult TakeDocument(int fd, const std::string& target, uid_t owner, int connection,
                            const RenderLimits& limits);

// Removes the work folders of readers that a service which ended meanwhile left in `queue`; they
// are named "<image>.work".
void RemoveWorkFolders(const std::string& queue);

// The helper that checks a fax image's pages: KELDORA_FAXDOC when set (a build tree), else the
// installed faxdoc beside the service's own folder, else faxdoc from PATH.
std::string PageCheckProgram();

}  // namespace kd::faxd
