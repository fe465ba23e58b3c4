/*
 * Keeps the logo's path under a mutex and blends a logo onto pages row by row by the logo's alpha.
 * BmpOverlayLogo reads the PNG once and applies it to every page.
 */
#include "client/faxdoc/logo.h"

#include <unistd.h>

#include <mutex>

#include "client/faxdoc/png_reader.h"
#include "common/cpp/log.h"

namespace {

std::mutex g_mutex;
std::string g_path;  // guarded by g_mutex

std::string BesideProgram() {
    char exe[4096];
    // readlink adds no terminating NUL, so the returned length is used.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    std::string path(exe, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // Only an extension after the last slash that does not start the file name is cut.
    // /opt/x/client.bin becomes /opt/x/client.png, and /opt/x/.client becomes /opt/x/.client.png.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
        path.resize(dot);
    return path + ".png";
}

}  // namespace

std::string LogoPath() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_path.empty()) return g_path;
    }
    // The lock is released before the default path is built.
    return BesideProgram();
}

void SetLogoPath(const char* path) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_path = path ? path : "";
}

void OverlayLogoRow(uint32_t* row, int32_t width, int32_t y, const Bmp& logo) {
    const uint32_t* src = BmpRow(&logo, y);
    if (!row || !src) return;
    int32_t n = width < logo.width ? width : logo.width;
    for (int32_t x = 0; x < n; ++x) {
        uint32_t p = row[x], l = src[x];
        uint32_t a = l >> 24, keep = 255 - a;
        uint32_t out = 0xFF000000u;
        for (int shift = 0; shift <= 16; shift += 8) {
            // Example: alpha 128, a white page and a black logo give 255 * 127 / 255 = 127.
            uint32_t c = (((p >> shift) & 0xFF) * keep + ((l >> shift) & 0xFF) * a) / 255;
            out |= c << shift;
        }
        row[x] = out;
    }
}

void OverlayLogo(Bmp* page, const Bmp& logo) {
    if (!page) return;
    int32_t rows = page->height < logo.height ? page->height : logo.height;
    for (int32_t y = 0; y < rows; ++y) OverlayLogoRow(BmpRow(page, y), page->width, y, logo);
}

int BmpOverlayLogo(Bmp* pages, int count) {
    if (!pages || count <= 0) return 0;
    std::string path = LogoPath();
    if (path.empty() || access(path.c_str(), F_OK) != 0) return 0;
    Bmp logo;
    if (PNGRead(&logo, path.c_str()) != 1) return 0;
    for (int i = 0; i < count; ++i) OverlayLogo(&pages[i], logo);
    BmpRelease(&logo);
    return 1;
}
