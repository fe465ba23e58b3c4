// The headline that every page of an outgoing fax carries: the sender's name at the left, the
// sender's fax identification in the middle, date, time and page number at the right.
#pragma once

#include <string>

#include "client/faxdoc/bmp.h"
#include "common/cpp/timetext.h"

// Copies the TIFF at `source` to `destination` with a headline on every page, stamped with the
// current time. 1 when the copy was written, 0 otherwise (logged).
int CopyTIFFWithHeadline(const char* destination, const char* source, const char* left,
                         const char* middle);

namespace kd::faxdoc {

class HeadlineFont;

constexpr int kHeadlinePixels = 32;   // character height
constexpr int kHeadlineTop = 7;       // top of the text cells, from the top of the page
constexpr int kHeadlineMargin = 100;  // left and right margin of the texts

// The same with the moment of stamping given, for callers that stamp one job several times
// and for tests. Pages go through one at a time.
int CopyTiffWithHeadline(const std::string& destination, const std::string& source,
                         const std::string& left, const std::string& middle, TimeValue at);

// "dd.mm.yyyy hh:mm" in local time, as the headline shows it.
std::string HeadlineDateText(TimeValue at);
// The right text of page `number` of `count`.
std::string HeadlineRightText(const std::string& date, int number, int count);

// Where the three texts go on a page, for the widths measured in the font. `pageWidth` is the
// width of the document's first page, used for every page.
struct HeadlineLayout {
    int leftX = 0;
    int middleX = 0;
    int rightX = 0;  // left edge of the right text
};
HeadlineLayout LayOutHeadline(int pageWidth, int leftWidth, int middleWidth, int rightWidth);

// Stamps the three texts onto `page`.
void StampHeadline(Bmp& page, HeadlineFont& font, int firstPageWidth, const std::string& left,
                   const std::string& middle, const std::string& right);

}  // namespace kd::faxdoc
