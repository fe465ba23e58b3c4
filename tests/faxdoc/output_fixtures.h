// Pages and files for the tests of the output side, made with libtiff directly so the writers
// under test never check themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/faxdoc/bmp.h"

namespace kd::test::faxdoc {

// Whether pixel (x, y), counted from the top left, is black.
using Ink = std::function<bool(int x, int y)>;

struct FaxPage {
    int width = 1728;
    int height = 2338;
    Ink ink;
};

// A multi-page 1-bit CCITT Group 4 TIFF, white as 0, as the fax printer writes.
void WriteFaxTiff(const std::string& path, const std::vector<FaxPage>& pages);

// A page record filled by `pixel(x, y)` (0xAARRGGBB), rows from the top.
struct OwnedPage {
    Bmp page{};
    OwnedPage(int width, int height, int kind, const std::function<uint32_t(int, int)>& pixel);
    ~OwnedPage() { BmpRelease(&page); }
    OwnedPage(const OwnedPage&) = delete;
    OwnedPage& operator=(const OwnedPage&) = delete;
};

// One directory of a TIFF as libtiff reads it.
struct TiffPageInfo {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 0, compression = 0, photometric = 0, fillOrder = 0;
    uint16_t pageIndex = 0, pageCount = 0;
    float xres = 0, yres = 0;
    std::string software, description;
    bool hasDescription = false;
    // Decoded pixels through libtiff's RGBA interface, rows from the top, 0xAABBGGRR.
    std::vector<uint32_t> rgba;
    uint32_t at(int x, int y) const { return rgba[static_cast<size_t>(y) * width + x]; }
    bool black(int x, int y) const { return (at(x, y) & 0xFFFFFF) == 0; }
};
std::vector<TiffPageInfo> ReadTiff(const std::string& path);

// Files in `dir` (no . and ..), sorted.
std::vector<std::string> FolderNames(const std::string& dir);

// The full path of a program on PATH, empty when there is none.
std::string FindProgram(const std::string& name);

}  // namespace kd::test::faxdoc
