// The faxdoc command line: check and sff, usage errors, and outputs that appear only whole.
#include <dirent.h>
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include "client/faxdoc/loaders.h"
#include "client/faxdoc/png_reader.h"
#include "tests/faxdoc/fax_files.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

// Fixture for running the built faxdoc tool inside the per-test sandbox; Fax writes the input file
// and Files lists the out folder for checks after failures.
class FaxdocToolTest : public kd::test::SandboxTest {
  protected:
    // Runs the tool with `args` as given; the RunResult carries exitCode, out and err, which every
    // test checks.
    kd::test::RunResult Faxdoc(const std::vector<std::string>& args) {
        return kd::test::Run(kd::test::BuildPath("tools/faxdoc/faxdoc"), args);
    }
    // Builds `pages` G4 pages of 1728 by 300 text-like bits, each made with a different third
    // argument (30, 31, 32, ...) so the pages differ, and always writes them to the same in.tif,
    // replacing any earlier one.
    std::string Fax(int pages) {
        std::vector<faxtest::TiffPage> list;
        for (int i = 0; i < pages; ++i)
            list.push_back(
                faxtest::FromBits(faxtest::TextLikeBits(1728, 300, 30 + i), COMPRESSION_CCITTFAX4));
        std::string path = sandbox.path("in.tif");
        faxtest::WriteTiff(path, list);
        return path;
    }
    // Entries whose names start with a dot are skipped, which drops "." and ".." as well as hidden
    // files; sorting makes the result comparable with a fixed list, and a folder that cannot be
    // opened gives an empty list.
    std::vector<std::string> Files() {
        std::vector<std::string> names;
        DIR* d = opendir(sandbox.path("out").c_str());
        if (!d) return names;
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
};

// On success `check` prints the page count and exits 0; on a read failure it prints the reader's
// negative code on stdout, exits 1 and names the code and page on stderr.
TEST_F(FaxdocToolTest, CheckCountsPagesOrGivesTheReadersCode) {
    std::string good = Fax(3);
    kd::test::RunResult r = Faxdoc({"check", good});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "3\n");

    // Page 1 is 64 by 8 with 64 bytes of data; page 2 declares 1728 by 100 but carries only 1000
    // bytes, so the error is expected on page 2.
    faxtest::RawPage ok, cut;
    ok.entries = faxtest::BasicEntries(64, 8);
    ok.data.assign(64, '\0');
    cut.entries = faxtest::BasicEntries(1728, 100);
    cut.data.assign(1000, '\0');
    std::string broken = sandbox.path("broken.tif");
    kd::test::WriteFile(broken, faxtest::BuildRawTiff({ok, cut}));
    r = Faxdoc({"check", broken});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "-105\n");
    EXPECT_NE(r.err.find("(-105, page 2)"), std::string::npos) << r.err;
    // A file that does not exist gives a different code, -207, in the same form and with the same
    // exit code.
    r = Faxdoc({"check", sandbox.path("none.tif")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "-207\n");

    // "-" reads standard input, as a checker does that may not open the document by name.
    for (const auto& [path, out] : {std::pair{good, "3\n"}, std::pair{broken, "-105\n"}}) {
        const std::string bytes = kd::test::ReadFile(path);
        // The document's bytes are given to the child as standard input, with a 30 second limit
        // and no extra environment.
        r = kd::test::Run(kd::test::BuildPath("tools/faxdoc/faxdoc"), {"check", "-"},
                          std::chrono::seconds(30), {}, &bytes);
        EXPECT_EQ(r.out, out) << path << ": " << r.err;
        // Only the good file may exit 0; the broken one must still report its code on stdout when
        // read from standard input.
        EXPECT_EQ(r.exitCode, path == good ? 0 : 1) << path;
    }
}

// Every malformed command line must exit 2 and print the full usage text, not only the line for
// the command that was misused.
TEST_F(FaxdocToolTest, UsageErrors) {
    std::string in = Fax(1);
    // Cases cover no arguments, an unknown command, missing and extra operands, and unknown
    // options; "--logo" as the last word has no value after it.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"convert", in},
        {"check"},
        {"check", in, "more"},
        {"check", "--verbose"},
        {"sff", in},
        {"sff", in, "a.sff", "b.sff"},
        {"sff", in, "a.sff", "--logo"},
        {"sff", in, "a.sff", "--colour"},
    };
    for (const auto& args : cases) {
        std::string line;
        // Joins the arguments with spaces so SCOPED_TRACE shows which command line failed.
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        kd::test::RunResult r = Faxdoc(args);
        EXPECT_EQ(r.exitCode, 2);
        // Each of the six commands must appear as "faxdoc COMMAND IN.tif" in stderr.
        for (const char* command : {"check", "sff", "pdf", "png", "headline", "tiff"})
            EXPECT_NE(r.err.find(std::string("faxdoc ") + command + " IN.tif"), std::string::npos)
                << command;
    }
}

TEST_F(FaxdocToolTest, SffWritesTheLoadersDocumentWhole) {
    std::string in = Fax(2);
    // A file already in out/ lets the final Files() check show that only doc.sff was added and no
    // temporary file stayed behind.
    kd::test::WriteFile(sandbox.path("out/keep"), "");
    std::string out = sandbox.path("out/doc.sff");
    kd::test::RunResult r = Faxdoc({"sff", in, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "2\n");
    // A default-constructed Bmp is passed to the loader as the case without a logo.
    Bmp none;
    std::string expect;
    // The tool's output must equal, byte for byte, what LoadFaxAsSFF builds in this process; the
    // loader returns the page count, 2 here.
    ASSERT_EQ(LoadFaxAsSFF(in.c_str(), &expect, &none), 2);
    EXPECT_EQ(kd::test::ReadFile(out), expect);

    // With a logo: the loader's document with that logo.
    std::string logoPath = sandbox.path("logo.png");
    FILE* f = std::fopen(logoPath.c_str(), "wb");
    // Writes a 40 by 40 8-bit grey PNG in which every pixel byte is 0x30.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, 40, 40, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::string row(40, '\x30');
    for (int y = 0; y < 40; ++y) png_write_row(png, reinterpret_cast<png_const_bytep>(row.data()));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    // Here --logo comes before the operands; in the failure case below it comes after them, so
    // both places are accepted.
    r = Faxdoc({"sff", "--logo", logoPath, in, out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Bmp logo;
    // The logo is decoded with the same PNG reader the expected document is built from; PNGRead
    // returns 1 on success.
    ASSERT_EQ(PNGRead(&logo, logoPath.c_str()), 1);
    ASSERT_EQ(LoadFaxAsSFF(in.c_str(), &expect, &logo), 2);
    BmpRelease(&logo);
    EXPECT_EQ(kd::test::ReadFile(out), expect);

    // A failure leaves the earlier output as it was and no temporary file behind.
    std::string before = kd::test::ReadFile(out);
    kd::test::WriteFile(sandbox.path("bad.tif"), "not a tiff");
    // Three failures: an input that is not a TIFF, a logo that does not exist, and an output
    // folder that does not exist.
    r = Faxdoc({"sff", sandbox.path("bad.tif"), out});
    EXPECT_EQ(r.exitCode, 1);
    r = Faxdoc({"sff", in, out, "--logo", sandbox.path("none.png")});
    EXPECT_EQ(r.exitCode, 1);
    r = Faxdoc({"sff", in, sandbox.path("out/missing/doc.sff")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(kd::test::ReadFile(out), before);
    // Only the earlier doc.sff and keep remain, so no failing run left a temporary file in the
    // folder.
    EXPECT_EQ(Files(), (std::vector<std::string>{"doc.sff", "keep"}));
}

}  // namespace
