/*
 * Checks that a TIFF held in a string decodes page by page, and reports each page's size,
 * compression and bits per pixel as JSON. libtiff reads the bytes through the Mem* client
 * procedures, which keep a read position in a MemFile. It reports errors to OnError, which keeps
 * only the first one in a Messages record that lives for one CheckTiff call. CheckTiff opens the
 * document with those procedures and a cap on single allocations, then walks the directories. A
 * page is refused before decoding if it has no size, too many pixels or a layout libtiff's RGBA
 * reader cannot handle, and the first failure ends the walk and becomes the report's error.
 */
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "counterparts/server/documents.h"

namespace ksim {
namespace {

// A TIFF held in memory, read through libtiff's client procedures.
struct MemFile {
    // Not owned: this points at the caller's bytes, which must outlive the TIFF handle.
    const std::string* data;
    // Read position; MemSeek may set it past the end, where MemRead then returns 0.
    toff_t pos = 0;
};

tmsize_t MemRead(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    // Zero bytes means end of input to libtiff, both for a non-positive request and for a position
    // at or past the end.
    if (n <= 0 || m->pos >= m->data->size()) return 0;
    // Reads are cut to what remains: with 100 bytes and pos 90, a request for 16 yields 10.
    size_t take = std::min(static_cast<size_t>(n), static_cast<size_t>(m->data->size() - m->pos));
    std::memcpy(buf, m->data->data() + m->pos, take);
    m->pos += take;
    return static_cast<tmsize_t>(take);
}
// The handle is opened read-only, so writes report nothing written.
tmsize_t MemWrite(thandle_t, void*, tmsize_t) {
    return 0;
}
toff_t MemSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemFile*>(h);
    // whence picks the base (start, current position or end of data), and off is added to it.
    toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->data->size();
    m->pos = base + off;
    return m->pos;
}
int MemClose(thandle_t) {
    return 0;
}
toff_t MemSize(thandle_t h) {
    return static_cast<MemFile*>(h)->data->size();
}
// Mapping is refused, so every read goes through MemRead.
int MemMap(thandle_t, void**, toff_t*) {
    return 0;
}
void MemUnmap(thandle_t, void*, toff_t) {}

// libtiff's messages for this one document; the first error is what the journal shows.
struct Messages {
    std::string firstError;
};

// Later errors are dropped so the message names the first failure; returning 1 tells libtiff the
// message was handled.
int OnError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* m = static_cast<Messages*>(user);
    if (m->firstError.empty()) {
        // vsnprintf truncates longer messages to 511 characters.
        char text[512];
        vsnprintf(text, sizeof text, fmt, ap);
        m->firstError = std::string(module ? module : "libtiff") + ": " + text;
    }
    return 1;
}
// Warnings are swallowed: they neither fail the check nor reach the default handler.
int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// Pages larger than this are refused before any pixel memory is taken.
constexpr uint64_t kMaxPixels = 64ull << 20;
// Caps the number of directories walked, so page 2001 is an error.
constexpr int kMaxPages = 2000;

}  // namespace

DocumentReport CheckTiff(const std::string& data) {
    DocumentReport r;
    // info starts as an object, so callers always find "kind", even on failure.
    r.info = Json::object();
    r.info["kind"] = "tiff";
    Messages msgs;
    MemFile file{&data};
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, OnError, &msgs);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, OnWarning, nullptr);
    // One RGBA raster of the largest allowed page is kMaxPixels four-byte pixels; 4096 bytes of
    // slack on top of that bound any single libtiff allocation.
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxPixels * 4 + 4096));
    TIFF* tif = TIFFClientOpenExt("document", "rm", &file, MemRead, MemWrite, MemSeek, MemClose,
                                  MemSize, MemMap, MemUnmap, opts);
    // The options are only needed while opening, so they are freed at once.
    TIFFOpenOptionsFree(opts);
    if (!tif) {
        // msgs.firstError holds the reason the open failed; it may be empty, leaving only the
        // prefix.
        r.error = "not a TIFF: " + msgs.firstError;
        r.info["error"] = r.error;
        return r;
    }
    Json pages = Json::array();
    int page = 0;
    // A do/while, because an open handle already sits on the first directory; TIFFReadDirectory
    // moves to the next one and returns 0 after the last or on an error.
    do {
        ++page;
        if (page > kMaxPages) {
            r.error = "more than " + std::to_string(kMaxPages) + " pages";
            break;
        }
        uint32_t w = 0, h = 0;
        uint16_t compression = 1, bits = 1, samples = 1;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        // Width and height start at 0, so a page without them fails here. The product is taken in
        // 64 bits, so 65536x65536 is refused rather than wrapping.
        if (w == 0 || h == 0 || static_cast<uint64_t>(w) * h > kMaxPixels) {
            r.error = "page " + std::to_string(page) + " has an unusable size " +
                      std::to_string(w) + "x" + std::to_string(h);
            break;
        }
        char emsg[1024] = "";
        // Asks whether the RGBA reader supports this page's layout before the raster is allocated.
        if (!TIFFRGBAImageOK(tif, emsg)) {
            r.error = "page " + std::to_string(page) + " cannot be decoded: " + emsg;
            break;
        }
        std::vector<uint32_t> raster;
        // At most kMaxPixels entries, that is 256 MiB, because of the size check above.
        raster.resize(static_cast<size_t>(w) * h);
        // The final 1 stops reading at the first error; an error reported through OnError also
        // fails a read that otherwise returned success.
        if (!TIFFReadRGBAImage(tif, w, h, raster.data(), 1) || !msgs.firstError.empty()) {
            r.error = "page " + std::to_string(page) + " does not decode: " +
                      (msgs.firstError.empty() ? "read failed" : msgs.firstError);
            break;
        }
        Json p = Json::object();
        p["width"] = w;
        p["height"] = h;
        p["compression"] = compression;
        // Bits per pixel: 8 bits and 3 samples give 24.
        p["bits"] = bits * samples;
        pages.push_back(p);
    } while (TIFFReadDirectory(tif));
    // An error libtiff raised while reading the next directory ends the loop without setting
    // r.error, so it is picked up here.
    if (r.error.empty() && !msgs.firstError.empty()) r.error = msgs.firstError;
    TIFFClose(tif);
    r.info["pages"] = pages;
    r.ok = r.error.empty();
    // The error is copied into info so the JSON carries it.
    if (!r.ok) r.info["error"] = r.error;
    return r;
}

}  // namespace ksim
