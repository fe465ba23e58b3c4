/*
 * Builds a fax document in memory for sending. The SFF path decodes the TIFF page by page, blends
 * in the logo, reduces each row to black and white and streams the rows into an SffWriter. The
 * TIFF path reads the file once, within kFaxMaxFileBytes, and has the reader check every page from
 * those bytes. LoadFaxDocument turns either result into the transmit path's code.
 */
#include "client/faxdoc/loaders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/text/control.h"
#include "client/faxdoc/bilevel.h"
#include "client/faxdoc/logo.h"
#include "client/faxdoc/png_reader.h"
#include "client/faxdoc/sff.h"
#include "client/faxdoc/tiff_reader.h"
#include "common/cpp/log.h"
#include "platform/system/files.h"

namespace {

// Null becomes an empty text, and control characters become '?', so a path logs on one line.
std::string OneLine(const char* text) {
    return kd::text::ReplaceControlCharacters(text ? text : "", '?');
}

bool Exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}

// One page into the SFF writer. Logo and black-and-white conversion work row by row, so
// streaming the rows gives exactly what converting the whole page first would.
int AddPage(TiffPageReader& reader, const Bmp* logo, SffWriter& writer) {
    // Holds one packed SFF row; n below clamps the pixels handled to kSffLineWidth.
    uint8_t bits[kSffLineWidth / 8];
    std::vector<uint32_t> wide;
    if (reader.bilevel()) {
        BitPage page;
        if (int rc = reader.ReadBits(&page)) return rc;
        int32_t n = page.width < kSffLineWidth ? page.width : kSffLineWidth;
        int32_t logoRows = logo ? logo->height : 0;
        // The wide buffer serves only rows under the logo, so a page without a logo never
        // allocates it.
        if (logoRows > 0) wide.resize(static_cast<size_t>(n));
        writer.BeginPage(page.height);
        for (int32_t y = 0; y < page.height; ++y) {
            if (y < logoRows) {
                // Pure black and white pass the conversion unchanged, so only rows under the logo
                // take the wide form.
                ExpandBits(page.Row(y), n, wide.data());
                OverlayLogoRow(wide.data(), n, y, *logo);
                MakeBilevelRow(wide.data(), n);
                PackBlackBits(wide.data(), n, bits, kSffLineWidth);
                writer.AddRow(bits, kSffLineWidth);
            } else {
                // Rows below the logo go to the writer as the page's own bits, at the page's own
                // width.
                writer.AddRow(page.Row(y), page.width);
            }
        }
        writer.EndPage();
        return 0;
    }
    Bmp page;
    if (int rc = reader.Read(&page)) return rc;
    int32_t n = page.width < kSffLineWidth ? page.width : kSffLineWidth;
    writer.BeginPage(page.height);
    for (int32_t y = 0; y < page.height; ++y) {
        uint32_t* row = BmpRow(&page, y);
        if (logo) OverlayLogoRow(row, n, y, *logo);
        MakeBilevelRow(row, n);
        PackBlackBits(row, n, bits, kSffLineWidth);
        writer.AddRow(bits, kSffLineWidth);
    }
    writer.EndPage();
    BmpRelease(&page);
    return 0;
}

}  // namespace

int LoadFaxAsSFF(const char* path, std::string* out, const Bmp* logo) {
    if (!out) return kTiffNoArgument;
    out->clear();
    if (!Exists(path)) {
        LogPrintf("error: can't open file '%s'", OneLine(path).c_str());
        return -1;
    }
    Bmp ownLogo;
    if (!logo) {
        // The logo is used only when its file exists and the PNG reader returns 1; otherwise pages
        // go without one.
        std::string logoPath = LogoPath();
        if (!logoPath.empty() && access(logoPath.c_str(), F_OK) == 0 &&
            PNGRead(&ownLogo, logoPath.c_str()) == 1)
            logo = &ownLogo;
    }
    TiffPageReader reader;
    int rc = reader.Open(path);
    try {
        SffWriter writer(out);
        while (rc == 0) {
            // A positive step is a page. Zero after the last page, or a negative reader code, ends
            // the loop with that value.
            int step = reader.Next();
            if (step <= 0) {
                rc = step;
                break;
            }
            rc = AddPage(reader, logo, writer);
        }
        if (rc == 0) {
            writer.Finish();
            // A document whose first step returns 0 arrives here with no pages, so rc is 0 and the
            // output is cleared below.
            rc = writer.pages();
        }
    } catch (const std::bad_alloc&) {
        rc = kTiffNoMemory;
    }
    BmpRelease(&ownLogo);
    if (rc <= 0) {
        out->clear();
        out->shrink_to_fit();
    }
    return rc;
}

int LoadFaxAsTIFF(const char* path, std::string* out) {
    if (!out) return kTiffNoArgument;
    out->clear();
    if (!Exists(path)) {
        LogPrintf("error: can't open <%s>", OneLine(path).c_str());
        return -1;
    }
    try {
        if (!kd::sys::ReadWholeFile(path, *out, kFaxMaxFileBytes)) {
            // errno is saved before LogPrintf can change it.
            int e = errno;
            LogPrintf("error: can't read <%s>: %d %s", OneLine(path).c_str(), e, std::strerror(e));
            out->clear();
            return e == ENOMEM ? kTiffNoMemory : -1;
        }
    } catch (const std::bad_alloc&) {
        out->clear();
        return kTiffNoMemory;
    }
    TiffPageReader reader;
    // The reader works on out's bytes, so *out must not change while it is in use.
    int rc = reader.OpenMemory(out->data(), out->size(), path);
    int pages = 0;
    while (rc == 0) {
        int step = reader.Next();
        if (step <= 0) {
            rc = step;
            break;
        }
        rc = reader.Check();
        ++pages;
    }
    if (rc == 0) rc = pages;
    if (rc <= 0) {
        out->clear();
        out->shrink_to_fit();
    }
    return rc;
}

int LoadFaxDocument(const char* path, bool sff, std::string* out) {
    int rc = sff ? LoadFaxAsSFF(path, out) : LoadFaxAsTIFF(path, out);
    // Example: 3 pages give 0, no page gives -1, and -6 stays -6.
    if (rc > 0) return 0;
    return rc == 0 ? -1 : rc;
}
