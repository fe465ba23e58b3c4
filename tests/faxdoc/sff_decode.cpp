// The parts of the test fax files that the fuzz targets share: no GoogleTest here.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "tests/faxdoc/fax_files.h"

namespace faxtest {
namespace {

// Appends a 16-bit value low byte first, the byte order of the "II" TIFF header and of SFF.
void Put16(std::string* s, uint32_t v) {
    s->push_back(static_cast<char>(v & 0xFF));
    s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string* s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Overwrites 4 bytes that were already written; used to patch directory links once their target is
// known.
void Set32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t U16(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}

// In-memory file for libtiff's client I/O; pos may lie past the end after a seek, and reads there
// return 0 bytes.
struct Mem {
    const std::string* data;
    uint64_t pos = 0;
};
// Copies at most n bytes from pos, returning a short count at the end of the data and 0 past it.
tmsize_t MRead(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<Mem*>(h);
    if (m->pos >= m->data->size()) return 0;
    uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), m->data->size() - m->pos);
    std::memcpy(buf, m->data->data() + m->pos, take);
    m->pos += take;
    return static_cast<tmsize_t>(take);
}
// The data is opened read only, so any write fails.
tmsize_t MWrite(thandle_t, void*, tmsize_t) {
    return -1;
}
// Moves to the start, the current position or the end plus off, and returns the new position.
toff_t MSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<Mem*>(h);
    m->pos = (whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data->size() : 0) + off;
    return m->pos;
}
int MClose(thandle_t) {
    return 0;
}
toff_t MSize(thandle_t h) {
    return static_cast<Mem*>(h)->data->size();
}
// Mode "rm" turns memory mapping off, and these stubs report that no mapping exists.
int MMap(thandle_t, void**, toff_t*) {
    return 0;
}
void MUnmap(thandle_t, void*, toff_t) {}
// Keeps the first libtiff error message, cut to 255 characters, in the string given as user data,
// and ignores later ones; a non-zero return marks the message as handled.
__attribute__((format(printf, 4, 0))) int CountError(TIFF*, void* user, const char*,
                                                     const char* fmt, va_list ap) {
    char text[256];
    vsnprintf(text, sizeof text, fmt, ap);
    auto* s = static_cast<std::string*>(user);
    if (s->empty()) *s = text;
    return 1;
}
int Quiet(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// Decodes coded lines with libtiff's modified Huffman (CCITTRLE) decoder: every line starts on
// a byte boundary there too, exactly as in SFF.
bool DecodeLines(const std::vector<std::string>& lines, std::vector<std::string>* rows,
                 std::string* error) {
    // With no coded lines nothing is decoded, and rows is left as it was.
    if (lines.empty()) return true;
    std::string strip;
    // All lines are joined into one strip, since the page gets a single strip covering every row.
    for (const auto& l : lines) strip += l;
    RawPage page;
    // Compression 2 is CCITT modified Huffman and photometric 0 is min-is-white, so set bits are
    // black; 1728 pixels make 216-byte rows.
    page.entries = BasicEntries(1728, static_cast<uint32_t>(lines.size()), 1, 2, 0);
    page.entries.push_back({266, 3, {2}, {}});  // least significant bit first
    page.data = strip;
    std::string file = BuildRawTiff({page});
    // mem points at file, which must outlive tif.
    Mem mem{&file};
    std::string firstError;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    // Any error, even one raised while a scanline read still returns 1, fails the line below.
    TIFFOpenOptionsSetErrorHandlerExtR(opts, CountError, &firstError);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, Quiet, nullptr);
    TIFF* tif = TIFFClientOpenExt("sff", "rm", &mem, MRead, MWrite, MSeek, MClose, MSize, MMap,
                                  MUnmap, opts);
    // The options can be freed once the open call has returned.
    TIFFOpenOptionsFree(opts);
    if (!tif) {
        *error = "libtiff refused the lines: " + firstError;
        return false;
    }
    // One row of 1728 bits is 216 bytes.
    std::string row(216, '\0');
    for (size_t y = 0; y < lines.size(); ++y) {
        // Lines are read in order from row 0, so an error names the first line that does not
        // decode, counted from 1.
        if (TIFFReadScanline(tif, row.data(), static_cast<uint32_t>(y)) != 1 ||
            !firstError.empty()) {
            *error = "line " + std::to_string(y + 1) + " does not decode: " + firstError;
            TIFFClose(tif);
            return false;
        }
        rows->push_back(row);
    }
    TIFFClose(tif);
    return true;
}

}  // namespace

// The seven tags of a one-strip page: width, length, bits per sample, compression, photometric,
// samples per pixel and rows per strip, set to the full height so one strip holds every row. Type
// 3 is SHORT and 4 is LONG; BuildRawTiff adds the strip offset and byte count.
std::vector<RawEntry> BasicEntries(uint32_t w, uint32_t h, uint16_t bps, uint16_t compression,
                                   uint16_t photometric) {
    return {{256, 4, {w}, {}},
            {257, 4, {h}, {}},
            {258, 3, {bps}, {}},
            {259, 3, {compression}, {}},
            {262, 3, {photometric}, {}},
            {277, 3, {1}, {}},
            {278, 4, {h}, {}}};
}

// Writes a little-endian classic TIFF: for each page its strip data, then values too large for an
// entry, then the directory, whose offset is patched into the previous link (the header's at
// offset 4 for the first page). loopBack points the last link back at the first directory, making
// a cycle.
std::string BuildRawTiff(const std::vector<RawPage>& pages, bool loopBack) {
    // "II" marks little-endian order and '*' (42) is the TIFF magic number.
    std::string out = "II*";
    out.push_back('\0');
    Put32(&out, 0);  // first directory, set below
    size_t link = 4;
    size_t firstIfd = 0;
    for (const RawPage& p : pages) {
        size_t dataAt = out.size();
        out += p.data;
        // TIFF offsets must be even, so odd-sized data gets a padding byte.
        if (out.size() % 2) out.push_back('\0');
        std::vector<RawEntry> entries = p.entries;
        // Tags 273 and 279 are the strip offset and byte count of the page's single strip.
        entries.push_back({273, 4, {static_cast<uint32_t>(dataAt)}, {}});
        entries.push_back({279, 4, {static_cast<uint32_t>(p.data.size())}, {}});
        // TIFF directories must list their entries in ascending tag order.
        std::sort(entries.begin(), entries.end(),
                  [](const RawEntry& a, const RawEntry& b) { return a.tag < b.tag; });
        // Values that do not fit in an entry go before the directory.
        std::vector<uint32_t> valueAt(entries.size(), 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            const RawEntry& e = entries[i];
            // Text takes its length plus a NUL, SHORT 2 bytes and LONG 4 bytes per value; two
            // SHORTs (4 bytes) fit in the entry, while a text of 10 characters (11 bytes) goes
            // before the directory.
            size_t bytes =
                e.type == 2 ? e.text.size() + 1 : e.values.size() * (e.type == 3 ? 2 : 4);
            if (bytes <= 4) continue;
            valueAt[i] = static_cast<uint32_t>(out.size());
            if (e.type == 2) {
                out += e.text;
                out.push_back('\0');
            } else {
                for (uint32_t v : e.values) e.type == 3 ? Put16(&out, v) : Put32(&out, v);
            }
            if (out.size() % 2) out.push_back('\0');
        }
        // The 8-byte header occupies offset 0, so no directory starts there and 0 can mean that no
        // first directory has been seen yet.
        size_t ifd = out.size();
        if (!firstIfd) firstIfd = ifd;
        Set32(&out, link, static_cast<uint32_t>(ifd));
        Put16(&out, static_cast<uint32_t>(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            const RawEntry& e = entries[i];
            uint32_t count = e.type == 2 ? static_cast<uint32_t>(e.text.size() + 1)
                                         : static_cast<uint32_t>(e.values.size());
            Put16(&out, e.tag);
            Put16(&out, e.type);
            Put32(&out, count);
            // An out-of-line value is written as its offset instead.
            if (valueAt[i]) {
                Put32(&out, valueAt[i]);
                continue;
            }
            std::string v;
            if (e.type == 2) {
                v = e.text;
                v.push_back('\0');
            } else {
                for (uint32_t x : e.values) e.type == 3 ? Put16(&v, x) : Put32(&v, x);
            }
            // Inline values are left-justified in the 4-byte field and padded with zeros.
            v.resize(4, '\0');
            out += v;
        }
        // link now points at this directory's next-directory field, written as 0 and patched by
        // the next page or by loopBack.
        link = out.size();
        Put32(&out, 0);
    }
    if (loopBack && firstIfd) Set32(&out, link, static_cast<uint32_t>(firstIfd));
    return out;
}

// Reads the page count at offset 8 and the first page header's offset at 10 (1 and 60 for a
// one-page document), then walks page headers, each 254 and a length, until one with length 0, the
// end record. Each page's line records are decoded through libtiff and placed into 1728-wide bit
// pages.
bool DecodeSff(const std::string& sff, std::vector<BitPage>* pages, std::string* error) {
    const auto* d = reinterpret_cast<const uint8_t*>(sff.data());
    size_t size = sff.size();
    if (size < 20 || std::memcmp(d, "Sfff", 4) != 0) {
        *error = "no document header";
        return false;
    }
    size_t pos = U16(d + 10);
    unsigned declared = U16(d + 8);
    pages->clear();
    while (true) {
        if (pos + 2 > size || d[pos] != 254) {
            *error = "no page header at " + std::to_string(pos);
            return false;
        }
        if (d[pos + 1] == 0) break;
        if (pos + 2 + d[pos + 1] > size || d[pos + 1] < 16) {
            *error = "page header cut short";
            return false;
        }
        const uint8_t* h = d + pos + 2;
        // Six bytes into the header is the page's line count: in a header whose bytes start 01 00
        // 00 00 C0 06 05 00, the width 0x06C0 is 1728 and the count is 5.
        uint32_t pageLength = U16(h + 6);
        pos += 2 + d[pos + 1];
        // Rows in order: a coded line's index into `lines`, or -1 for a blank row.
        std::vector<long> order;
        std::vector<std::string> lines;
        while (pos < size && d[pos] != 254) {
            unsigned b = d[pos];
            // Record bytes 217 to 253 stand for b - 216 blank rows, 1 to 37: 253 adds 37 and 219
            // adds 3.
            if (b >= 217 && b <= 253) {
                order.insert(order.end(), b - 216, -1);
                ++pos;
                continue;
            }
            size_t len = b;
            ++pos;
            // A zero byte opens the long form, whose length follows as a 16-bit value; bytes 1 to
            // 216 are themselves the length.
            if (b == 0) {
                if (pos + 2 > size) {
                    *error = "long line record cut short";
                    return false;
                }
                len = U16(d + pos);
                pos += 2;
            } else if (b > 216) {
                *error = "record byte " + std::to_string(b);
                return false;
            }
            // A long-form record with length 0 is rejected as well as one that runs past the data.
            if (len == 0 || pos + len > size) {
                *error = "coded line cut short";
                return false;
            }
            order.push_back(static_cast<long>(lines.size()));
            lines.emplace_back(reinterpret_cast<const char*>(d + pos), len);
            pos += len;
        }
        std::vector<std::string> rows;
        if (!DecodeLines(lines, &rows, error)) return false;
        BitPage page;
        page.width = 1728;
        page.stride = 216;
        // The height is the larger of the records found and the header's line count, so rows the
        // records leave out stay white: a header of 5 lines with no records gives 5 white rows.
        page.height = static_cast<int32_t>(std::max<size_t>(order.size(), pageLength));
        page.bits.assign(page.stride * page.height, 0);
        for (size_t y = 0; y < order.size(); ++y)
            if (order[y] >= 0)
                std::memcpy(page.Row(static_cast<int32_t>(y)), rows[order[y]].data(), 216);
        pages->push_back(std::move(page));
    }
    // The page count in the document header must equal the number of pages walked.
    if (declared != pages->size()) {
        *error = "header says " + std::to_string(declared) + " pages, found " +
                 std::to_string(pages->size());
        return false;
    }
    return true;
}

// Compares two bit pages (set bits black, most significant bit first) over the first width pixels
// of every row up to the taller height, and returns the first differing pixel as text, or an empty
// string when none differ.
std::string CompareBits(const BitPage& a, const BitPage& b, int width) {
    // Rows as `width` bits with white beyond each page's own width and height, compared whole
    // and searched pixel by pixel only where they differ.
    size_t bytes = (static_cast<size_t>(width) + 7) / 8;
    auto row = [&](const BitPage& p, int y, std::vector<uint8_t>& out) {
        std::fill(out.begin(), out.end(), 0);
        if (y >= p.height) return;
        int w = std::min(p.width, width);
        std::memcpy(out.data(), p.Row(y), (static_cast<size_t>(w) + 7) / 8);
        // Clears the bits past w in the last byte: for w = 1001, 1001 & 7 is 1, 0xFF00 >> 1 is
        // 0x7F80, and its low byte 0x80 keeps only the first bit of byte 125.
        if (w & 7) out[w / 8] &= static_cast<uint8_t>(0xFF00u >> (w & 7));
        std::fill(out.begin() + (w + 7) / 8, out.end(), 0);
    };
    std::vector<uint8_t> ra(bytes + 1), rb(bytes + 1);
    int h = std::max(a.height, b.height);
    for (int y = 0; y < h; ++y) {
        row(a, y, ra);
        row(b, y, rb);
        if (std::memcmp(ra.data(), rb.data(), bytes) == 0) continue;
        for (int x = 0; x < width; ++x)
            if (((ra[x >> 3] ^ rb[x >> 3]) >> (7 - (x & 7))) & 1)
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ") differs";
    }
    return {};
}

// Packs each row of a 32-bit page into one bit per pixel through PackBlackBits, with rows rounded
// up to whole bytes.
BitPage BitsOf(const Bmp& page) {
    BitPage out;
    out.width = page.width;
    out.height = page.height;
    out.stride = (static_cast<size_t>(page.width) + 7) / 8;
    out.bits.assign(out.stride * out.height, 0);
    for (int32_t y = 0; y < page.height; ++y)
        PackBlackBits(BmpRow(&page, y), page.width, out.Row(y), page.width);
    return out;
}

// Fills each row with runs of 0 to maxRun pixels that alternate colour, starting with a random
// colour per row; the result depends only on the seed.
BitPage RandomBits(int width, int height, uint32_t seed, int maxRun) {
    BitPage p;
    p.width = width;
    p.height = height;
    p.stride = (static_cast<size_t>(width) + 7) / 8;
    p.bits.assign(p.stride * height, 0);
    auto next = [&] {
        // A linear congruential step; bits 8 to 23 of the new seed are the result.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) & 0xFFFF;
    };
    for (int y = 0; y < height; ++y) {
        bool black = next() & 1;
        for (int x = 0; x < width;) {
            int run = static_cast<int>(next() % (maxRun + 1));
            for (int i = 0; i < run && x < width; ++i, ++x)
                if (black) p.Row(y)[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            black = !black;
            // A zero-length run still advances x by one, leaving that pixel white, so the row loop
            // always ends.
            if (run == 0) ++x;
        }
    }
    return p;
}

// Draws rows of 12 x 30 glyphs from a seeded sequence, 16 pixels apart and 42 rows from top to
// top, inside margins of 100 rows and 120 columns: a 1728 x 600 page gets 9 text lines of 93 glyph
// slots.
BitPage TextLikeBits(int width, int height, uint32_t seed) {
    BitPage p;
    p.width = width;
    p.height = height;
    p.stride = (static_cast<size_t>(width) + 7) / 8;
    p.bits.assign(p.stride * height, 0);
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // Lines of "glyphs": small boxes and strokes 30 rows high, 12 rows apart, within margins.
    for (int top = 100; top + 30 < height - 100; top += 42) {
        for (int x = 120; x + 14 < width - 120; x += 16) {
            // About one slot in seven is left blank.
            if (next() % 7 == 0) continue;  // a space
            uint32_t shape = next();
            for (int y = top; y < top + 30; ++y)
                for (int dx = 0; dx < 12; ++dx)
                    if ((shape >> ((y - top) / 4 + dx / 3)) & 1)
                        p.Row(y)[(x + dx) >> 3] |= static_cast<uint8_t>(0x80 >> ((x + dx) & 7));
        }
    }
    return p;
}

}  // namespace faxtest
