// The fax image: a TIFF with one CCITT Group 4 page per sheet, 1728 pixels wide at 204 x 196 dpi.
#pragma once

#include <string>

namespace kd::faxprinter {

constexpr unsigned kFaxWidth = 1728;
constexpr double kFaxXRes = 204.0;
constexpr double kFaxYRes = 196.0;
constexpr unsigned kMaxPages = 5000;  // a bound for every page loop over outside files

struct TiffFacts {
    unsigned pages = 0;
    bool isFax = false;  // every page already is the fax format and decodes without error
};

// Opens the file, walks every page and decodes it. False with a message when the file is not a
// TIFF that libtiff can read.
bool InspectTiff(const std::string& path, TiffFacts& facts, std::string& error);

// Redraws every page of any readable TIFF as a fax page: scaled to the fax width, the height
// following the page's own proportions, grey levels cut at the middle. Writes `out` anew.
// `writeFailed` tells a failure to write (a full disk) from a document that cannot be read.
bool ConvertTiffToFax(const std::string& in, const std::string& out, unsigned& pages,
                      bool& writeFailed, std::string& error);

}  // namespace kd::faxprinter
