/*
 * Test helpers that make reference documents with Ghostscript and judge the printer's output
 * without using its code. TwoPagePostScript is the shared source document, Render turns it into
 * any Ghostscript device's output, and MakeTwoPagePdf is Render with pdfwrite. ParseJobFile splits
 * a job file into ordered keys and values, TiffInfo counts page properties from tiffinfo's text,
 * ListFolder lists a folder sorted, and PixelIsBlack decodes one pixel with libtiff. Problems are
 * reported as gtest failures, not exceptions, so callers get default values back after a failed
 * check.
 */
#include "tests/faxprinter/fax_check.h"

#include <tiffio.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace kd::test::fax {

// On the 595 by 842 point page, whose origin is bottom-left, the box from (0,421) to (297,842)
// covers the top-left quarter.
std::string TwoPagePostScript() {
    return "%!PS-Adobe-3.0\n"
           "%%Pages: 2\n"
           "<< /PageSize [595 842] >> setpagedevice\n"
           "%%Page: 1 1\n"
           "0 421 moveto 297 421 lineto 297 842 lineto 0 842 lineto closepath fill\n"
           "showpage\n"
           "%%Page: 2 2\n"
           "/Helvetica findfont 24 scalefont setfont 72 400 moveto (Seite zwei) show\n"
           "showpage\n"
           "%%EOF\n";
}

void Render(const std::string& postscript, const std::string& device,
            const std::vector<std::string>& args, const std::string& out) {
    // The PostScript is written next to the output as OUT.ps; it is removed only after gs exits 0,
    // because the failed assertion returns early.
    std::string ps = out + ".ps";
    WriteFile(ps, postscript);
    std::vector<std::string> all{"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + device};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("-sOutputFile=" + out);
    all.push_back(ps);
    RunResult r = Run("/usr/bin/gs", all, std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    std::filesystem::remove(ps);
}

std::string MakeTwoPagePdf(const std::string& out) {
    Render(TwoPagePostScript(), "pdfwrite", {}, out);
    return out;
}

JobFile ParseJobFile(const std::string& text) {
    JobFile j;
    size_t pos = 0;
    // A final line without a newline is still read, because a missing '\n' makes the line end at
    // the text's end.
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        // crlf is cleared by any line without a trailing CR, an empty line included; otherwise the
        // CR is stripped before the key is parsed.
        if (line.empty() || line.back() != '\r')
            j.crlf = false;
        else
            line.pop_back();
        pos = nl + 1;
        // Only lines of the form "KEY: value" with a four-character key count: "DCNR: 7" gives key
        // DCNR and value "7", while "DCNR:7" is skipped. A repeated key appears twice in keys and
        // keeps its last value.
        if (line.size() < 6 || line[4] != ':' || line[5] != ' ') continue;
        std::string key = line.substr(0, 4);
        j.keys.push_back(key);
        j.values[key] = line.substr(6);
    }
    return j;
}

TiffReport TiffInfo(const std::string& path) {
    TiffReport t;
    RunResult r = Run("/usr/bin/tiffinfo", {path}, std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    t.text = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 matches only at the start of the line, so each directory counts as
        // one page.
        if (line.rfind("TIFF Directory at offset", 0) == 0) ++t.pages;
        if (line.find("Compression Scheme: CCITT Group 4") != std::string::npos) ++t.g4Pages;
        // The trailing space keeps a width such as 17280 from matching.
        if (line.find("Image Width: 1728 ") != std::string::npos) ++t.faxWidthPages;
        if (line.find("Resolution: 204, 196 pixels/inch") != std::string::npos) ++t.fineResPages;
    }
    return t;
}

std::vector<std::string> ListFolder(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form makes a missing folder give an empty list instead of throwing.
    for (auto& e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool PixelIsBlack(const std::string& path, unsigned page, unsigned x, unsigned y) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) {
        ADD_FAILURE() << "cannot open " << path;
        return false;
    }
    bool black = false;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    std::vector<unsigned char> line;
    if (TIFFSetDirectory(t, static_cast<tdir_t>(page)) &&
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) {
        line.resize(static_cast<size_t>(TIFFScanlineSize(t)));
        // G4 decodes only from the top; read every line up to the one wanted.
        for (unsigned row = 0; row <= y; ++row)
            if (TIFFReadScanline(t, line.data(), row, 0) < 0) ADD_FAILURE() << "row " << row;
        // Bits are most significant first: x = 400 gives byte 50 and a shift of 7, the top bit of
        // that byte.
        bool bit = (line[x / 8] >> (7 - x % 8)) & 1;
        // In min-is-white images a set bit is black; for any other photometric the bit is
        // inverted.
        black = photometric == PHOTOMETRIC_MINISWHITE ? bit : !bit;
    } else {
        ADD_FAILURE() << "no page " << page << " in " << path;
    }
    TIFFClose(t);
    return black;
}

}  // namespace kd::test::fax
