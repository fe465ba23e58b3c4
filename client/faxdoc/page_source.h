// The pages of a TIFF file one at a time, for the writers that must not hold a whole document:
// a fax of fifty pages decoded at once would take 800 MB.
#pragma once

#include <string>

#include "client/faxdoc/bmp.h"
#include "client/faxdoc/tiff_reader.h"

namespace kd::faxdoc {

// One page record that releases itself.
class PageHolder {
  public:
    PageHolder() = default;
    ~PageHolder() { BmpRelease(&page_); }
    PageHolder(const PageHolder&) = delete;
    PageHolder& operator=(const PageHolder&) = delete;
    Bmp* get() { return &page_; }
    const Bmp* get() const { return &page_; }

  private:
    Bmp page_{};
};

// The writers need the page count before the first page (PDF page tree, "page 2 of 5"), so the
// document's directories are walked once without decoding, then read page by page.
class TiffPageSource {
  public:
    static constexpr int kMissing = -2;  // the file does not exist

    // The page count (> 0), 0 for a file without pages, kMissing, or the reader's code.
    int Open(const std::string& path);
    // Steps to the next page: 1, or the reader's code (0 past the last page).
    int Next() { return reader_.Next(); }
    // The current page, as the reader gives it; see TiffPageReader.
    TiffPageReader& reader() { return reader_; }

  private:
    TiffPageReader reader_;
};

}  // namespace kd::faxdoc
