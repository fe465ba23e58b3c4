// SFF, the structured fax file: a 20-byte document header, a 40-byte creator block, per page an
// 18-byte page header and its line records (one-dimensional modified Huffman lines of 1728
// pixels, bits packed from the least significant bit up, no EOL codes), and an end record.
// Servers before protocol 2.0 take fax documents only in this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/faxdoc/bmp.h"

inline constexpr int kSffLineWidth = 1728;

// Writes an SFF document into a string one row at a time, so a document never needs more than
// one page in memory. May throw std::bad_alloc from the string.
class SffWriter {
  public:
    explicit SffWriter(std::string* out);  // replaces *out with the document header
    // Starts a page of `height` rows (the page length field keeps its low 16 bits).
    void BeginPage(int32_t height);
    // The next row from the top: `width` pixels as bits, first pixel in the highest bit,
    // 1 = black. Pixels at width and beyond are white; only the first 1728 pixels are coded.
    void AddRow(const uint8_t* bits, int32_t width);
    void EndPage();
    // Writes the end record and the page count. The document is complete afterwards.
    void Finish();
    int pages() const { return pages_; }

  private:
    void CodeLine();
    void FlushBlank();

    std::string* out_;
    int pages_ = 0;
    size_t pageStart_ = 0;  // offset of the current page's header
    bool inPage_ = false;
    int blank_ = 0;                            // blank lines not written yet
    uint8_t row_[kSffLineWidth / 8 + 8] = {};  // the row, with a white tail for word reads
    uint8_t line_[8192] = {};                  // the coded line
};

// Codes every page (black: a pixel whose low 24 bits are 0) into *out. False only when memory
// runs out (*out then is empty).
bool SFFEncode(const Bmp* pages, int count, std::string* out);
