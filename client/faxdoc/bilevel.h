// Pure black and white: the conversion of a page to it, and the packed one-bit form in which
// black-and-white pages travel inside the library. A fax page held as bits is 32 times smaller
// than as 32-bit pixels, so pages that already are bilevel never take the wide form on the way
// to SFF or to validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/faxdoc/bmp.h"

// One page as bits: rows from the top, (width + 7) / 8 bytes each, first pixel in the highest
// bit, 1 = black. Bits past the width in a row's last byte are 0.
struct BitPage {
    int32_t width = 0;
    int32_t height = 0;
    size_t stride = 0;
    std::vector<uint8_t> bits;
    std::string text;  // the page's description (TIFF ImageDescription)

    uint8_t* Row(int32_t y) { return bits.data() + static_cast<size_t>(y) * stride; }
    const uint8_t* Row(int32_t y) const { return bits.data() + static_cast<size_t>(y) * stride; }
};

// Converts the page in place to pure black and white: luminance (77 R + 153 G + 26 B) / 256
// against the middle grey, the rounding error carried to the next pixel of the same row only.
// Alpha stays as it was.
void BmpMakeBilevel(Bmp* page);
// The same for one row of `width` pixels; a page converts row by row, so callers that stream
// rows get exactly the page's result.
void MakeBilevelRow(uint32_t* row, int32_t width);

// Packs `count` pixels into bits (1 where the pixel's low 24 bits are 0, i.e. black); pixels at
// width and beyond count as white. `out` holds (count + 7) / 8 bytes.
void PackBlackBits(const uint32_t* row, int32_t width, uint8_t* out, int32_t count);
// Unpacks `width` bits into pixels: 1 becomes kBmpBlack, 0 kBmpWhite.
void ExpandBits(const uint8_t* bits, int32_t width, uint32_t* row);
