// The fax document work the spooler needs but does not do itself: the headline copy of an
// outgoing fax and the PDF form of a saved job. The program installs the fax documents
// library's functions here at start; without them a fax goes out without a headline and a job
// cannot be saved as PDF (both logged).
#pragma once

namespace kd::spool {

// Copies the TIFF at `source` to `destination` with a headline on every page: `left` at the
// left, `middle` in the middle, date, time and page number at the right. 1 when written.
using HeadlineCopier = int (*)(const char* destination, const char* source, const char* left,
                               const char* middle);
// Writes every page of the TIFF at `tiffPath` as a PDF at `pdfPath`. 1 when written.
using PdfConverter = int (*)(const char* tiffPath, const char* pdfPath);

void SetHeadlineCopier(HeadlineCopier copier);
HeadlineCopier GetHeadlineCopier();
void SetPdfConverter(PdfConverter converter);
PdfConverter GetPdfConverter();

}  // namespace kd::spool
