#include "client/faxdoc/headline.h"

#include <algorithm>

#include "client/faxdoc/font.h"
#include "client/faxdoc/page_source.h"
#include "client/faxdoc/tiff_writer.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"

namespace kd::faxdoc {

std::string HeadlineDateText(TimeValue at) {
    char buf[64];
    return FormatTime(at == 0 ? Now() : at, buf, sizeof buf, "%d.%m.%Y %H:%M");
}

std::string HeadlineRightText(const std::string& date, int number, int count) {
    return StrFormat("%s %d/%d", date.c_str(), number, count);
}

HeadlineLayout LayOutHeadline(int w, int l, int m, int r) {
    HeadlineLayout layout;
    layout.leftX = kHeadlineMargin;
    // The middle text sits centred in the room between the other two; when there is no room
    // it may start inside the left text, which is how it has always looked.
    layout.middleX = kHeadlineMargin + l + (w - 2 * kHeadlineMargin - l - m - r) / 2;
    layout.rightX = w - kHeadlineMargin - r;
    return layout;
}

void StampHeadline(Bmp& page, HeadlineFont& font, int firstPageWidth, const std::string& left,
                   const std::string& middle, const std::string& right) {
    const int l = font.Measure(left);
    const int m = font.Measure(middle);
    const int r = font.Measure(right);
    const HeadlineLayout at = LayOutHeadline(firstPageWidth, l, m, r);
    if (!left.empty()) font.Draw(page, at.leftX, kHeadlineTop, left);
    if (!middle.empty()) font.Draw(page, at.middleX, kHeadlineTop, middle);
    font.Draw(page, at.rightX, kHeadlineTop, right);
}

namespace {

// A black-and-white page keeps its bits: only the rows of the headline are widened to pixels,
// stamped, and spread back to bits the way the 1-bit writer does it for a whole page.
bool StampBits(BitPage& bits, HeadlineFont& font, int firstPageWidth, const std::string& left,
               const std::string& middle, const std::string& right) {
    const int rows = std::min(kHeadlineTop + font.cellHeight(), static_cast<int>(bits.height));
    PageHolder band;
    if (!BmpInit(band.get(), bits.width, rows, kBmpWhite)) return false;
    for (int y = 0; y < rows; ++y) ExpandBits(bits.Row(y), bits.width, BmpRow(band.get(), y));
    StampHeadline(*band.get(), font, firstPageWidth, left, middle, right);
    for (int y = 0; y < rows; ++y) DitherRowToBits(BmpRow(band.get(), y), bits.width, bits.Row(y));
    return true;
}

}  // namespace

int CopyTiffWithHeadline(const std::string& destination, const std::string& source,
                         const std::string& left, const std::string& middle, TimeValue at) {
    TiffPageSource pages;
    const int count = pages.Open(source);
    if (count == TiffPageSource::kMissing) {
        LogPrintf("CopyTIFFWithHeadline: can't open <%s>", source.c_str());
        return 0;
    }
    if (count <= 0) return 0;
    HeadlineFont font;
    // Without a font the fax still goes out, only without its headline (the lookup logged
    // why): holding back every fax for a missing font package would be worse.
    const bool withText = font.Load(kHeadlinePixels);
    const std::string date = HeadlineDateText(at);
    TiffStreamWriter writer;
    if (!writer.Begin(destination, count)) return 0;
    int firstWidth = 0;
    for (int i = 1; i <= count; ++i) {
        if (pages.Next() != 1) return 0;
        TiffPageReader& reader = pages.reader();
        const std::string right = HeadlineRightText(date, i, count);
        if (i == 1) firstWidth = static_cast<int>(reader.width());
        if (reader.bilevel()) {
            BitPage bits;
            if (reader.ReadBits(&bits) != 0) return 0;
            if (withText && !StampBits(bits, font, firstWidth, left, middle, right)) return 0;
            if (!writer.AddBitPage(bits)) return 0;
        } else {
            PageHolder page;
            if (reader.Read(page.get()) != 0) return 0;
            if (withText) StampHeadline(*page.get(), font, firstWidth, left, middle, right);
            if (!writer.AddPage(*page.get())) return 0;
        }
    }
    return writer.Finish() ? 1 : 0;
}

}  // namespace kd::faxdoc

int CopyTIFFWithHeadline(const char* destination, const char* source, const char* left,
                         const char* middle) {
    if (!destination || !source) return 0;
    return kd::faxdoc::CopyTiffWithHeadline(destination, source, left ? left : "",
                                            middle ? middle : "", 0);
}
