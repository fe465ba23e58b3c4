// The SFF encoder on arbitrary pages: the document must decode, through libtiff's own modified
// Huffman decoder, to exactly the pixels it was made from (the first 1728 of each row).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/faxdoc/bilevel.h"
#include "client/faxdoc/sff.h"
#include "fuzz/faxdoc_log_sink.h"
#include "tests/faxdoc/fax_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Pages: two bytes width (1 .. 2400), one byte height (1 .. 64), then the bits.
    std::vector<BitPage> sources;
    std::vector<Bmp> pages;
    size_t pos = 0;
    while (pos + 3 <= size && sources.size() < 4) {
        int width = 1 + ((data[pos] << 8 | data[pos + 1]) % 2400);
        int height = 1 + data[pos + 2] % 64;
        pos += 3;
        BitPage p;
        p.width = width;
        p.height = height;
        p.stride = (static_cast<size_t>(width) + 7) / 8;
        p.bits.assign(p.stride * height, 0);
        size_t take = std::min(p.bits.size(), size - pos);
        std::memcpy(p.bits.data(), data + pos, take);
        pos += take;
        Bmp page;
        if (!BmpInit(&page, width, height, kBmpWhite)) return 0;
        for (int y = 0; y < height; ++y) {
            if (width & 7) p.Row(y)[p.stride - 1] &= static_cast<uint8_t>(0xFF00u >> (width & 7));
            ExpandBits(p.Row(y), width, BmpRow(&page, y));
        }
        sources.push_back(std::move(p));
        pages.push_back(page);
    }
    std::string sff;
    bool ok = SFFEncode(pages.data(), static_cast<int>(pages.size()), &sff);
    for (Bmp& p : pages) BmpRelease(&p);
    if (!ok) std::abort();
    std::vector<BitPage> decoded;
    std::string error;
    if (!faxtest::DecodeSff(sff, &decoded, &error) || decoded.size() != sources.size())
        std::abort();
    for (size_t i = 0; i < sources.size(); ++i)
        if (decoded[i].height != sources[i].height ||
            !faxtest::CompareBits(decoded[i], sources[i], 1728).empty())
            std::abort();
    return 0;
}
