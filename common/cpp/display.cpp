#include "common/cpp/display.h"

#include <atomic>

#include "common/cpp/log.h"
#include "common/cpp/textutil.h"

namespace {

std::atomic<DisplaySurface*> g_surface{nullptr};
// The hash of the last text shown. Transfer threads report concurrently; a lost update only
// lets one repeated text through, so a plain word is enough (atomic only to keep it defined).
std::atomic<uint32_t> g_lastHash{0};

constexpr size_t kTooltipBytes = 128;  // 127 characters and the terminator

// True when `text` differs from the last one shown; it becomes the last one either way.
bool IsNewText(const char* text) {
    uint32_t h = DisplayTextHash(text);
    return g_lastHash.exchange(h, std::memory_order_relaxed) != h;
}

const char* OrEmpty(const char* text) {
    return text ? text : "";
}

}  // namespace

void InstallDisplay(DisplaySurface* surface) {
    g_surface.store(surface);
}

uint32_t DisplayTextHash(const char* text) {
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(OrEmpty(text)); *p; ++p)
        h = ((h << 1) | (h >> 31)) ^ *p;
    return h;
}

std::string DisplayTooltip(const char* text) {
    char buf[kTooltipBytes];
    StrPrintf(buf, sizeof buf, "ZORV-Client 3.0\n%s", OrEmpty(text));
    return buf;
}

void ResetDisplayHash() {
    g_lastHash.store(0);
}

void ShowStatus(const char* text) {
    text = OrEmpty(text);
    DisplaySurface* s = g_surface.load();
    if (s) s->SetStatusField(text);
    if (!IsNewText(text)) return;
    if (s) s->SetTooltip(DisplayTooltip(text));
    LogPrintf("Status: %s", text);
}

void ShowSuccess(const char* text) {
    text = OrEmpty(text);
    DisplaySurface* s = g_surface.load();
    if (s) s->SetStatusField(text);
    LogPrintf("Status: %s", text);
    if (!IsNewText(text)) return;
    if (s) {
        s->ShowBalloon("ZORV-Client", text, false);
        s->SetTooltip(DisplayTooltip(text));
    }
}

void ShowError(const char* text) {
    text = OrEmpty(text);
    DisplaySurface* s = g_surface.load();
    if (s) s->SetStatusField(text);
    if (!IsNewText(text)) return;
    LogPrintf("Error: %s", text);
    if (s) {
        s->ShowBalloon("ZORV-Client Fehler", text, true);
        s->SetTooltip(DisplayTooltip(text));
    }
}

void SetConnectionIcon(int state) {
    if (DisplaySurface* s = g_surface.load()) s->SetIcon(state < 0 ? -1 : state > 0 ? 1 : 0);
}

int AskDestination(DestinationQuestion& question) {
    DisplaySurface* s = g_surface.load();
    return s ? s->AskDestination(question) : -1;
}
