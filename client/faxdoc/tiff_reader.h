// Reading TIFF fax documents: the whole-document reader TIFFReadEx and the page-at-a-time reader
// that every path which can work one page at a time uses, so its memory does not grow with the
// page count.
//
// Hostile files are held to caps before any pixel memory is taken: a page may have at most
// kTiffMaxPagePixels pixels and kBmpMaxSide pixels on each side, a document at most kTiffMaxPages
// pages, and TIFFReadEx holds at most kTiffMaxHeldPixels pixels at once. libtiff's own single
// allocations are capped to one page's decoded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/faxdoc/bilevel.h"
#include "client/faxdoc/bmp.h"

struct tiff;  // libtiff's handle

// Result codes of the readers (a page count when >= 0).
enum : int {
    kTiffNoArgument = -1,       // no output pointer or no path
    kTiffOpenFailed = -207,     // the file cannot be opened as TIFF
    kTiffPrepareFailed = -103,  // a page's image cannot be prepared for reading (or breaks a cap)
    kTiffReadFailed = -105,     // a page's pixels cannot be read
    kTiffNoMemory = -6,         // out of memory (the transmit path reports it apart)
};

// About A4 at 600 dots per inch (4960 x 7016); 160 MiB as 32-bit pixels. A fax page is 4 M.
inline constexpr uint64_t kTiffMaxPagePixels = 40ull << 20;
inline constexpr int kTiffMaxPages = 2000;
// 1 GiB of 32-bit pixels: the most that one whole-document read holds.
inline constexpr uint64_t kTiffMaxHeldPixels = 256ull << 20;

// Reads pages first .. first + count - 1 (counted from 1) into a malloc'ed array of records
// (release with BmpFreePages). A first page outside 1 .. 0xFFFFFFF is taken as 1; count <= 0
// means all remaining pages. Returns the number of pages, or a code above; on a failure no page
// is left and *pages is null.
int TIFFReadEx(Bmp** pages, const char* path, int first, int count);

// One document, one page at a time. libtiff's messages are logged as "TIFF error in %s: %s"
// through handlers of this reader alone, so concurrent readers never swap each other's handlers.
class TiffPageReader {
  public:
    struct Limits {
        uint64_t maxPagePixels = kTiffMaxPagePixels;
        int maxPages = kTiffMaxPages;
        // Decode black-and-white strip pages straight to bits; off only to compare with the
        // general path.
        bool directBilevel = true;
    };

    TiffPageReader();
    explicit TiffPageReader(const Limits& limits);
    ~TiffPageReader();
    TiffPageReader(const TiffPageReader&) = delete;
    TiffPageReader& operator=(const TiffPageReader&) = delete;

    // 0, or kTiffNoArgument / kTiffOpenFailed. Any path open() accepts works (/proc/self/fd/N
    // too). The file is read, not mapped, so a file cut short underneath cannot fault.
    int Open(const char* path);
    // Reads the open file `fd` (from its start; the reader takes a duplicate), for a reader that
    // is handed a document it may not open by name. `name` is for the log.
    int OpenDescriptor(int fd, const char* name);
    // Reads from memory that stays valid while the reader is open; `name` is for the log.
    int OpenMemory(const void* data, size_t size, const char* name);

    // Steps to the next page (to the first on the first call). 1 when there is one, 0 after the
    // last page, kTiffPrepareFailed when a directory cannot be read or the page cap is passed.
    int Next();
    int page() const { return page_; }  // the current page, from 1
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    int kind() const { return kind_; }
    // True when the current page is plain black and white that ReadBits decodes directly.
    bool bilevel() const { return direct_; }

    // The current page as 32-bit pixels, with kind and description. 0 or a code; the record is
    // left cleared on failure.
    int Read(Bmp* page);
    // The current page as bits; only when bilevel(). 0 or a code.
    int ReadBits(BitPage* page);
    // Decodes the current page completely and drops it: 0 or a code.
    int Check();

    // A document held in memory, read through libtiff's client procedures.
    struct Memory {
        const uint8_t* data = nullptr;
        uint64_t size = 0;
        uint64_t pos = 0;
    };

  private:
    enum class Source { Path, Descriptor, Memory };
    int OpenWith(const char* name, Source source, int fd = -1);
    int PrepareCheck();
    int ReadRgba(Bmp* page);
    int DecodeBits(uint8_t* bits, size_t stride);
    void LoadFacts();

    Limits limits_;
    tiff* tif_ = nullptr;
    std::string name_;
    Memory mem_;
    int errors_ = 0;  // libtiff errors reported through this reader's handler
    int page_ = 0;
    uint32_t width_ = 0, height_ = 0;
    int kind_ = kBmpBilevel;
    bool direct_ = false;
    bool invert_ = false;  // black is 0 in the file
};
