// The SFF encoder: its exact bytes for the cases that matter, and its pages decoded by decoders
// that share nothing with it (libtiff's modified Huffman decoder, the server simulator's check,
// and sfftobmp when it is installed).
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdlib>

#include "client/faxdoc/bilevel.h"
#include "client/faxdoc/sff.h"
#include "counterparts/server/documents.h"
#include "tests/faxdoc/fax_files.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

uint32_t U16(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t U32(const std::string& s, size_t at) {
    return U16(s, at) | (U16(s, at + 2) << 16);
}

// A white page of w x h with the given black pixels.
Bmp Page(int w, int h, const std::vector<std::pair<int, int>>& black = {}) {
    Bmp p;
    EXPECT_EQ(BmpInit(&p, w, h, kBmpWhite), 1);
    for (auto [x, y] : black) BmpRow(&p, y)[x] = kBmpBlack;
    return p;
}

std::string Encode(std::vector<Bmp> pages) {
    std::string out;
    EXPECT_TRUE(SFFEncode(pages.data(), static_cast<int>(pages.size()), &out));
    for (Bmp& p : pages) BmpRelease(&p);
    return out;
}

constexpr size_t kFirstPage = 60;
constexpr size_t kFirstRecord = kFirstPage + 18;

TEST(Sff, DocumentOfOneBlankPage) {
    std::string sff = Encode({Page(1728, 5)});
    std::string expect("Sfff\x01\x00\x00\x00\x01\x00\x3C\x00", 12);
    expect += std::string(8, '\0');
    expect += " created by ZORVKX, HALVORIN GmbH ";
    expect += std::string(40 - 34, ' ');
    // Page header: fine, 203 dpi, MH, 1728, 5 lines, previous 1, next = the end record (78).
    expect +=
        std::string("\xFE\x10\x01\x00\x00\x00\xC0\x06\x05\x00\x01\x00\x00\x00\x4E\x00\x00\x00", 18);
    // End record.
    expect +=
        std::string("\xFE\x00\x01\x00\x00\x00\xC0\x06\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00", 18);
    EXPECT_EQ(sff, expect);
}

TEST(Sff, LineRecords) {
    // 40 blank lines, then a line with one black pixel: 253 (37 lines), 219 (3 lines), the line.
    std::string blanks = Encode({Page(1728, 41, {{5, 40}})});
    EXPECT_EQ(static_cast<uint8_t>(blanks[kFirstRecord]), 253);
    EXPECT_EQ(static_cast<uint8_t>(blanks[kFirstRecord + 1]), 219);
    EXPECT_GE(static_cast<uint8_t>(blanks[kFirstRecord + 2]), 1);
    EXPECT_LE(static_cast<uint8_t>(blanks[kFirstRecord + 2]), 216);

    // Alternating pixels: 864 white and 864 black runs of 1, 6 + 3 bits each: 972 bytes, the
    // long form.
    Bmp alt = Page(1728, 1);
    for (int x = 1; x < 1728; x += 2) BmpRow(&alt, 0)[x] = kBmpBlack;
    std::string longLine = Encode({alt});
    EXPECT_EQ(longLine[kFirstRecord], '\0');
    EXPECT_EQ(U16(longLine, kFirstRecord + 1), 972u);
    EXPECT_EQ(longLine.size(), kFirstRecord + 3 + 972 + 18);

    // A line that starts black: the white code for 0 (00110101, least significant bit first
    // 0xAC), then black 1 (010) and white 1727 (1664 + 63).
    std::string startBlack = Encode({Page(1728, 1, {{0, 0}})});
    EXPECT_EQ(static_cast<uint8_t>(startBlack[kFirstRecord + 1]), 0xAC);

    // Blank lines still pending at the end of a page are not written.
    std::string trailing = Encode({Page(1728, 31, {{3, 0}})});
    size_t lineBytes = static_cast<uint8_t>(trailing[kFirstRecord]);
    EXPECT_EQ(static_cast<uint8_t>(trailing[kFirstRecord + 1 + lineBytes]), 254);
}

TEST(Sff, NarrowAndWidePagesAre1728Wide) {
    // Narrow: white on the right. Wide: nothing right of pixel 1727 survives.
    EXPECT_EQ(Encode({Page(100, 2, {{99, 1}, {0, 0}})}),
              Encode({Page(1728, 2, {{99, 1}, {0, 0}})}));
    EXPECT_EQ(Encode({Page(2000, 2, {{1727, 0}, {1800, 1}})}),
              Encode({Page(1728, 2, {{1727, 0}})}));
    std::string wide = Encode({Page(2000, 2)});
    EXPECT_EQ(U16(wide, kFirstPage + 6), 1728u);
}

TEST(Sff, PagesAreLinked) {
    std::string sff = Encode({Page(1728, 3, {{1, 1}}), Page(1728, 4), Page(1728, 7, {{9, 6}})});
    EXPECT_EQ(U16(sff, 8), 3u);
    size_t page = kFirstPage;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(static_cast<uint8_t>(sff[page]), 254);
        EXPECT_EQ(static_cast<uint8_t>(sff[page + 1]), 16);
        EXPECT_EQ(U32(sff, page + 10), i == 0 ? 1u : 0u);
        page = U32(sff, page + 14);
    }
    EXPECT_EQ(page, sff.size() - 18);
    EXPECT_EQ(static_cast<uint8_t>(sff[page + 1]), 0);
    EXPECT_EQ(U32(sff, page + 14), 1u);
}

std::string FindSfftobmp() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/sfftobmp";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Pages of sfftobmp's TIFF output as bits (1 = black whatever its photometric).
std::vector<BitPage> ReadTiffBits(const std::string& path) {
    std::vector<BitPage> pages;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return pages;
    do {
        uint32_t w = 0, h = 0;
        uint16_t photometric = PHOTOMETRIC_MINISWHITE;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        BitPage p;
        p.width = static_cast<int32_t>(w);
        p.height = static_cast<int32_t>(h);
        p.stride = TIFFScanlineSize(tif);
        p.bits.assign(p.stride * h, 0);
        for (uint32_t y = 0; y < h; ++y) {
            TIFFReadScanline(tif, p.Row(y), y);
            if (photometric == PHOTOMETRIC_MINISBLACK)
                for (size_t i = 0; i < p.stride; ++i)
                    p.Row(y)[i] = static_cast<uint8_t>(~p.Row(y)[i]);
        }
        pages.push_back(std::move(p));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

class SffRoundTrip : public kd::test::SandboxTest {
  protected:
    void SetUp() override {
        sources = {
            faxtest::TextLikeBits(1728, 600, 1),
            faxtest::RandomBits(1728, 80, 2, 3),     // very short runs: long lines
            faxtest::RandomBits(1728, 60, 3, 2000),  // runs past the make-up codes
            faxtest::RandomBits(1000, 50, 4),        // narrow
            faxtest::RandomBits(2100, 40, 5),        // wide
        };
        // Every line black, and 100 blank lines (two full blank records and more) before content.
        BitPage black;
        black.width = 1728;
        black.height = 3;
        black.stride = 216;
        black.bits.assign(216 * 3, 0xFF);
        sources.push_back(black);
        BitPage late = faxtest::RandomBits(1728, 120, 6);
        std::fill(late.bits.begin(), late.bits.begin() + 216 * 100, 0);
        sources.push_back(late);

        std::vector<Bmp> pages(sources.size());
        for (size_t i = 0; i < sources.size(); ++i) {
            ASSERT_EQ(BmpInit(&pages[i], sources[i].width, sources[i].height, kBmpWhite), 1);
            for (int y = 0; y < sources[i].height; ++y)
                ExpandBits(sources[i].Row(y), sources[i].width, BmpRow(&pages[i], y));
        }
        ASSERT_TRUE(SFFEncode(pages.data(), static_cast<int>(pages.size()), &sff));
        for (Bmp& p : pages) BmpRelease(&p);
    }

    std::vector<BitPage> sources;
    std::string sff;
};

TEST_F(SffRoundTrip, LibtiffAndTheServerCheckDecodeTheSamePixels) {
    std::vector<BitPage> decoded;
    std::string error;
    ASSERT_TRUE(faxtest::DecodeSff(sff, &decoded, &error)) << error;
    ASSERT_EQ(decoded.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        EXPECT_EQ(decoded[i].height, sources[i].height) << i;
        EXPECT_EQ(faxtest::CompareBits(decoded[i], sources[i], 1728), "") << "page " << i;
    }

    ksim::DocumentReport report = ksim::CheckSff(sff);
    EXPECT_TRUE(report.ok) << report.error;
}

TEST_F(SffRoundTrip, SfftobmpDecodesTheSamePixels) {
    std::string sfftobmp = FindSfftobmp();
    if (sfftobmp.empty()) {
        GTEST_SKIP() << "sfftobmp is not installed (Debian package sfftobmp): the third decoder "
                        "was not run";
    }
    std::string in = sandbox.path("doc.sff"), out = sandbox.path("doc.tif");
    kd::test::WriteFile(in, sff);
    kd::test::RunResult run = kd::test::Run(sfftobmp, {"-t", in, "-o", out});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::vector<BitPage> theirs = ReadTiffBits(out);
    ASSERT_EQ(theirs.size(), sources.size());
    for (size_t i = 0; i < sources.size(); ++i)
        EXPECT_EQ(faxtest::CompareBits(theirs[i], sources[i], 1728), "") << "page " << i;
}

}  // namespace
