/*
 * Allocates, addresses and frees the malloc-owned pixel and text blocks of page records. BmpInit
 * and BmpSetText fill a record, BmpRow maps top-down row numbers onto the bottom-up storage, and
 * BmpRelease or BmpFreePages give the blocks back and leave cleared records.
 */
#include "client/faxdoc/bmp.h"

#include <cstdlib>
#include <cstring>

#include "common/cpp/log.h"

int BmpInit(Bmp* page, int32_t width, int32_t height, uint32_t fill) {
    if (!page) return 0;
    *page = Bmp{};
    // The record is cleared before this check, so a failed call leaves it empty, with nothing to
    // free.
    if (width <= 0 || height <= 0) return 0;
    if (width > kBmpMaxSide) width = kBmpMaxSide;
    if (height > kBmpMaxSide) height = kBmpMaxSide;
    size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    auto* pixels = static_cast<uint32_t*>(std::malloc(count * sizeof(uint32_t)));
    if (!pixels) {
        LogPrintf("BmpInit: out of memory error");
        return 0;
    }
    // White and black pages are the common fills; both are one repeated byte.
    if (fill == 0 || fill == kBmpWhite) {
        std::memset(pixels, static_cast<int>(fill & 0xFF), count * sizeof(uint32_t));
    } else {
        for (size_t i = 0; i < count; ++i) pixels[i] = fill;
    }
    page->pixels = pixels;
    page->width = width;
    page->height = height;
    return 1;
}

void BmpRelease(Bmp* page) {
    if (!page) return;
    std::free(page->pixels);
    std::free(page->text);
    *page = Bmp{};
}

uint32_t* BmpRow(const Bmp* page, int32_t y) {
    if (!page || !page->pixels || y < 0 || y >= page->height) return nullptr;
    // With height 100, row 0 (the top) is the last stored row, 99 * width pixels into the block.
    return page->pixels +
           static_cast<size_t>(page->height - 1 - y) * static_cast<size_t>(page->width);
}

int BmpSetText(Bmp* page, const char* text) {
    if (!page) return 0;
    std::free(page->text);
    page->text = nullptr;
    if (!text) return 1;
    page->text = strdup(text);
    return page->text ? 1 : 0;
}

void BmpFreePages(Bmp* pages, int count) {
    if (!pages) return;
    for (int i = 0; i < count; ++i) BmpRelease(&pages[i]);
    std::free(pages);
}
