// The PNG reader (the logo) on arbitrary bytes, and the logo it gives blended onto a page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/faxdoc/logo.h"
#include "client/faxdoc/png_reader.h"
#include "fuzz/faxdoc_log_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bmp logo;
    int rc = PNGReadMemory(&logo, data, size, "fuzz");
    if (rc != 1) {
        if (rc != -1 || logo.pixels) std::abort();
        return 0;
    }
    if (!logo.pixels || logo.width <= 0 || logo.height <= 0 ||
        uint64_t(logo.width) * uint64_t(logo.height) > kPngMaxPixels)
        std::abort();
    Bmp page;
    if (BmpInit(&page, 64, 32, kBmpWhite)) {
        OverlayLogo(&page, logo);
        for (int32_t y = 0; y < page.height; ++y)
            for (int32_t x = 0; x < page.width; ++x)
                if (y < logo.height && x < logo.width && (BmpRow(&page, y)[x] >> 24) != 0xFF)
                    std::abort();  // blended pixels are opaque
        BmpRelease(&page);
    }
    BmpRelease(&logo);
    return 0;
}
