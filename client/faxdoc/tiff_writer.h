// Multi-page TIFF files from page images: 1-bit pages as CCITT Group 4 (what fax servers take
// unchanged), grey and colour pages with Deflate.
#pragma once

#include <string>
#include <vector>

#include "client/faxdoc/bilevel.h"
#include "client/faxdoc/bmp.h"
#include "client/faxdoc/staged_file.h"

typedef struct tiff TIFF;

// Writes `count` pages as one TIFF at `path`. 1 when written; 0 when it cannot be (logged). The
// file appears under its name only when complete.
int TIFFWritePages(const char* path, const Bmp* pages, int count);
// Reads every page of `in` and writes it to `out`, one page in memory at a time. 1 or 0.
int TIFFRewrite(const char* in, const char* out);

namespace kd::faxdoc {

// Bits per pixel that a page of `kind` is written with: 1, 8, 24 or 32.
int TiffBitsForKind(int kind);
// One row of pixels as a 1-bit row (1 = black, first pixel in the highest bit), grey spread by
// error diffusion along the row so that antialiased text stays legible.
void DitherRowToBits(const uint32_t* row, int width, unsigned char* out);

class TiffStreamWriter {
  public:
    TiffStreamWriter() = default;
    ~TiffStreamWriter();
    TiffStreamWriter(const TiffStreamWriter&) = delete;
    TiffStreamWriter& operator=(const TiffStreamWriter&) = delete;

    // Starts a file at `path` that will hold `pageCount` pages (their numbers are in every
    // page's tags). False (logged) when it cannot be created.
    bool Begin(const std::string& path, int pageCount);
    // Writes the next page with the bits of its kind.
    bool AddPage(const Bmp& page);
    // The next page from bits (1 = black): a 1-bit page, the same file AddPage writes for the
    // page's pixels.
    bool AddBitPage(const BitPage& page);
    // Closes the file and puts it in place. False, and no file, when any write failed or
    // fewer pages came than announced.
    bool Finish();

  private:
    bool Ready();
    void SetTags(uint32_t width, uint32_t height, int bits, const char* text);
    bool EndPage();

    StagedFile staged_;
    std::string path_;
    TIFF* tif_ = nullptr;
    int pages_ = 0;
    int added_ = 0;
    bool failed_ = false;
    std::vector<unsigned char> line_;
};

}  // namespace kd::faxdoc
