// Checks on what the fax printer leaves in a spool folder, made with outside tools (tiffinfo,
// Ghostscript) or read here independently of the printer's own code.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kd::test::fax {

// A PostScript document of two A4 pages: page 1 has a black box over its top-left quarter,
// page 2 a line of text.
std::string TwoPagePostScript();

// Renders `postscript` with Ghostscript's `device` and extra `args` into `out`. Fails the test
// on error.
void Render(const std::string& postscript, const std::string& device,
            const std::vector<std::string>& args, const std::string& out);

// A two-page PDF of TwoPagePostScript().
std::string MakeTwoPagePdf(const std::string& out);

struct JobFile {
    std::vector<std::string> keys;              // in file order
    std::map<std::string, std::string> values;  // key -> value
    bool crlf = true;                           // every line ended in CR LF
};
JobFile ParseJobFile(const std::string& text);

// What tiffinfo reports about a file.
struct TiffReport {
    int pages = 0;
    int g4Pages = 0;        // "Compression Scheme: CCITT Group 4"
    int faxWidthPages = 0;  // "Image Width: 1728"
    int fineResPages = 0;   // "Resolution: 204, 196 pixels/inch"
    std::string text;
};
TiffReport TiffInfo(const std::string& path);

// Names in `dir`, sorted; empty when it does not exist.
std::vector<std::string> ListFolder(const std::string& dir);

// Whether the pixel of a 1-bit page is black, decoded by libtiff.
bool PixelIsBlack(const std::string& path, unsigned page, unsigned x, unsigned y);

}  // namespace kd::test::fax
