/*
 * Writes fax pages as 8-bit RGBA PNG thumbnails through a staged file. PNGWriteThumbnail works out
 * the reduced size with ThumbnailFactor and, when the factor is above 1, scales the page into a
 * ScaledPage; TIFFToPNG gets an already scaled first page from ReadFirstPageScaled. Either way, a
 * PngRows hands the rows to WritePngFile. WriteThumbnail wraps that call so the file is put in
 * place only after every row was written and the file was closed without error.
 */
#include "client/faxdoc/png_writer.h"

#include <png.h>

#include <sys/stat.h>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "client/faxdoc/page_source.h"
#include "client/faxdoc/staged_file.h"
#include "client/faxdoc/thumbnail.h"
#include "common/cpp/log.h"

namespace {

// Logs libpng's message, then jumps back to WritePngFile's setjmp, which destroys the write
// structs and returns false.
void OnPngError(png_structp png, png_const_charp message) {
    LogPrintf("PNG file write error: %s", message ? message : "");
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// The rows to write: straight from the page when nothing is reduced, else the reduced copy.
struct PngRows {
    const Bmp* page = nullptr;
    const kd::faxdoc::ScaledPage* scaled = nullptr;
    int width = 0;
    int height = 0;
    // Rows come from scaled whenever it is set, so page is read only when no reduction was made.
    const uint32_t* row(int y) const { return scaled ? scaled->row(y) : BmpRow(page, y); }
};

// Everything that needs freeing exists before setjmp, so libpng's error jump skips no
// destructor.
bool WritePngFile(FILE* file, const PngRows& rows) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Static, non-const arrays because png_text holds non-const pointers; they stay valid for as
    // long as libpng uses the text.
    static char kKey[] = "Software";
    static char kSoftware[] = "ZORVKX 3.0.22-30";
    png_text text{};
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = kKey;
    text.text = kSoftware;
    text.text_length = sizeof kSoftware - 1;
    // Set only after png, info and the text are ready, so the error path needs to destroy just the
    // two structs.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(rows.width),
                 static_cast<png_uint_32>(rows.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_text(png, info, &text, 1);
    png_write_info(png, info);
    // The page keeps blue first in memory; the file wants red first.
    png_set_bgr(png);
    for (int y = 0; y < rows.height; ++y) {
        png_write_row(png, reinterpret_cast<png_const_bytep>(rows.row(y)));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

namespace {

int WriteThumbnail(const char* path, const PngRows& rows) {
    kd::faxdoc::StagedFile staged;
    FILE* file = nullptr;
    if (!staged.Create(path) || !(file = fopen(staged.tempPath().c_str(), "wb"))) {
        LogPrintf("file write error: can't open <%s>", path);
        return 0;
    }
    bool ok = WritePngFile(file, rows);
    // A failing fclose can mean buffered data never reached the file, so it fails the whole write
    // as well.
    if (fclose(file) != 0) ok = false;
    if (!ok) return 0;  // the staged file goes with it
    if (!staged.Commit()) {
        LogPrintf("file write error: can't put <%s> in place: %d %s", path, errno, strerror(errno));
        return 0;
    }
    return 1;
}

}  // namespace

int PNGWriteThumbnail(const char* path, const Bmp* page, int maxWidth, int maxHeight) {
    if (!path || !page || !page->pixels || page->width <= 0 || page->height <= 0) return 0;
    const kd::faxdoc::ThumbnailSize size =
        kd::faxdoc::ThumbnailFactor(page->width, page->height, maxWidth, maxHeight);
    if (size.width <= 0 || size.height <= 0) {
        LogPrintf("PNG file write error: a %dx%d page has no pixels left at %dx%d", page->width,
                  page->height, maxWidth, maxHeight);
        return 0;
    }
    kd::faxdoc::ScaledPage scaled;
    PngRows rows;
    rows.page = page;
    // With a factor of 1, the rows are taken straight from the page and no copy of it is made.
    if (size.factor > 1) {
        if (!kd::faxdoc::ScalePage(*page, maxWidth, maxHeight, &scaled)) return 0;
        rows.scaled = &scaled;
    }
    rows.width = size.width;
    rows.height = size.height;
    return WriteThumbnail(path, rows);
}

int TIFFToPNG(const char* tiffPath, const char* pngPath, int maxWidth, int maxHeight) {
    if (!tiffPath || !pngPath) return 0;
    struct stat st {};
    // Checked first so that a missing file is logged as such, not as a reading error code.
    if (stat(tiffPath, &st) != 0) {
        LogPrintf("error: can't open <%s>", tiffPath);
        return 0;
    }
    kd::faxdoc::ScaledPage scaled;
    // A nonzero code from ReadFirstPageScaled is logged as it stands and ends the conversion.
    int rc = kd::faxdoc::ReadFirstPageScaled(tiffPath, maxWidth, maxHeight, &scaled);
    if (rc != 0) {
        LogPrintf("error: reading TIFF file <%s>: %d", tiffPath, rc);
        return 0;
    }
    PngRows rows;
    rows.scaled = &scaled;
    rows.width = scaled.width;
    rows.height = scaled.height;
    return WriteThumbnail(pngPath, rows);
}
