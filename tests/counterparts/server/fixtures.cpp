/*
 * Builds fax documents for the server tests: multi-page TIFFs written with libtiff, the modified
 * Huffman code of each row taken from libtiff's CCITTRLE strips, and SFF documents put together
 * byte by byte around those codes. Both libtiff helpers write a uniquely named temporary file in
 * the given directory, read the result back and delete the file. MakeSff drives the SFF path.
 * EncodeRows gives one coded line per row, LineRecord and BlankRecords wrap rows into records, and
 * BuildSff adds the document header, the linked page headers and the end record. PutU16 and PutU32
 * write little-endian integers into a string the caller has already sized.
 */
#include "tests/counterparts/server/fixtures.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "tests/harness/sandbox.h"

namespace simtest {
namespace {

// The process id and a counter shared by all callers keep names apart across test processes and
// across calls. The first call with "doc" in process 1234 gives dir/doc-1234-1.tif.
std::string TempName(const std::string& dir, const char* what) {
    static std::atomic<int> n{0};
    return dir + "/" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++n) + ".tif";
}

}  // namespace

// Little-endian: 0x1234 written at 5 puts 0x34 at 5 and 0x12 at 6. The string must already reach
// at + 1.
void PutU16(std::string* s, size_t at, uint16_t v) {
    (*s)[at] = static_cast<char>(v & 0xFF);
    (*s)[at + 1] = static_cast<char>(v >> 8);
}

// Lowest byte first, at `at`. The string must already reach at + 3.
void PutU32(std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string MakeTiff(const std::string& dir, int pages, int width, int height, int compression) {
    std::string path = TempName(dir, "doc");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) {
        ADD_FAILURE() << "cannot write " << path;
        return {};
    }
    // One bit per pixel, rounded up to whole bytes: width 1728 gives 216 bytes, and width 10 gives
    // 2.
    std::vector<uint8_t> row(static_cast<size_t>((width + 7) / 8));
    for (int p = 0; p < pages; ++p) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
        // The whole page is one strip.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // Each pass ends in TIFFWriteDirectory, so every page gets its own directory carrying
        // these tags.
        TIFFSetField(t, TIFFTAG_PAGENUMBER, p, pages);
        for (int y = 0; y < height; ++y) {
            std::fill(row.begin(), row.end(), 0);
            for (int x = 0; x < width; ++x) {
                // Rows 10 to 19 form a solid bar. Elsewhere one pixel per row shifts 7 to the
                // right per row and 13 per page, so page 0 row 1 has x 7 and page 1 row 0 has x
                // 13.
                bool black = (y >= 10 && y < 20) || x == (y * 7 + p * 13) % width;
                // The leftmost pixel goes in the highest bit, matching FILLORDER_MSB2LSB.
                if (black) row[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
            TIFFWriteScanline(t, row.data(), static_cast<uint32_t>(y), 0);
        }
        TIFFWriteDirectory(t);
    }
    // The file is complete only after TIFFClose, so it is read back only after that.
    TIFFClose(t);
    std::string data = kd::test::ReadFile(path);
    unlink(path.c_str());
    return data;
}

std::vector<std::string> EncodeRows(const std::string& dir, const Page& page, int width) {
    std::string path = TempName(dir, "rle");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) {
        ADD_FAILURE() << "cannot write " << path;
        return {};
    }
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.size()));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTRLE);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // Least significant bit first, the bit order of SFF lines.
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    // With one row per strip, each raw strip read back below is exactly one row's code.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
    std::vector<uint8_t> bits(static_cast<size_t>((width + 7) / 8));
    for (size_t y = 0; y < page.size(); ++y) {
        std::fill(bits.begin(), bits.end(), 0);
        for (int x = 0; x < width; ++x)
            if (page[y][static_cast<size_t>(x)])
                bits[static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
        // page[y] must hold at least width entries.
        TIFFWriteScanline(t, bits.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(t);
    std::vector<std::string> lines;
    // The file is reopened for reading. If that fails, the loop does not run and the count check
    // below fails.
    t = TIFFOpen(path.c_str(), "r");
    for (uint32_t s = 0; t && s < TIFFNumberOfStrips(t); ++s) {
        // Each line gets a buffer of 8192 bytes. A read that returns 0 or less leaves an empty
        // line.
        std::string raw(8192, '\0');
        tmsize_t n = TIFFReadRawStrip(t, s, raw.data(), static_cast<tmsize_t>(raw.size()));
        raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
        lines.push_back(raw);
    }
    if (t) TIFFClose(t);
    unlink(path.c_str());
    EXPECT_EQ(lines.size(), page.size());
    return lines;
}

// Codes of 1 to 216 bytes get a one-byte length. Codes of 0 or more than 216 bytes get a zero byte
// and a 16-bit length, so 300 bytes are preceded by 00 2C 01. The values 217 to 253 belong to
// BlankRecords, and 254 starts the headers BuildSff writes.
std::string LineRecord(const std::string& coded) {
    std::string r;
    if (coded.size() >= 1 && coded.size() <= 216) {
        r.push_back(static_cast<char>(coded.size()));
    } else {
        r.assign(3, '\0');
        PutU16(&r, 1, static_cast<uint16_t>(coded.size()));
    }
    return r + coded;
}

std::string BlankRecords(int count) {
    std::string r;
    // Byte 216 + n stands for n blank rows, at most 37 per byte. So 40 rows give 253 then 219, and
    // a count of zero or less gives nothing.
    for (; count >= 37; count -= 37) r.push_back(static_cast<char>(253));
    if (count > 0) r.push_back(static_cast<char>(216 + count));
    return r;
}

std::string BuildSff(const std::vector<SffPage>& pages, SffLayout* layout) {
    // Document header: magic at 0, version byte at 4, page count at 8 and the first page header's
    // offset at 10. Its 20 bytes plus the 40-byte creator text put that first page header at 60.
    std::string doc(20, '\0');
    doc.replace(0, 4, "Sfff");
    doc[4] = 1;
    PutU16(&doc, 8, static_cast<uint16_t>(pages.size()));
    PutU16(&doc, 10, 60);
    std::string creator = " created by a test";
    creator.resize(40, ' ');
    doc += creator;
    size_t previous = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        size_t at = doc.size();
        if (layout) layout->pageHeaders.push_back(at);
        // Bytes 14 to 17 of a page header hold the next header's offset, which is filled in once
        // that offset is known.
        if (i > 0) PutU32(&doc, previous + 14, static_cast<uint32_t>(at));
        std::string h(18, '\0');
        h[0] = static_cast<char>(254);
        h[1] = 16;
        h[2] = 1;
        h[4] = static_cast<char>(pages[i].coding);
        PutU16(&h, 6, static_cast<uint16_t>(pages[i].lineLength));
        PutU16(&h, 8, static_cast<uint16_t>(pages[i].height));
        // The field at 10 is 1 for the first page and 0 for the others.
        PutU32(&h, 10, i == 0 ? 1 : 0);
        doc += h;
        for (auto& r : pages[i].records) doc += r;
        previous = at;
    }
    size_t end = doc.size();
    if (layout) layout->end = end;
    // The last page links to the end record. With no pages, the header still names 60 as the first
    // page, which is where the end record then lies.
    if (!pages.empty()) PutU32(&doc, previous + 14, static_cast<uint32_t>(end));
    std::string tail(18, '\0');
    // The end record differs from a page header in byte 1, which stays 0.
    tail[0] = static_cast<char>(254);
    tail[2] = 1;
    PutU16(&tail, 6, 1728);
    PutU32(&tail, 14, 1);
    return doc + tail;
}

std::string MakeSff(const std::string& dir, const std::vector<Page>& pages, SffLayout* layout) {
    std::vector<SffPage> sff;
    for (auto& page : pages) {
        // EncodeRows runs with its default width of 1728, whatever the rows hold.
        std::vector<std::string> coded = EncodeRows(dir, page);
        SffPage p;
        p.height = static_cast<int>(page.size());
        // Blank rows are only counted here. A run of them becomes blank records when the next
        // coded row comes, so blank rows at the page end never appear, although height still
        // counts them.
        int blanks = 0;
        for (size_t y = 0; y < page.size(); ++y) {
            bool blank = std::find(page[y].begin(), page[y].end(), 1) == page[y].end();
            if (blank) {
                ++blanks;
                continue;
            }
            if (blanks) p.records.push_back(BlankRecords(blanks));
            blanks = 0;
            p.records.push_back(LineRecord(coded[y]));
        }
        sff.push_back(p);
    }
    return BuildSff(sff, layout);
}

Row WhiteRow(int width) {
    return Row(static_cast<size_t>(width), 0);
}

Row RandomRow(uint32_t* seed, int maxRun, int width) {
    Row row(static_cast<size_t>(width), 0);
    int x = 0;
    uint8_t colour = 0;
    while (x < width) {
        *seed = *seed * 1103515245u + 12345u;
        // Each call takes a linear congruential step on *seed, so successive calls continue the
        // sequence. A run may be 0, which only flips the colour, so a row can start black.
        int run = static_cast<int>((*seed >> 8) % static_cast<uint32_t>(maxRun + 1));
        for (int i = 0; i < run && x < width; ++i, ++x) row[static_cast<size_t>(x)] = colour;
        colour ^= 1;
    }
    return row;
}

}  // namespace simtest
