// Fax documents made in the tests: TIFFs written by libtiff, TIFFs assembled byte by byte for
// the broken and hostile cases libtiff refuses to write, and an SFF decoder that hands each
// page's coded lines to libtiff's own modified Huffman decoder, so the encoder is checked
// against an independent one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/faxdoc/bilevel.h"

namespace faxtest {

// One page for libtiff to write: `rows` are scanlines as the file holds them.
struct TiffPage {
    uint32_t width = 1728;
    uint32_t height = 0;
    uint16_t bps = 1, spp = 1;
    uint16_t photometric = 0;  // min-is-white
    uint16_t compression = 1;  // none
    uint16_t fillOrder = 1;
    uint16_t extraSamples = 0;  // 1: the last sample is associated alpha
    uint32_t rowsPerStrip = 0;  // 0: one strip
    std::string description;
    std::vector<std::string> rows;
};
// Writes the pages with libtiff; fails the test on errors.
void WriteTiff(const std::string& path, const std::vector<TiffPage>& pages);

// A bilevel page (1 = black) as a libtiff page of the given photometric.
TiffPage FromBits(const BitPage& bits, uint16_t compression, uint16_t photometric = 0);
// A page of random black and white runs (run lengths up to maxRun), from `seed`.
BitPage RandomBits(int width, int height, uint32_t seed, int maxRun = 40);
// A page with text-like strokes: dense, realistic fax content.
BitPage TextLikeBits(int width, int height, uint32_t seed);

// A TIFF assembled by hand. Entries are SHORT (3), LONG (4) or ASCII (2, in `text`).
struct RawEntry {
    uint16_t tag;
    uint16_t type;
    std::vector<uint32_t> values;
    std::string text;
};
struct RawPage {
    std::vector<RawEntry> entries;  // StripOffsets and StripByteCounts are added for `data`
    std::string data;               // one strip
};
// `loopBack`: the last page's next-directory link points at the first page again.
std::string BuildRawTiff(const std::vector<RawPage>& pages, bool loopBack = false);
// The entries of a w x h page, `bps` bits, one sample, uncompressed, min-is-white.
std::vector<RawEntry> BasicEntries(uint32_t w, uint32_t h, uint16_t bps = 1,
                                   uint16_t compression = 1, uint16_t photometric = 0);

// SFF to pages of 1728-pixel rows (blank records become white rows; rows the page length
// promises beyond the coded ones are white). False with a reason for anything malformed.
bool DecodeSff(const std::string& sff, std::vector<BitPage>* pages, std::string* error);

// Compares two bilevel pages over the first `width` pixels of each row; rows beyond the shorter
// page must be white in the longer. Empty when equal, else the first difference.
std::string CompareBits(const BitPage& a, const BitPage& b, int width);
// The bilevel pixels of a 32-bit page (black: low 24 bits 0).
BitPage BitsOf(const Bmp& page);

}  // namespace faxtest
