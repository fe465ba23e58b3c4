// The TIFF writer and the PNG thumbnails, read back with libtiff and libpng themselves.
#include <gtest/gtest.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "client/faxdoc/png_writer.h"
#include "client/faxdoc/thumbnail.h"
#include "client/faxdoc/tiff_writer.h"
#include "tests/faxdoc/output_fixtures.h"
#include "tests/sysutil/log_capture.h"

namespace {

using namespace kd::test::faxdoc;

// The base supplies the `sandbox` paths and the `Logged` check used against the log.
class OutputTest : public kd::test::LoggedTest {};

// An opaque grey of level v in 0..255, the same byte in red, green and blue: Grey(128) =
// 0xFF808080.
uint32_t Grey(int v) {
    return 0xFF000000u | 0x010101u * static_cast<uint32_t>(v);
}

// Writes one page of each kind 0 to 3 and reads the tags back. The expected resolution scales with
// width: 1728 pixels give 200 dpi, the 864-pixel grey page 100, and 33 pixels 33 * 200 / 1728,
// about 3.82. Only the grey page carries a description.
TEST_F(OutputTest, PagesOfEachKindRoundTrip) {
    OwnedPage bilevel(1728, 40, 0,
                      [](int x, int y) { return (x / 7 + y / 3) % 2 ? Grey(0) : Grey(255); });
    OwnedPage grey(864, 20, 1, [](int x, int y) { return Grey((x + y) % 256); });
    OwnedPage colour(33, 17, 2, [](int x, int y) {
        return 0xFF000000u | static_cast<uint32_t>(x * 7) << 16 |
               static_cast<uint32_t>(y * 13) << 8 | 0x5Au;
    });
    OwnedPage alpha(9, 5, 3,
                    [](int x, int y) { return static_cast<uint32_t>(x * 20) << 24 | 0x123456u; });
    ASSERT_EQ(BmpSetText(&grey.page, "Seite zwei"), 1);
    Bmp pages[] = {bilevel.page, grey.page, colour.page, alpha.page};
    std::string path = sandbox.path("out.tif");
    ASSERT_EQ(TIFFWritePages(path.c_str(), pages, 4), 1);

    auto read = ReadTiff(path);
    ASSERT_EQ(read.size(), 4u);
    struct Want {
        uint16_t bits, samples, compression, photometric;
        float dpi;
    } want[] = {{1, 1, 4, 0, 200},
                {8, 1, 8, 1, 100},
                {8, 3, 8, 2, 33 * 200.0f / 1728},
                {8, 4, 8, 2, 9 * 200.0f / 1728}};
    for (int i = 0; i < 4; ++i) {
        const TiffPageInfo& r = read[i];
        SCOPED_TRACE("page " + std::to_string(i));
        EXPECT_EQ(r.width, static_cast<uint32_t>(pages[i].width));
        EXPECT_EQ(r.height, static_cast<uint32_t>(pages[i].height));
        EXPECT_EQ(r.bits, want[i].bits);
        EXPECT_EQ(r.samples, want[i].samples);
        EXPECT_EQ(r.compression, want[i].compression);
        EXPECT_EQ(r.photometric, want[i].photometric);
        EXPECT_EQ(r.fillOrder, 2);
        EXPECT_FLOAT_EQ(r.xres, want[i].dpi);
        EXPECT_FLOAT_EQ(r.yres, want[i].dpi);
        EXPECT_EQ(r.pageIndex, i);
        EXPECT_EQ(r.pageCount, 4);
        EXPECT_EQ(r.software, "ZORVKX 3.0.22-30");
        EXPECT_EQ(r.hasDescription, i == 1);
    }
    EXPECT_EQ(read[1].description, "Seite zwei");
    // Pixels: black and white exactly; grey by its weights; colour and alpha as they were.
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 1728; ++x) {
            // Grey(0) was drawn where x / 7 + y / 3 is odd, and must read back black exactly
            // there.
            ASSERT_EQ(read[0].black(x, y), (x / 7 + y / 3) % 2 == 1) << x << "," << y;
        }
    }
    // The grey page held (x + y) % 256, so (100, 7) is 107. The low byte of libtiff's ABGR word is
    // red, which equals the grey level.
    EXPECT_EQ(read[1].at(100, 7) & 0xFF, 107u);
    // At (4, 3) the colour page held red 4 * 7 = 0x1C, green 3 * 13 = 0x27 and blue 0x5A, which
    // libtiff packs as 0xFF5A271C.
    EXPECT_EQ(read[2].at(4, 3), 0xFF5A271Cu);  // libtiff's ABGR
    // Alpha was x * 20, so it is 40 at x = 2, read from the top byte.
    EXPECT_EQ(read[3].at(2, 1) >> 24, 40u);
}

// Half intensity must turn exactly half of the first row's grey pixels black, while the white half
// gets no black at all.
TEST_F(OutputTest, GreyOnABilevelPageIsDitheredNotThresholded) {
    // Mid grey (as headline text edges are) on a page that is written as 1 bit.
    OwnedPage page(64, 4, 0, [](int x, int) { return x < 32 ? Grey(128) : Grey(255); });
    std::string path = sandbox.path("d.tif");
    ASSERT_EQ(TIFFWritePages(path.c_str(), &page.page, 1), 1);
    auto read = ReadTiff(path);
    ASSERT_EQ(read.size(), 1u);
    int black = 0;
    for (int x = 0; x < 32; ++x) black += read[0].black(x, 0);
    EXPECT_EQ(black, 16);  // every other pixel
    for (int x = 32; x < 64; ++x) EXPECT_FALSE(read[0].black(x, 0)) << x;
}

TEST_F(OutputTest, RewriteKeepsEveryPage) {
    std::string in = sandbox.path("in.tif"), out = sandbox.path("out.tif");
    std::vector<FaxPage> pages = {
        {1728, 300, [](int x, int y) { return (x * y) % 11 == 0; }},
        {1728, 200, [](int x, int) { return x % 5 == 0; }},
    };
    WriteFaxTiff(in, pages);
    // The rewrite must keep Group 4 compression and every decoded pixel of both pages. A missing
    // input gives 0 and the open error in the log.
    ASSERT_EQ(TIFFRewrite(in.c_str(), out.c_str()), 1);
    auto before = ReadTiff(in), after = ReadTiff(out);
    ASSERT_EQ(after.size(), 2u);
    for (size_t p = 0; p < 2; ++p) {
        EXPECT_EQ(after[p].compression, 4);
        EXPECT_EQ(after[p].rgba, before[p].rgba) << "page " << p;
    }
    EXPECT_EQ(TIFFRewrite(sandbox.path("none.tif").c_str(), out.c_str()), 0);
    EXPECT_TRUE(Logged("error: can't open <" + sandbox.path("none.tif") + ">"));
}

// Each case gives the limits and the expected whole divisor. At 8, 1728 x 2344 would be 216 x 293,
// one row over 292, so 9 is chosen and the size truncates to 192 x 260. A limit of 0 or below
// leaves that side unbounded, and a page already within the limits keeps factor 1.
TEST(ThumbnailFactor, SmallestWholeFactorThatFits) {
    struct Case {
        int w, h, maxW, maxH, factor, outW, outH;
    } cases[] = {
        {1728, 2338, 216, 292, 8, 216, 292},  // fine resolution
        {1728, 1168, 216, 292, 8, 216, 146},  // normal resolution
        {1728, 2344, 216, 292, 9, 192, 260},  // one row too many for 8
        {200, 100, 216, 292, 1, 200, 100},    // already small
        {1728, 2344, 0, 292, 9, 192, 260},    // only the height limits
        {1728, 2338, -1, 0, 1, 1728, 2338},   // no limit
    };
    for (const Case& c : cases) {
        auto s = kd::faxdoc::ThumbnailFactor(c.w, c.h, c.maxW, c.maxH);
        EXPECT_EQ(s.factor, c.factor) << c.w << "x" << c.h;
        EXPECT_EQ(s.width, c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(s.height, c.outH) << c.w << "x" << c.h;
    }
}

TEST(ScalePage, BlocksAreAveragedAndTheRestDropped) {
    // 2 x 2 blocks: a checkerboard averages to 127 per byte; the odd last column and row go.
    OwnedPage page(5, 5, 0, [](int x, int y) { return (x + y) % 2 ? 0xFFFFFFFFu : 0x00000000u; });
    kd::faxdoc::ScaledPage out;
    ASSERT_TRUE(kd::faxdoc::ScalePage(page.page, 2, 2, &out));
    ASSERT_EQ(out.width, 2);
    ASSERT_EQ(out.height, 2);
    for (uint32_t p : out.pixels) EXPECT_EQ(p, 0x7F7F7F7Fu);
    // Uniform blocks average to themselves, so each half must keep its colour exactly.
    OwnedPage colour(4, 2, 2, [](int x, int) { return x < 2 ? 0xFF102030u : 0xFF305070u; });
    ASSERT_TRUE(kd::faxdoc::ScalePage(colour.page, 2, 1, &out));
    EXPECT_EQ(out.row(0)[0], 0xFF102030u);
    EXPECT_EQ(out.row(0)[1], 0xFF305070u);
}

// The same 61 x 37 image, once as packed bits (stride 8 bytes, high bit first) and once as Bmp
// pixels, must scale to identical rasters at each limit, from no reduction at 61 down to 4.
TEST(ScalePage, BitsReduceLikeTheirPixels) {
    auto ink = [](int x, int y) { return (x * 7 + y * 3) % 5 < 2 || (x > 40 && y < 9); };
    BitPage bits;
    bits.width = 61;
    bits.height = 37;
    bits.stride = 8;
    bits.bits.assign(bits.stride * bits.height, 0);
    for (int y = 0; y < bits.height; ++y) {
        for (int x = 0; x < bits.width; ++x) {
            if (ink(x, y)) bits.Row(y)[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    OwnedPage page(61, 37, 0, [&](int x, int y) { return ink(x, y) ? kBmpBlack : kBmpWhite; });
    for (int max : {61, 20, 9, 4}) {
        kd::faxdoc::ScaledPage fromBits, fromPixels;
        ASSERT_TRUE(kd::faxdoc::ScaleBits(bits, max, max, &fromBits)) << max;
        ASSERT_TRUE(kd::faxdoc::ScalePage(page.page, max, max, &fromPixels)) << max;
        EXPECT_EQ(fromBits.width, fromPixels.width) << max;
        EXPECT_EQ(fromBits.height, fromPixels.height) << max;
        EXPECT_EQ(fromBits.pixels, fromPixels.pixels) << max;
    }
}

// What ReadPng keeps of a file: the header fields, the rows of raw bytes and the Software text.
struct PngImage {
    int width = 0, height = 0, colourType = -1, bitDepth = 0;
    std::vector<std::vector<unsigned char>> rows;
    std::string software;
};

PngImage ReadPng(const std::string& path) {
    PngImage img;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    if (!f) return img;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here. The test is failed, the reader freed, the file
    // closed and an empty image returned.
    if (setjmp(png_jmpbuf(png))) {
        ADD_FAILURE() << "libpng rejected " << path;
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        return PngImage{};
    }
    png_init_io(png, f);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    img.width = static_cast<int>(png_get_image_width(png, info));
    img.height = static_cast<int>(png_get_image_height(png, info));
    img.colourType = png_get_color_type(png, info);
    img.bitDepth = png_get_bit_depth(png, info);
    png_bytepp rows = png_get_rows(png, info);
    // Each row copies width * 4 bytes, which fits only the 8-bit RGBA layout the thumbnail tests
    // expect.
    for (int y = 0; y < img.height; ++y) img.rows.emplace_back(rows[y], rows[y] + img.width * 4);
    png_textp text = nullptr;
    int n = 0;
    png_get_text(png, info, &text, &n);
    for (int i = 0; i < n; ++i) {
        if (std::string(text[i].key) == "Software") img.software = text[i].text;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return img;
}

TEST_F(OutputTest, ThumbnailOfTheFirstPage) {
    std::string tif = sandbox.path("fax.tif"), png = sandbox.path("fax.png");
    // Page 1: black top-left quarter; page 2 all black, which must not show.
    WriteFaxTiff(tif, {{1728, 2338, [](int x, int y) { return x < 864 && y < 1169; }},
                       {1728, 2338, [](int, int) { return true; }}});
    // Fitting 1728 x 2338 into 216 x 292 scales by 8, so the 864 black columns become columns 0 to
    // 107. Only the first page may appear in the thumbnail.
    ASSERT_EQ(TIFFToPNG(tif.c_str(), png.c_str(), 216, 292), 1);
    PngImage img = ReadPng(png);
    ASSERT_EQ(img.width, 216);
    ASSERT_EQ(img.height, 292);
    EXPECT_EQ(img.colourType, PNG_COLOR_TYPE_RGB_ALPHA);
    EXPECT_EQ(img.bitDepth, 8);
    EXPECT_EQ(img.software, "ZORVKX 3.0.22-30");
    // Packs a pixel's bytes in file order as 0xRRGGBBAA.
    auto px = [&](int x, int y) {
        const unsigned char* p = &img.rows[y][x * 4];
        return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    };
    EXPECT_EQ(px(10, 10), 0x000000FFu);    // black, opaque
    EXPECT_EQ(px(200, 280), 0xFFFFFFFFu);  // white
    EXPECT_EQ(px(107, 10), 0x000000FFu);   // last black column of the quarter
    EXPECT_EQ(px(108, 10), 0xFFFFFFFFu);

    // Colour order: red first in the file.
    OwnedPage colour(4, 4, 2, [](int, int) { return 0xFF112233u; });
    // Limits of 0 keep the 4 x 4 page at its size. In the file, each pixel's bytes run red, green,
    // blue, alpha, so 0x11 comes first and 0x33 third.
    ASSERT_EQ(PNGWriteThumbnail(png.c_str(), &colour.page, 0, 0), 1);
    img = ReadPng(png);
    ASSERT_EQ(img.width, 4);
    EXPECT_EQ(img.rows[3][0], 0x11);
    EXPECT_EQ(img.rows[3][2], 0x33);
}

TEST_F(OutputTest, ScreenRasterOfAGreyFirstPage) {
    // Not black and white: the page goes through its pixels.
    OwnedPage grey(64, 48, 1, [](int x, int) { return x < 32 ? Grey(100) : Grey(200); });
    std::string tif = sandbox.path("grey.tif");
    ASSERT_EQ(TIFFWritePages(tif.c_str(), &grey.page, 1), 1);
    kd::faxdoc::ScaledPage raster;
    // Fitting 64 x 48 into 16 x 16 needs factor 4, giving 16 x 12. Output column 7 covers source x
    // 28 to 31, all Grey(100), and column 8 covers x 32 to 35, all Grey(200). A missing file gives
    // -207.
    ASSERT_EQ(kd::faxdoc::ReadFirstPageScaled(tif.c_str(), 16, 16, &raster), 0);
    ASSERT_EQ(raster.width, 16);
    ASSERT_EQ(raster.height, 12);
    EXPECT_EQ(raster.row(11)[7], Grey(100));
    EXPECT_EQ(raster.row(0)[8], Grey(200));
    EXPECT_EQ(kd::faxdoc::ReadFirstPageScaled(sandbox.path("none.tif").c_str(), 16, 16, &raster),
              -207);
}

TEST_F(OutputTest, ThumbnailFailures) {
    std::string png = sandbox.path("t.png");
    // Three failures are checked: a missing file, a junk file, and an output path in a directory
    // that doesn't exist. Each gives 0 and its own log line, and the failed read logs a negative
    // code after the colon.
    EXPECT_EQ(TIFFToPNG(sandbox.path("none.tif").c_str(), png.c_str(), 216, 292), 0);
    EXPECT_TRUE(Logged("error: can't open <" + sandbox.path("none.tif") + ">"));
    std::string junk = sandbox.path("junk.tif");
    kd::test::WriteFile(junk, "II*\0garbage");
    EXPECT_EQ(TIFFToPNG(junk.c_str(), png.c_str(), 216, 292), 0);
    EXPECT_NE(kd::test::ReadFile(logPath).find("error: reading TIFF file <" + junk + ">: -"),
              std::string::npos);
    OwnedPage page(8, 8, 0, [](int, int) { return 0xFFFFFFFFu; });
    std::string nowhere = sandbox.path("no/dir/t.png");
    EXPECT_EQ(PNGWriteThumbnail(nowhere.c_str(), &page.page, 4, 4), 0);
    EXPECT_TRUE(Logged("file write error: can't open <" + nowhere + ">"));
    // None of the failed calls may leave t.png behind.
    EXPECT_FALSE(kd::test::FileExists(png));
}

}  // namespace
