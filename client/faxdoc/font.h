// The headline's typeface: a bold fixed-pitch font found through fontconfig and drawn with
// FreeType straight into a page's pixels, antialiased, black on an opaque white cell.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/faxdoc/bmp.h"

typedef struct FT_LibraryRec_* FT_Library;
typedef struct FT_FaceRec_* FT_Face;

namespace kd::faxdoc {

// The font file for headlines, looked up once per process: a bold monospace face (the package
// fonts-dejavu-core gives DejaVu Sans Mono Bold, whose cell suits the headline line), else the
// best face fontconfig has. Empty when there is none; that is logged once.
std::string HeadlineFontFile();

class HeadlineFont {
  public:
    HeadlineFont() = default;
    ~HeadlineFont();
    HeadlineFont(const HeadlineFont&) = delete;
    HeadlineFont& operator=(const HeadlineFont&) = delete;

    // Opens `file` (empty: HeadlineFontFile()) with a character height of `pixels`. False when
    // the font cannot be used (logged).
    bool Load(int pixels, const std::string& file = std::string());
    bool loaded() const { return face_ != nullptr; }

    // The height of a text cell: from the top of the highest to the bottom of the lowest
    // letter of the face.
    int cellHeight() const { return ascent_ + descent_; }
    // Width of `utf8` on one line: the sum of its letters' advances.
    int Measure(std::string_view utf8);
    // Draws `utf8` with the cell's top-left corner at (x, top): the cell (Measure() wide,
    // cellHeight() high) becomes white, then the letters are laid on it in black with their
    // edges in grey. Only the cell's pixels inside the page change.
    void Draw(Bmp& page, int x, int top, std::string_view utf8);

  private:
    struct Glyph {
        int advance = 0;
        int left = 0;  // from the pen position to the bitmap's first column
        int top = 0;   // from the baseline up to the bitmap's first row
        int width = 0;
        int rows = 0;
        std::vector<unsigned char> coverage;  // rows x width, 0 (none) ... 255 (full)
    };
    const Glyph& GlyphFor(char32_t cp);

    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
    bool embolden_ = false;
    int ascent_ = 0;
    int descent_ = 0;
    std::map<char32_t, Glyph> glyphs_;
};

// The code points of a UTF-8 text as the headline shows it: control characters become blanks
// (the headline is one line), broken sequences U+FFFD; at most `limit` of them.
std::u32string HeadlineCodePoints(std::string_view utf8, size_t limit = 256);

}  // namespace kd::faxdoc
