// The fax document work the spooler needs but does not do itself: the headline copy of an
// outgoing fax and the PDF form of a saved job. The fax documents library does it; the program
// hands its functions to the spooler where it makes the spooler's parts.
#pragma once

#include <functional>

namespace kd::spool {

// Copies the TIFF at `source` to `destination` with a headline on every page: `left` at the
// left, `middle` in the middle, date, time and page number at the right. 1 when written.
using HeadlineCopier = std::function<int(const char* destination, const char* source,
                                         const char* left, const char* middle)>;
// Writes every page of the TIFF at `tiffPath` as a PDF at `pdfPath`. 1 when written.
using PdfConverter = std::function<int(const char* tiffPath, const char* pdfPath)>;

}  // namespace kd::spool
