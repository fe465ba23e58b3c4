// Fax documents as PDF: every page one A4 page showing its image scaled to the whole page, the
// image kept as 1-bit grey, 8-bit grey or RGB as its pixels need, compressed with zlib. The file
// has one fixed layout (object order, line texts, CR LF line ends) that mail programs and the
// administration's archive have relied on for years, so it is written from fixed texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "client/faxdoc/bilevel.h"
#include "client/faxdoc/bmp.h"
#include "client/faxdoc/staged_file.h"
#include "common/cpp/timetext.h"

// Writes `count` pages as a PDF at `path`. 1 when written; 0 for no pages or when the file
// cannot be written (logged). The file appears under its name only when complete.
int PDFWritePages(const char* path, const Bmp* pages, int count);
// Every page of a TIFF as PDF, one page in memory at a time. 1 or 0 (logged).
int TIFFToPDF(const char* tiffPath, const char* pdfPath);

namespace kd::faxdoc {

// How a page's image is stored, decided from all of its pixels.
enum class PdfImageClass { Bilevel, Grey, Colour };
PdfImageClass ClassifyForPdf(const Bmp& page);

// "D:YYYYMMDDhhmmss+hh'mm'" for a local date and the zone's bias in minutes (UTC minus local
// standard time, daylight saving left out, as the format has always been written).
std::string PdfDateText(const DateRecord& local, int biasMinutes);
// The same for the moment `at` in the process's time zone.
std::string PdfDateText(TimeValue at);

// Writes the fixed layout in one pass with one page image in memory: the page objects and
// content streams depend only on the page count, and the images come last, so each page can
// be converted and compressed when its turn comes and freed right after.
class PdfStreamWriter {
  public:
    PdfStreamWriter() = default;
    ~PdfStreamWriter();
    PdfStreamWriter(const PdfStreamWriter&) = delete;
    PdfStreamWriter& operator=(const PdfStreamWriter&) = delete;

    // Starts the file at `path` for `pageCount` pages, stamped with the moment `created`
    // (0: now). False (logged) when the file cannot be created.
    bool Begin(const std::string& path, int pageCount, TimeValue created = 0);
    // The image of the next page, in page order. False on a write failure.
    bool AddPage(const Bmp& page);
    // The same for a page held as bits: always a 1-bit image, the same bytes AddPage writes for
    // the page's pixels.
    bool AddBitPage(const BitPage& page);
    // Writes the cross-reference table and the trailer and puts the file in place. False when
    // any write failed or fewer pages came than announced; the file is then not created.
    bool Finish();

  private:
    void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Write(const void* data, size_t size);
    void StartObject(int number);
    bool WriteImage(int width, int height, const char* colourLines);

    StagedFile staged_;
    std::string path_;
    FILE* file_ = nullptr;
    uint64_t offset_ = 0;
    bool failed_ = false;
    int pages_ = 0;
    int added_ = 0;
    std::vector<uint64_t> objectOffsets_;  // index = object number - 1
    std::vector<unsigned char> samples_;   // reused between pages
    std::vector<unsigned char> compressed_;
};

}  // namespace kd::faxdoc
