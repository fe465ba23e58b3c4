/*
 * Builds reference inputs and readers for the output tests from libtiff and POSIX calls alone.
 * WriteFaxTiff writes Group 4 fax pages from Ink functions, OwnedPage fills and releases a Bmp,
 * and ReadTiff decodes every directory into its tags plus RGBA pixels. FolderNames and FindProgram
 * inspect the file system. The tests compare these results against what the writers under test
 * produce.
 */
#include "tests/faxdoc/output_fixtures.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace kd::test::faxdoc {

void WriteFaxTiff(const std::string& path, const std::vector<FaxPage>& pages) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr) << path;
    for (size_t p = 0; p < pages.size(); ++p) {
        const FaxPage& page = pages[p];
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page.height);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0f);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // Pages are numbered from 0, with the total as the second value; for example, the second
        // of three pages gets 1 and 3.
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(p),
                     static_cast<uint16_t>(pages.size()));
        // One bit per pixel, rounded up to whole bytes: 1728 pixels give 216 bytes. The line is
        // cleared for every row, so a page without ink comes out all white.
        std::vector<unsigned char> line((page.width + 7) / 8);
        for (int y = 0; y < page.height; ++y) {
            std::fill(line.begin(), line.end(), 0);
            if (page.ink) {
                for (int x = 0; x < page.width; ++x) {
                    // The leftmost pixel is the high bit of its byte, so x = 9 sets 0x40 in byte
                    // 1.
                    if (page.ink(x, y)) line[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
                }
            }
            ASSERT_GE(TIFFWriteScanline(tif, line.data(), y, 0), 0);
        }
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

OwnedPage::OwnedPage(int width, int height, int kind,
                     const std::function<uint32_t(int, int)>& pixel) {
    // The page starts as opaque white, then every pixel is overwritten from `pixel`.
    EXPECT_EQ(BmpInit(&page, width, height, 0xFFFFFFFFu), 1);
    page.kind = kind;
    for (int y = 0; y < height; ++y) {
        uint32_t* row = BmpRow(&page, y);
        for (int x = 0; x < width; ++x) row[x] = pixel(x, y);
    }
}

std::vector<TiffPageInfo> ReadTiff(const std::string& path) {
    std::vector<TiffPageInfo> out;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tif, nullptr) << path;
    if (!tif) return out;
    // The do-while reads the first directory before TIFFReadDirectory advances, so a one-page file
    // yields one entry. Tags missing from a directory keep TiffPageInfo's zeros unless they are
    // fetched with their libtiff default.
    do {
        TiffPageInfo info;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &info.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &info.height);
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &info.bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &info.samples);
        TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &info.compression);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &info.photometric);
        TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &info.fillOrder);
        TIFFGetField(tif, TIFFTAG_PAGENUMBER, &info.pageIndex, &info.pageCount);
        TIFFGetField(tif, TIFFTAG_XRESOLUTION, &info.xres);
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &info.yres);
        char* text = nullptr;
        if (TIFFGetField(tif, TIFFTAG_SOFTWARE, &text) && text) info.software = text;
        text = nullptr;
        if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) && text) {
            info.description = text;
            info.hasDescription = true;
        }
        // The product is taken in size_t so it does not wrap in 32-bit arithmetic. The decode
        // stops at the first error, and rows are oriented to start at the top.
        info.rgba.resize(static_cast<size_t>(info.width) * info.height);
        EXPECT_TRUE(TIFFReadRGBAImageOriented(tif, info.width, info.height, info.rgba.data(),
                                              ORIENTATION_TOPLEFT, 1));
        out.push_back(std::move(info));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return out;
}

std::vector<std::string> FolderNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that can't be opened gives an empty list, not a failure.
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string FindProgram(const std::string& name) {
    const char* path = getenv("PATH");
    // Without PATH, /usr/bin and /bin are searched. `start <= all.size()` also tries the empty
    // entry after a trailing colon as "/name", so "a:" tries a/name and then /name.
    std::string all = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string candidate = all.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

}  // namespace kd::test::faxdoc
