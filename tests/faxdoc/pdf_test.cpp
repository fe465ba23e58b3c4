// The PDF writer: the fixed layout byte by byte, the image class of each page, the creation
// date, and what outside tools (qpdf, pdftoppm) make of the files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "client/faxdoc/pdf_writer.h"
#include "tests/faxdoc/output_fixtures.h"
#include "tests/harness/process.h"
#include "tests/sysutil/log_capture.h"

namespace {

using namespace kd::test::faxdoc;
using kd::test::ReadFile;

// One object of a written file, found through the cross-reference table.
struct PdfObject {
    // Includes the "N 0 obj" line; when there is a stream, the "stream" keyword line is left out.
    std::string head;    // from "N 0 obj" up to the stream (or the whole object)
    // Includes the line end before endstream, so the tests drop its last two bytes and the
    // expected /Length is two less than its size.
    std::string stream;  // the raw stream bytes, when there is one
};

struct ParsedPdf {
    // offsets[i - 1] and objects[i - 1] both belong to object i.
    std::vector<size_t> offsets;  // xref entries 1 .. size - 1
    std::vector<PdfObject> objects;
    // Everything after the last table entry, "trailer" through "%%EOF".
    std::string trailer;
};

// Reads the table the file claims and checks it on the way: every entry 20 bytes, pointing at
// the start of the object of its number; startxref pointing at the table.
ParsedPdf Parse(const std::string& pdf) {
    ParsedPdf out;
    // The last startxref in the file; 11 is the length of "startxref\r\n".
    size_t sx = pdf.rfind("startxref\r\n");
    EXPECT_NE(sx, std::string::npos);
    if (sx == std::string::npos) return out;
    size_t xref = std::strtoul(pdf.c_str() + sx + 11, nullptr, 10);
    EXPECT_EQ(pdf.compare(xref, 6, "xref\r\n"), 0) << "startxref " << xref;
    size_t pos = xref + 6;
    // The one subsection must start at object 0; its count includes the free entry 0, so it is one
    // more than the number of objects.
    EXPECT_EQ(pdf.compare(pos, 2, "0 "), 0);
    int size = std::atoi(pdf.c_str() + pos + 2);
    // Skips to the end of the subsection's header line.
    pos = pdf.find("\r\n", pos) + 2;
    // Entry 0 is the head of the free list, generation 65535.
    EXPECT_EQ(pdf.substr(pos, 20), "0000000000 65535 f\r\n");
    pos += 20;
    // Each entry is a 10-digit offset followed by " 00000 n\r\n", 20 bytes in all.
    for (int i = 1; i < size; ++i, pos += 20) {
        std::string entry = pdf.substr(pos, 20);
        EXPECT_EQ(entry.substr(10), " 00000 n\r\n") << "entry " << i;
        size_t off = std::strtoul(entry.c_str(), nullptr, 10);
        std::string start = std::to_string(i) + " 0 obj\r\n";
        EXPECT_EQ(pdf.compare(off, start.size(), start), 0) << "object " << i;
        out.offsets.push_back(off);
        PdfObject obj;
        // The object ends at the first endobj after its start; `whole` leaves endobj out.
        size_t end = pdf.find("endobj\r\n", off);
        std::string whole = pdf.substr(off, end - off);
        size_t st = whole.find("stream\r\n");
        if (st == std::string::npos) {
            obj.head = whole;
        } else {
            obj.head = whole.substr(0, st);
            // The last endstream, so stream bytes that happen to contain the word do not cut the
            // stream short.
            size_t es = whole.rfind("endstream\r\n");
            obj.stream = whole.substr(st + 8, es - st - 8);
        }
        out.objects.push_back(obj);
    }
    out.trailer = pdf.substr(pos);
    // Objects follow in number order in the file.
    for (size_t i = 1; i < out.offsets.size(); ++i) EXPECT_LT(out.offsets[i - 1], out.offsets[i]);
    return out;
}

std::string Inflate(const std::string& data, size_t expected) {
    // 16 bytes of slack let slightly longer output still inflate, so it fails the caller's size or
    // content check rather than uncompress with Z_BUF_ERROR.
    std::string out(expected + 16, '\0');
    uLongf len = out.size();
    EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                         reinterpret_cast<const Bytef*>(data.data()), data.size()),
              Z_OK);
    // len now holds the number of bytes actually inflated.
    out.resize(len);
    return out;
}

class PdfTest : public kd::test::LoggedTest {};

// With n = 2 pages, objects come as info 1, catalog 2, page tree 3, pages 4 and 5, contents 6 and
// 7, images 8 and 9.
TEST_F(PdfTest, TwoPagesFollowTheFixedLayout) {
    // A 1-bit page 1727 wide (a fill bit per row) and a grey page.
    OwnedPage bilevel(1727, 3, 0,
                      [](int x, int y) { return (x + y) % 3 ? 0xFFFFFFFFu : 0xFF000000u; });
    // Grey value x * 60 + y in all three channels: row 0 gives 0, 60, 120, 180 and row 1 gives 1,
    // 61, 121, 181, the bytes expected from the second image.
    OwnedPage grey(4, 2, 1, [](int x, int y) { return 0xFF000000u | 0x010101u * (x * 60 + y); });
    Bmp pages[2] = {bilevel.page, grey.page};
    std::string path = sandbox.path("out.pdf");
    // PDFWritePages returns 1 on success.
    ASSERT_EQ(PDFWritePages(path.c_str(), pages, 2), 1);
    std::string pdf = ReadFile(path);

    // Version line, then a comment line of non-ASCII bytes: 10 + 10 bytes.
    EXPECT_EQ(pdf.substr(0, 20), "%PDF-1.2\r\n%\xE4\xF6\xFC\xC4\xD6\xDC\xDF\r\n");
    ParsedPdf p = Parse(pdf);
    // 3 * 2 + 3 = 9 objects.
    ASSERT_EQ(p.objects.size(), 9u);  // 3n + 3
    // The info object; the creation date depends on the clock, so only its prefix is checked.
    EXPECT_NE(
        p.objects[0].head.find(" << /Producer (ZORV Parlomat 3.0.22.30)\r\n    /CreationDate (D:"),
        std::string::npos);
    // A catalog with layout and page mode, which the one-page test shows are left out for one
    // page.
    EXPECT_EQ(p.objects[1].head,
              "2 0 obj\r\n << /Type /Catalog\r\n    /Pages 3 0 R\r\n    /PageLayout /OneColumn\r\n"
              "    /PageMode /UseThumbs\r\n >>\r\n");
    EXPECT_EQ(p.objects[2].head,
              "3 0 obj\r\n << /Type /Pages\r\n"
              "    /Resources << /Procset [/PDF /Text /ImageB /ImageC /ImageI] >>\r\n"
              "    /Count 2\r\n    /Kids [\r\n     4 0 R\r\n     5 0 R\r\n      ]\r\n >>\r\n");
    // Page 2 shows /Im1 from object 9 through contents object 7; image names follow the page
    // index.
    EXPECT_EQ(p.objects[4].head,
              "5 0 obj\r\n << /Type /Page\r\n    /Parent 3 0 R\r\n"
              "    /Resources << /XObject << /Im1 9 0 R >> >>\r\n"
              "    /MediaBox [0 0 595.3 841.9]\r\n    /Contents 7 0 R\r\n >>\r\n");
    // 49 is the length of the drawing line without its line end: 17 + 23 + 9 bytes.
    EXPECT_EQ(p.objects[5].head, "6 0 obj\r\n <<\r\n    /Length 49\r\n >>\r\n");
    // Scales the unit image square to the full 595.3 by 841.9 point page.
    EXPECT_EQ(p.objects[5].stream, "q 1 0 0 1 0 0 cm 595.3 0 0 841.9 0 0 cm /Im0 Do Q\r\n");

    const PdfObject& im0 = p.objects[7];
    // The image is 1-bit grey, and its /Length is the stream minus the two line-end bytes.
    EXPECT_EQ(im0.head,
              "8 0 obj\r\n << /Type /XObject\r\n    /Subtype /Image\r\n    /Width 1727\r\n"
              "    /Height 3\r\n    /ColorSpace /DeviceGray\r\n    /BitsPerComponent 1\r\n"
              "    /Filter /FlateDecode\r\n    /Length " +
                  std::to_string(im0.stream.size() - 2) + "\r\n >>\r\n");
    // 1727 bits round up to 216 bytes per row, so 3 rows give 648 bytes.
    std::string bits = Inflate(im0.stream.substr(0, im0.stream.size() - 2), 648);
    ASSERT_EQ(bits.size(), 3u * 216u);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 1728; ++x) {
            int bit = (static_cast<unsigned char>(bits[y * 216 + x / 8]) >> (7 - x % 8)) & 1;
            // In DeviceGray bit 1 is white; the padding bit at x = 1727 must be 0.
            int want = x == 1727 ? 0 : ((x + y) % 3 ? 1 : 0);
            ASSERT_EQ(bit, want) << x << "," << y;
        }
    }
    const PdfObject& im1 = p.objects[8];
    EXPECT_NE(im1.head.find("/ColorSpace /DeviceGray\r\n    /BitsPerComponent 8\r\n"),
              std::string::npos);
    // Row 0 then row 1 of the grey page, one byte per pixel.
    EXPECT_EQ(Inflate(im1.stream.substr(0, im1.stream.size() - 2), 8),
              std::string("\x00\x3c\x78\xb4\x01\x3d\x79\xb5", 8));

    // /Size 10 is the 9 objects plus free entry 0.
    EXPECT_EQ(p.trailer.substr(0, p.trailer.find("startxref")),
              "trailer\r\n << /Size 10\r\n    /Info 1 0 R\r\n    /Root 2 0 R\r\n >>\r\n");
    EXPECT_EQ(pdf.substr(pdf.size() - 7), "%%EOF\r\n");
}

// A single page gets 3 + 3 = 6 objects and no layout lines; its image is 1-bit, 8-bit grey or RGB
// depending on the pixels.
TEST_F(PdfTest, OnePageHasNoLayoutLinesAndImageClassFollowsThePixels) {
    struct Case {
        const char* name;
        uint32_t odd;  // the one pixel that differs from black and white
        // Text the image object's head must contain.
        const char* lines;
    } cases[] = {
        {"near black stays 1-bit", 0xFF040404u, "/DeviceGray\r\n    /BitsPerComponent 1"},
        {"near white stays 1-bit", 0xFFFBFBFBu, "/DeviceGray\r\n    /BitsPerComponent 1"},
        {"alpha is not looked at", 0x00FFFFFFu, "/DeviceGray\r\n    /BitsPerComponent 1"},
        {"one grey pixel", 0xFF808080u, "/DeviceGray\r\n    /BitsPerComponent 8"},
        {"one coloured pixel", 0xFFFFFFFEu, "/DeviceRGB\r\n    /BitsPerComponent 8"},
    };
    for (const Case& c : cases) {
        // Left half black, right half white, with the odd pixel at (17, 29) in the black half.
        OwnedPage page(40, 30, 0, [&](int x, int y) {
            if (x == 17 && y == 29) return c.odd;
            return x < 20 ? 0xFF000000u : 0xFFFFFFFFu;
        });
        std::string path = sandbox.path("one.pdf");
        ASSERT_EQ(PDFWritePages(path.c_str(), &page.page, 1), 1) << c.name;
        std::string pdf = ReadFile(path);
        ParsedPdf p = Parse(pdf);
        // 3 * 1 + 3 objects; index 5 is object 6, the page's image.
        ASSERT_EQ(p.objects.size(), 6u) << c.name;
        EXPECT_EQ(p.objects[1].head.find("/PageLayout"), std::string::npos) << c.name;
        EXPECT_EQ(p.objects[1].head.find("/PageMode"), std::string::npos) << c.name;
        EXPECT_NE(p.objects[5].head.find(c.lines), std::string::npos) << c.name;
        if (std::strstr(c.lines, "RGB")) {
            std::string rgb =
                Inflate(p.objects[5].stream.substr(0, p.objects[5].stream.size() - 2), 3600);
            // RGB is 3 bytes per pixel: (29 * 40 + 17) * 3 = 3531, in a 40 * 30 * 3 = 3600 byte
            // image.
            size_t at = (29 * 40 + 17) * 3;
            EXPECT_EQ(rgb.substr(at, 3), "\xFF\xFF\xFE") << c.name;
        }
    }
}

// The offset is in minutes west of UTC, so -60 prints +01'00' and 300 prints -05'00'; a zero
// offset prints with a minus sign.
TEST(PdfDate, SignHoursAndMinutesOfTheZone) {
    DateRecord d;
    d.year = 2026;
    d.month = 3;
    d.day = 9;
    d.hour = 7;
    d.minute = 5;
    d.second = 1;
    EXPECT_EQ(kd::faxdoc::PdfDateText(d, -60), "D:20260309070501+01'00'");
    EXPECT_EQ(kd::faxdoc::PdfDateText(d, 0), "D:20260309070501-00'00'");
    EXPECT_EQ(kd::faxdoc::PdfDateText(d, 300), "D:20260309070501-05'00'");
    EXPECT_EQ(kd::faxdoc::PdfDateText(d, -330), "D:20260309070501+05'30'");
}

TEST(PdfDate, DaylightSavingIsLeftOutOfTheOffset) {
    // Keeps the caller's TZ so later tests see the same zone; setenv changes the whole process.
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    // 2026-07-01 10:00:00 UTC is 12:00 summer time in Berlin.
    EXPECT_EQ(kd::faxdoc::PdfDateText(1782900000), "D:20260701120000+01'00'");
    // The same instant in a zone west of UTC: local summer time, but the standard offset of
    // -05'00'.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    EXPECT_EQ(kd::faxdoc::PdfDateText(1782900000), "D:20260701060000-05'00'");
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Makes the C library reread the restored TZ.
    tzset();
}

// Black blocks in different places on each page, so a swapped, mirrored or missing page shows.
std::vector<FaxPage> BlockPages() {
    // All pages are 1728 by 2338: page 1 black in the top-left quarter, page 2 in the bottom-right
    // quarter, page 3 in rows 1000 to 1399.
    return {
        {1728, 2338, [](int x, int y) { return x < 864 && y < 1169; }},
        {1728, 2338, [](int x, int y) { return x >= 864 && y >= 1169; }},
        {1728, 2338, [](int, int y) { return y >= 1000 && y < 1400; }},
    };
}

TEST_F(PdfTest, TiffBecomesAPdfThatOutsideToolsAcceptAndRender) {
    std::string tif = sandbox.path("fax.tif"), pdf = sandbox.path("fax.pdf");
    WriteFaxTiff(tif, BlockPages());
    ASSERT_EQ(TIFFToPDF(tif.c_str(), pdf.c_str()), 1);
    // A temporary ".part" file must not be left in the sandbox after a successful conversion.
    for (auto& n : FolderNames(sandbox.root())) EXPECT_EQ(n.find(".part"), std::string::npos) << n;

    // A missing qpdf fails the test but lets the rendering checks run; a missing pdftoppm stops
    // the test.
    if (std::string qpdf = FindProgram("qpdf"); !qpdf.empty()) {
        kd::test::RunResult check = kd::test::Run(qpdf, {"--check", pdf});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    } else {
        ADD_FAILURE() << "qpdf is missing (Debian package qpdf)";
    }
    std::string pdftoppm = FindProgram("pdftoppm");
    ASSERT_FALSE(pdftoppm.empty()) << "pdftoppm is missing (Debian package poppler-utils)";
    // 20 dpi: an A4 page of about 165 x 234 pixels, grey.
    kd::test::RunResult r =
        kd::test::Run(pdftoppm, {"-r", "20", "-gray", pdf, sandbox.path("page")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto names = FolderNames(sandbox.root());
    std::vector<std::string> rendered;
    for (auto& n : names) {
        // rendered[p] is read as page p + 1, which needs the names in page order.
        if (n.rfind("page-", 0) == 0) rendered.push_back(n);
    }
    ASSERT_EQ(rendered.size(), 3u);
    for (int p = 0; p < 3; ++p) {
        std::string pgm = ReadFile(sandbox.path(rendered[p]));
        int w = 0, h = 0, max = 0, used = 0;
        // %n records how many bytes the header took; the +1 below skips the single whitespace byte
        // after the max value.
        ASSERT_EQ(std::sscanf(pgm.c_str(), "P5 %d %d %d%n", &w, &h, &max, &used), 3);
        const unsigned char* px = reinterpret_cast<const unsigned char*>(pgm.data() + used + 1);
        ASSERT_GT(w, 150);
        ASSERT_GT(h, 220);
        Ink ink = BlockPages()[p].ink;
        // Compare at the centre of each cell of a coarse 8 x 8 grid, away from block edges.
        for (int gy = 0; gy < 8; ++gy) {
            for (int gx = 0; gx < 8; ++gx) {
                // Cell centre in fax and in rendered coordinates: gy = 3 gives sy = 7 * 2338 / 16
                // = 1022, inside page 3's band, so black.
                int sx = (2 * gx + 1) * 1728 / 16, sy = (2 * gy + 1) * 2338 / 16;
                int rx = (2 * gx + 1) * w / 16, ry = (2 * gy + 1) * h / 16;
                bool black = ink(sx, sy);
                int v = px[ry * w + rx];
                // Below 64 counts as black; 192 and above as white.
                EXPECT_EQ(v < 64, black)
                    << "page " << p + 1 << " cell " << gx << "," << gy << " value " << v;
                // Every sampled point must be clearly black or white, never a mid grey.
                EXPECT_TRUE(v < 64 || v > 191) << "page " << p + 1 << " cell " << gx << "," << gy;
            }
        }
    }
}

// Converting a 1727-wide TIFF must give the same image object, head and bytes, as writing the same
// page from 32-bit pixels.
TEST_F(PdfTest, BitsFromTheFileGiveTheSameImageAsPixels) {
    // Black-and-white TIFF pages skip the 32-bit form; the image must not tell.
    auto ink = [](int x, int y) { return (x + y) % 3 == 0; };
    std::string tif = sandbox.path("odd.tif"), fromFile = sandbox.path("a.pdf");
    WriteFaxTiff(tif, {{1727, 3, ink}});
    ASSERT_EQ(TIFFToPDF(tif.c_str(), fromFile.c_str()), 1);
    OwnedPage page(1727, 3, 0, [&](int x, int y) { return ink(x, y) ? 0xFF000000u : 0xFFFFFFFFu; });
    std::string fromPixels = sandbox.path("b.pdf");
    ASSERT_EQ(PDFWritePages(fromPixels.c_str(), &page.page, 1), 1);
    ParsedPdf a = Parse(ReadFile(fromFile)), b = Parse(ReadFile(fromPixels));
    ASSERT_EQ(a.objects.size(), 6u);
    ASSERT_EQ(b.objects.size(), 6u);
    EXPECT_EQ(a.objects[5].head, b.objects[5].head);
    EXPECT_EQ(a.objects[5].stream, b.objects[5].stream);
}

TEST_F(PdfTest, FailuresLeaveNoFileBehind) {
    std::string pdf = sandbox.path("x.pdf");
    // A missing input returns 0 and logs the path it could not open.
    EXPECT_EQ(TIFFToPDF(sandbox.path("missing.tif").c_str(), pdf.c_str()), 0);
    EXPECT_TRUE(Logged("error: can't open <" + sandbox.path("missing.tif") + ">"));

    std::string notTiff = sandbox.path("text.tif");
    kd::test::WriteFile(notTiff, "not a tiff at all");
    // A file that is not a TIFF also returns 0; its log is not checked.
    EXPECT_EQ(TIFFToPDF(notTiff.c_str(), pdf.c_str()), 0);

    std::string tif = sandbox.path("fax.tif");
    WriteFaxTiff(tif, {{64, 64, nullptr}});
    std::string nowhere = sandbox.path("no/such/folder/x.pdf");
    // The input is readable, so this failure comes from the output's folder not existing.
    EXPECT_EQ(TIFFToPDF(tif.c_str(), nowhere.c_str()), 0);
    EXPECT_TRUE(Logged("file write error: can't open <" + nowhere + ">"));

    // A null page array and a page count of 0 both return 0.
    EXPECT_EQ(PDFWritePages(pdf.c_str(), nullptr, 1), 0);
    OwnedPage page(8, 8, 0, [](int, int) { return 0xFFFFFFFFu; });
    EXPECT_EQ(PDFWritePages(pdf.c_str(), &page.page, 0), 0);
    // Nothing written, not even a temporary file.
    auto names = FolderNames(sandbox.root());
    for (auto& n : names) EXPECT_EQ(n.find(".part"), std::string::npos) << n;
    EXPECT_FALSE(kd::test::FileExists(pdf));
}

}  // namespace
