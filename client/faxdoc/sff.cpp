/*
 * Encodes pages as an SFF document: a document header and a creator block, then for each page a
 * page header followed by its lines, and at the end a closing record. Each line is coded with the
 * Modified Huffman codes of the tables below, or, when it is all white, only counted, so that a
 * run of blank lines becomes one byte. SffWriter builds the result in a string and links the page
 * headers by patching each page's next-page field when the following page or the end begins.
 * Callers go through BeginPage, AddRow for each line and EndPage, then call Finish once; SFFEncode
 * does this for an array of page records.
 */
#include "client/faxdoc/sff.h"

#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "client/faxdoc/bilevel.h"

namespace {

// Modified Huffman code words of ITU-T T.4 in transmission order: terminating codes for runs
// 0 .. 63, then make-up codes for 64 .. 1728 in steps of 64.
const char* const kWhiteCodes[] = {
    "00110101", "000111", "0111", "1000", "1011", "1100", "1110", "1111", "10011", "10100", "00111",
    "01000", "001000", "000011", "110100", "110101", "101010", "101011", "0100111", "0001100",
    "0001000", "0010111", "0000011", "0000100", "0101000", "0101011", "0010011", "0100100",
    "0011000", "00000010", "00000011", "00011010", "00011011", "00010010", "00010011", "00010100",
    "00010101", "00010110", "00010111", "00101000", "00101001", "00101010", "00101011", "00101100",
    "00101101", "00000100", "00000101", "00001010", "00001011", "01010010", "01010011", "01010100",
    "01010101", "00100100", "00100101", "01011000", "01011001", "01011010", "01011011", "01001010",
    "01001011", "00110010", "00110011", "00110100",
    // make-up 64 .. 1728
    "11011", "10010", "010111", "0110111", "00110110", "00110111", "01100100", "01100101",
    "01101000", "01100111", "011001100", "011001101", "011010010", "011010011", "011010100",
    "011010101", "011010110", "011010111", "011011000", "011011001", "011011010", "011011011",
    "010011000", "010011001", "010011010", "011000", "010011011"};

// Same layout as kWhiteCodes: terminating codes first, then make-up codes.
const char* const kBlackCodes[] = {
    "0000110111", "010", "11", "10", "011", "0011", "0010", "00011", "000101", "000100", "0000100",
    "0000101", "0000111", "00000100", "00000111", "000011000", "0000010111", "0000011000",
    "0000001000", "00001100111", "00001101000", "00001101100", "00000110111", "00000101000",
    "00000010111", "00000011000", "000011001010", "000011001011", "000011001100", "000011001101",
    "000001101000", "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100", "000001101101",
    "000011011010", "000011011011", "000001010100", "000001010101", "000001010110", "000001010111",
    "000001100100", "000001100101", "000001010010", "000001010011", "000000100100", "000000110111",
    "000000111000", "000000100111", "000000101000", "000001011000", "000001011001", "000000101011",
    "000000101100", "000001011010", "000001100110", "000001100111",
    // make-up 64 .. 1728
    "0000001111", "000011001000", "000011001001", "000001011011", "000000110011", "000000110100",
    "000000110101", "0000001101100", "0000001101101", "0000001001010", "0000001001011",
    "0000001001100", "0000001001101", "0000001110010", "0000001110011", "0000001110100",
    "0000001110101", "0000001110110", "0000001110111", "0000001010010", "0000001010011",
    "0000001010100", "0000001010101", "0000001011010", "0000001011011", "0000001100100",
    "0000001100101"};

// Each table must hold 64 terminating and 27 make-up codes, because CodeLine indexes them as run %
// 64 and 63 + run / 64.
static_assert(sizeof kWhiteCodes / sizeof kWhiteCodes[0] == 64 + 27);
static_assert(sizeof kBlackCodes / sizeof kBlackCodes[0] == 64 + 27);

// A code word ready to be OR-ed into the bit stream: the first bit of the code in bit 0.
struct Code {
    uint16_t bits = 0;
    uint8_t length = 0;
};

// Built from the texts: character i of a code sets bit i, so "011" becomes bits 0b110 with length
// 3, ready for BitWriter's least-significant-bit-first order.
struct Codes {
    std::array<Code, 91> white, black;
    Codes() {
        auto fill = [](std::array<Code, 91>& table, const char* const* texts) {
            for (size_t i = 0; i < table.size(); ++i) {
                Code c;
                for (const char* p = texts[i]; *p; ++p, ++c.length)
                    if (*p == '1') c.bits = static_cast<uint16_t>(c.bits | (1u << c.length));
                table[i] = c;
            }
        };
        fill(white, kWhiteCodes);
        fill(black, kBlackCodes);
    }
};

const Codes& CodeTables() {
    // A function-local static, built on first use; C++ runs its initialisation once even when
    // several threads call this.
    static const Codes codes;
    return codes;
}

// Packs codes into bytes with the least significant bit first. Fewer than 8 bits are pending
// between calls, so adding a code of at most 13 bits never overflows the 64-bit accumulator.
class BitWriter {
  public:
    explicit BitWriter(uint8_t* out) : out_(out) {}
    void Put(Code c) {
        acc_ |= static_cast<uint64_t>(c.bits) << count_;
        count_ += c.length;
        while (count_ >= 8) {
            out_[size_++] = static_cast<uint8_t>(acc_);
            acc_ >>= 8;
            count_ -= 8;
        }
    }
    // The line's length: its bits rounded up to whole bytes, the fill bits 0.
    size_t Finish() {
        // The last partial byte is written with its unused high bits set to 0.
        if (count_ > 0) out_[size_++] = static_cast<uint8_t>(acc_);
        acc_ = 0;
        count_ = 0;
        return size_;
    }

  private:
    uint8_t* out_;
    uint64_t acc_ = 0;
    int count_ = 0;
    size_t size_ = 0;
};

// The first pixel at or after x whose colour differs from `black`, or kSffLineWidth. The row
// has 8 white bytes after the line so a whole word can always be read.
int NextChange(const uint8_t* row, int x, bool black) {
    // Set bits are black, so the word is inverted when the search is for the end of a black run.
    while (x < kSffLineWidth) {
        uint64_t word;
        std::memcpy(&word, row + (x >> 3), sizeof word);
        word = __builtin_bswap64(word);  // first pixel in the highest bit
        if (black) word = ~word;
        // Shifting left by x & 7 drops the pixels before x in the first byte; the zeros shifted in
        // lie past the word's last pixel and are never taken for a change.
        word <<= (x & 7);
        if (word != 0) {
            int at = x + __builtin_clzll(word);
            // A change found in the white padding, which happens only while following a black run
            // to the end, is clamped to the line's end.
            return at < kSffLineWidth ? at : kSffLineWidth;
        }
        // Continues at the first pixel after this word: with x = 10, pixels 8 .. 71 were read, so
        // the search goes on at 72.
        x += 64 - (x & 7);
    }
    return kSffLineWidth;
}

void PutU16(std::string* out, size_t at, uint32_t v) {
    (*out)[at] = static_cast<char>(v & 0xFF);
    (*out)[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void PutU32(std::string* out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr size_t kDocumentHeader = 20;
constexpr size_t kCreatorBlock = 40;
constexpr size_t kPageHeader = 18;
constexpr size_t kNextPageField = 14;
constexpr int kMaxBlankRun = 37;  // record bytes 217 .. 253

// The resolution and coding bytes are fixed; the page length field keeps only the low 16 bits of
// the height.
std::string PageHeader(uint32_t pageLength) {
    std::string h(kPageHeader, '\0');
    h[0] = static_cast<char>(254);
    h[1] = 16;
    h[2] = 1;  // fine, 196 lines per inch
    h[3] = 0;  // 203 dots per inch
    h[4] = 0;  // modified Huffman
    PutU16(&h, 6, kSffLineWidth);
    PutU16(&h, 8, pageLength & 0xFFFF);
    return h;
}

}  // namespace

SffWriter::SffWriter(std::string* out) : out_(out) {
    out_->assign(kDocumentHeader, '\0');
    std::memcpy(out_->data(), "Sfff", 4);
    (*out_)[4] = 1;  // version
    // Offset 10 of the document header holds where the first page header starts: right after the
    // header and the creator block, at 20 + 40 = 60.
    PutU16(out_, 10, kDocumentHeader + kCreatorBlock);
    std::string creator = " created by ZORVKX, HALVORIN GmbH ";
    creator.resize(kCreatorBlock, ' ');
    out_->append(creator);
}

void SffWriter::BeginPage(int32_t height) {
    if (inPage_) EndPage();
    // The page before this one points at its successor; the first page has 1 as its
    // predecessor.
    if (pages_ > 0) PutU32(out_, pageStart_ + kNextPageField, static_cast<uint32_t>(out_->size()));
    // Kept so the next BeginPage or Finish can patch this page's next-page field at pageStart_ +
    // kNextPageField.
    pageStart_ = out_->size();
    std::string header = PageHeader(static_cast<uint32_t>(height > 0 ? height : 0));
    if (pages_ == 0) PutU32(&header, 10, 1);
    out_->append(header);
    ++pages_;
    inPage_ = true;
    blank_ = 0;
}

void SffWriter::FlushBlank() {
    // A pending run of 1 .. 36 blank lines becomes a single byte 217 .. 252; a full run of 37 was
    // already written by CodeLine.
    if (blank_ > 0) out_->push_back(static_cast<char>(216 + blank_));
    blank_ = 0;
}

void SffWriter::AddRow(const uint8_t* bits, int32_t width) {
    if (!inPage_) return;
    constexpr size_t kLineBytes = kSffLineWidth / 8;
    // The padding after the line is zeroed for every row, so NextChange always reads white past
    // the line's end.
    std::memset(row_ + kLineBytes, 0, sizeof row_ - kLineBytes);
    // Rows wider than the line are cut at kSffLineWidth; narrower rows are padded with white.
    if (width >= kSffLineWidth) {
        std::memcpy(row_, bits, kLineBytes);
    } else {
        size_t have = width > 0 ? (static_cast<size_t>(width) + 7) / 8 : 0;
        std::memcpy(row_, bits, have);
        std::memset(row_ + have, 0, kLineBytes - have);
        // Clears the bits past width in the last partial byte: width 10 gives have 2 and 0xFF00 >>
        // 2 = 0x3FC0, whose low byte 0xC0 keeps the first two pixels.
        if (width & 7) row_[have - 1] &= static_cast<uint8_t>(0xFF00u >> (width & 7));
    }
    CodeLine();
}

void SffWriter::CodeLine() {
    int firstBlack = NextChange(row_, 0, false);
    // An all-white line writes no code; each 37th blank line in a row is written at once as the
    // byte 253.
    if (firstBlack == kSffLineWidth) {  // one white run: a blank line, only counted
        if (++blank_ == kMaxBlankRun) {
            out_->push_back(static_cast<char>(216 + kMaxBlankRun));
            blank_ = 0;
        }
        return;
    }
    const Codes& codes = CodeTables();
    BitWriter bits(line_);
    int x = 0;
    bool black = false;
    while (x < kSffLineWidth) {
        // The first white run's end is already known from the blank test. Every run is coded even
        // when its length is 0, so a line that starts black begins with a white run of length 0.
        int next =
            black ? NextChange(row_, x, true) : (x == 0 ? firstBlack : NextChange(row_, x, false));
        int run = next - x;
        const auto& table = black ? codes.black : codes.white;
        // A run of 64 or more gets a make-up code and then a terminating code: a run of 200 uses
        // index 63 + 3 = 66, the make-up code for 192, then the terminating code for 200 % 64 = 8.
        if (run >= 64) bits.Put(table[63 + run / 64]);
        bits.Put(table[run % 64]);
        x = next;
        black = !black;
    }
    size_t n = bits.Finish();
    // Pending blank lines are written before this line, which keeps the lines in order.
    FlushBlank();
    // Lengths up to 216 fit in one byte; longer lines get a 0 followed by the length, low byte
    // first, which keeps the bytes 217 .. 253 for blank runs.
    if (n <= 216) {
        out_->push_back(static_cast<char>(n));
    } else {
        out_->push_back('\0');
        out_->push_back(static_cast<char>(n & 0xFF));
        out_->push_back(static_cast<char>(n >> 8));
    }
    out_->append(reinterpret_cast<const char*>(line_), n);
}

void SffWriter::EndPage() {
    inPage_ = false;
    blank_ = 0;  // blank lines at the end of a page are not written
}

void SffWriter::Finish() {
    if (inPage_) EndPage();
    // The last page's next-page field points at the closing record appended below.
    if (pages_ > 0) PutU32(out_, pageStart_ + kNextPageField, static_cast<uint32_t>(out_->size()));
    // The page count goes into the document header at offset 8, cut to 16 bits.
    PutU16(out_, 8, static_cast<uint32_t>(pages_) & 0xFFFF);
    // The closing record is a page header with length 0 and its own bytes at offsets 1, 2 and 14.
    std::string end = PageHeader(0);
    end[1] = 0;
    end[2] = 1;
    PutU32(&end, 14, 1);
    out_->append(end);
}

bool SFFEncode(const Bmp* pages, int count, std::string* out) {
    if (!out) return false;
    try {
        SffWriter writer(out);
        uint8_t bits[kSffLineWidth / 8];
        // With null pages or a count of 0 or less, the result has no pages, only the headers and
        // the closing record, and true is returned.
        for (int i = 0; pages && i < count; ++i) {
            const Bmp& page = pages[i];
            writer.BeginPage(page.height);
            for (int32_t y = 0; y < page.height; ++y) {
                const uint32_t* row = BmpRow(&page, y);
                // A null row ends the page early; the lines before it are kept and the page is
                // still ended.
                if (!row) break;
                PackBlackBits(row, page.width, bits, kSffLineWidth);
                writer.AddRow(bits, kSffLineWidth);
            }
            writer.EndPage();
        }
        writer.Finish();
        return true;
    } catch (const std::bad_alloc&) {
        out->clear();
        out->shrink_to_fit();
        return false;
    }
}
