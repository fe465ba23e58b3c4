// The TIFF reader's result codes and pages, the PNG reader, the logo and the bilevel conversion.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "client/faxdoc/bilevel.h"
#include "client/faxdoc/logo.h"
#include "client/faxdoc/png_reader.h"
#include "client/faxdoc/tiff_reader.h"
#include "tests/faxdoc/fax_files.h"
#include "tests/sysutil/log_capture.h"

namespace {

using faxtest::BasicEntries;
using faxtest::BuildRawTiff;
using faxtest::RawPage;
using faxtest::TiffPage;

// Fixture whose sandbox gives each test its own file paths and whose captured log lets the TIFF
// and PNG tests check the readers' error messages.
class FaxReaderTest : public kd::test::LoggedTest {
  protected:
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = sandbox.path(name);
        kd::test::WriteFile(path, bytes);
        return path;
    }
    // Builds an uncompressed one-sample page whose data is all zero bytes, with rows packed to
    // whole bytes: 64 x 8 gives 8 * 8 = 64 bytes and 1728 x 100 gives 216 * 100 = 21600.
    RawPage Bilevel(uint32_t w, uint32_t h) {
        RawPage p;
        p.entries = BasicEntries(w, h);
        p.data.assign(static_cast<size_t>((w + 7) / 8) * h, '\0');
        return p;
    }
};

// Each malformed file must map to its own negative result code, while the one good file reads as a
// single page.
TEST_F(FaxReaderTest, ResultCodes) {
    RawPage good = Bilevel(64, 8);
    RawPage truncated = Bilevel(1728, 100);
    // 21600 bytes are declared for the strip but only 1000 remain, so the header reads but the
    // pixel data runs out.
    truncated.data.resize(1000);
    RawPage garbageG4 = Bilevel(1728, 50);
    // Compression 4 is CCITT G4 in TIFF; 400 zero bytes are not a valid G4 stream, so the failure
    // comes at read time, not at open.
    garbageG4.entries = BasicEntries(1728, 50, 1, 4);
    garbageG4.data.assign(400, '\0');
    RawPage mask = Bilevel(64, 8);
    mask.entries = BasicEntries(64, 8, 1, 1, 4);  // photometric: transparency mask
    RawPage unknownCodec = Bilevel(64, 8);
    // An unknown compression number is expected to fail when the page is read, not while it is
    // prepared.
    unknownCodec.entries = BasicEntries(64, 8, 1, 12345);
    RawPage huge = Bilevel(8, 8);
    // Only the tags claim 40000 x 40000; the page is rejected from its size alone, before any
    // pixel data is read.
    huge.entries = BasicEntries(40000, 40000);
    RawPage tooWide = Bilevel(8, 8);
    // The area here is small (40000 x 2), so this case isolates the limit on a single side.
    tooWide.entries = BasicEntries(40000, 2);
    // One page more than the reader accepts, each page a single row.
    std::vector<RawPage> manyPages(kTiffMaxPages + 1, Bilevel(8, 1));

    struct Case {
        const char* name;
        std::string bytes;  // empty: no file at all
        int code;
    };
    const std::vector<Case> cases = {
        {"good", BuildRawTiff({good}), 1},
        {"missing file", "", kTiffOpenFailed},
        {"not a TIFF", "%PDF-1.4 hello", kTiffOpenFailed},
        {"header only", std::string("II*\0\0\0\0\0", 8), kTiffOpenFailed},
        {"truncated strip", BuildRawTiff({truncated}), kTiffReadFailed},
        {"broken G4 data", BuildRawTiff({garbageG4}), kTiffReadFailed},
        {"unsupported photometric", BuildRawTiff({mask}), kTiffPrepareFailed},
        {"unknown compression", BuildRawTiff({unknownCodec}), kTiffReadFailed},
        {"huge page", BuildRawTiff({huge}), kTiffPrepareFailed},
        {"side beyond 32768", BuildRawTiff({tooWide}), kTiffPrepareFailed},
        {"second page unreadable", BuildRawTiff({good, truncated}), kTiffReadFailed},
        {"directory loop", BuildRawTiff({good, good}, true), kTiffPrepareFailed},
        {"too many pages", BuildRawTiff(manyPages), kTiffPrepareFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = sandbox.path(std::string(c.name) + ".tif");
        if (!c.bytes.empty()) kd::test::WriteFile(path, c.bytes);
        // A non-null sentinel that is never dereferenced: the else branch proves that a failed
        // read writes nullptr back rather than leaving the pointer unchanged.
        Bmp* pages = reinterpret_cast<Bmp*>(1);
        // First page 1 and count 0 read every page; a positive result is the number of pages,
        // anything else is one of the error codes.
        int rc = TIFFReadEx(&pages, path.c_str(), 1, 0);
        EXPECT_EQ(rc, c.code);
        // Only the "good" case succeeds, so a width of 64 is expected whenever pages come back.
        if (rc > 0) {
            EXPECT_EQ(pages[0].width, 64);
            BmpFreePages(pages, rc);
        } else {
            EXPECT_EQ(pages, nullptr);
        }
    }
    // At least one of the cases above must have sent a libtiff error through to the log with this
    // prefix.
    EXPECT_NE(LogText().find("TIFF error in "), std::string::npos);
    Bmp* pages = nullptr;
    // A null output pointer or a null path is rejected before any file is touched.
    EXPECT_EQ(TIFFReadEx(nullptr, "x", 1, 0), kTiffNoArgument);
    EXPECT_EQ(TIFFReadEx(&pages, nullptr, 1, 0), kTiffNoArgument);
}

// Five 2 x 1 pages, one of each sample layout, must be classified by kind and expanded to 32-bit
// pixels in 0xAARRGGBB order.
TEST_F(FaxReaderTest, KindsPixelsAndDescription) {
    auto page = [](uint16_t bps, uint16_t spp, uint16_t photometric, std::string row) {
        TiffPage p;
        p.width = 2;
        p.height = 1;
        p.bps = bps;
        p.spp = spp;
        p.photometric = photometric;
        p.rows = {row};
        return p;
    };
    std::vector<TiffPage> pages = {
        page(1, 1, PHOTOMETRIC_MINISWHITE, std::string(1, '\x80')),  // black, white
        page(8, 1, PHOTOMETRIC_MINISBLACK, std::string("\x10\xF0", 2)),
        page(8, 3, PHOTOMETRIC_RGB, std::string("\x0A\x14\x1E\xFF\x00\x00", 6)),
        page(16, 1, PHOTOMETRIC_MINISBLACK, std::string("\x00\x00\xFF\xFF", 4)),
        page(8, 4, PHOTOMETRIC_RGB, std::string("\x0A\x14\x1E\xFF\x00\x00\x00\x00", 8)),
    };
    // Extra sample type 1 is associated alpha in TIFF terms, so the fourth sample of the last page
    // becomes the alpha byte: 0xFF for the first pixel and 0 for the second.
    pages[4].extraSamples = 1;
    pages[2].description = "Seite zwei";
    std::string path = sandbox.path("kinds.tif");
    faxtest::WriteTiff(path, pages);

    Bmp* read = nullptr;
    ASSERT_EQ(TIFFReadEx(&read, path.c_str(), 1, 0), 5);
    struct Expect {
        int kind;
        uint32_t left, right;
    };
    // Grey is copied into all three colour bytes (0x10 becomes 0xFF101010), 16-bit grey keeps its
    // high byte, and RGB pages keep their samples with alpha 0xFF.
    const Expect expect[] = {{kBmpBilevel, kBmpBlack, kBmpWhite},
                             {kBmpGrey, 0xFF101010u, 0xFFF0F0F0u},
                             {kBmpColour, 0xFF0A141Eu, 0xFFFF0000u},
                             {kBmpGrey, 0xFF000000u, 0xFFFFFFFFu},
                             {kBmpColour, 0xFF0A141Eu, 0x00000000u}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].kind, expect[i].kind);
        EXPECT_EQ(BmpRow(&read[i], 0)[0], expect[i].left);
        EXPECT_EQ(BmpRow(&read[i], 0)[1], expect[i].right);
    }
    EXPECT_STREQ(read[2].text, "Seite zwei");
    // Pages written without a description must leave text null rather than empty.
    EXPECT_EQ(read[0].text, nullptr);
    BmpFreePages(read, 5);
}

// One random 1-bit page written with several codecs, bit orders and strip sizes must give the same
// pixels through the direct bilevel path and the general one, and both must match the source bits.
TEST_F(FaxReaderTest, BilevelPagesDecodeAlikeOnBothPaths) {
    // A width of 1001 is not a multiple of 8, so each row ends in a partial byte.
    BitPage bits = faxtest::RandomBits(1001, 37, 7);
    struct Case {
        const char* name;
        uint16_t compression, photometric, fillOrder;
        uint32_t rowsPerStrip;
    };
    // Fill order 2 stores the lowest bit of each byte first; with 37 rows, 5 or 8 rows per strip
    // leave a short last strip (37 = 7 * 5 + 2 = 4 * 8 + 5).
    const Case cases[] = {
        {"G4 min-is-white", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE, 1, 0},
        {"plain min-is-black", COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK, 1, 5},
        {"G3 reversed bits", COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE, 2, 8},
        {"packbits", COMPRESSION_PACKBITS, PHOTOMETRIC_MINISWHITE, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffPage page = faxtest::FromBits(bits, c.compression, c.photometric);
        page.fillOrder = c.fillOrder;
        page.rowsPerStrip = c.rowsPerStrip;
        std::string path = sandbox.path("bits.tif");
        faxtest::WriteTiff(path, {page});

        // Turning directBilevel off sends the same page through the general decoder, so the two
        // readers differ only in that path.
        TiffPageReader::Limits general;
        general.directBilevel = false;
        TiffPageReader direct, wide(general);
        // Open returns 0 on success; Next returns 1 while a page is available and 0 after the last
        // one.
        ASSERT_EQ(direct.Open(path.c_str()), 0);
        ASSERT_EQ(wide.Open(path.c_str()), 0);
        ASSERT_EQ(direct.Next(), 1);
        ASSERT_EQ(wide.Next(), 1);
        EXPECT_TRUE(direct.bilevel());
        Bmp a, b;
        ASSERT_EQ(direct.Read(&a), 0);
        ASSERT_EQ(wide.Read(&b), 0);
        ASSERT_EQ(a.width, b.width);
        ASSERT_EQ(a.height, b.height);
        // Both pages hold 4 bytes per pixel, so the whole image is compared byte for byte.
        EXPECT_EQ(std::memcmp(a.pixels, b.pixels, size_t(a.width) * a.height * 4), 0);
        // CompareBits returns an empty string when the pages match, or names the first differing
        // pixel.
        EXPECT_EQ(faxtest::CompareBits(faxtest::BitsOf(a), bits, 1001), "");
        BmpRelease(&a);
        BmpRelease(&b);
        EXPECT_EQ(direct.Next(), 0);
    }
}

// Three pages of heights 3, 4 and 5 pin down how first and count select pages: first is 1-based
// and 0 acts like 1, count 0 means up to the end, a count past the end is cut short, and a first
// page past the last gives no pages.
TEST_F(FaxReaderTest, FirstPageAndCount) {
    std::vector<TiffPage> pages;
    for (uint32_t h : {3u, 4u, 5u})
        pages.push_back(faxtest::FromBits(faxtest::RandomBits(16, h, h), 1));
    std::string path = sandbox.path("three.tif");
    faxtest::WriteTiff(path, pages);
    struct Case {
        int first, count;
        std::vector<int> heights;
    };
    const Case cases[] = {{1, 0, {3, 4, 5}}, {2, 1, {4}},          {2, 0, {4, 5}}, {0, 2, {3, 4}},
                          {3, 9, {5}},       {0x10000000, 1, {3}}, {4, 1, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.count));
        Bmp* read = nullptr;
        int n = TIFFReadEx(&read, path.c_str(), c.first, c.count);
        // The cases with 0x10000000 as the first page expect page 1, and first page 4 expects
        // nothing.
        ASSERT_EQ(n, static_cast<int>(c.heights.size()));
        for (int i = 0; i < n; ++i) EXPECT_EQ(read[i].height, c.heights[i]);
        // BmpFreePages is also called when n is 0.
        BmpFreePages(read, n);
    }
}

// A PNG written by libpng in the test.
void WritePng(const std::string& path, uint32_t w, uint32_t h, int colourType, int depth,
              const std::vector<std::string>& rows, const std::vector<png_color>& palette = {},
              const std::string& trns = {}) {
    // Writes a non-interlaced 8-bit-or-other-depth PNG: rows must already be packed in libpng's
    // row layout for the given colour type and depth, and the palette and tRNS chunks are added
    // only when given.
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, depth, colourType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    // A tRNS chunk for a palette image gives alpha for palette entries in order; entries beyond
    // its length stay opaque.
    if (!trns.empty())
        png_set_tRNS(png, info, reinterpret_cast<png_const_bytep>(trns.data()),
                     static_cast<int>(trns.size()), nullptr);
    png_write_info(png, info);
    for (const auto& r : rows) png_write_row(png, reinterpret_cast<png_const_bytep>(r.data()));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

TEST_F(FaxReaderTest, PngFormats) {
    struct Case {
        const char* name;
        int colourType, depth;
        std::string row;  // one row of two pixels
        std::vector<png_color> palette;
        std::string trns;
        uint32_t left, right;
    };
    // Expected pixels are 0xAARRGGBB: 1-bit grey 0x40 has bits 0 then 1 (black, white); 16-bit
    // samples keep their high byte (0x0A99 gives 0x0A); grey with alpha keeps its colour unscaled;
    // palette entry 0 takes alpha 0 from tRNS and entry 1 (200, 100, 50) stays opaque as
    // 0xFFC86432.
    const std::vector<Case> cases = {
        {"grey",
         PNG_COLOR_TYPE_GRAY,
         8,
         std::string("\x20\xE0", 2),
         {},
         {},
         0xFF202020u,
         0xFFE0E0E0u},
        {"grey with alpha",
         PNG_COLOR_TYPE_GRAY_ALPHA,
         8,
         std::string("\x20\x80\xE0\x00", 4),
         {},
         {},
         0x80202020u,
         0x00E0E0E0u},
        {"1-bit grey",
         PNG_COLOR_TYPE_GRAY,
         1,
         std::string("\x40", 1),
         {},
         {},
         0xFF000000u,
         0xFFFFFFFFu},
        {"colour",
         PNG_COLOR_TYPE_RGB,
         8,
         std::string("\x0A\x14\x1E\xFF\x00\x00", 6),
         {},
         {},
         0xFF0A141Eu,
         0xFFFF0000u},
        {"colour with alpha",
         PNG_COLOR_TYPE_RGB_ALPHA,
         8,
         std::string("\x0A\x14\x1E\x40\xFF\x00\x00\xFF", 8),
         {},
         {},
         0x400A141Eu,
         0xFFFF0000u},
        {"16-bit colour",
         PNG_COLOR_TYPE_RGB,
         16,
         std::string("\x0A\x99\x14\x99\x1E\x99\xFF\xFF\x00\x00\x00\x00", 12),
         {},
         {},
         0xFF0A141Eu,
         0xFFFF0000u},
        {"palette with transparency",
         PNG_COLOR_TYPE_PALETTE,
         8,
         std::string("\x00\x01", 2),
         {{1, 2, 3}, {200, 100, 50}},
         std::string("\x00", 1),
         0x00010203u,
         0xFFC86432u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = sandbox.path("logo.png");
        WritePng(path, 2, 1, c.colourType, c.depth, {c.row}, c.palette, c.trns);
        Bmp logo;
        // PNGRead returns 1 on success.
        ASSERT_EQ(PNGRead(&logo, path.c_str()), 1);
        EXPECT_EQ(logo.width, 2);
        EXPECT_EQ(BmpRow(&logo, 0)[0], c.left);
        EXPECT_EQ(BmpRow(&logo, 0)[1], c.right);
        BmpRelease(&logo);
    }
}

TEST_F(FaxReaderTest, BrokenPngsFailCleanly) {
    std::string good = sandbox.path("good.png");
    // 192 bytes per row is 64 RGB pixels of 3 bytes each.
    WritePng(good, 64, 64, PNG_COLOR_TYPE_RGB, 8,
             std::vector<std::string>(64, std::string(192, 'x')));
    std::string bytes = kd::test::ReadFile(good);
    // IHDR's width and height sit at offsets 16 and 20; a lying size keeps a valid CRC only if
    // recomputed, so the huge one comes with its CRC fixed below.
    std::string huge = bytes;
    const char big[] = {0x00, 0x01, 0x00, 0x00};  // 65536
    std::memcpy(&huge[16], big, 4);
    std::memcpy(&huge[20], big, 4);
    // The CRC covers the 4-byte chunk type at offset 12 and the 13 IHDR data bytes, 17 bytes in
    // all, and is stored after them at offset 29.
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(&huge[12]), 17);
    // PNG stores the CRC big-endian: i = 0 writes bits 24 to 31.
    for (int i = 0; i < 4; ++i) huge[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
    std::string lying = bytes;  // claims 64 x 4000: the pixel data ends far too early
    // 0x00000FA0 is 4000.
    const char tall[] = {0x00, 0x00, 0x0F, static_cast<char>(0xA0)};
    std::memcpy(&lying[20], tall, 4);
    crc = crc32(0, reinterpret_cast<const Bytef*>(&lying[12]), 17);
    for (int i = 0; i < 4; ++i) lying[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not a PNG", "GIF89a...."},
        {"cut short", bytes.substr(0, bytes.size() / 2)},
        {"signature only", bytes.substr(0, 8)},
        {"too large", huge},
        {"lying height", lying},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        Bmp page;
        EXPECT_EQ(PNGReadMemory(&page, data.data(), data.size(), name), -1);
        // page was never initialised before the call, so a null pixel pointer shows that a failing
        // read clears it.
        EXPECT_EQ(page.pixels, nullptr);
    }
    Bmp page;
    // A missing file also gives -1.
    EXPECT_EQ(PNGRead(&page, sandbox.path("none.png").c_str()), -1);
    EXPECT_NE(LogText().find("PNG error in "), std::string::npos);
}

TEST_F(FaxReaderTest, LogoGoesOnTheTopLeftCorner) {
    // A 4 x 3 logo: opaque black at (0, 0), half-transparent red at (1, 0), fully transparent
    // elsewhere, and one opaque black pixel at (3, 2) that a 3-pixel-wide page clips away.
    std::vector<std::string> rows(3, std::string(16, '\0'));
    // Each RGBA row is 4 pixels of 4 bytes; the first 8 bytes are pixels 0 and 1.
    rows[0].replace(0, 8, std::string("\x00\x00\x00\xFF\xFF\x00\x00\x80", 8));
    // Offset 12 is pixel 3 of the third row.
    rows[2].replace(12, 4, std::string("\x00\x00\x00\xFF", 4));
    std::string path = sandbox.path("logo.png");
    WritePng(path, 4, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8, rows);
    // The logo path stays set until it is reset with nullptr, which restores the default checked
    // at the end.
    SetLogoPath(path.c_str());

    Bmp pages[2];
    // The first page is white with alpha 0; the second is only 2 rows high, shorter than the 3-row
    // logo.
    ASSERT_EQ(BmpInit(&pages[0], 3, 5, 0x00FFFFFFu), 1);
    ASSERT_EQ(BmpInit(&pages[1], 10, 2, kBmpWhite), 1);
    // BmpOverlayLogo returns 1 when a logo was applied to the pages, and 0 when there is no logo
    // file.
    ASSERT_EQ(BmpOverlayLogo(pages, 2), 1);
    SetLogoPath(nullptr);

    EXPECT_EQ(BmpRow(&pages[0], 0)[0], 0xFF000000u);
    // 255 * 127 / 255 = 127 for green and blue, red stays 255; the pixel becomes opaque.
    EXPECT_EQ(BmpRow(&pages[0], 0)[1], 0xFFFF7F7Fu);
    EXPECT_EQ(BmpRow(&pages[0], 1)[0], 0xFFFFFFFFu);  // transparent: colour kept, made opaque
    EXPECT_EQ(BmpRow(&pages[0], 3)[0], 0x00FFFFFFu);  // below the logo: untouched
    EXPECT_EQ(BmpRow(&pages[1], 0)[0], 0xFF000000u);  // every page gets it
    EXPECT_EQ(BmpRow(&pages[1], 0)[4], kBmpWhite);
    EXPECT_EQ(BmpRow(&pages[1], 1)[3], kBmpWhite);  // clipped by the page's height
    BmpRelease(&pages[0]);
    BmpRelease(&pages[1]);

    // No logo file: nothing happens.
    SetLogoPath(sandbox.path("none.png").c_str());
    Bmp page;
    ASSERT_EQ(BmpInit(&page, 2, 2, kBmpWhite), 1);
    EXPECT_EQ(BmpOverlayLogo(&page, 1), 0);
    EXPECT_EQ(BmpRow(&page, 0)[0], kBmpWhite);
    BmpRelease(&page);
    SetLogoPath(nullptr);
    // The default lies beside the program, with the extension ".png".
    char exe[4096] = {};
    // readlink does not end the text with a NUL; the zeroed buffer and the size minus one keep it
    // terminated.
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(LogoPath(), std::string(exe) + ".png");
}

// Grey pixels are dithered with an error that carries only to the right along a row, and each
// pixel keeps its alpha byte.
TEST(FaxBilevel, ErrorCarriesAlongTheRowOnly) {
    Bmp page;
    // The page starts middle grey with alpha 0x7F; row 1 then gets four coloured pixels on its
    // left.
    ASSERT_EQ(BmpInit(&page, 6, 2, 0x7F808080u), 1);  // middle grey, alpha 0x7F
    BmpRow(&page, 1)[0] = 0xFF000000u;
    BmpRow(&page, 1)[1] = 0xFFFFFFFFu;
    BmpRow(&page, 1)[2] = 0xFF0000FFu;  // pure blue: luminance 25, black
    BmpRow(&page, 1)[3] = 0xFF00FF00u;  // pure green: 152, white
    BmpMakeBilevel(&page);
    // Grey 128: white (error 127), black (-1), white (126), black (-2), ...
    const uint32_t row0[] = {0x7FFFFFFFu, 0x7F000000u, 0x7FFFFFFFu,
                             0x7F000000u, 0x7FFFFFFFu, 0x7F000000u};
    // Every output keeps alpha 0x7F, so only the colour bytes are made black or white.
    for (int x = 0; x < 6; ++x) EXPECT_EQ(BmpRow(&page, 0)[x], row0[x]) << x;
    // A new row starts without error.
    EXPECT_EQ(BmpRow(&page, 1)[0], 0xFF000000u);
    EXPECT_EQ(BmpRow(&page, 1)[1], 0xFFFFFFFFu);
    // Blue still turns black even though the white pixel before it left an error behind.
    EXPECT_EQ(BmpRow(&page, 1)[2], 0xFF000000u);
    EXPECT_EQ(BmpRow(&page, 1)[3], 0xFFFFFFFFu);
    BmpRelease(&page);
}

// BmpInit rejects an empty page, caps each side at kBmpMaxSide, stores rows bottom-up, and BmpRow
// gives null outside 0 to height - 1.
TEST(FaxBmp, InitClampsAndRows) {
    Bmp page;
    // A zero width fails with a return of 0 and leaves pixels null.
    EXPECT_EQ(BmpInit(&page, 0, 5, 0), 0);
    EXPECT_EQ(page.pixels, nullptr);
    EXPECT_EQ(BmpInit(&page, 40000, 1, kBmpWhite), 1);
    EXPECT_EQ(page.width, kBmpMaxSide);
    BmpRelease(&page);
    ASSERT_EQ(BmpInit(&page, 3, 2, 0x12345678u), 1);
    // With height 2 and width 3, row 0 is the last stored row, at pixels + (2 - 1) * 3.
    EXPECT_EQ(BmpRow(&page, 0), page.pixels + 3);  // bottom-up
    EXPECT_EQ(BmpRow(&page, 1), page.pixels);
    EXPECT_EQ(BmpRow(&page, 2), nullptr);
    EXPECT_EQ(BmpRow(&page, -1), nullptr);
    EXPECT_EQ(BmpRow(&page, 0)[2], 0x12345678u);
    BmpRelease(&page);
    // A second release of the same page and a release of null are both expected to do nothing, and
    // pixels stays null afterwards.
    BmpRelease(&page);
    BmpRelease(nullptr);
    EXPECT_EQ(page.pixels, nullptr);
}

}  // namespace
