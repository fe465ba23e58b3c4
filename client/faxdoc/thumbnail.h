// Small pictures of a page: the thumbnail files of the job lists and the raster that window
// code shows (it wraps ScaledPage::pixels as a 32-bit ARGB image without copying).
#pragma once

#include <cstdint>
#include <vector>

#include "client/faxdoc/bilevel.h"
#include "client/faxdoc/bmp.h"

namespace kd::faxdoc {

// The whole reduction factor and the size it gives.
struct ThumbnailSize {
    int factor = 1;
    int width = 0;
    int height = 0;
};

// The smallest whole factor c >= 1 with width / c <= maxWidth and height / c <= maxHeight (a
// maximum of 0 or less does not limit). Whole factors keep text strokes even, which a fax page
// of thin lines needs to stay readable at a small size.
ThumbnailSize ThumbnailFactor(int width, int height, int maxWidth, int maxHeight);

// A page reduced by a whole factor: rows from the top, each pixel 0xAARRGGBB (blue first in
// memory, like the page itself).
struct ScaledPage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;  // width * height
    const uint32_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * width; }
};

// Reduces `page` to fit maxWidth x maxHeight: every output pixel is the average of its
// factor x factor block, byte by byte; source rows and columns past the last whole block are
// dropped. Sums one block of rows at a time, so memory is one row of sums beside the output.
// False when the page is empty or the result would have no pixels.
bool ScalePage(const Bmp& page, int maxWidth, int maxHeight, ScaledPage* out);
// The same for a black-and-white page held as bits, with the same result as for its pixels
// (black 0xFF000000, white 0xFFFFFFFF) and without ever widening the page to 32 bits.
bool ScaleBits(const BitPage& page, int maxWidth, int maxHeight, ScaledPage* out);

// The first page of a TIFF reduced to fit maxWidth x maxHeight, for the job thumbnails and for
// window code that shows a page (it wraps `out->pixels` as a 32-bit ARGB image). Only the first
// page is decoded, black-and-white pages straight from their bits. 0, -1 for a file without
// pages, -2 when the page has no pixels left at that size, or the TIFF reader's code.
int ReadFirstPageScaled(const char* tiffPath, int maxWidth, int maxHeight, ScaledPage* out);

}  // namespace kd::faxdoc
