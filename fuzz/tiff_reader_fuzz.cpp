// The TIFF reader on arbitrary bytes: every page ends with a page or a code, never a crash, a
// hang or an allocation past the caps (lowered here so that each input stays quick).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/faxdoc/tiff_reader.h"
#include "fuzz/faxdoc_log_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TiffPageReader::Limits limits;
    limits.maxPagePixels = 4u << 20;
    limits.maxPages = 64;
    limits.directBilevel = size % 2 == 0;  // both decoding paths
    TiffPageReader reader(limits);
    if (reader.OpenMemory(data, size, "fuzz") != 0) return 0;
    for (int step = 0;; ++step) {
        int next = reader.Next();
        if (next <= 0) break;
        if (step >= limits.maxPages) std::abort();  // the cap must have stopped the walk
        int rc;
        switch (step % 3) {
            case 0: {
                Bmp page;
                rc = reader.Read(&page);
                if (rc == 0 && (!page.pixels || uint32_t(page.width) != reader.width() ||
                                uint32_t(page.height) != reader.height() || page.kind < 0 ||
                                page.kind > kBmpColour))
                    std::abort();
                if (rc != 0 && page.pixels) std::abort();
                BmpRelease(&page);
                break;
            }
            case 1: {
                BitPage bits;
                rc = reader.bilevel() ? reader.ReadBits(&bits) : reader.Check();
                if (rc == 0 && reader.bilevel() &&
                    bits.bits.size() != bits.stride * size_t(bits.height))
                    std::abort();
                break;
            }
            default:
                rc = reader.Check();
        }
        if (rc != 0 && rc != kTiffPrepareFailed && rc != kTiffReadFailed && rc != kTiffNoMemory)
            std::abort();
        if (rc != 0) break;
    }
    return 0;
}
