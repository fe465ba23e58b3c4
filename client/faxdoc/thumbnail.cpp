/*
 * Reduces a page by a whole factor for thumbnails. ThumbnailFactor picks the factor from the page
 * and box sizes, and then ScalePage (32-bit pixels) or ScaleBits (packed bits) averages each
 * factor x factor block into a ScaledPage. ReadFirstPageScaled works out the size from the first
 * TIFF page's header before anything is decoded. It takes the bit path when the reader reports a
 * plain black-and-white page.
 */
#include "client/faxdoc/thumbnail.h"

#include "client/faxdoc/tiff_reader.h"

#include <algorithm>
#include <cstddef>

namespace kd::faxdoc {

ThumbnailSize ThumbnailFactor(int width, int height, int maxWidth, int maxHeight) {
    ThumbnailSize s;
    if (width <= 0 || height <= 0) return s;
    int c = 1;
    // The first fitting factor follows from a division; no search is needed.
    if (maxWidth > 0 && width / c > maxWidth) c = width / (maxWidth + 1) + 1;
    // Example: height 2200 and maxHeight 200 still give 244 after c = 9, so c becomes 2200 / 201 +
    // 1 = 11, and 2200 / 11 = 200.
    if (maxHeight > 0 && height / c > maxHeight) c = height / (maxHeight + 1) + 1;
    // The height's factor can only have grown c, and a larger c keeps the width in bounds.
    s.factor = c;
    s.width = width / c;
    s.height = height / c;
    return s;
}

bool ScalePage(const Bmp& page, int maxWidth, int maxHeight, ScaledPage* out) {
    if (!out || !page.pixels || page.width <= 0 || page.height <= 0) return false;
    const ThumbnailSize size = ThumbnailFactor(page.width, page.height, maxWidth, maxHeight);
    if (size.width <= 0 || size.height <= 0) return false;
    const int c = size.factor;
    out->width = size.width;
    out->height = size.height;
    out->pixels.resize(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
    // With factor 1, each row's first size.width pixels are copied unchanged.
    if (c == 1) {
        for (int y = 0; y < size.height; ++y) {
            const uint32_t* src = BmpRow(&page, y);
            std::copy(src, src + size.width,
                      out->pixels.begin() + static_cast<ptrdiff_t>(y) * size.width);
        }
        return true;
    }
    // Columns past usedColumns are not part of a whole block and are never read.
    const int usedColumns = size.width * c;
    // There are four running sums per used column, one for each byte of a pixel, and they are
    // reset for each block of c rows.
    std::vector<uint32_t> sums(static_cast<size_t>(usedColumns) * 4);
    const uint64_t area = static_cast<uint64_t>(c) * static_cast<uint64_t>(c);
    for (int r = 0; r < size.height; ++r) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (int k = 0; k < c; ++k) {
            const uint32_t* src = BmpRow(&page, r * c + k);
            uint32_t* s = sums.data();
            for (int x = 0; x < usedColumns; ++x, s += 4) {
                uint32_t p = src[x];
                s[0] += p & 0xFF;
                s[1] += (p >> 8) & 0xFF;
                s[2] += (p >> 16) & 0xFF;
                s[3] += p >> 24;
            }
        }
        uint32_t* dst = out->pixels.data() + static_cast<size_t>(r) * size.width;
        const uint32_t* s = sums.data();
        for (int u = 0; u < size.width; ++u) {
            // A block of a very large factor overflows 32 bits.
            uint64_t b = 0, g = 0, red = 0, a = 0;
            for (int k = 0; k < c; ++k, s += 4) {
                b += s[0];
                g += s[1];
                red += s[2];
                a += s[3];
            }
            // Each byte is averaged over c * c pixels and truncated; alpha is averaged like the
            // colours.
            dst[u] = static_cast<uint32_t>((a / area) << 24 | (red / area) << 16 | (g / area) << 8 |
                                           (b / area));
        }
    }
    return true;
}

bool ScaleBits(const BitPage& page, int maxWidth, int maxHeight, ScaledPage* out) {
    if (!out || page.width <= 0 || page.height <= 0 ||
        page.bits.size() < page.stride * static_cast<size_t>(page.height)) {
        return false;
    }
    const ThumbnailSize size = ThumbnailFactor(page.width, page.height, maxWidth, maxHeight);
    if (size.width <= 0 || size.height <= 0) return false;
    const int c = size.factor;
    out->width = size.width;
    out->height = size.height;
    out->pixels.resize(static_cast<size_t>(size.width) * static_cast<size_t>(size.height));
    // White pixels per column over one block of rows, then per block of columns.
    const int usedColumns = size.width * c;
    std::vector<uint32_t> whites(static_cast<size_t>(usedColumns));
    const uint64_t area = static_cast<uint64_t>(c) * static_cast<uint64_t>(c);
    for (int r = 0; r < size.height; ++r) {
        // Each column starts as all c pixels white, and each set (black) bit in it takes one off.
        std::fill(whites.begin(), whites.end(), static_cast<uint32_t>(c));
        for (int k = 0; k < c; ++k) {
            const uint8_t* bits = page.Row(r * c + k);
            // Pixel x is bit 7 - x % 8 of byte x / 8, so the first pixel is the highest bit.
            for (int x = 0; x < usedColumns; ++x) whites[x] -= (bits[x >> 3] >> (7 - (x & 7))) & 1;
        }
        uint32_t* dst = out->pixels.data() + static_cast<size_t>(r) * size.width;
        const uint32_t* w = whites.data();
        for (int u = 0; u < size.width; ++u) {
            uint64_t white = 0;
            for (int k = 0; k < c; ++k) white += *w++;
            // Example: c = 2 with 3 of 4 pixels white gives 3 * 255 / 4 = 191, a light grey; all
            // white gives 255.
            const uint32_t v = static_cast<uint32_t>(white * 255 / area);
            dst[u] = 0xFF000000u | v << 16 | v << 8 | v;
        }
    }
    return true;
}

int ReadFirstPageScaled(const char* tiffPath, int maxWidth, int maxHeight, ScaledPage* out) {
    if (!tiffPath || !out) return kTiffNoArgument;
    TiffPageReader reader;
    if (int rc = reader.Open(tiffPath)) return rc;
    int step = reader.Next();
    // Next returns 0 for a document without pages, which is reported as -1; a negative step is
    // passed on as the reader's own code.
    if (step != 1) return step == 0 ? -1 : step;
    // The size comes from the page header, so a page that would leave no pixels is refused before
    // any decoding.
    const ThumbnailSize size = ThumbnailFactor(
        static_cast<int>(reader.width()), static_cast<int>(reader.height()), maxWidth, maxHeight);
    if (size.width <= 0 || size.height <= 0) return -2;
    if (reader.bilevel()) {
        // A fax page reduced straight from its bits: no 16 MB of pixels for a 250 KB picture.
        BitPage bits;
        if (int rc = reader.ReadBits(&bits)) return rc;
        return ScaleBits(bits, maxWidth, maxHeight, out) ? 0 : -2;
    }
    Bmp page{};
    int rc = reader.Read(&page);
    if (rc == 0 && !ScalePage(page, maxWidth, maxHeight, out)) rc = -2;
    // Released on every path; a failed Read has already left the record cleared.
    BmpRelease(&page);
    return rc;
}

}  // namespace kd::faxdoc
