/*
 * Writes a PDF one page image at a time. Begin takes the page count and writes the info, catalog
 * and page-tree objects, plus every page object and content stream, up front. AddPage or
 * AddBitPage then appends one compressed image object per page, in order, and Finish writes the
 * cross-reference table and trailer. Each object's byte position goes into objectOffsets_ as it
 * starts. Once failed_ is set, later writes do nothing and Finish reports failure.
 */
#include "client/faxdoc/pdf_writer.h"

#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/faxdoc/page_source.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"

namespace kd::faxdoc {

namespace {

constexpr int kZlibLevel = 6;
constexpr const char* kBilevelLines = "    /ColorSpace /DeviceGray\r\n    /BitsPerComponent 1\r\n";

// A pixel counts as colour when its three channels are not all equal; alpha is ignored.
inline bool IsColour(uint32_t p) {
    uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r != g || g != b;
}

// Standard-time offset of the zone in the year of `at`: the smaller of the January and July
// offsets is the one without daylight saving, on either hemisphere.
int StandardBiasMinutes(time_t at) {
    struct tm now {};
    if (!localtime_r(&at, &now)) return 0;
    // Starting from the current offset keeps it for a zone without daylight saving; the noon
    // probes in January and July can only lower it.
    long smallest = now.tm_gmtoff;
    for (int month : {0, 6}) {
        struct tm probe {};
        probe.tm_year = now.tm_year;
        probe.tm_mon = month;
        probe.tm_mday = 1;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;
        time_t t = mktime(&probe);
        struct tm back {};
        if (t != static_cast<time_t>(-1) && localtime_r(&t, &back) && back.tm_gmtoff < smallest) {
            smallest = back.tm_gmtoff;
        }
    }
    // Returns the minutes west of UTC in standard time. A zone at UTC+1 in winter and UTC+2 in
    // summer has a smallest offset of 3600 seconds and returns -60.
    return static_cast<int>(-smallest / 60);
}

// One bit per pixel, first pixel in the highest bit, 1 for every pixel that is not black.
void PackBilevel(const Bmp& page, std::vector<unsigned char>& out) {
    // Every row starts on a byte boundary, taking (width + 7) / 8 bytes, and the vector starts
    // zeroed.
    const size_t rowBytes = (static_cast<size_t>(page.width) + 7) / 8;
    out.assign(rowBytes * static_cast<size_t>(page.height), 0);
    unsigned char* dst = out.data();
    for (int y = 0; y < page.height; ++y, dst += rowBytes) {
        const uint32_t* row = BmpRow(&page, y);
        int x = 0;
        size_t byte = 0;
        for (; x + 8 <= page.width; x += 8, ++byte) {
            unsigned v = 0;
            for (int k = 0; k < 8; ++k) v = (v << 1) | ((row[x + k] & 0xFFFFFFu) != 0);
            dst[byte] = static_cast<unsigned char>(v);
        }
        if (x < page.width) {
            unsigned v = 0;
            int k = 0;
            for (; x < page.width; ++x, ++k) v = (v << 1) | ((row[x] & 0xFFFFFFu) != 0);
            // The leftover pixels are shifted to the top of the last byte. A width of 1700 leaves
            // 4 pixels, shifted up by 4, so the low 4 bits are padding.
            dst[byte] = static_cast<unsigned char>(v << (8 - k));
        }
    }
}

void PackGrey(const Bmp& page, std::vector<unsigned char>& out) {
    const size_t w = static_cast<size_t>(page.width);
    out.resize(w * static_cast<size_t>(page.height));
    unsigned char* dst = out.data();
    for (int y = 0; y < page.height; ++y, dst += w) {
        const uint32_t* row = BmpRow(&page, y);
        // On a grey page the three channels are equal, so the green byte taken by the shift is the
        // grey value.
        for (size_t x = 0; x < w; ++x) dst[x] = static_cast<unsigned char>(row[x] >> 8);
    }
}

void PackRgb(const Bmp& page, std::vector<unsigned char>& out) {
    const size_t w = static_cast<size_t>(page.width);
    out.resize(w * 3 * static_cast<size_t>(page.height));
    unsigned char* dst = out.data();
    for (int y = 0; y < page.height; ++y) {
        const uint32_t* row = BmpRow(&page, y);
        for (size_t x = 0; x < w; ++x) {
            uint32_t p = row[x];
            *dst++ = static_cast<unsigned char>(p >> 16);
            *dst++ = static_cast<unsigned char>(p >> 8);
            *dst++ = static_cast<unsigned char>(p);
        }
    }
}

}  // namespace

PdfImageClass ClassifyForPdf(const Bmp& page) {
    bool grey = false;
    for (int y = 0; y < page.height; ++y) {
        const uint32_t* row = BmpRow(&page, y);
        for (int x = 0; x < page.width; ++x) {
            uint32_t p = row[x] & 0xFFFFFFu;
            // Fax pages are nearly all pure black or white: test those two first.
            if (p == 0 || p == 0xFFFFFFu) continue;
            if (IsColour(p)) return PdfImageClass::Colour;
            // With equal channels the blue byte is the grey level. Values within 4 of black or
            // white do not by themselves make a page grey.
            uint32_t v = p & 0xFF;
            if (v >= 5 && v <= 250) grey = true;
        }
    }
    return grey ? PdfImageClass::Grey : PdfImageClass::Bilevel;
}

std::string PdfDateText(const DateRecord& d, int bias) {
    int magnitude = bias < 0 ? -bias : bias;
    // A negative bias lies east of UTC and is written with "+": bias -60 ends the text in +01'00',
    // and bias 300 ends it in -05'00'.
    return StrFormat("D:%04d%02d%02d%02d%02d%02d%s%02d'%02d'", d.year, d.month, d.day, d.hour,
                     d.minute, d.second, bias < 0 ? "+" : "-", magnitude / 60, magnitude % 60);
}

std::string PdfDateText(TimeValue at) {
    time_t t = at == 0 ? time(nullptr) : static_cast<time_t>(at);
    struct tm tm {};
    // When local time can't be found, the text comes from a default DateRecord with zero bias.
    if (!localtime_r(&t, &tm)) return PdfDateText(DateRecord{}, 0);
    DateRecord d;
    d.year = tm.tm_year + 1900;
    d.month = tm.tm_mon + 1;
    d.day = tm.tm_mday;
    d.hour = tm.tm_hour;
    d.minute = tm.tm_min;
    d.second = tm.tm_sec;
    return PdfDateText(d, StandardBiasMinutes(t));
}

PdfStreamWriter::~PdfStreamWriter() {
    if (file_) fclose(file_);
}

void PdfStreamWriter::Write(const void* data, size_t size) {
    // After a failure nothing more is written. offset_ advances by every block handed to fwrite,
    // and StartObject records object positions from it.
    if (failed_ || size == 0) return;
    if (fwrite(data, 1, size, file_) != size) failed_ = true;
    offset_ += size;
}

void PdfStreamWriter::Printf(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = StrVPrintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // Every line of the layout is short; a cut one would be a fault here, not in the input.
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
        failed_ = true;
        return;
    }
    Write(line, static_cast<size_t>(n));
}

void PdfStreamWriter::StartObject(int number) {
    // number - 1 indexes objectOffsets_, which Begin sizes to the object count. offset_ here is
    // where the object's header starts, which the cross-reference table needs.
    objectOffsets_[static_cast<size_t>(number - 1)] = offset_;
    Printf("%d 0 obj\r\n", number);
}

bool PdfStreamWriter::Begin(const std::string& path, int pageCount, TimeValue created) {
    if (pageCount <= 0 || file_) return false;
    path_ = path;
    // The document is written to staged_'s temporary path; Finish hands staged_ the outcome
    // together with the real path.
    if (!staged_.Create(path) || !(file_ = fopen(staged_.tempPath().c_str(), "wb"))) {
        LogPrintf("file write error: can't open <%s>", path.c_str());
        staged_.Discard();
        return false;
    }
    static_assert(BUFSIZ > 0);
    setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    pages_ = pageCount;
    added_ = 0;
    offset_ = 0;
    failed_ = false;
    const int n = pageCount;
    // Objects are numbered 1 info, 2 catalog, 3 page tree, 4..n+3 pages, n+4..2n+3 content streams
    // and 2n+4..3n+3 images. Index k holds object k+1. For n = 2, the images are objects 8 and 9.
    objectOffsets_.assign(static_cast<size_t>(3 * n + 3), 0);

    Printf("%%PDF-1.2\r\n");
    // The same seven Windows-1252 bytes as ever: they mark the file as binary for transfers.
    static const unsigned char kBinaryMark[] = {'%',  0xE4, 0xF6, 0xFC, 0xC4,
                                                0xD6, 0xDC, 0xDF, '\r', '\n'};
    Write(kBinaryMark, sizeof kBinaryMark);

    StartObject(1);
    Printf(" << /Producer (ZORV Parlomat %d.%d.%d.%d)\r\n", 3, 0, 22, 30);
    Printf("    /CreationDate (%s)\r\n", PdfDateText(created).c_str());
    Printf(" >>\r\n");
    Printf("endobj\r\n");

    StartObject(2);
    Printf(" << /Type /Catalog\r\n");
    Printf("    /Pages 3 0 R\r\n");
    if (n > 1) {
        Printf("    /PageLayout /OneColumn\r\n");
        Printf("    /PageMode /UseThumbs\r\n");
    }
    Printf(" >>\r\n");
    Printf("endobj\r\n");

    StartObject(3);
    Printf(" << /Type /Pages\r\n");
    Printf("    /Resources << /Procset [/PDF /Text /ImageB /ImageC /ImageI] >>\r\n");
    Printf("    /Count %d\r\n", n);
    Printf("    /Kids [\r\n");
    // The page objects written next are numbered from 4 upward, in this same order.
    for (int i = 0; i < n; ++i) Printf("     %d 0 R\r\n", i + 4);
    Printf("      ]\r\n");
    Printf(" >>\r\n");
    Printf("endobj\r\n");

    for (int i = 0; i < n; ++i) {
        StartObject(i + 4);
        Printf(" << /Type /Page\r\n");
        Printf("    /Parent 3 0 R\r\n");
        // Page i's image is object 2n+4+i, which WriteImage writes later; the page already refers
        // to it by number.
        Printf("    /Resources << /XObject << /Im%d %d 0 R >> >>\r\n", i, 2 * n + 4 + i);
        Printf("    /MediaBox [0 0 595.3 841.9]\r\n");
        Printf("    /Contents %d 0 R\r\n", n + 4 + i);
        Printf(" >>\r\n");
        Printf("endobj\r\n");
    }

    for (int j = 0; j < n; ++j) {
        // The content stream scales the unit-square image to the MediaBox, 595.3 by 841.9 points,
        // so every page fills the same sheet whatever its pixel size.
        std::string content = StrFormat("q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im%d Do Q", j);
        StartObject(n + 4 + j);
        Printf(" <<\r\n");
        Printf("    /Length %d\r\n", static_cast<int>(content.size()));
        Printf(" >>\r\n");
        Printf("stream\r\n");
        Printf("%s\r\n", content.c_str());
        Printf("endstream\r\n");
        Printf("endobj\r\n");
    }
    return !failed_;
}

bool PdfStreamWriter::AddPage(const Bmp& page) {
    if (!file_ || added_ >= pages_ || !page.pixels || page.width <= 0 || page.height <= 0) {
        failed_ = true;
        return false;
    }
    // The class sets the image's colour space and bits per sample; only the RGB form takes three
    // bytes per pixel.
    switch (ClassifyForPdf(page)) {
        case PdfImageClass::Bilevel:
            PackBilevel(page, samples_);
            return WriteImage(page.width, page.height, kBilevelLines);
        case PdfImageClass::Grey:
            PackGrey(page, samples_);
            return WriteImage(page.width, page.height,
                              "    /ColorSpace /DeviceGray\r\n    /BitsPerComponent 8\r\n");
        default:
            PackRgb(page, samples_);
            return WriteImage(page.width, page.height,
                              "    /ColorSpace /DeviceRGB\r\n    /BitsPerComponent 8\r\n");
    }
}

bool PdfStreamWriter::AddBitPage(const BitPage& page) {
    if (!file_ || added_ >= pages_ || page.width <= 0 || page.height <= 0 ||
        page.bits.size() < page.stride * static_cast<size_t>(page.height)) {
        failed_ = true;
        return false;
    }
    // The image wants 1 for white, the bits say 1 for black; the pad bits stay 0.
    const size_t rowBytes = (static_cast<size_t>(page.width) + 7) / 8;
    const int pad = static_cast<int>(rowBytes * 8 - static_cast<size_t>(page.width));
    // Example: a width of 1700 gives 213 bytes per row, 4 pad bits and mask 0xF0, which clears the
    // pad bits that the inversion set.
    const unsigned char lastMask = static_cast<unsigned char>(0xFF << pad);
    samples_.resize(rowBytes * static_cast<size_t>(page.height));
    unsigned char* dst = samples_.data();
    for (int y = 0; y < page.height; ++y, dst += rowBytes) {
        const uint8_t* src = page.Row(y);
        for (size_t i = 0; i < rowBytes; ++i) dst[i] = static_cast<unsigned char>(~src[i]);
        dst[rowBytes - 1] &= lastMask;
    }
    return WriteImage(page.width, page.height, kBilevelLines);
}

bool PdfStreamWriter::WriteImage(int width, int height, const char* colourLines) {
    // compressBound gives room for the worst case. compress2 then replaces packed with the size
    // actually produced, which becomes /Length.
    uLongf packed = compressBound(static_cast<uLong>(samples_.size()));
    compressed_.resize(packed);
    if (compress2(compressed_.data(), &packed, samples_.data(), static_cast<uLong>(samples_.size()),
                  kZlibLevel) != Z_OK) {
        LogPrintf("PDF: compressing the image of page %d failed", added_ + 1);
        failed_ = true;
        return false;
    }
    const int n = pages_;
    // added_ picks the next image object, 2n+4+added_. That matches the /Im name Begin already
    // gave page added_, so pages must arrive in order.
    StartObject(2 * n + 4 + added_);
    Printf(" << /Type /XObject\r\n");
    Printf("    /Subtype /Image\r\n");
    Printf("    /Width %u\r\n", static_cast<unsigned>(width));
    Printf("    /Height %u\r\n", static_cast<unsigned>(height));
    Printf("%s", colourLines);
    Printf("    /Filter /FlateDecode\r\n");
    Printf("    /Length %u\r\n", static_cast<unsigned>(packed));
    Printf(" >>\r\n");
    Printf("stream\r\n");
    Write(compressed_.data(), packed);
    Printf("\r\nendstream\r\n");
    Printf("endobj\r\n");
    ++added_;
    // A long document must not keep the largest page's buffers for the rest of the run.
    if (samples_.capacity() > (8u << 20)) {
        std::vector<unsigned char>().swap(samples_);
        std::vector<unsigned char>().swap(compressed_);
    }
    return !failed_;
}

bool PdfStreamWriter::Finish() {
    if (!file_) return false;
    // The xref table and trailer are written only when no step failed and every announced page
    // arrived.
    bool ok = !failed_ && added_ == pages_;
    if (ok) {
        const uint64_t xref = offset_;
        // One more than the object count, for object 0's free entry.
        const int size = 3 * pages_ + 4;
        Printf("xref\r\n");
        Printf("0 %d\r\n", size);
        Printf("0000000000 65535 f\r\n");
        // Ten digits: the same as "00" and eight digits below 100 MB, and still a valid
        // 20-byte entry above it.
        for (uint64_t off : objectOffsets_) {
            Printf("%010llu 00000 n\r\n", static_cast<unsigned long long>(off));
        }
        Printf("trailer\r\n");
        Printf(" << /Size %d\r\n", size);
        Printf("    /Info 1 0 R\r\n");
        Printf("    /Root 2 0 R\r\n");
        Printf(" >>\r\n");
        Printf("startxref\r\n");
        Printf("%llu\r\n", static_cast<unsigned long long>(xref));
        Printf("%%%%EOF\r\n");
        ok = !failed_;
    }
    // The file is flushed and closed even after a failure, and a failing flush or close also fails
    // the result.
    if (fflush(file_) != 0) ok = false;
    if (fclose(file_) != 0) ok = false;
    file_ = nullptr;
    return staged_.Finish(ok, path_);
}

}  // namespace kd::faxdoc

int PDFWritePages(const char* path, const Bmp* pages, int count) {
    if (!path || !pages || count <= 0) return 0;
    kd::faxdoc::PdfStreamWriter writer;
    if (!writer.Begin(path, count)) return 0;
    for (int i = 0; i < count; ++i) {
        // A failing page stops the loop; Finish then sees fewer pages than announced and returns
        // false.
        if (!writer.AddPage(pages[i])) break;
    }
    return writer.Finish() ? 1 : 0;
}

int TIFFToPDF(const char* tiffPath, const char* pdfPath) {
    if (!tiffPath || !pdfPath) return 0;
    kd::faxdoc::TiffPageSource source;
    // Open walks the whole file once to learn the page count, which Begin needs before any image.
    int count = source.Open(tiffPath);
    if (count == kd::faxdoc::TiffPageSource::kMissing) {
        LogPrintf("error: can't open <%s>", tiffPath);
        return 0;
    }
    if (count <= 0) return 0;
    kd::faxdoc::PdfStreamWriter writer;
    if (!writer.Begin(pdfPath, count)) return 0;
    for (int i = 1; i <= count; ++i) {
        // An unreadable page ends the whole document: half a fax as PDF would look complete.
        if (source.Next() != 1) return 0;
        TiffPageReader& reader = source.reader();
        // Black-and-white pages go from the file's bits to the image's bits without ever
        // taking 32 bits per pixel.
        if (reader.bilevel()) {
            BitPage bits;
            if (reader.ReadBits(&bits) != 0 || !writer.AddBitPage(bits)) return 0;
        } else {
            kd::faxdoc::PageHolder page;
            if (reader.Read(page.get()) != 0 || !writer.AddPage(*page.get())) return 0;
        }
    }
    return writer.Finish() ? 1 : 0;
}
