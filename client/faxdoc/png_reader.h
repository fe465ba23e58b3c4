// Reading PNG images (the logo) into a page record.
//
// Hostile files are held to a cap before pixel memory is taken: at most kPngMaxPixels pixels
// and kBmpMaxSide pixels on a side; text and other ancillary chunks at most 1 MiB each.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/faxdoc/bmp.h"

inline constexpr uint64_t kPngMaxPixels = 16ull << 20;  // 64 MiB as 32-bit pixels

// Fills `page` from a PNG file: 8 bits per channel, blue-green-red-alpha in memory, opaque where
// the image has no alpha, kind kBmpColour. 1, or -1 (the record left cleared) for anything that
// is not a readable PNG within the caps; the reason is logged as "PNG error in %s: %s".
int PNGRead(Bmp* page, const char* path);
// The same from memory; `name` is for the log.
int PNGReadMemory(Bmp* page, const void* data, size_t size, const char* name);
