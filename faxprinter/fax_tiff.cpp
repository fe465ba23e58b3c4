/*
 * Checks and produces fax images with libtiff. InspectTiff walks every directory of a file,
 * testing each page's format and decoding its data. ConvertTiffToFax reads each page of any
 * readable TIFF as RGBA, reduces it to grey, then scales it to kFaxWidth with a height from
 * FaxRows, cuts it at mid-grey and writes it as a Group 4 page. Both entry points first install
 * process-wide handlers that clear g_tiffMessage. libtiff errors land there, so an empty message
 * after a step means libtiff reported no error, and the last message is added to the error text.
 */
#include "faxprinter/fax_tiff.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

namespace kd::faxprinter {
namespace {

// libtiff reports through a process-wide handler; the programs are single-threaded, so the
// last message is kept here and attached to our own error text.
std::string g_tiffMessage;

// libtiff's message is formatted into a 512-byte buffer, so longer text is cut. The module name
// goes in front when given. Each message replaces the one before, so only the last survives.
__attribute__((format(printf, 2, 0))) void KeepMessage(const char* module, const char* fmt,
                                                       va_list ap) {
    char buf[512];
    vsnprintf(buf, sizeof buf, fmt, ap);
    g_tiffMessage = module ? std::string(module) + ": " + buf : std::string(buf);
}

// Warnings are dropped so they neither reach stderr nor count as errors in the
// g_tiffMessage.empty() checks.
__attribute__((format(printf, 2, 0))) void DropWarning(const char*, const char*, va_list) {}

void InstallHandlers() {
    TIFFSetErrorHandler(KeepMessage);
    TIFFSetWarningHandler(DropWarning);
    // Cleared at each entry point, so an error left by an earlier call cannot fail or taint this
    // one.
    g_tiffMessage.clear();
}

std::string WithDetail(const std::string& what) {
    return g_tiffMessage.empty() ? what : what + " (" + g_tiffMessage + ")";
}

// The deleter makes TIFFClose run on every early return; for an output file, closing also flushes
// what was written.
struct TiffCloser {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The page's resolution in dots per inch; 0 when the file does not say.
void Resolution(TIFF* t, double& x, double& y) {
    float fx = 0, fy = 0;
    uint16_t unit = RESUNIT_INCH;
    // A missing tag leaves 0, which PageIsFax rejects and FaxRows treats as square pixels.
    if (!TIFFGetField(t, TIFFTAG_XRESOLUTION, &fx)) fx = 0;
    if (!TIFFGetField(t, TIFFTAG_YRESOLUTION, &fy)) fy = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    // Centimetre values become inches. For example, 80 x 77 pixels per cm gives 203.2 x 195.58
    // dpi, within the 2 dpi tolerance of PageIsFax. Any other unit, including none, is taken as
    // inches.
    double k = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
    x = fx * k;
    y = fy * k;
}

bool PageIsFax(TIFF* t) {
    uint32_t width = 0;
    uint16_t compression = 0, bits = 0, samples = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    double xr = 0, yr = 0;
    Resolution(t, xr, yr);
    return width == kFaxWidth && compression == COMPRESSION_CCITTFAX4 && bits == 1 &&
           samples == 1 && std::fabs(xr - kFaxXRes) < 2 && std::fabs(yr - kFaxYRes) < 2;
}

// Decodes every strip or tile of the current page, so a damaged image is found here and not
// by the client when it sends.
bool DecodePage(TIFF* t) {
    // One buffer sized for a strip or tile is reused for all of them. A size of 0 or less, from
    // broken tags, counts as undecodable.
    tmsize_t size = TIFFIsTiled(t) ? TIFFTileSize(t) : TIFFStripSize(t);
    if (size <= 0) return false;
    std::vector<unsigned char> buf(static_cast<size_t>(size));
    if (TIFFIsTiled(t)) {
        uint32_t n = TIFFNumberOfTiles(t);
        for (uint32_t i = 0; i < n; ++i)
            if (TIFFReadEncodedTile(t, i, buf.data(), size) < 0) return false;
    } else {
        uint32_t n = TIFFNumberOfStrips(t);
        for (uint32_t i = 0; i < n; ++i)
            if (TIFFReadEncodedStrip(t, i, buf.data(), size) < 0) return false;
    }
    return true;
}

// One page as grey levels (0 black, 255 white), alpha laid over white paper.
bool ReadGrey(TIFF* t, uint32_t& w, uint32_t& h, std::vector<unsigned char>& grey) {
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    // 40 million pixels (for example 5000 x 8000) bounds the 4-byte RGBA buffer at 160 MB plus the
    // grey copy. Missing size tags leave w or h at 0, which also fails here.
    constexpr uint64_t kMaxPixels = 40u * 1000u * 1000u;
    if (w == 0 || h == 0 || static_cast<uint64_t>(w) * h > kMaxPixels) {
        g_tiffMessage = "page of " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
        return false;
    }
    char msg[1024] = "";
    // libtiff is asked whether its RGBA reader handles this page's layout before the buffer is
    // allocated; its reason becomes the error detail.
    if (!TIFFRGBAImageOK(t, msg)) {
        g_tiffMessage = msg;
        return false;
    }
    std::vector<uint32_t> rgba(static_cast<size_t>(w) * h);
    if (!TIFFReadRGBAImageOriented(t, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0)) return false;
    grey.resize(rgba.size());
    for (size_t i = 0; i < rgba.size(); ++i) {
        uint32_t p = rgba[i];
        // Weighted luminance with weights summing to 1000, so white stays 255 and black 0. Pure
        // red (255, 0, 0) gives 76.
        uint32_t lum = (TIFFGetR(p) * 299u + TIFFGetG(p) * 587u + TIFFGetB(p) * 114u) / 1000u;
        uint32_t a = TIFFGetA(p);
        // Composites over white: a=255 keeps lum, a=0 gives 255, and lum 0 with a=128 gives
        // 127*255/255 = 127.
        grey[i] = static_cast<unsigned char>((lum * a + 255u * (255u - a)) / 255u);
    }
    return true;
}

constexpr uint32_t kMaxRows = 40000;  // about five metres of paper

// Rows of the fax page: the width is fitted, the height keeps the page's proportions (square
// pixels when the file gives no resolution). Above kMaxRows for absurd proportions.
uint32_t FaxRows(uint32_t w, uint32_t h, double xres, double yres) {
    // !(x > 0) also catches NaN.
    if (!(xres > 0) || !(yres > 0)) xres = yres = 1;
    // Example: an A4 page at 200 dpi, 1654 x 2339, gives 2339 * (1728/1654) * 1 * (196/204) ≈
    // 2347.8, so 2348 rows.
    double rows = h * (static_cast<double>(kFaxWidth) / w) * (xres / yres) * (kFaxYRes / kFaxXRes);
    // The negated test also catches NaN and infinity. The caller rejects anything above kMaxRows.
    if (!(rows < kMaxRows)) return kMaxRows + 1;
    uint32_t th = static_cast<uint32_t>(std::lround(rows));
    // A very wide, short page can round to 0, so at least one row is kept.
    return th == 0 ? 1 : th;
}

bool WritePage(TIFF* out, const std::vector<unsigned char>& grey, uint32_t w, uint32_t h,
               uint32_t th, unsigned index, unsigned count) {
    // MINISWHITE makes a set bit black. The single strip of th rows means scanlines must be
    // written in order from 0 to th-1, as the loop does.
    TIFFSetField(out, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, kFaxWidth);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, th);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(out, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(out, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(out, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(out, TIFFTAG_XRESOLUTION, static_cast<float>(kFaxXRes));
    TIFFSetField(out, TIFFTAG_YRESOLUTION, static_cast<float>(kFaxYRes));
    TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, th);
    TIFFSetField(out, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(index),
                 static_cast<uint16_t>(count));

    std::vector<unsigned char> line(kFaxWidth / 8);
    for (uint32_t y = 0; y < th; ++y) {
        // Each fax pixel averages the block of source pixels it covers.
        uint32_t y0 = static_cast<uint32_t>(static_cast<uint64_t>(y) * h / th);
        uint32_t y1 = static_cast<uint32_t>(static_cast<uint64_t>(y + 1) * h / th);
        if (y1 <= y0) y1 = y0 + 1;
        std::fill(line.begin(), line.end(), 0);
        for (uint32_t x = 0; x < kFaxWidth; ++x) {
            uint32_t x0 = static_cast<uint32_t>(static_cast<uint64_t>(x) * w / kFaxWidth);
            uint32_t x1 = static_cast<uint32_t>(static_cast<uint64_t>(x + 1) * w / kFaxWidth);
            if (x1 <= x0) x1 = x0 + 1;
            uint64_t sum = 0;
            for (uint32_t sy = y0; sy < y1; ++sy)
                for (uint32_t sx = x0; sx < x1; ++sx) sum += grey[static_cast<size_t>(sy) * w + sx];
            uint64_t n = static_cast<uint64_t>(y1 - y0) * (x1 - x0);
            // An average below 128 is black. Pixel x sets bit 7-(x%8) of byte x/8, most
            // significant bit first as FILLORDER says; x=10 sets 0x20 in byte 1.
            if (sum < 128 * n) line[x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
        }
        if (TIFFWriteScanline(out, line.data(), y, 0) < 0) return false;
    }
    // Closing the directory ends this page so the next WritePage starts a new one.
    return TIFFWriteDirectory(out) == 1;
}

}  // namespace

bool InspectTiff(const std::string& path, TiffFacts& facts, std::string& error) {
    InstallHandlers();
    facts = {};
    TiffPtr t(TIFFOpen(path.c_str(), "r"));
    if (!t) {
        error = WithDetail("not a readable TIFF file");
        return false;
    }
    bool allFax = true;
    do {
        // The count is checked as it grows, so a looping or huge directory chain stops at
        // kMaxPages.
        if (++facts.pages > kMaxPages) {
            error = "more than " + std::to_string(kMaxPages) + " pages";
            return false;
        }
        // A bad page does not stop the walk; later pages are still counted and decoded.
        if (!PageIsFax(t.get()) || !DecodePage(t.get())) allFax = false;
    } while (TIFFReadDirectory(t.get()) == 1);
    // Any libtiff error during the walk, including while reading directories, clears isFax. The
    // call still returns true, leaving the decision to the caller.
    facts.isFax = allFax && g_tiffMessage.empty();
    return true;
}

bool ConvertTiffToFax(const std::string& in, const std::string& out, unsigned& pages,
                      bool& writeFailed, std::string& error) {
    InstallHandlers();
    pages = 0;
    writeFailed = false;
    TiffPtr src(TIFFOpen(in.c_str(), "r"));
    if (!src) {
        error = WithDetail("not a readable TIFF file");
        return false;
    }
    // Walking the whole chain up front lets libtiff report a broken chain into g_tiffMessage
    // before any page is written.
    tdir_t count = TIFFNumberOfDirectories(src.get());
    // A broken link between pages would silently drop the pages after it.
    if (!g_tiffMessage.empty()) {
        error = WithDetail("damaged page list");
        return false;
    }
    if (count == 0 || count > kMaxPages) {
        error = "unusable page count " + std::to_string(count);
        return false;
    }
    // "w" truncates the file the caller created.
    TiffPtr dst(TIFFOpen(out.c_str(), "w"));
    if (!dst) {
        writeFailed = true;
        error = WithDetail("cannot create the fax image");
        return false;
    }
    for (tdir_t i = 0; i < count; ++i) {
        if (!TIFFSetDirectory(src.get(), i)) {
            error = WithDetail("cannot read page " + std::to_string(i + 1));
            return false;
        }
        uint32_t w = 0, h = 0;
        std::vector<unsigned char> grey;
        if (!ReadGrey(src.get(), w, h, grey)) {
            error = WithDetail("cannot decode page " + std::to_string(i + 1));
            return false;
        }
        double xr = 0, yr = 0;
        Resolution(src.get(), xr, yr);
        uint32_t rows = FaxRows(w, h, xr, yr);
        if (rows > kMaxRows) {
            error = "page " + std::to_string(i + 1) + " too long for a fax";
            return false;
        }
        if (!WritePage(dst.get(), grey, w, h, rows, i, count)) {
            writeFailed = true;
            error = WithDetail("cannot write page " + std::to_string(i + 1));
            return false;
        }
        ++pages;
    }
    // Closing flushes the last directory; a failure there is a failed write as well.
    g_tiffMessage.clear();
    // Closing writes the last directory; errors there arrive only through the handler, which is
    // why the message was cleared just before.
    dst.reset();
    if (!g_tiffMessage.empty()) {
        writeFailed = true;
        error = WithDetail("cannot write the fax image");
        return false;
    }
    return true;
}

}  // namespace kd::faxprinter
