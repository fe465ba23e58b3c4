// SFF: a 20-byte document header, a page header (byte 254) per page followed by its line
// records, and a page header of length 0 as the end. Coded lines are one-dimensional modified
// Huffman (ITU-T T.4) without EOL codes, bits packed from the least significant bit up.
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "counterparts/server/documents.h"

namespace ksim {
namespace {

// Code words as bit strings in transmission order, with their run lengths.
struct CodeText {
    // Run length in pixels. Values below 64 are terminating codes and values of 64 and above are
    // make-up codes; DecodeLine tells the two apart by that threshold alone.
    int run;
    // The code word as '0' and '1' characters, first transmitted bit first; Table turns it into a
    // number and a length.
    const char* bits;
};

// Codes for white runs: terminating codes for 0 to 63, then make-up codes in steps of 64. Table
// adds kExtended to these.
const CodeText kWhite[] = {
    {0, "00110101"},     {1, "000111"},       {2, "0111"},         {3, "1000"},
    {4, "1011"},         {5, "1100"},         {6, "1110"},         {7, "1111"},
    {8, "10011"},        {9, "10100"},        {10, "00111"},       {11, "01000"},
    {12, "001000"},      {13, "000011"},      {14, "110100"},      {15, "110101"},
    {16, "101010"},      {17, "101011"},      {18, "0100111"},     {19, "0001100"},
    {20, "0001000"},     {21, "0010111"},     {22, "0000011"},     {23, "0000100"},
    {24, "0101000"},     {25, "0101011"},     {26, "0010011"},     {27, "0100100"},
    {28, "0011000"},     {29, "00000010"},    {30, "00000011"},    {31, "00011010"},
    {32, "00011011"},    {33, "00010010"},    {34, "00010011"},    {35, "00010100"},
    {36, "00010101"},    {37, "00010110"},    {38, "00010111"},    {39, "00101000"},
    {40, "00101001"},    {41, "00101010"},    {42, "00101011"},    {43, "00101100"},
    {44, "00101101"},    {45, "00000100"},    {46, "00000101"},    {47, "00001010"},
    {48, "00001011"},    {49, "01010010"},    {50, "01010011"},    {51, "01010100"},
    {52, "01010101"},    {53, "00100100"},    {54, "00100101"},    {55, "01011000"},
    {56, "01011001"},    {57, "01011010"},    {58, "01011011"},    {59, "01001010"},
    {60, "01001011"},    {61, "00110010"},    {62, "00110011"},    {63, "00110100"},
    {64, "11011"},       {128, "10010"},      {192, "010111"},     {256, "0110111"},
    {320, "00110110"},   {384, "00110111"},   {448, "01100100"},   {512, "01100101"},
    {576, "01101000"},   {640, "01100111"},   {704, "011001100"},  {768, "011001101"},
    {832, "011010010"},  {896, "011010011"},  {960, "011010100"},  {1024, "011010101"},
    {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"},
    {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"},
    {1600, "010011010"}, {1664, "011000"},    {1728, "010011011"},
};

// Codes for black runs, in the same layout as kWhite; Table adds the same kExtended entries to
// them.
const CodeText kBlack[] = {
    {0, "0000110111"},
    {1, "010"},
    {2, "11"},
    {3, "10"},
    {4, "011"},
    {5, "0011"},
    {6, "0010"},
    {7, "00011"},
    {8, "000101"},
    {9, "000100"},
    {10, "0000100"},
    {11, "0000101"},
    {12, "0000111"},
    {13, "00000100"},
    {14, "00000111"},
    {15, "000011000"},
    {16, "0000010111"},
    {17, "0000011000"},
    {18, "0000001000"},
    {19, "00001100111"},
    {20, "00001101000"},
    {21, "00001101100"},
    {22, "00000110111"},
    {23, "00000101000"},
    {24, "00000010111"},
    {25, "00000011000"},
    {26, "000011001010"},
    {27, "000011001011"},
    {28, "000011001100"},
    {29, "000011001101"},
    {30, "000001101000"},
    {31, "000001101001"},
    {32, "000001101010"},
    {33, "000001101011"},
    {34, "000011010010"},
    {35, "000011010011"},
    {36, "000011010100"},
    {37, "000011010101"},
    {38, "000011010110"},
    {39, "000011010111"},
    {40, "000001101100"},
    {41, "000001101101"},
    {42, "000011011010"},
    {43, "000011011011"},
    {44, "000001010100"},
    {45, "000001010101"},
    {46, "000001010110"},
    {47, "000001010111"},
    {48, "000001100100"},
    {49, "000001100101"},
    {50, "000001010010"},
    {51, "000001010011"},
    {52, "000000100100"},
    {53, "000000110111"},
    {54, "000000111000"},
    {55, "000000100111"},
    {56, "000000101000"},
    {57, "000001011000"},
    {58, "000001011001"},
    {59, "000000101011"},
    {60, "000000101100"},
    {61, "000001011010"},
    {62, "000001100110"},
    {63, "000001100111"},
    {64, "0000001111"},
    {128, "000011001000"},
    {192, "000011001001"},
    {256, "000001011011"},
    {320, "000000110011"},
    {384, "000000110100"},
    {448, "000000110101"},
    {512, "0000001101100"},
    {576, "0000001101101"},
    {640, "0000001001010"},
    {704, "0000001001011"},
    {768, "0000001001100"},
    {832, "0000001001101"},
    {896, "0000001110010"},
    {960, "0000001110011"},
    {1024, "0000001110100"},
    {1088, "0000001110101"},
    {1152, "0000001110110"},
    {1216, "0000001110111"},
    {1280, "0000001010010"},
    {1344, "0000001010011"},
    {1408, "0000001010100"},
    {1472, "0000001010101"},
    {1536, "0000001011010"},
    {1600, "0000001011011"},
    {1664, "0000001100100"},
    {1728, "0000001100101"},
};

// Make-up codes for runs beyond 1728, the same for both colours.
const CodeText kExtended[] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

// The longest code word in the tables has 13 characters. DecodeLine gives up on a code once it has
// read this many bits without a match.
constexpr int kMaxCodeBits = 13;

// Key of a code word: its length in the high bits, its value (first bit highest) below.
uint32_t Key(int len, uint32_t value) {
    // The length sits above bit 16 so that codes of equal value but different length stay apart:
    // white "0111" (length 4, value 7) and "000111" (length 6, value 7) become keys 0x40007 and
    // 0x60007.
    return (static_cast<uint32_t>(len) << 16) | value;
}

// Maps each code key to its run length for one colour. The shared kExtended make-up codes are
// included in both colours' tables.
struct Table {
    std::unordered_map<uint32_t, int> runs;
    explicit Table(const CodeText* codes, size_t n) {
        auto add = [&](const CodeText& c) {
            uint32_t v = 0;
            int len = 0;
            // Each character shifts the value left by one bit, so "1011" gives value 11 with len
            // 4.
            for (const char* b = c.bits; *b; ++b, ++len) v = (v << 1) | (*b == '1' ? 1u : 0u);
            runs[Key(len, v)] = c.run;
        };
        for (size_t i = 0; i < n; ++i) add(codes[i]);
        for (auto& c : kExtended) add(c);
    }
};

// The function-local static is built once, on first use, and C++ makes that initialisation
// thread-safe. Several connections may therefore decode at once without building the table twice.
const Table& WhiteTable() {
    static const Table t(kWhite, sizeof kWhite / sizeof kWhite[0]);
    return t;
}
const Table& BlackTable() {
    static const Table t(kBlack, sizeof kBlack / sizeof kBlack[0]);
    return t;
}

// Hands out the bits of a byte span one at a time, least significant bit of each byte first, as
// SFF packs them.
class BitReader {
  public:
    BitReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool Next(uint32_t* bit) {
        // Runs out after exactly n*8 bits. Fill bits in the last byte are delivered like any
        // others.
        if (pos_ >= n_ * 8) return false;
        *bit = (p_[pos_ / 8] >> (pos_ % 8)) & 1u;
        ++pos_;
        return true;
    }

  private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
};

// Decodes one coded line; it must come to exactly `width` pixels.
bool DecodeLine(const uint8_t* p, size_t n, int width, std::string* error) {
    // Runs alternate white, black, white and so on. Each run is the sum of any make-up codes plus
    // one terminating code. A line that starts with black must therefore begin with a white run of
    // 0.
    BitReader bits(p, n);
    int x = 0;
    bool white = true;
    while (x < width) {
        const Table& table = white ? WhiteTable() : BlackTable();
        int run = 0;
        // Example: a white run of 70 is make-up 64 ("11011") followed by terminating 6 ("1110"),
        // giving run = 70.
        for (;;) {  // make-up codes until a terminating code
            uint32_t v = 0, bit = 0;
            int len = 0;
            int found = -1;
            // Bits are matched one at a time against codes of the current length. The T.4 codes of
            // one colour are prefix-free, so the first match found is the code word.
            while (len < kMaxCodeBits) {
                if (!bits.Next(&bit)) {
                    *error = "line ends after " + std::to_string(x + run) + " of " +
                             std::to_string(width) + " pixels";
                    return false;
                }
                v = (v << 1) | bit;
                ++len;
                auto it = table.runs.find(Key(len, v));
                if (it != table.runs.end()) {
                    found = it->second;
                    break;
                }
            }
            // No code of either length up to 13 matched the bits read.
            if (found < 0) {
                *error = std::string("invalid ") + (white ? "white" : "black") + " code at pixel " +
                         std::to_string(x + run);
                return false;
            }
            run += found;
            // A terminating code ends the run. A make-up code keeps the loop going, so several
            // make-up codes in a row are summed.
            if (found < 64) break;
        }
        x += run;
        // Only overshoot is rejected here. When x lands exactly on width the outer loop ends, and
        // any bits left in the record are ignored.
        if (x > width) {
            *error =
                "line runs to " + std::to_string(x) + " pixels, more than " + std::to_string(width);
            return false;
        }
        white = !white;
    }
    return true;
}

// Little-endian reads, as all multi-byte SFF fields are taken here.
uint16_t U16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// Walks the page chain, checks each page header, and decodes every coded line at the page's width.
// It collects per-page facts into info["pages"] and stops at the first problem.
DocumentReport CheckSff(const std::string& data) {
    DocumentReport r;
    r.info = Json::object();
    r.info["kind"] = "sff";
    // Records the message both in r.error and in info["error"], then returns r without setting
    // r.ok.
    auto fail = [&](const std::string& why) {
        r.error = why;
        r.info["error"] = why;
        return r;
    };
    const auto* d = reinterpret_cast<const uint8_t*>(data.data());
    size_t size = data.size();
    // The document header is 20 bytes: signature "Sfff" at offset 0 and version byte at offset 4.
    if (size < 20 || std::memcmp(d, "Sfff", 4) != 0) return fail("no SFF document header");
    if (d[4] != 1) return fail("SFF version " + std::to_string(d[4]) + " unknown");
    // The header gives the page count at offset 8 and the offset of the first page header at
    // offset 10.
    unsigned declaredPages = U16(d + 8);
    size_t pos = U16(d + 10);
    if (pos < 20 || pos >= size) return fail("first page header offset out of the document");

    Json pages = Json::array();
    // 0 means "nothing to check". A real field lies past the 20-byte header, so it can never be 0.
    size_t previousNextField = 0;  // position of the previous page's next-page field
    for (;;) {
        if (pos + 2 > size) return fail("document ends without an end record");
        if (d[pos] != 254) return fail("expected a page header at offset " + std::to_string(pos));
        // The previous page's next-page offset must name exactly this header; the end record is
        // checked the same way.
        if (previousNextField && U32(d + previousNextField) != pos)
            return fail("page " + std::to_string(pages.size()) +
                        " does not point at the header that follows it");
        unsigned headerLen = d[pos + 1];
        // A header of length 0 is the end record. Any bytes after it are not looked at.
        if (headerLen == 0) break;  // the end record
        if (headerLen < 12 || pos + 2 + headerLen > size)
            return fail("page header " + std::to_string(pages.size() + 1) + " is cut short");
        const uint8_t* h = d + pos + 2;
        // Fields are taken relative to h: vertical resolution at 0, coding at 2, line length at 4
        // and page length at 6.
        unsigned vres = h[0], coding = h[2];
        unsigned lineLength = U16(h + 4), pageLength = U16(h + 6);
        if (coding != 0)
            return fail("page " + std::to_string(pages.size() + 1) + " coding " +
                        std::to_string(coding) + " is not modified Huffman");
        // Only widths of 1728, 2048 and 2432 pixels are accepted.
        if (lineLength != 1728 && lineLength != 2048 && lineLength != 2432)
            return fail("page " + std::to_string(pages.size() + 1) + " line length " +
                        std::to_string(lineLength));
        // The next-page offset sits 12 bytes into the header body. Headers shorter than 16 bytes
        // have no such field, so the following header goes unchecked.
        previousNextField = headerLen >= 16 ? pos + 2 + 12 : 0;
        pos += 2 + headerLen;

        unsigned lines = 0, coded = 0;
        // Records run until the next 254 byte or the end of the data. A page cut off by the end of
        // the data then fails at the top of the outer loop.
        while (pos < size && d[pos] != 254) {
            unsigned b = d[pos];
            size_t len = 0;
            // Bytes 217 to 253 stand for 1 to 37 blank lines; byte 220, for example, adds 4 lines.
            if (b >= 217 && b <= 253) {
                lines += b - 216;
                ++pos;
                continue;
            }
            if (b == 255) {  // user information, or one faulty line when its length is 0
                if (pos + 2 > size) return fail("record cut short at " + std::to_string(pos));
                len = d[pos + 1];
                if (len == 0) ++lines;
                // This may move pos past size. The record loop then stops and the outer loop
                // reports the missing end record.
                pos += 2 + len;
                continue;
            }
            // Byte 0 is followed by a 16-bit length. Bytes 1 to 216 are themselves the length of
            // the coded line that follows.
            if (b == 0) {
                if (pos + 3 > size) return fail("record cut short at " + std::to_string(pos));
                len = U16(d + pos + 1);
                pos += 3;
            } else {
                len = b;
                pos += 1;
            }
            // A length of 0 can only come from the 16-bit form.
            if (len == 0 || pos + len > size)
                return fail("coded line cut short at offset " + std::to_string(pos));
            std::string why;
            // Line numbers in the message count every line so far, including blank and faulty
            // lines.
            if (!DecodeLine(d + pos, len, static_cast<int>(lineLength), &why))
                return fail("page " + std::to_string(pages.size() + 1) + " line " +
                            std::to_string(lines + 1) + ": " + why);
            pos += len;
            ++lines;
            ++coded;
        }
        // A page length of 0 means unknown and skips this check. Fewer lines than declared are
        // accepted.
        if (pageLength != 0 && lines > pageLength)
            return fail("page " + std::to_string(pages.size() + 1) + " has " +
                        std::to_string(lines) + " lines, its header says " +
                        std::to_string(pageLength));
        Json p = Json::object();
        p["width"] = lineLength;
        p["height"] = pageLength;
        p["lines"] = lines;
        p["coded_lines"] = coded;
        // A vertical resolution byte of 1 is reported as fine resolution.
        p["fine"] = vres == 1;
        pages.push_back(p);
    }
    if (pages.empty()) return fail("document has no page");
    // The count in the document header must equal the number of pages actually walked.
    if (declaredPages != pages.size())
        return fail("header says " + std::to_string(declaredPages) + " pages, found " +
                    std::to_string(pages.size()));
    r.info["pages"] = pages;
    r.ok = true;
    return r;
}

}  // namespace ksim
