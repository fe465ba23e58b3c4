/*
 * Converts 32-bit pixels to pure black and white, and moves rows between that wide form and packed
 * bits. The lookup table is built once, on first use, and turns each packed byte into eight pixels
 * at a time.
 */
#include "client/faxdoc/bilevel.h"

#include <array>
#include <cstring>

namespace {

// Eight pixels per bit pattern, so unpacking is one 32-byte copy per byte.
struct ExpandTable {
    std::array<std::array<uint32_t, 8>, 256> pixels{};
    ExpandTable() {
        for (int b = 0; b < 256; ++b)
            for (int i = 0; i < 8; ++i) pixels[b][i] = (b & (0x80 >> i)) ? kBmpBlack : kBmpWhite;
    }
};

const ExpandTable& Table() {
    static const ExpandTable table;
    return table;
}

}  // namespace

void MakeBilevelRow(uint32_t* row, int32_t width) {
    int error = 0;
    for (int32_t x = 0; x < width; ++x) {
        uint32_t p = row[x];
        int r = static_cast<int>((p >> 16) & 0xFF), g = static_cast<int>((p >> 8) & 0xFF),
            b = static_cast<int>(p & 0xFF);
        // The weights sum to 256, so white (255, 255, 255) gives lum 255 and black gives 0.
        int lum = (77 * r + 153 * g + 26 * b) >> 8;
        int out = lum - error >= 128 ? 255 : 0;
        row[x] = (p & 0xFF000000u) | (out ? 0x00FFFFFFu : 0u);
        // error holds output minus luminance so far. A pixel of lum 100 goes black (100 < 128) and
        // leaves error -100, so the next pixel is compared as its lum + 100.
        error += out - lum;
    }
}

void BmpMakeBilevel(Bmp* page) {
    if (!page || !page->pixels) return;
    for (int32_t y = 0; y < page->height; ++y) MakeBilevelRow(BmpRow(page, y), page->width);
}

void PackBlackBits(const uint32_t* row, int32_t width, uint8_t* out, int32_t count) {
    std::memset(out, 0, (static_cast<size_t>(count) + 7) / 8);
    // Pixels from width up to count keep the 0 bits of the memset, which is white.
    int32_t n = width < count ? width : count;
    for (int32_t x = 0; x < n; ++x)
        if ((row[x] & 0x00FFFFFFu) == 0) out[x >> 3] |= static_cast<uint8_t>(0x80u >> (x & 7));
}

void ExpandBits(const uint8_t* bits, int32_t width, uint32_t* row) {
    const ExpandTable& table = Table();
    int32_t whole = width / 8;
    for (int32_t i = 0; i < whole; ++i)
        std::memcpy(row + 8 * i, table.pixels[bits[i]].data(), 8 * sizeof(uint32_t));
    // These are the leftover pixels of a width not divisible by 8, read bit by bit; width 1731
    // leaves 3 after 216 whole bytes.
    for (int32_t x = whole * 8; x < width; ++x)
        row[x] = (bits[x >> 3] & (0x80u >> (x & 7))) ? kBmpBlack : kBmpWhite;
}
