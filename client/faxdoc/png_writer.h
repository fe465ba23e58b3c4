// PNG thumbnails of fax pages, for the job lists.
#pragma once

#include "client/faxdoc/bmp.h"

// Writes `page` reduced by the smallest whole factor that fits maxWidth x maxHeight (0 or less:
// no limit) as an 8-bit RGBA PNG. 1 when written, 0 otherwise (logged); the file appears under
// its name only when complete.
int PNGWriteThumbnail(const char* path, const Bmp* page, int maxWidth, int maxHeight);
// The first page of a TIFF as thumbnail; only that page is decoded. 1 or 0 (logged).
int TIFFToPNG(const char* tiffPath, const char* pngPath, int maxWidth, int maxHeight);
