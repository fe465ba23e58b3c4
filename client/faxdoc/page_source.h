// The pages of a TIFF file one at a time, for the writers that must not hold a whole document:
// a fax of fifty pages decoded at once would take 800 MB.
#pragma once

#include <string>

#include "client/faxdoc/bmp.h"

// The TIFF reader of the intake side: pages first ... first + count - 1 (from 1) of a file.
int TIFFReadEx(Bmp** pages, const char* path, int first, int count);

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

class TiffPageSource {
  public:
    static constexpr int kMissing = -2;  // the file does not exist

    // Counts the pages without decoding them: the count (> 0), 0 for a file without pages,
    // kMissing, or the reader's code (-207 when it is no TIFF).
    int Open(const std::string& path);
    // Decodes page `number` (from 1) into `page`, which must be empty. 1, or the reader's
    // negative code; the page is then left empty.
    int Read(int number, Bmp* page);

  private:
    std::string path_;
};

}  // namespace kd::faxdoc
