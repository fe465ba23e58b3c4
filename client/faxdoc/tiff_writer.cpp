/*
 * Turns page images into one multi-page TIFF. Begin opens a libtiff handle on the staged file's
 * temporary path. Each AddPage or AddBitPage sets the page's tags in SetTags, writes its rows
 * through the shared line_ buffer and closes the page's directory in EndPage. Finish flushes,
 * closes and lets the staged file decide whether the result takes the final name. Pages must come
 * in order and exactly as many as Begin announced, and failed_ is sticky, so one failed write
 * makes every later call and Finish fail. TIFFWritePages feeds an array of pages through this
 * path, and TIFFRewrite feeds pages read one at a time from another TIFF.
 */
#include "client/faxdoc/tiff_writer.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/faxdoc/page_source.h"
#include "common/cpp/log.h"

namespace kd::faxdoc {

namespace {

constexpr int kDeflateQuality = 3;

// libtiff's messages are printf formats of its own.
__attribute__((format(printf, 4, 0))) int LogTiffError(TIFF*, void*, const char* module,
                                                       const char* fmt, va_list ap) {
    // vsnprintf cuts a longer message to 511 characters plus the terminator.
    char message[512];
    vsnprintf(message, sizeof message, fmt, ap);
    LogPrintf("TIFF error in %s: %s", module ? module : "", message);
    return 1;
}

int IgnoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// Error diffusion along the row into 1 bit, white as 0. Runs of pure black and white with no
// error pending take the short way, which is nearly every pixel of a fax page.
}  // namespace

// x is a multiple of 8 at the top of the loop, because each pass consumes eight pixels or the rest
// of the row. So byte is always x / 8, and out must hold (width + 7) / 8 bytes. e carries the
// diffusion error from pixel to pixel and is never reset between bytes.
void DitherRowToBits(const uint32_t* row, int width, unsigned char* out) {
    int e = 0;
    int x = 0;
    size_t byte = 0;
    while (x < width) {
        // The short way needs no pending error and eight whole pixels. If any of them is neither
        // pure black nor pure white, the loop breaks with k below 8, and the same eight pixels are
        // redone the long way.
        if (e == 0 && x + 8 <= width) {
            unsigned bits = 0;
            int k = 0;
            for (; k < 8; ++k) {
                uint32_t p = row[x + k] & 0xFFFFFFu;
                if (p == 0) {
                    bits |= 0x80u >> k;
                } else if (p != 0xFFFFFFu) {
                    break;
                }
            }
            if (k == 8) {
                out[byte++] = static_cast<unsigned char>(bits);
                x += 8;
                continue;
            }
        }
        // One byte the long way.
        unsigned bits = 0;
        for (int k = 0; k < 8; ++k, ++x) {
            // Past the row's end the remaining bits stay 0, so the last partial byte is padded
            // with white.
            if (x >= width) break;
            uint32_t p = row[x];
            // This is the channel average plus the carried error. Above 127 the pixel is white and
            // the overshoot is carried as a negative error. For grey 0x808080 twice: v = 128 gives
            // white with e = -127, then v = 1 gives black with e = 1. Pure white or black leaves e
            // at 0, which lets the short way resume.
            int v = e + static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
            if (v > 127) {
                e = v - 255;
            } else {
                bits |= 0x80u >> k;
                e = v;
            }
        }
        out[byte++] = static_cast<unsigned char>(bits);
    }
}

namespace {

// Integer luma with weights 1, 6 and 3 out of 10 for red, green and blue; pure green 0x00FF00
// gives 6 * 255 / 10 = 153.
void GreyRow(const uint32_t* row, int width, unsigned char* out) {
    for (int x = 0; x < width; ++x) {
        uint32_t p = row[x];
        out[x] = static_cast<unsigned char>(
            (((p >> 16) & 0xFF) + 6 * ((p >> 8) & 0xFF) + 3 * (p & 0xFF)) / 10);
    }
}

// Writes red, green and blue, plus the top byte as a fourth sample when alpha is wanted, so out
// needs 3 or 4 bytes per pixel.
void ColourRow(const uint32_t* row, int width, bool alpha, unsigned char* out) {
    for (int x = 0; x < width; ++x) {
        uint32_t p = row[x];
        *out++ = static_cast<unsigned char>(p >> 16);
        *out++ = static_cast<unsigned char>(p >> 8);
        *out++ = static_cast<unsigned char>(p);
        if (alpha) *out++ = static_cast<unsigned char>(p >> 24);
    }
}

}  // namespace

// Every kind other than 1, 2 and 3 is written as a 1-bit page.
int TiffBitsForKind(int kind) {
    switch (kind) {
        case 1:
            return 8;
        case 2:
            return 24;
        case 3:
            return 32;
        default:
            return 1;
    }
}

TiffStreamWriter::~TiffStreamWriter() {
    if (tif_) TIFFClose(tif_);
}

bool TiffStreamWriter::Begin(const std::string& path, int pageCount) {
    // A second Begin on an open writer is refused. The count is capped at 65535 because
    // TIFFTAG_PAGENUMBER stores it in 16 bits.
    if (tif_ || pageCount <= 0 || pageCount > 0xFFFF) return false;
    path_ = path;
    // staged_ holds the final path, and libtiff writes only to its temporary path.
    if (!staged_.Create(path)) {
        LogPrintf("file write error: can't open <%s>", path.c_str());
        return false;
    }
    // The handlers send this handle's errors to the log and drop its warnings.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, LogTiffError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreTiffWarning, nullptr);
    tif_ = TIFFOpenExt(staged_.tempPath().c_str(), "w", options);
    TIFFOpenOptionsFree(options);
    if (!tif_) {
        LogPrintf("file write error: can't open <%s>", path.c_str());
        staged_.Discard();
        return false;
    }
    pages_ = pageCount;
    added_ = 0;
    failed_ = false;
    return true;
}

bool TiffStreamWriter::Ready() {
    // Marks the writer failed when it was never begun, has already failed, or already holds every
    // announced page, so a page too many spoils the whole file.
    if (!tif_ || failed_ || added_ >= pages_) failed_ = true;
    return !failed_;
}

// Must run before the page's first scanline. added_ must still be the page's zero-based index,
// because PAGENUMBER is taken from it.
void TiffStreamWriter::SetTags(uint32_t w, uint32_t h, int bits, const char* text) {
    TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, bits == 1 ? 1 : 8);
    // One sample for 1- and 8-bit pages, otherwise bits / 8: 3 for 24, 4 for 32.
    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, bits == 1 || bits == 8 ? 1 : bits / 8);
    if (bits == 1) {
        TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        // With MINISWHITE a 1 bit is black, which matches DitherRowToBits and BitPage rows, so
        // their bits are written unchanged.
        TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif_, TIFFTAG_FAXMODE, FAXMODE_NORTC);
        TIFFSetField(tif_, TIFFTAG_GROUP4OPTIONS, 0);
    } else {
        TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC,
                     bits == 8 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
        TIFFSetField(tif_, TIFFTAG_ZIPQUALITY, kDeflateQuality);
        if (bits == 32) {
            // Without it readers take the fourth sample for colour, not for alpha.
            uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tif_, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
    }
    TIFFSetField(tif_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, h);
    TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif_, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    char software[64];
    snprintf(software, sizeof software, "ZORVKX %d.%d.%d-%d", 3, 0, 22, 30);
    TIFFSetField(tif_, TIFFTAG_SOFTWARE, software);
    // Fax pages are 1728 pixels across 8.5 inches, a little over 200 dpi: the width says which
    // resolution the page was made for.
    const float dpi = static_cast<float>(w) * 200.0f / 1728.0f;
    // 1728 pixels give 200 dpi and 3456 give 400; both axes get the same value.
    TIFFSetField(tif_, TIFFTAG_XRESOLUTION, dpi);
    TIFFSetField(tif_, TIFFTAG_YRESOLUTION, dpi);
    TIFFSetField(tif_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif_, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(added_),
                 static_cast<uint16_t>(pages_));
    if (text) TIFFSetField(tif_, TIFFTAG_IMAGEDESCRIPTION, text);
}

bool TiffStreamWriter::EndPage() {
    // A failed page skips its directory write but is still counted.
    if (!failed_ && !TIFFWriteDirectory(tif_)) failed_ = true;
    ++added_;
    return !failed_;
}

bool TiffStreamWriter::AddPage(const Bmp& page) {
    // A page that cannot be written marks the whole writer failed, not just this call.
    if (!Ready() || !page.pixels || page.width <= 0 || page.height <= 0) {
        failed_ = true;
        return false;
    }
    const int bits = TiffBitsForKind(page.kind);
    const uint32_t w = static_cast<uint32_t>(page.width), h = static_cast<uint32_t>(page.height);
    SetTags(w, h, bits, page.text);
    // The buffer holds the packed row plus one byte: a 1728-pixel 1-bit row takes 216 + 1 = 217
    // bytes.
    line_.assign((static_cast<size_t>(bits) * w + 7) / 8 + 1, 0);
    // The loop stops at the first failed scanline, and EndPage then reports the failure.
    for (uint32_t y = 0; y < h && !failed_; ++y) {
        const uint32_t* row = BmpRow(&page, static_cast<int>(y));
        switch (bits) {
            case 1:
                DitherRowToBits(row, page.width, line_.data());
                break;
            case 8:
                GreyRow(row, page.width, line_.data());
                break;
            default:
                ColourRow(row, page.width, bits == 32, line_.data());
                break;
        }
        if (TIFFWriteScanline(tif_, line_.data(), y, 0) < 0) failed_ = true;
    }
    return EndPage();
}

bool TiffStreamWriter::AddBitPage(const BitPage& page) {
    if (!Ready() || page.width <= 0 || page.height <= 0 ||
        page.bits.size() < page.stride * static_cast<size_t>(page.height)) {
        failed_ = true;
        return false;
    }
    SetTags(static_cast<uint32_t>(page.width), static_cast<uint32_t>(page.height), 1,
            page.text.empty() ? nullptr : page.text.c_str());
    // libtiff's coder may touch the row it is given, and the page is the caller's.
    line_.assign(page.stride + 1, 0);
    for (int32_t y = 0; y < page.height && !failed_; ++y) {
        std::copy(page.Row(y), page.Row(y) + page.stride, line_.begin());
        if (TIFFWriteScanline(tif_, line_.data(), static_cast<uint32_t>(y), 0) < 0) failed_ = true;
    }
    return EndPage();
}

bool TiffStreamWriter::Finish() {
    if (!tif_) return false;
    // Fewer pages than announced fail the file even when every write succeeded.
    bool ok = !failed_ && added_ == pages_;
    // TIFFClose has no result; a full disk shows as a failed flush first.
    if (ok && !TIFFFlush(tif_)) ok = false;
    // The handle is closed on both outcomes and cleared, so the destructor does not close it
    // again.
    TIFFClose(tif_);
    tif_ = nullptr;
    return staged_.Finish(ok, path_);
}

}  // namespace kd::faxdoc

// Stops at the first page that fails; Finish then sees failed_ and returns false.
int TIFFWritePages(const char* path, const Bmp* pages, int count) {
    if (!path || !pages || count <= 0) return 0;
    kd::faxdoc::TiffStreamWriter writer;
    if (!writer.Begin(path, count)) return 0;
    for (int i = 0; i < count; ++i) {
        if (!writer.AddPage(pages[i])) break;
    }
    return writer.Finish() ? 1 : 0;
}

int TIFFRewrite(const char* in, const char* out) {
    if (!in || !out) return 0;
    kd::faxdoc::TiffPageSource source;
    // This is the page count. kMissing is logged, and any other value of 0 or less ends the call
    // silently.
    int count = source.Open(in);
    if (count == kd::faxdoc::TiffPageSource::kMissing) {
        LogPrintf("error: can't open <%s>", in);
        return 0;
    }
    if (count <= 0) return 0;
    kd::faxdoc::TiffStreamWriter writer;
    if (!writer.Begin(out, count)) return 0;
    // Any failure returns 0 at once, leaving the writer's destructor to close the handle without
    // Finish.
    for (int i = 1; i <= count; ++i) {
        if (source.Next() != 1) return 0;
        TiffPageReader& reader = source.reader();
        // Bilevel pages go over as bits with no dithering step. Other pages are decoded and
        // written by their kind.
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
