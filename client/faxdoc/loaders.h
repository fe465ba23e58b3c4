// Loading a fax document for transmission. Servers of protocol 2.0 and later take the TIFF file
// unchanged once every page is known to decode; older servers take SFF built from the pages,
// with the logo stamped on and reduced to black and white.
//
// Both loaders work one page at a time: memory holds the output and at most one page, however
// many pages the document has. Documents larger than kFaxMaxFileBytes are refused.
#pragma once

#include <cstddef>
#include <string>

#include "client/faxdoc/bmp.h"

inline constexpr size_t kFaxMaxFileBytes = 256u << 20;

// Both return the page count (> 0) with the document in *out, or a code <= 0 with *out empty:
// -1 the file is missing or cannot be read, 0 no page, else the TIFF reader's code (-6 out of
// memory). Any path that open() accepts works, /proc/self/fd/N included.
//
// The TIFF form: the file is read once into *out and validated from those very bytes, so what
// is sent is exactly what was checked even if the file changes meanwhile.
int LoadFaxAsTIFF(const char* path, std::string* out);
// The SFF form. `logo` null: the logo beside the program (LogoPath), read anew for this call;
// pass a page to use that one instead, or an empty record for none.
int LoadFaxAsSFF(const char* path, std::string* out, const Bmp* logo = nullptr);

// The document loader the program hands to the transmit path: 0 and the document, or the code
// (-6 out of memory, anything else unreadable).
int LoadFaxDocument(const char* path, bool sff, std::string* out);
