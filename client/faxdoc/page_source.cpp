#include "client/faxdoc/page_source.h"

#include <sys/stat.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common/cpp/log.h"

namespace kd::faxdoc {

namespace {

int LogTiffError(TIFF*, void*, const char* module, const char* fmt, va_list ap) {
    char message[512];
    vsnprintf(message, sizeof message, fmt, ap);
    LogPrintf("TIFF error in %s: %s", module ? module : "", message);
    return 1;
}

int IgnoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

}  // namespace

int TiffPageSource::Open(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return kMissing;
    path_ = path;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, LogTiffError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, IgnoreTiffWarning, nullptr);
    TIFF* tif = TIFFOpenExt(path.c_str(), "r", options);
    TIFFOpenOptionsFree(options);
    if (!tif) return -207;
    tdir_t count = TIFFNumberOfDirectories(tif);
    TIFFClose(tif);
    return static_cast<int>(count);
}

int TiffPageSource::Read(int number, Bmp* page) {
    Bmp* pages = nullptr;
    int n = TIFFReadEx(&pages, path_.c_str(), number, 1);
    if (n <= 0) return n < 0 ? n : -105;
    *page = pages[0];
    pages[0] = Bmp{};
    BmpFreePages(pages, n);
    return 1;
}

}  // namespace kd::faxdoc
