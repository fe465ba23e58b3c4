// The headline: where its three texts land on real pages, that nothing else on the page
// changes, and how the texts read.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/faxdoc/font.h"
#include "client/faxdoc/headline.h"
#include "client/faxdoc/tiff_writer.h"
#include "tests/faxdoc/output_fixtures.h"
#include "tests/sysutil/log_capture.h"

// fontconfig loses a buffer while it reads its configuration (see lsan.supp beside this file).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

using namespace kd::test::faxdoc;
using namespace kd::faxdoc;

constexpr TimeValue kStamp = 1782900000;  // 01.07.2026 10:00:00 UTC

class HeadlineTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (tz) oldTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_FALSE(HeadlineFontFile().empty()) << "no headline font: install fonts-dejavu-core";
        ASSERT_TRUE(font.Load(kHeadlinePixels));
    }
    void TearDown() override {
        if (hadTz_) {
            setenv("TZ", oldTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // Columns with ink inside the band [top, bottom) of a page, from `from` to `to`.
    static std::pair<int, int> InkColumns(const TiffPageInfo& page, int top, int bottom, int from,
                                          int to) {
        int first = -1, last = -1;
        for (int x = from; x < to && x < static_cast<int>(page.width); ++x) {
            for (int y = top; y < bottom; ++y) {
                if (page.black(x, y)) {
                    if (first < 0) first = x;
                    last = x;
                    break;
                }
            }
        }
        return {first, last};
    }

    HeadlineFont font;

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST(HeadlineLayout, MiddleTextSitsInTheRoomLeftBetween) {
    struct Case {
        int w, l, m, r, middle, right;
    } cases[] = {
        {1728, 300, 250, 380, 699, 1248},
        {1000, 500, 300, 400, 400, 500},  // no room: the middle text starts inside the left one
        {1000, 500, 301, 400, 400, 500},  // -401 / 2 rounds toward zero
        {1728, 0, 0, 380, 674, 1248},     // empty left and middle texts
    };
    for (const Case& c : cases) {
        HeadlineLayout at = LayOutHeadline(c.w, c.l, c.m, c.r);
        EXPECT_EQ(at.leftX, 100);
        EXPECT_EQ(at.middleX, c.middle) << c.w << " " << c.l << " " << c.m << " " << c.r;
        EXPECT_EQ(at.rightX, c.right) << c.w << " " << c.l << " " << c.m << " " << c.r;
    }
}

TEST_F(HeadlineTest, TextsAndDate) {
    EXPECT_EQ(HeadlineDateText(kStamp), "01.07.2026 10:00");
    EXPECT_EQ(HeadlineRightText("01.07.2026 10:00", 2, 3), "01.07.2026 10:00 2/3");
    // One line: control characters become blanks, broken UTF-8 a replacement character.
    EXPECT_EQ(HeadlineCodePoints("A\r\nB\xC3\xA4\xFF"), std::u32string(U"A  B\u00E4\uFFFD"));
    EXPECT_EQ(HeadlineCodePoints(std::string(1000, 'x')).size(), 256u);
    // A fixed-pitch face: every letter as wide as the next.
    EXPECT_EQ(font.Measure("iiii"), font.Measure("MMMM"));
    EXPECT_GT(font.Measure("M"), 10);
    EXPECT_GE(font.cellHeight(), kHeadlinePixels);
}

TEST_F(HeadlineTest, ThreeTextsLandWhereTheLayoutPutsThemAndNothingElseChanges) {
    const std::string in = sandbox.path("in.tif"), out = sandbox.path("out.tif");
    auto stripes = [](int x, int y) { return (x / 50 + y / 50) % 2 == 0; };
    // The second page is wider than the first: its right text still ends by the first width.
    WriteFaxTiff(in, {{1728, 500, nullptr}, {2000, 500, nullptr}, {1728, 500, stripes}});
    const std::string left = "Erika Mustermann", middle = "+49 30 1234567";
    ASSERT_EQ(CopyTiffWithHeadline(out, in, left, middle, kStamp), 1);

    auto pages = ReadTiff(out);
    ASSERT_EQ(pages.size(), 3u);
    const int top = kHeadlineTop, bottom = kHeadlineTop + font.cellHeight();
    const std::string date = HeadlineDateText(kStamp);
    const int l = font.Measure(left), m = font.Measure(middle);
    const int r = font.Measure(HeadlineRightText(date, 1, 3));
    const HeadlineLayout at = LayOutHeadline(1728, l, m, r);
    ASSERT_LT(at.leftX + l, at.middleX);
    ASSERT_LT(at.middleX + m, at.rightX);
    for (int p = 0; p < 3; ++p) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        const TiffPageInfo& page = pages[p];
        EXPECT_EQ(page.compression, 4);  // a fax page stays a 1-bit Group 4 page
        // Outside the band, every pixel is what it was.
        for (int y = 0; y < static_cast<int>(page.height); ++y) {
            if (y >= top && y < bottom) continue;
            for (int x = 0; x < static_cast<int>(page.width); ++x) {
                bool was = p == 2 && stripes(x, y);
                ASSERT_EQ(page.black(x, y), was) << x << "," << y;
            }
        }
        if (p == 2) continue;  // on the striped page the cells' white shows, checked below
        // Inside it, ink only in the three cells, each starting and ending near its edges.
        struct Cell {
            int x, width;
        } cells[] = {{at.leftX, l}, {at.middleX, m}, {at.rightX, r}};
        int previousEnd = 0;
        for (const Cell& c : cells) {
            EXPECT_EQ(InkColumns(page, top, bottom, previousEnd, c.x).first, -1)
                << "ink before the cell at " << c.x;
            auto [first, last] = InkColumns(page, top, bottom, c.x, c.x + c.width);
            EXPECT_GE(first, c.x);
            EXPECT_LE(first, c.x + 6);
            EXPECT_GE(last, c.x + c.width - 8);
            previousEnd = c.x + c.width;
        }
        EXPECT_EQ(InkColumns(page, top, bottom, previousEnd, page.width).first, -1);
        EXPECT_LE(previousEnd, 1628);
        // The ink fills most of the band's height: letters of 32 pixels, not a thin line.
        int inkTop = bottom, inkBottom = top;
        for (int y = top; y < bottom; ++y) {
            for (int x = at.leftX; x < at.leftX + l; ++x) {
                if (page.black(x, y)) {
                    inkTop = std::min(inkTop, y);
                    inkBottom = std::max(inkBottom, y);
                }
            }
        }
        EXPECT_GE(inkBottom - inkTop, 20);
    }
    // On the striped page the cells are opaque white behind the letters.
    EXPECT_FALSE(pages[2].black(at.leftX + 1, top));
    EXPECT_TRUE(pages[2].black(at.leftX - 60, top));  // left of the cell: as it was
    // Same date and time on every page; only the page number differs.
    const int dateWidth = font.Measure(date + " ");
    for (int y = top; y < bottom; ++y) {
        for (int x = at.rightX; x < at.rightX + dateWidth; ++x) {
            ASSERT_EQ(pages[0].black(x, y), pages[1].black(x, y)) << x << "," << y;
        }
    }
    int differing = 0;
    for (int y = top; y < bottom; ++y) {
        for (int x = at.rightX + dateWidth; x < at.rightX + r; ++x) {
            differing += pages[0].black(x, y) != pages[1].black(x, y);
        }
    }
    EXPECT_GT(differing, 20);  // "1/3" against "2/3"
}

TEST_F(HeadlineTest, EmptyLeftAndMiddleLeaveOnlyTheRightText) {
    const std::string in = sandbox.path("in.tif"), out = sandbox.path("out.tif");
    WriteFaxTiff(in, {{1728, 200, nullptr}});
    ASSERT_EQ(CopyTiffWithHeadline(out, in, "", "", kStamp), 1);
    auto pages = ReadTiff(out);
    ASSERT_EQ(pages.size(), 1u);
    const int r = font.Measure(HeadlineRightText(HeadlineDateText(kStamp), 1, 1));
    auto [first, last] =
        InkColumns(pages[0], kHeadlineTop, kHeadlineTop + font.cellHeight(), 0, 1728);
    EXPECT_GE(first, 1628 - r);
    EXPECT_LE(first, 1628 - r + 6);
    EXPECT_LE(last, 1627);
    EXPECT_GE(last, 1628 - 8);
}

TEST_F(HeadlineTest, GreyPagesKeepTheirKindAndGetTheTextInGrey) {
    // A scanned grey page is stamped through its pixels and stays an 8-bit page.
    const std::string in = sandbox.path("grey.tif"), out = sandbox.path("out.tif");
    OwnedPage grey(1728, 120, 1,
                   [](int x, int y) { return 0xFF000000u | 0x010101u * ((x + y) % 200 + 40); });
    ASSERT_EQ(TIFFWritePages(in.c_str(), &grey.page, 1), 1);
    ASSERT_EQ(CopyTiffWithHeadline(out, in, "Erika", "", kStamp), 1);
    auto before = ReadTiff(in), after = ReadTiff(out);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].bits, 8);
    EXPECT_EQ(after[0].photometric, 1);
    const int bottom = kHeadlineTop + font.cellHeight();
    int changed = 0, black = 0;
    for (int y = 0; y < 120; ++y) {
        for (int x = 0; x < 1728; ++x) {
            bool differs = after[0].at(x, y) != before[0].at(x, y);
            if (y < kHeadlineTop || y >= bottom) {
                ASSERT_FALSE(differs) << x << "," << y;
            } else {
                changed += differs;
                black += (after[0].at(x, y) & 0xFF) < 16;
            }
        }
    }
    EXPECT_GT(changed, 1000);
    EXPECT_GT(black, 100);
    // The left text's cell is white around the letters.
    EXPECT_EQ(after[0].at(101, kHeadlineTop) & 0xFFFFFF, 0xFFFFFFu);
}

TEST_F(HeadlineTest, MissingOrBrokenSourceGivesNoCopy) {
    const std::string out = sandbox.path("out.tif"), missing = sandbox.path("none.tif");
    EXPECT_EQ(CopyTIFFWithHeadline(out.c_str(), missing.c_str(), "a", "b"), 0);
    EXPECT_TRUE(Logged("CopyTIFFWithHeadline: can't open <" + missing + ">"));
    const std::string junk = sandbox.path("junk.tif");
    kd::test::WriteFile(junk, "MM\0*broken");
    EXPECT_EQ(CopyTIFFWithHeadline(out.c_str(), junk.c_str(), "a", "b"), 0);
    EXPECT_FALSE(kd::test::FileExists(out));
}

}  // namespace
