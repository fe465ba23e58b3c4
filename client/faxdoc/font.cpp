/*
 * Finds a bold monospace font file through fontconfig once per process, opens it with FreeType at
 * a given pixel height, and draws single-line text onto a Bmp. Load must succeed before Measure
 * and Draw do anything. Both go through HeadlineCodePoints, so a text is measured and drawn from
 * the same capped, blanked code points. Rendered glyphs are cached per code point in glyphs_, so
 * each letter is rasterised once per HeadlineFont.
 */
#include "client/faxdoc/font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H

#include <algorithm>
#include <mutex>

#include "base/text/control.h"
#include "base/text/utf.h"
#include "common/cpp/log.h"

namespace kd::faxdoc {

namespace {

// Asks fontconfig for a bold monospace face, the kind of face the headline was laid out for.
std::string LookUpFontFile() {
    if (!FcInit()) {
        LogPrintf("headline: fontconfig cannot be initialised; headlines are left out");
        return {};
    }
    FcPattern* pattern = FcPatternCreate();
    // Both family names go into one pattern in order of preference, so the generic name lets the
    // configuration supply its own monospace face when the first is absent.
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans Mono"));
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("monospace"));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
    FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // Both substitution steps must run before FcFontMatch, which expects a filled-in pattern.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // FcFontMatch returns the closest face even when it is neither bold nor monospace, so the
    // spacing is checked afterwards.
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    std::string file;
    if (match) {
        FcChar8* path = nullptr;
        // Starts as proportional, so a match with no spacing property is reported as not
        // monospace.
        int spacing = FC_PROPORTIONAL;
        if (FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path) {
            file = reinterpret_cast<const char*>(path);
        }
        FcPatternGetInteger(match, FC_SPACING, 0, &spacing);
        if (!file.empty() && spacing != FC_MONO) {
            LogPrintf(
                "headline: no monospace font found through fontconfig (install "
                "fonts-dejavu-core); using <%s>",
                file.c_str());
        }
        FcPatternDestroy(match);
    }
    if (file.empty()) {
        LogPrintf(
            "headline: no font found through fontconfig (install fonts-dejavu-core); "
            "headlines are left out");
    }
    return file;
}

void Blank(char32_t& cp) {
    if (kd::text::IsControlCharacter(cp)) cp = U' ';
}

}  // namespace

std::string HeadlineFontFile() {
    // call_once keeps the lookup and its log messages to one per process even with concurrent
    // callers; an empty result is kept too and never retried.
    static std::once_flag once;
    static std::string file;
    std::call_once(once, [] { file = LookUpFontFile(); });
    return file;
}

std::u32string HeadlineCodePoints(std::string_view s, size_t limit) {
    std::u32string out;
    size_t i = 0;
    // The loop relies on DecodeUtf8 advancing i past each sequence. Code points beyond `limit` are
    // dropped, e.g. a 300-character text keeps its first 256 by default.
    while (i < s.size() && out.size() < limit) {
        char32_t cp = kd::text::DecodeUtf8(s, i);
        Blank(cp);
        out.push_back(cp);
    }
    return out;
}

HeadlineFont::~HeadlineFont() {
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
}

bool HeadlineFont::Load(int pixels, const std::string& file) {
    std::string path = file.empty() ? HeadlineFontFile() : file;
    if (path.empty()) return false;
    if (FT_Init_FreeType(&library_) != 0) {
        library_ = nullptr;
        LogPrintf("headline: FreeType cannot be initialised");
        return false;
    }
    if (FT_New_Face(library_, path.c_str(), 0, &face_) != 0) {
        face_ = nullptr;
        LogPrintf("headline: can't open font <%s>", path.c_str());
        return false;
    }
    // A width of 0 tells FreeType to use the height for both. When this fails, library_ stays set
    // and the destructor releases it.
    if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixels)) != 0) {
        LogPrintf("headline: font <%s> has no size %d", path.c_str(), pixels);
        FT_Done_Face(face_);
        face_ = nullptr;
        return false;
    }
    // A face that is not bold itself gets each glyph emboldened in GlyphFor.
    embolden_ = !(face_->style_flags & FT_STYLE_FLAG_BOLD);
    const FT_Size_Metrics& m = face_->size->metrics;
    // The metrics are 26.6 fixed point, and adding 63 before the shift rounds up: an ascender of
    // 1921 (30.02 pixels) gives 31.
    ascent_ = static_cast<int>((m.ascender + 63) >> 6);
    descent_ = static_cast<int>((-m.descender + 63) >> 6);
    return true;
}

const HeadlineFont::Glyph& HeadlineFont::GlyphFor(char32_t cp) {
    auto it = glyphs_.find(cp);
    if (it != glyphs_.end()) return it->second;
    // The entry is made before rendering, so a glyph that fails to load or render stays cached as
    // an empty, zero-advance glyph and is not tried again. std::map keeps the returned reference
    // valid across later insertions.
    Glyph& g = glyphs_[cp];
    // A code point the face lacks gives index 0, the face's missing-glyph symbol.
    FT_UInt index = FT_Get_Char_Index(face_, cp);
    if (FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT) != 0) return g;
    FT_GlyphSlot slot = face_->glyph;
    if (embolden_) FT_GlyphSlot_Embolden(slot);
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return g;
    g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_GRAY) return g;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = static_cast<int>(bm.width);
    g.rows = static_cast<int>(bm.rows);
    g.coverage.resize(static_cast<size_t>(g.width) * static_cast<size_t>(g.rows));
    for (int r = 0; r < g.rows; ++r) {
        // Rows are copied one at a time because the bitmap's pitch may exceed its width.
        const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(r) * bm.pitch;
        std::copy(src, src + g.width, g.coverage.begin() + static_cast<ptrdiff_t>(r) * g.width);
    }
    return g;
}

int HeadlineFont::Measure(std::string_view utf8) {
    if (!face_) return 0;
    int width = 0;
    for (char32_t cp : HeadlineCodePoints(utf8)) width += GlyphFor(cp).advance;
    return width;
}

void HeadlineFont::Draw(Bmp& page, int x, int top, std::string_view utf8) {
    if (!face_ || !page.pixels) return;
    const std::u32string text = HeadlineCodePoints(utf8);
    int width = 0;
    for (char32_t cp : text) width += GlyphFor(cp).advance;
    // Everything stays inside the cell and the page: rows above and below the headline belong
    // to the document.
    const int cellTop = std::max(top, 0);
    const int cellBottom = std::min(top + cellHeight(), page.height);
    const int cellLeft = std::max(x, 0);
    const int cellRight = std::min(x + width, page.width);
    for (int y = cellTop; y < cellBottom; ++y) {
        uint32_t* row = BmpRow(&page, y);
        for (int px = cellLeft; px < cellRight; ++px) row[px] = 0xFFFFFFFFu;
    }
    // g.top counts up from the baseline, so glyph row r lands on baseline - g.top + r. With top 7,
    // ascent 30 and g.top 23, row 0 lands on page row 14.
    const int baseline = top + ascent_;
    int pen = x;
    for (char32_t cp : text) {
        const Glyph& g = GlyphFor(cp);
        for (int r = 0; r < g.rows; ++r) {
            const int y = baseline - g.top + r;
            if (y < cellTop || y >= cellBottom) continue;
            uint32_t* row = BmpRow(&page, y);
            const unsigned char* cov = g.coverage.data() + static_cast<size_t>(r) * g.width;
            for (int c = 0; c < g.width; ++c) {
                const int px = pen + g.left + c;
                // Ink outside the white cell, such as an overhang past the last advance, is cut
                // off.
                if (px < cellLeft || px >= cellRight || cov[c] == 0) continue;
                // On the white cell, coverage is the darkness; overlapping letters keep the
                // darker value.
                uint32_t v = 255u - cov[c];
                // The blue byte stands for the pixel's grey level, since the cell and the letters
                // are written with equal channels. Example: coverage 200 gives 55, which replaces
                // white (255) but not an earlier 30.
                uint32_t old = row[px] & 0xFF;
                if (v < old) row[px] = 0xFF000000u | v << 16 | v << 8 | v;
            }
        }
        pen += g.advance;
    }
}

}  // namespace kd::faxdoc
