// The two loaders of the transmit path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstring>

#include "client/faxdoc/bilevel.h"
#include "client/faxdoc/loaders.h"
#include "client/faxdoc/logo.h"
#include "client/faxdoc/png_reader.h"
#include "client/faxdoc/sff.h"
#include "client/faxdoc/tiff_reader.h"
#include "tests/faxdoc/fax_files.h"
#include "tests/sysutil/log_capture.h"

namespace {

class FaxLoaderTest : public kd::test::LoggedTest {
  protected:
    void TearDown() override { SetLogoPath(nullptr); }

    // A fax of text-like G4 pages.
    std::string Fax(int pages, const std::string& name = "fax.tif") {
        std::vector<faxtest::TiffPage> list;
        for (int i = 0; i < pages; ++i)
            list.push_back(
                faxtest::FromBits(faxtest::TextLikeBits(1728, 400, 10 + i), COMPRESSION_CCITTFAX4));
        std::string path = sandbox.path(name);
        faxtest::WriteTiff(path, list);
        return path;
    }

    // The whole-document way: every page read, the logo and the conversion on all of them,
    // then the encoder. The loader streams and must come to the same bytes.
    std::string WholeDocumentSff(const std::string& path) {
        Bmp* pages = nullptr;
        int n = TIFFReadEx(&pages, path.c_str(), 1, 0);
        EXPECT_GT(n, 0);
        BmpOverlayLogo(pages, n);
        for (int i = 0; i < n; ++i) BmpMakeBilevel(&pages[i]);
        std::string sff;
        EXPECT_TRUE(SFFEncode(pages, n, &sff));
        BmpFreePages(pages, n);
        return sff;
    }

    // A 300 x 120 logo: a grey gradient with an alpha ramp and an opaque black bar.
    std::string Logo() {
        std::string path = sandbox.path("logo.png");
        FILE* f = std::fopen(path.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        png_set_IHDR(png, info, 300, 120, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        std::vector<uint8_t> row(300 * 4);
        for (int y = 0; y < 120; ++y) {
            for (int x = 0; x < 300; ++x) {
                bool bar = y >= 50 && y < 60;
                uint8_t* p = &row[x * 4];
                p[0] = p[1] = p[2] = bar ? 0 : static_cast<uint8_t>(x * 255 / 299);
                p[3] = bar ? 255 : static_cast<uint8_t>(y * 2);
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return path;
    }
};

TEST_F(FaxLoaderTest, TiffGoesOutUnchangedOnceEveryPageDecodes) {
    std::string path = Fax(3);
    std::string out;
    EXPECT_EQ(LoadFaxAsTIFF(path.c_str(), &out), 3);
    EXPECT_EQ(out, kd::test::ReadFile(path));

    // Any path open() takes: a descriptor handed over as /proc/self/fd/N.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string viaFd = "/proc/self/fd/" + std::to_string(fd);
    std::string sameOut;
    EXPECT_EQ(LoadFaxAsTIFF(viaFd.c_str(), &sameOut), 3);
    EXPECT_EQ(sameOut, out);
    std::string sff;
    EXPECT_EQ(LoadFaxAsSFF(viaFd.c_str(), &sff), 3);
    close(fd);
    EXPECT_EQ(LoadFaxDocument(path.c_str(), false, &out), 0);
}

TEST_F(FaxLoaderTest, UnreadableDocumentsGiveTheirCode) {
    std::string good = kd::test::ReadFile(Fax(2));
    // The second page's strip cut off: the file ends inside it.
    std::string cut = good.substr(0, good.size() / 2 + 200);
    std::string broken = sandbox.path("broken.tif");
    faxtest::RawPage page;
    page.entries = faxtest::BasicEntries(1728, 100);
    page.data.assign(1000, '\0');
    kd::test::WriteFile(broken, faxtest::BuildRawTiff({page}));
    std::string missing = sandbox.path("missing.tif");

    std::string out = "stale";
    EXPECT_EQ(LoadFaxAsTIFF(broken.c_str(), &out), kTiffReadFailed);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(LoadFaxAsSFF(broken.c_str(), &out), kTiffReadFailed);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(LoadFaxAsTIFF(missing.c_str(), &out), -1);
    EXPECT_TRUE(Logged("error: can't open <" + missing + ">"));
    EXPECT_EQ(LoadFaxAsSFF(missing.c_str(), &out), -1);
    EXPECT_TRUE(Logged("error: can't open file '" + missing + "'"));
    EXPECT_NE(LoadFaxDocument(broken.c_str(), true, &out), 0);
    EXPECT_NE(LoadFaxDocument(missing.c_str(), false, &out), 0);
    // A name that would break the log line stays on one line.
    std::string odd = sandbox.path("a\nb.tif");
    EXPECT_EQ(LoadFaxAsTIFF(odd.c_str(), &out), -1);
    EXPECT_TRUE(Logged("error: can't open <" + sandbox.path("a?b.tif") + ">"));
}

TEST_F(FaxLoaderTest, SffIsTheWholeDocumentConversionStreamed) {
    // Bilevel pages, and a grey and a colour page, each without and with a logo.
    std::string bilevel = Fax(2);
    std::vector<faxtest::TiffPage> mixed(2);
    for (int i = 0; i < 2; ++i) {
        faxtest::TiffPage& p = mixed[i];
        p.width = 1800;  // wider than a fax line
        p.height = 200;
        p.bps = 8;
        p.spp = i == 0 ? 1 : 3;
        p.photometric = i == 0 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
        p.compression = COMPRESSION_ADOBE_DEFLATE;
        for (uint32_t y = 0; y < p.height; ++y) {
            std::string row(p.width * p.spp, '\0');
            for (size_t x = 0; x < row.size(); ++x)
                row[x] = static_cast<char>((x * 7 + y * 3) & 0xFF);
            p.rows.push_back(row);
        }
    }
    std::string colour = sandbox.path("mixed.tif");
    faxtest::WriteTiff(colour, mixed);

    for (bool withLogo : {false, true}) {
        SetLogoPath(withLogo ? Logo().c_str() : sandbox.path("no-logo.png").c_str());
        for (const std::string& path : {bilevel, colour}) {
            SCOPED_TRACE(path + (withLogo ? " with logo" : ""));
            std::string streamed;
            EXPECT_EQ(LoadFaxAsSFF(path.c_str(), &streamed), 2);
            EXPECT_EQ(streamed, WholeDocumentSff(path));
        }
    }

    // Without a logo a bilevel fax comes back bit for bit; with one, the logo's opaque bar is
    // black across its width and the page below the logo is untouched.
    SetLogoPath(nullptr);
    std::string plain, stamped;
    ASSERT_EQ(LoadFaxAsSFF(bilevel.c_str(), &plain), 2);
    std::vector<BitPage> pages;
    std::string error;
    ASSERT_TRUE(faxtest::DecodeSff(plain, &pages, &error)) << error;
    EXPECT_EQ(faxtest::CompareBits(pages[0], faxtest::TextLikeBits(1728, 400, 10), 1728), "");
    EXPECT_EQ(faxtest::CompareBits(pages[1], faxtest::TextLikeBits(1728, 400, 11), 1728), "");

    Bmp logo;
    ASSERT_EQ(PNGRead(&logo, Logo().c_str()), 1);
    ASSERT_EQ(LoadFaxAsSFF(bilevel.c_str(), &stamped, &logo), 2);
    BmpRelease(&logo);
    std::vector<BitPage> withLogo;
    ASSERT_TRUE(faxtest::DecodeSff(stamped, &withLogo, &error)) << error;
    auto black = [](const BitPage& p, int x, int y) {
        return (p.Row(y)[x >> 3] >> (7 - (x & 7))) & 1;
    };
    for (int x = 0; x < 300; ++x) EXPECT_EQ(black(withLogo[0], x, 55), 1) << x;
    EXPECT_EQ(black(withLogo[0], 300, 55), black(pages[0], 300, 55));
    for (int y = 120; y < 400; ++y)
        ASSERT_EQ(std::memcmp(withLogo[0].Row(y), pages[0].Row(y), 216), 0) << y;
}

}  // namespace
