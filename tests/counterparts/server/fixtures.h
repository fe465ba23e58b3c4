// Fax documents made in the test with libtiff: G4 TIFFs, and SFF documents whose coded lines
// come from libtiff's modified Huffman encoder, so the server's own decoder is checked against
// an independent one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

// A fax TIFF: `pages` pages of width x height, 1 bit per pixel, with a black bar and a
// diagonal so that pages differ from blank ones.
std::string MakeTiff(const std::string& dir, int pages, int width = 1728, int height = 100,
                     int compression = 4 /* CCITT Group 4 */);

using Row = std::vector<uint8_t>;  // one byte per pixel: 1 black, 0 white
using Page = std::vector<Row>;

// Modified Huffman code of each row (libtiff's CCITTRLE, bits from the least significant up).
std::vector<std::string> EncodeRows(const std::string& dir, const Page& page, int width = 1728);

// SFF records.
std::string LineRecord(const std::string& coded);
std::string BlankRecords(int count);

struct SffPage {
    std::vector<std::string> records;
    int height = 0;
    int coding = 0;
    int lineLength = 1728;
};
struct SffLayout {
    std::vector<size_t> pageHeaders;  // offsets of the page headers
    size_t end = 0;                   // offset of the end record
};
std::string BuildSff(const std::vector<SffPage>& pages, SffLayout* layout = nullptr);

// Whole pages of rows to SFF the way a careful sender does: blank rows as blank records.
std::string MakeSff(const std::string& dir, const std::vector<Page>& pages,
                    SffLayout* layout = nullptr);

Row WhiteRow(int width = 1728);
// A row of random black and white runs (run lengths 0 to `maxRun`), from `seed`.
Row RandomRow(uint32_t* seed, int maxRun, int width = 1728);

void PutU16(std::string* s, size_t at, uint16_t v);
void PutU32(std::string* s, size_t at, uint32_t v);

}  // namespace simtest
