/*
 * Reads a TIFF document one page at a time through libtiff, under page, size and allocation caps.
 * OpenWith creates the handle for a path, a duplicated descriptor or a memory block, with handlers
 * that log errors and count them in errors_. Next steps through directories, and LoadFacts caches
 * the page's size and kind and whether it decodes straight to bits. Each read first passes
 * PrepareCheck; then DecodeBits fills a bit buffer strip by strip, or ReadRgba fills 32-bit
 * pixels. A read also fails when errors_ grew while it ran. TIFFReadEx builds a whole-document
 * page array on the same reader.
 */
#include "client/faxdoc/tiff_reader.h"

#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text/control.h"
#include "common/cpp/log.h"

namespace {

// Log lines stay single lines whatever a file name or a file's text holds.
void OneLine(char* text) {
    kd::text::ReplaceControlCharacters(text, '?');
}

void LogTiffError(const char* module, const char* message) {
    char m[260], text[512];
    // OneLine rewrites its text in place and both arguments are const, so each is copied into a
    // bounded buffer first; null becomes empty.
    std::snprintf(m, sizeof m, "%s", module ? module : "");
    std::snprintf(text, sizeof text, "%s", message ? message : "");
    OneLine(m);
    OneLine(text);
    LogPrintf("TIFF error in %s: %s", m, text);
}

__attribute__((format(printf, 4, 0))) int OnError(TIFF*, void* user, const char* module,
                                                  const char* fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    LogTiffError(module, text);
    // user points at the owning reader's errors_, so each reader counts only its own errors; reads
    // compare the count from before and after.
    ++*static_cast<int*>(user);
    return 1;
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;  // warnings (unknown tags, premature end of a fax line) are not failures
}

using Memory = TiffPageReader::Memory;

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    // Reads at or past the end, including after a seek beyond it, return 0 bytes.
    if (n <= 0 || m->pos >= m->size) return 0;
    uint64_t left = m->size - m->pos;
    // Takes the smaller of the request and what is left: asking for 100 bytes with 40 left gives
    // 40.
    uint64_t take = static_cast<uint64_t>(n) < left ? static_cast<uint64_t>(n) : left;
    std::memcpy(buf, m->data + m->pos, take);
    m->pos += take;
    return static_cast<tmsize_t>(take);
}
tmsize_t MemWrite(thandle_t, void*, tmsize_t) {
    // The memory source is read-only, so every write fails.
    return -1;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<Memory*>(h);
    // Any other whence counts from 0, as SEEK_SET.
    uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    // Seeking past the end is allowed (reads there give nothing); overflow is not.
    if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
    m->pos = base + off;
    return m->pos;
}
int MemClose(thandle_t) {
    return 0;
}
toff_t MemSize(thandle_t h) {
    return static_cast<Memory*>(h)->size;
}
int MemMap(thandle_t h, void** base, toff_t* size) {
    auto* m = static_cast<Memory*>(h);
    *base = const_cast<uint8_t*>(m->data);
    *size = m->size;
    // The whole document is already in memory, so mapping just hands out the block.
    return 1;
}
void MemUnmap(thandle_t, void*, toff_t) {}

// libtiff's packed ABGR (red in the low byte) to 0xAARRGGBB.
inline uint32_t SwapRedBlue(uint32_t p) {
    // Example: opaque red 0xFF0000FF becomes 0xFFFF0000; green and alpha stay where they are.
    return (p & 0xFF00FF00u) | ((p & 0xFFu) << 16) | ((p >> 16) & 0xFFu);
}

}  // namespace

TiffPageReader::TiffPageReader() = default;
TiffPageReader::TiffPageReader(const Limits& limits) : limits_(limits) {}

TiffPageReader::~TiffPageReader() {
    if (tif_) TIFFClose(tif_);
}

int TiffPageReader::Open(const char* path) {
    if (!path) return kTiffNoArgument;
    return OpenWith(path, Source::Path);
}

int TiffPageReader::OpenDescriptor(int fd, const char* name) {
    if (fd < 0) return kTiffNoArgument;
    return OpenWith(name ? name : "descriptor", Source::Descriptor, fd);
}

int TiffPageReader::OpenMemory(const void* data, size_t size, const char* name) {
    if (!data && size != 0) return kTiffNoArgument;
    // Kept in the reader because &mem_ is libtiff's client handle for as long as the document is
    // open.
    mem_ = Memory{static_cast<const uint8_t*>(data), size, 0};
    return OpenWith(name ? name : "memory", Source::Memory);
}

int TiffPageReader::OpenWith(const char* name, Source source, int fd) {
    // Reopening drops the previous document and restarts page counting; errors_ keeps counting,
    // since reads use only its change.
    if (tif_) {
        TIFFClose(tif_);
        tif_ = nullptr;
    }
    name_ = name;
    page_ = 0;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return kTiffNoMemory;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, OnError, &errors_);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, OnWarning, nullptr);
    // No single allocation of libtiff beyond one decoded page (strip buffers, tag arrays).
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        opts, static_cast<tmsize_t>(limits_.maxPagePixels * 4 + (1u << 20)));
    if (source == Source::Memory) {
        tif_ = TIFFClientOpenExt(name, "r", &mem_, MemRead, MemWrite, MemSeek, MemClose, MemSize,
                                 MemMap, MemUnmap, opts);
    } else if (source == Source::Descriptor) {
        // libtiff closes what it opened; the caller keeps its own descriptor. "m" as below.
        int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own >= 0 && lseek(own, 0, SEEK_SET) == 0) {
            tif_ = TIFFFdOpenExt(own, name, "rm", opts);
            // Here libtiff did not take the duplicate, so it is closed.
            if (!tif_) close(own);
        } else if (own >= 0) {
            close(own);
        }
    } else {
        // "m": read, never map; a file cut short by another process while mapped would fault.
        tif_ = TIFFOpenExt(name, "rm", opts);
    }
    TIFFOpenOptionsFree(opts);
    return tif_ ? 0 : kTiffOpenFailed;
}

int TiffPageReader::Next() {
    if (!tif_) return 0;
    // After open, libtiff already stands at the first directory, so only later calls read one.
    if (page_ > 0) {
        if (TIFFLastDirectory(tif_)) return 0;
        // A broken link to a further page is a broken document, not its end: sending the pages
        // before it would lose the rest without a word.
        if (!TIFFReadDirectory(tif_)) {
            char text[64];
            std::snprintf(text, sizeof text, "page %d cannot be read", page_ + 1);
            LogTiffError(name_.c_str(), text);
            return kTiffPrepareFailed;
        }
    }
    ++page_;
    // Checked after counting: with maxPages 2000, page 2000 is read and page 2001 is refused.
    if (page_ > limits_.maxPages) {
        char text[64];
        std::snprintf(text, sizeof text, "more than %d pages", limits_.maxPages);
        LogTiffError(name_.c_str(), text);
        return kTiffPrepareFailed;
    }
    LoadFacts();
    return 1;
}

void TiffPageReader::LoadFacts() {
    uint32_t w = 0, h = 0;
    // These are defaults for tags a page leaves out; width and height stay 0 when missing, and
    // PrepareCheck then refuses the page.
    uint16_t bps = 1, spp = 1, photometric = PHOTOMETRIC_MINISWHITE,
             orientation = ORIENTATION_TOPLEFT, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    bool hasPhotometric = TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
    width_ = w;
    height_ = h;
    // The kind follows what a pixel holds, not its bit count: a 2-bit palette, 4-bit or 16-bit
    // grey page has grey levels to keep, a 12-bit RGB page colour. Only one bit of one sample
    // is black and white. Extra samples (alpha) are no colour.
    uint16_t extra = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes);
    // Example: RGBA with spp 4 and one extra sample gives 3 colours. Grey plus alpha, with spp 2,
    // gives 1 colour, but it is grey rather than bilevel because spp is not 1.
    const unsigned colours = spp > extra ? static_cast<unsigned>(spp - extra) : 1u;
    kind_ = colours >= 3 ? kBmpColour : bps == 1 && spp == 1 ? kBmpBilevel : kBmpGrey;
    // The general RGBA path takes min-is-white when a bilevel page names no photometric.
    if (!hasPhotometric) photometric = PHOTOMETRIC_MINISWHITE;
    // With invert_ set, DecodeBits flips min-is-black bits, so a set bit means black for both
    // photometrics.
    invert_ = photometric == PHOTOMETRIC_MINISBLACK;
    // Direct decoding needs top-down strips of one bit per pixel whose rows are exactly (w + 7) /
    // 8 bytes, for example 216 bytes for 1728 pixels.
    direct_ = limits_.directBilevel && bps == 1 && spp == 1 &&
              (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK) &&
              orientation == ORIENTATION_TOPLEFT && !TIFFIsTiled(tif_) && w > 0 &&
              TIFFScanlineSize64(tif_) == (static_cast<uint64_t>(w) + 7) / 8;
}

// The checks every read makes before it takes pixel memory: -103 or 0.
int TiffPageReader::PrepareCheck() {
    if (!tif_ || page_ == 0) return kTiffPrepareFailed;
    char text[1024];
    // Checked before any pixel memory is taken; the 64-bit product keeps width times height from
    // wrapping.
    if (width_ == 0 || height_ == 0 || width_ > static_cast<uint32_t>(kBmpMaxSide) ||
        height_ > static_cast<uint32_t>(kBmpMaxSide) ||
        static_cast<uint64_t>(width_) * height_ > limits_.maxPagePixels) {
        std::snprintf(text, sizeof text, "page %d has an unusable size %ux%u", page_, width_,
                      height_);
        LogTiffError(name_.c_str(), text);
        return kTiffPrepareFailed;
    }
    text[0] = '\0';
    // The direct path passes this check too, so both paths refuse the same pages.
    if (!TIFFRGBAImageOK(tif_, text)) {
        LogTiffError(name_.c_str(), text);
        return kTiffPrepareFailed;
    }
    return 0;
}

int TiffPageReader::DecodeBits(uint8_t* bits, size_t stride) {
    uint32_t rowsPerStrip = height_;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    // A missing, zero or oversized strip height makes the whole page one strip.
    if (rowsPerStrip == 0 || rowsPerStrip > height_) rowsPerStrip = height_;
    int before = errors_;
    uint32_t strips = TIFFNumberOfStrips(tif_);
    uint32_t row = 0;
    for (uint32_t s = 0; row < height_; ++s) {
        // Running out of strips before all rows are filled fails the page.
        if (s >= strips) return kTiffReadFailed;
        uint32_t rows = height_ - row < rowsPerStrip ? height_ - row : rowsPerStrip;
        // The last strip may be shorter: 2200 rows in strips of 256 leave 152 rows for the ninth
        // strip.
        tmsize_t want = static_cast<tmsize_t>(rows * stride);
        if (TIFFReadEncodedStrip(tif_, s, bits + row * stride, want) != want)
            return kTiffReadFailed;
        row += rows;
    }
    // A decoder that complained but carried on has not decoded the page.
    if (errors_ != before) return kTiffReadFailed;
    // Keeps only pixels inside the width in each row's last byte: width 1725 gives 0xFF00 >> 5,
    // which is 0xF8 as a byte, the five highest bits.
    uint8_t lastMask = static_cast<uint8_t>(0xFF00u >> (((width_ - 1) & 7) + 1));
    for (uint32_t y = 0; y < height_; ++y) {
        uint8_t* r = bits + y * stride;
        if (invert_)
            for (size_t i = 0; i < stride; ++i) r[i] = static_cast<uint8_t>(~r[i]);
        r[stride - 1] &= lastMask;
    }
    return 0;
}

int TiffPageReader::ReadBits(BitPage* page) {
    if (!page) return kTiffNoArgument;
    *page = BitPage{};
    if (int rc = PrepareCheck()) return rc;
    if (!direct_) return kTiffPrepareFailed;
    // Rows are packed without padding: 1728 pixels give 216 bytes.
    size_t stride = (static_cast<size_t>(width_) + 7) / 8;
    try {
        // resize may throw; the exception is turned into kTiffNoMemory.
        page->bits.resize(stride * height_);
    } catch (...) {
        return kTiffNoMemory;
    }
    page->width = static_cast<int32_t>(width_);
    page->height = static_cast<int32_t>(height_);
    page->stride = stride;
    // A failed decode clears the page again, so no partial bits are returned.
    if (int rc = DecodeBits(page->bits.data(), stride)) {
        *page = BitPage{};
        return rc;
    }
    char* text = nullptr;
    if (TIFFGetField(tif_, TIFFTAG_IMAGEDESCRIPTION, &text) && text) page->text = text;
    return 0;
}

int TiffPageReader::ReadRgba(Bmp* page) {
    char emsg[1024] = "";
    TIFFRGBAImage img;
    // The third argument asks libtiff to stop at the first error; its message lands in emsg.
    if (!TIFFRGBAImageBegin(&img, tif_, 1, emsg)) {
        LogTiffError(name_.c_str(), emsg);
        return kTiffPrepareFailed;
    }
    // PrepareCheck has already capped width times height, which bounds this allocation.
    size_t count = static_cast<size_t>(width_) * height_;
    auto* pixels = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t)));
    if (!pixels) {
        TIFFRGBAImageEnd(&img);
        return kTiffNoMemory;
    }
    // The default orientation puts the bottom row first, which is the record's own row order.
    int before = errors_;
    int ok = TIFFRGBAImageGet(&img, pixels, width_, height_);
    TIFFRGBAImageEnd(&img);
    if (!ok || errors_ != before) {
        std::free(pixels);
        return kTiffReadFailed;
    }
    // The pixels are converted in place after the whole image has been read.
    for (size_t i = 0; i < count; ++i) pixels[i] = SwapRedBlue(pixels[i]);
    page->pixels = pixels;
    page->width = static_cast<int32_t>(width_);
    page->height = static_cast<int32_t>(height_);
    return 0;
}

int TiffPageReader::Read(Bmp* page) {
    if (!page) return kTiffNoArgument;
    *page = Bmp{};
    if (int rc = PrepareCheck()) return rc;
    int rc = 0;
    // A direct page is decoded as bits and then expanded row by row into a page that starts white.
    if (direct_) {
        BitPage bits;
        rc = ReadBits(&bits);
        if (rc == 0) {
            if (!BmpInit(page, bits.width, bits.height, kBmpWhite)) return kTiffNoMemory;
            for (int32_t y = 0; y < bits.height; ++y)
                ExpandBits(bits.Row(y), bits.width, BmpRow(page, y));
        }
    } else {
        rc = ReadRgba(page);
    }
    if (rc != 0) {
        BmpRelease(page);
        return rc;
    }
    // The kind comes from LoadFacts, whichever decode path was used.
    page->kind = kind_;
    char* text = nullptr;
    // A description that cannot be stored fails the whole read and releases the pixels.
    if (TIFFGetField(tif_, TIFFTAG_IMAGEDESCRIPTION, &text) && text && !BmpSetText(page, text)) {
        BmpRelease(page);
        return kTiffNoMemory;
    }
    return 0;
}

int TiffPageReader::Check() {
    if (int rc = PrepareCheck()) return rc;
    // A direct page is checked by decoding it to bits only, without the 32-bit expansion.
    if (direct_) {
        BitPage bits;
        return ReadBits(&bits);
    }
    Bmp page;
    int rc = ReadRgba(&page);
    BmpRelease(&page);
    return rc;
}

int TIFFReadEx(Bmp** pages, const char* path, int first, int count) {
    if (!pages || !path) return kTiffNoArgument;
    *pages = nullptr;
    // Example: first 3 and count 2 give last 4; a count near the int maximum makes last the int
    // maximum instead of overflowing.
    if (first < 1 || first > 0xFFFFFFF) first = 1;
    int last =
        count <= 0 ? 0x7FFFFFFF : (count > 0x7FFFFFFF - first ? 0x7FFFFFFF : first + count - 1);

    TiffPageReader reader;
    if (int rc = reader.Open(path)) return rc;
    Bmp* list = nullptr;
    int n = 0;
    uint64_t held = 0;
    // Frees the n pages read so far; a page whose Read failed has already been cleared by Read.
    auto fail = [&](int rc) {
        BmpFreePages(list, n);
        return rc;
    };
    for (;;) {
        int step = reader.Next();
        if (step < 0) return fail(step);
        if (step == 0 || reader.page() > last) break;
        // Pages before first are only stepped over; their pixels are never decoded.
        if (reader.page() < first) continue;
        // A page beyond the page cap is refused by Read itself, with its own code.
        uint64_t pixels = static_cast<uint64_t>(reader.width()) * reader.height();
        // Oversized pages add nothing, so they reach Read and fail there with kTiffPrepareFailed
        // rather than as out of memory.
        held += pixels <= kTiffMaxPagePixels ? pixels : 0;
        if (held > kTiffMaxHeldPixels) {
            LogTiffError(path, "the document is too large to hold at once");
            return fail(kTiffNoMemory);
        }
        auto* grown =
            static_cast<Bmp*>(std::realloc(list, (static_cast<size_t>(n) + 1) * sizeof(Bmp)));
        // realloc leaves the old list in place when it fails, so fail still frees it.
        if (!grown) return fail(kTiffNoMemory);
        list = grown;
        // Cleared before Read, so the slot holds a valid empty record even when Read returns
        // early.
        list[n] = Bmp{};
        if (int rc = reader.Read(&list[n])) return fail(rc);
        ++n;
    }
    *pages = list;
    return n;
}
