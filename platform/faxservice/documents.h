// A submitted document into the queue: fax images (TIFF) go as they are, PDF and PostScript are
// rendered into a fax TIFF by Ghostscript as the fax printer renders them; anything else is
// refused as invalid data.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kd::faxd {

inline constexpr uint64_t kMaxDocumentBytes = 256ull << 20;

struct DocumentResult {
    int error = 0;      // 0, or the errno for the submitter (EBADMSG: a type nobody renders)
    std::string why;    // for the log
    uint64_t size = 0;  // bytes of the fax image
    const char* kind = "";
};

// Reads the open document `fd` (a regular file, up to kMaxDocumentBytes) and writes the fax image
// `target` (made anew, mode 0600, owned by `owner`). Nothing is left behind on failure.
DocumentResult TakeDocument(int fd, const std::string& target, uid_t owner,
                            std::chrono::milliseconds renderLimit);

}  // namespace kd::faxd
