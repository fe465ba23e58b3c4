// The page image record that every part of the fax documents library shares, and its basic
// operations.
//
// Pixels: one 32-bit word per pixel, 0xAARRGGBB (in memory blue, green, red, alpha); black is
// red = green = blue = 0, white is 0xFFFFFFFF. Rows lie bottom-up as in a device-independent
// bitmap with a positive height: row y counted from the top of the page is at
// pixels + (height - 1 - y) * width. Code addresses rows from the top through BmpRow only, so
// nothing but this file depends on the row order.
//
// There is no device context on Linux: text and logos are drawn straight into `pixels`, so the
// record carries no context or bitmap handle and the pixels are always a heap block owned by the
// record. Window code wraps a page's pixels in its own image object without copying.
#pragma once

#include <cstddef>
#include <cstdint>

// Page kinds: what the source image held, which decides how a page is written back.
enum : int32_t {
    kBmpBilevel = 0,  // 1 bit per pixel, one sample
    kBmpGrey = 1,     // grey or palette of any other depth, written as 8 bits per pixel grey
    kBmpColour = 2,   // three or more colour samples per pixel
    kBmpAlpha = 3,    // 32 bits with alpha (TIFF writer only)
};

inline constexpr uint32_t kBmpWhite = 0xFFFFFFFFu;
inline constexpr uint32_t kBmpBlack = 0xFF000000u;
// BmpInit clamps each side to this.
inline constexpr int32_t kBmpMaxSide = 32768;

struct Bmp {
    uint32_t* pixels = nullptr;  // width * height pixels, bottom-up; owned (malloc)
    int32_t width = 0;           // pixels per row
    int32_t height = 0;          // rows
    int32_t kind = kBmpBilevel;  // kBmpBilevel, kBmpGrey, kBmpColour, kBmpAlpha
    char* text = nullptr;  // the page's description (TIFF ImageDescription); owned, may be null
};

// Clears all fields, clamps width and height to kBmpMaxSide, allocates width * height pixels and
// sets each to `fill`. 1, or 0 for a side <= 0 (nothing allocated) or when memory runs out
// (logged). The record's previous contents are not released: pass a cleared or released record.
int BmpInit(Bmp* page, int32_t width, int32_t height, uint32_t fill);
// Frees the pixels and the text and clears the record. Safe on null and on a cleared record.
void BmpRelease(Bmp* page);
// Row y counted from the top, or null when there are no pixels or y is outside 0 .. height - 1.
uint32_t* BmpRow(const Bmp* page, int32_t y);
// Replaces the page's text with a copy of `text` (null clears it). 1, or 0 when memory runs out.
int BmpSetText(Bmp* page, const char* text);

// Page arrays, as the readers return them: a malloc'ed block of `count` records. Releases every
// record and frees the block; safe on null.
void BmpFreePages(Bmp* pages, int count);
