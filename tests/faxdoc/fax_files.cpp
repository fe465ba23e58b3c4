/*
 * Turns test pages into TIFF files through libtiff: FromBits converts a BitPage into a TiffPage of
 * raw scanlines, and WriteTiff writes a list of such pages, one directory each, failing the
 * running test on any libtiff error.
 */
#include "tests/faxdoc/fax_files.h"

#include <gtest/gtest.h>
#include <tiffio.h>

namespace faxtest {

void WriteTiff(const std::string& path, const std::vector<TiffPage>& pages) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr) << path;
    for (const TiffPage& p : pages) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bps);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.spp);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(tif, TIFFTAG_FILLORDER, p.fillOrder);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rowsPerStrip ? p.rowsPerStrip : p.height);
        if (p.extraSamples) {
            uint16_t kind = EXTRASAMPLE_ASSOCALPHA;
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
        }
        if (!p.description.empty())
            TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, p.description.c_str());
        // Each page must carry exactly one string per row. Each row is copied into a local string
        // so the page's own rows stay as they are, since TIFFWriteScanline takes a writable
        // buffer.
        ASSERT_EQ(p.rows.size(), p.height);
        for (uint32_t y = 0; y < p.height; ++y) {
            std::string row = p.rows[y];
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1) << path << " row " << y;
        }
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    }
    TIFFClose(tif);
}

// Copies each row as bits.stride bytes and keeps TiffPage's 1-bit, one-sample defaults. BitPage's
// 1 = black matches min-is-white directly; for min-is-black every byte is inverted, so a black
// pixel's 1 becomes 0.
TiffPage FromBits(const BitPage& bits, uint16_t compression, uint16_t photometric) {
    TiffPage p;
    p.width = static_cast<uint32_t>(bits.width);
    p.height = static_cast<uint32_t>(bits.height);
    p.compression = compression;
    p.photometric = photometric;
    for (int32_t y = 0; y < bits.height; ++y) {
        std::string row(reinterpret_cast<const char*>(bits.Row(y)), bits.stride);
        if (photometric == PHOTOMETRIC_MINISBLACK)
            for (char& c : row) c = static_cast<char>(~c);
        p.rows.push_back(row);
    }
    return p;
}

}  // namespace faxtest
