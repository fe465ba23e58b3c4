/*
 * Decodes a PNG from a file or from memory into a page record of four bytes per pixel. PNGRead and
 * PNGReadMemory each fill a Source and pass it to Decode, which reads through ReadData, so libpng
 * sees both sources the same way. Decode sets libpng's caps and transformations before any pixel
 * memory is taken, then has libpng write rows straight into the page. Every libpng error goes
 * through OnError, which keeps the message in the Source and jumps back to Decode's setjmp, where
 * everything is released and the message is logged.
 */
#include "client/faxdoc/png_reader.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/text/control.h"
#include "common/cpp/log.h"

namespace {

// Take reads from the file whenever it is set and from the memory range otherwise. error keeps
// libpng's last message across the jump back to Decode.
struct Source {
    FILE* file = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    char error[200] = "";
};

bool Take(Source* s, void* out, size_t n) {
    if (s->file) return std::fread(out, 1, n, s->file) == n;
    // Compared as size - pos so that pos + n cannot wrap; with size 0 every read fails, so an
    // empty buffer is reported as "not a PNG file".
    if (n > s->size - s->pos) return false;
    std::memcpy(out, s->data + s->pos, n);
    s->pos += n;
    return true;
}

void ReadData(png_structp png, png_bytep out, size_t n) {
    // A short read becomes a libpng error and ends in OnError's jump, so libpng never goes on with
    // a partial buffer.
    if (!Take(static_cast<Source*>(png_get_io_ptr(png)), out, n)) png_error(png, "file cut short");
}

void OnError(png_structp png, png_const_charp message) {
    auto* s = static_cast<Source*>(png_get_error_ptr(png));
    std::snprintf(s->error, sizeof s->error, "%s", message ? message : "");
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Both texts are copied into fixed buffers, cut if longer, and their control characters are
// replaced by '?', so a name or a message taken from a file cannot break the log line.
void LogPngError(const char* name, const char* message) {
    char n[260], m[200];
    std::snprintf(n, sizeof n, "%s", name);
    std::snprintf(m, sizeof m, "%s", message);
    for (char* p : {n, m}) kd::text::ReplaceControlCharacters(p, '?');
    LogPrintf("PNG error in %s: %s", n, m);
}

// Kept apart from the setjmp frame: nothing with a destructor lives between setjmp and longjmp.
int Decode(Bmp* page, Source* src, const char* name) {
    *page = Bmp{};
    png_byte signature[8];
    if (!Take(src, signature, sizeof signature) || png_sig_cmp(signature, 0, sizeof signature)) {
        LogPngError(name, "not a PNG file");
        return -1;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, src, OnError, OnWarning);
    if (!png) {
        LogPngError(name, "out of memory");
        return -1;
    }
    png_infop info = png_create_info_struct(png);
    // Declared volatile because it is set after setjmp and read after the jump back; a plain local
    // could hold a stale value there, and the error path would then free the wrong block.
    png_bytep* volatile rows = nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        std::free(rows);
        BmpRelease(page);
        // When libpng left no message, the failure that reaches here is the failed allocation of
        // the info struct, hence the fallback text.
        LogPngError(name, src->error[0] ? src->error : "out of memory");
        return -1;
    }
    png_set_read_fn(png, src, ReadData);
    // The signature bytes were already consumed by Take, so libpng is told to skip them.
    png_set_sig_bytes(png, sizeof signature);
    png_set_user_limits(png, kBmpMaxSide, kBmpMaxSide);
    png_set_chunk_malloc_max(png, 1u << 20);
    png_read_info(png, info);

    png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
    // Multiplied in 64 bits so the product cannot wrap: 4096 x 4096 is exactly kPngMaxPixels and
    // passes, while 4097 x 4096 is refused before BmpInit takes any memory.
    if (static_cast<uint64_t>(width) * height > kPngMaxPixels) png_error(png, "image too large");
    int colour = png_get_color_type(png, info);
    png_set_strip_16(png);
    png_set_packing(png);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    // Grey becomes blue = green = red; images without alpha become opaque. Every image then
    // comes out as four bytes per pixel in exactly the page record's byte order.
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    // For interlaced files, this makes png_read_image run every pass into the same rows.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Checked after png_read_update_info, so any format that the transformations above do not
    // reduce to 8-bit blue-green-red-alpha is refused instead of being read into rows of the wrong
    // size.
    if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 4 ||
        png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4)
        png_error(png, "unsupported pixel format");

    if (!BmpInit(page, static_cast<int32_t>(width), static_cast<int32_t>(height), 0))
        png_error(png, "out of memory");
    page->kind = kBmpColour;
    // The row pointers point into the page's own rows, so libpng decodes in place without a second
    // copy.
    rows = static_cast<png_bytep*>(std::malloc(height * sizeof(png_bytep)));
    if (!rows) png_error(png, "out of memory");
    for (png_uint_32 y = 0; y < height; ++y)
        rows[y] = reinterpret_cast<png_bytep>(BmpRow(page, static_cast<int32_t>(y)));
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::free(rows);
    return 1;
}

}  // namespace

int PNGRead(Bmp* page, const char* path) {
    // The record is cleared before the file is opened, so it is left cleared on every failure
    // path.
    if (!page || !path) return -1;
    *page = Bmp{};
    Source src;
    src.file = std::fopen(path, "rb");
    if (!src.file) {
        LogPngError(path, "cannot open the file");
        return -1;
    }
    int rc = Decode(page, &src, path);
    // Closed here, after Decode, on success and on failure alike.
    std::fclose(src.file);
    return rc;
}

int PNGReadMemory(Bmp* page, const void* data, size_t size, const char* name) {
    // A null buffer is accepted only with size 0, and that case then fails on the signature read.
    if (!page || (!data && size)) return -1;
    Source src;
    src.data = static_cast<const uint8_t*>(data);
    src.size = size;
    return Decode(page, &src, name ? name : "memory");
}
