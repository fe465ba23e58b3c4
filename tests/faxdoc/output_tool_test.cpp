// faxdoc pdf, png, headline and tiff on the command line: exit codes, usage errors, outputs that
// appear only whole, and the grey levels of every depth that tiff writes back.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstring>

#include "tests/faxdoc/output_fixtures.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using namespace kd::test::faxdoc;

class OutputToolTest : public kd::test::SandboxTest {
  protected:
    // Runs the built faxdoc binary with a 60 second limit and returns its exit code and error
    // output; LSAN_OPTIONS points LeakSanitizer at the suppression file next to this test.
    kd::test::RunResult Faxdoc(const std::vector<std::string>& args) {
        // fontconfig's own leak would fail every sanitizer run of the headline.
        return kd::test::Run(
            kd::test::BuildPath("tools/faxdoc/faxdoc"), args, std::chrono::seconds(60),
            {{"LSAN_OPTIONS", "suppressions=" + kd::test::SourcePath("tests/faxdoc/lsan.supp")}});
    }
    // Writes a fax TIFF of `pages` pages, 1728 by 400, to the sandbox's in.tif and returns its
    // path. The divisor 4 + i makes each page differ: at (12, 0) page 0 has 12 / 4 = 3, 3 % 3 ==
    // 0, so ink; page 1 has 12 / 5 = 2, so none.
    std::string Fax(int pages) {
        std::vector<FaxPage> list;
        for (int i = 0; i < pages; ++i) {
            list.push_back(
                {1728, 400, [i](int x, int y) { return (x / (4 + i) + y / 5) % 3 == 0; }});
        }
        std::string path = sandbox.path("in.tif");
        WriteFaxTiff(path, list);
        return path;
    }
    // Names in the out folder; the tests compare them against lists in name order.
    std::vector<std::string> Out() { return FolderNames(sandbox.path("out")); }
};

// Each command must exit 0 and write a file that starts with its format's magic bytes, the TIFF
// outputs must keep both input pages, and nothing else may appear in out.
TEST_F(OutputToolTest, EachCommandWritesItsFile) {
    std::string in = Fax(2);
    // A file already in out must survive all commands, so a command adds its own file and leaves
    // the others alone.
    kd::test::WriteFile(sandbox.path("out/keep"), "");
    struct Case {
        std::vector<std::string> args;
        // `file` is the name expected under out, `magic` the bytes it must start with.
        std::string file, magic;
    } cases[] = {
        {{"pdf", in, sandbox.path("out/a.pdf")}, "a.pdf", "%PDF-1.2\r\n"},
        {{"png", in, sandbox.path("out/a.png")}, "a.png", "\x89PNG"},
        {{"tiff", in, sandbox.path("out/a.tif")}, "a.tif", "II*"},
        {{"headline", in, sandbox.path("out/h.tif"), "--name", "Erika", "--id", "+49 30 1",
          "--time", "1782900000"},
         "h.tif",
         "II*"},
    };
    for (const Case& c : cases) {
        kd::test::RunResult r = Faxdoc(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
        std::string data = kd::test::ReadFile(sandbox.path("out/" + c.file));
        // compare returns 0 only if the file's first magic.size() bytes equal magic; a shorter or
        // empty file fails.
        EXPECT_EQ(data.compare(0, c.magic.size(), c.magic), 0) << c.args[0];
    }
    // The plain tiff and the headline copy both keep the input's two pages.
    EXPECT_EQ(ReadTiff(sandbox.path("out/a.tif")).size(), 2u);
    EXPECT_EQ(ReadTiff(sandbox.path("out/h.tif")).size(), 2u);
    // The same moment gives the same copy; another moment another one.
    ASSERT_EQ(Faxdoc({"headline", in, sandbox.path("out/h2.tif"), "--time", "1782900000", "--id",
                      "+49 30 1", "--name", "Erika"})
                  .exitCode,
              0);
    // h2 gave the same three options in another order, so the bytes must not depend on the order
    // of options.
    EXPECT_EQ(kd::test::ReadFile(sandbox.path("out/h.tif")),
              kd::test::ReadFile(sandbox.path("out/h2.tif")));
    // This time is 90000 seconds later than the one used for h.tif.
    ASSERT_EQ(Faxdoc({"headline", in, sandbox.path("out/h3.tif"), "--name", "Erika", "--id",
                      "+49 30 1", "--time", "1782990000"})
                  .exitCode,
              0);
    EXPECT_NE(kd::test::ReadFile(sandbox.path("out/h.tif")),
              kd::test::ReadFile(sandbox.path("out/h3.tif")));
    // Exactly these seven names, so no run may leave a temporary or stray file in out.
    EXPECT_EQ(Out(), (std::vector<std::string>{"a.pdf", "a.png", "a.tif", "h.tif", "h2.tif",
                                               "h3.tif", "keep"}));
}

// Every misuse must exit 2 and print usage text that includes the headline synopsis, whatever the
// command.
TEST_F(OutputToolTest, UsageErrors) {
    std::string in = Fax(1);
    // Too few or too many paths, no input, unknown flags, a headline without --name, --id or an
    // output, --id with no value, and --time of 0, 2147483648 (one past the largest signed 32-bit
    // value) or below zero.
    const std::vector<std::vector<std::string>> cases = {
        {"pdf", in},
        {"pdf", in, "a", "b"},
        {"png"},
        {"tiff", in, "a", "--fast"},
        {"headline", in, "o.tif", "--name", "n"},
        {"headline", in, "o.tif", "--id", "i"},
        {"headline", in, "--name", "n", "--id", "i"},
        {"headline", in, "o.tif", "--name", "n", "--id"},
        {"headline", in, "o.tif", "--name", "n", "--id", "i", "--time", "0"},
        {"headline", in, "o.tif", "--name", "n", "--id", "i", "--time", "2147483648"},
        {"headline", in, "o.tif", "--name", "n", "--id", "i", "--time", "-5"},
        {"headline", in, "o.tif", "--name", "n", "--id", "i", "--bold"},
    };
    for (const auto& args : cases) {
        std::string line;
        // Joins the arguments so that a failure names the case.
        for (const auto& a : args) line += a + " ";
        kd::test::RunResult r = Faxdoc(args);
        EXPECT_EQ(r.exitCode, 2) << line;
        EXPECT_NE(r.err.find("faxdoc headline IN.tif OUT.tif"), std::string::npos) << line;
    }
    // No case may have created its output o.tif in the sandbox.
    EXPECT_FALSE(kd::test::FileExists(sandbox.path("o.tif")));
}

// One input page of `bits` per sample: `level(x, y)` is the sample value; palette pages get a
// grey colour map, entry i at `map(i)`.
struct DepthPage {
    // Label shown through SCOPED_TRACE when the page's pixels fail.
    const char* name;
    // Bits per sample: 1, 2, 4, 8 or 16.
    uint16_t bits;
    // libtiff PHOTOMETRIC_ value; PHOTOMETRIC_PALETTE pages also get a colour map built from
    // `grey`.
    uint16_t photometric;
    // The 8-bit grey that the sample `v` stands for.
    int (*grey)(uint32_t v);
};

// Sample value at (x, y): (7x + 3y) mod the number of levels, e.g. 4 bits at (3, 2) gives 27 % 16
// = 11. 16-bit pages use 256 levels, so at (40, 0) they give 280 % 256 = 24, written as 24 * 257 =
// 6168.
uint32_t Sample(const DepthPage& p, int x, int y) {
    const uint32_t levels = p.bits == 16 ? 256 : 1u << p.bits;
    const uint32_t v = static_cast<uint32_t>(x * 7 + y * 3) % levels;
    // 16-bit samples are whole multiples of 257, so that every scaling to 8 bits agrees.
    return p.bits == 16 ? v * 257 : v;
}

// Writes an uncompressed multi-page TIFF at `path`, one directory per entry of `pages`, each w by
// h with all its rows in a single strip.
void WriteDepthPages(const std::string& path, const std::vector<DepthPage>& pages, int w, int h) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (const DepthPage& p : pages) {
        // Marks each directory as a page of a multi-page document.
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
        std::vector<uint16_t> map;
        // The same table for red, green and blue makes every entry grey; entries are 16-bit, so
        // grey(i) is multiplied by 257, e.g. 2 bits, i = 3: 255 * 257 = 65535.
        if (p.photometric == PHOTOMETRIC_PALETTE) {
            for (uint32_t i = 0; i < (1u << p.bits); ++i)
                map.push_back(static_cast<uint16_t>(p.grey(i) * 257));
            TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
        }
        // Bytes per row, rounded up: w = 77 at 2 bits gives (154 + 7) / 8 = 20 bytes, at 16 bits
        // 154.
        std::vector<unsigned char> row((static_cast<size_t>(w) * p.bits + 7) / 8);
        for (int y = 0; y < h; ++y) {
            // Samples under 8 bits are ORed in, so the row must start cleared.
            std::fill(row.begin(), row.end(), 0);
            for (int x = 0; x < w; ++x) {
                const uint32_t v = Sample(p, x, y);
                if (p.bits == 16) {
                    const uint16_t v16 = static_cast<uint16_t>(v);
                    // The 16-bit sample goes in the host's byte order, the order libtiff takes
                    // scanline buffers in.
                    std::memcpy(&row[static_cast<size_t>(x) * 2], &v16, 2);
                } else {
                    const size_t bit = static_cast<size_t>(x) * p.bits;
                    // Packs samples from the high bit down: at 2 bits, x = 5 starts at bit 10, so
                    // byte 1 with shift 8 - 2 - 2 = 4. A sample never spans two bytes because 1,
                    // 2, 4 and 8 all divide 8.
                    row[bit / 8] |= static_cast<unsigned char>(v << (8 - p.bits - bit % 8));
                }
            }
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 1);
        }
        // Ends this page's directory, so the next TIFFSetField calls start a new page.
        ASSERT_EQ(TIFFWriteDirectory(tif), 1);
    }
    TIFFClose(tif);
}

// faxdoc tiff must keep 1-bit pages as 1-bit min-is-white and turn every other depth and
// photometric into 8-bit min-is-black whose values equal the input's grey for each pixel.
TEST_F(OutputToolTest, TiffKeepsTheGreyLevelsOfEveryDepth) {
    // The grey functions scale each depth to 0..255, e.g. 2 bits times 85 so 3 gives 255, 4 bits
    // times 17 so 15 gives 255; the min-is-white and 4- and 8-bit palette pages run from 255 down.
    const std::vector<DepthPage> pages = {
        {"1-bit min-is-white", 1, PHOTOMETRIC_MINISWHITE, [](uint32_t v) { return v ? 0 : 255; }},
        {"2-bit palette", 2, PHOTOMETRIC_PALETTE,
         [](uint32_t v) { return static_cast<int>(v) * 85; }},
        {"2-bit grey", 2, PHOTOMETRIC_MINISBLACK,
         [](uint32_t v) { return static_cast<int>(v) * 85; }},
        {"4-bit grey", 4, PHOTOMETRIC_MINISBLACK,
         [](uint32_t v) { return static_cast<int>(v) * 17; }},
        {"4-bit min-is-white", 4, PHOTOMETRIC_MINISWHITE,
         [](uint32_t v) { return 255 - static_cast<int>(v) * 17; }},
        {"4-bit palette", 4, PHOTOMETRIC_PALETTE,
         [](uint32_t v) { return 255 - static_cast<int>(v) * 17; }},
        {"8-bit grey", 8, PHOTOMETRIC_MINISBLACK, [](uint32_t v) { return static_cast<int>(v); }},
        {"8-bit palette", 8, PHOTOMETRIC_PALETTE,
         [](uint32_t v) { return 255 - static_cast<int>(v); }},
        {"16-bit grey", 16, PHOTOMETRIC_MINISBLACK,
         [](uint32_t v) { return static_cast<int>(v / 257); }},
    };
    // 77 is not a multiple of 8, so rows of packed depths end in padding bits.
    const int w = 77, h = 23;
    const std::string in = sandbox.path("depths.tif"), out = sandbox.path("out.tif");
    WriteDepthPages(in, pages, w, h);
    kd::test::RunResult r = Faxdoc({"tiff", in, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // The written samples as libtiff decodes them, against the input's levels scaled to 8 bits.
    TIFF* tif = TIFFOpen(out.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    for (const DepthPage& p : pages) {
        SCOPED_TRACE(p.name);
        uint16_t bits = 0, samples = 0, photometric = 0;
        // TIFFGetFieldDefaulted fills in the TIFF default when the tag is absent.
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        // Photometric has no default; if the tag is missing the value stays 0, which matches
        // neither expected value.
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        const bool bilevel = p.bits == 1;
        EXPECT_EQ(bits, bilevel ? 1 : 8);
        EXPECT_EQ(samples, 1);
        EXPECT_EQ(photometric, bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
        // Buffer sized from the output file's own scanline size, not the input's.
        std::vector<unsigned char> row(static_cast<size_t>(TIFFScanlineSize(tif)));
        // `differ` counts wrong pixels; `first` describes the first one for the failure message.
        int differ = 0;
        std::string first;
        for (int y = 0; y < h; ++y) {
            ASSERT_EQ(TIFFReadScanline(tif, row.data(), static_cast<uint32_t>(y), 0), 1);
            for (int x = 0; x < w; ++x) {
                // Read as the file says, so a wrong depth shows as wrong pixels too.
                int got = bits == 1 ? ((row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255) : row[x];
                int want = p.grey(Sample(p, x, y));
                if (got == want) continue;
                // Only the first mismatch is described; the rest are just counted.
                if (differ++ == 0)
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                            std::to_string(got) + ", not " + std::to_string(want);
            }
        }
        EXPECT_EQ(differ, 0) << "of " << w * h << " pixels; first " << first;
        // Moves to the next page except after the last one, where there is no directory to read.
        if (&p != &pages.back()) {
            ASSERT_TRUE(TIFFReadDirectory(tif));
        }
    }
    TIFFClose(tif);
}

// pdf, png and tiff must exit 1 on an input that is not a fax and on a missing input, and headline
// on the broken input; none may touch the existing target or leave any other file in out.
TEST_F(OutputToolTest, FailuresLeaveTheTargetAsItWas) {
    std::string broken = sandbox.path("broken.tif");
    // Starts with the TIFF little-endian byte-order mark but holds no image.
    kd::test::WriteFile(broken, "II*\0 this is no fax");
    kd::test::WriteFile(sandbox.path("out/old"), "before");
    for (const char* command : {"pdf", "png", "tiff"}) {
        kd::test::RunResult r = Faxdoc({command, broken, sandbox.path("out/old")});
        EXPECT_EQ(r.exitCode, 1) << command;
        // The error text must name the command, as "faxdoc pdf: " and so on.
        EXPECT_NE(r.err.find(std::string("faxdoc ") + command + ": "), std::string::npos) << r.err;
        // A missing input also exits 1; its message is not checked.
        r = Faxdoc({command, sandbox.path("none.tif"), sandbox.path("out/old")});
        EXPECT_EQ(r.exitCode, 1) << command;
    }
    kd::test::RunResult r =
        Faxdoc({"headline", broken, sandbox.path("out/old"), "--name", "n", "--id", "i"});
    EXPECT_EQ(r.exitCode, 1);
    // The target still holds its old bytes after all eight failed runs.
    EXPECT_EQ(kd::test::ReadFile(sandbox.path("out/old")), "before");
    EXPECT_EQ(Out(), std::vector<std::string>{"old"});
}

}  // namespace
