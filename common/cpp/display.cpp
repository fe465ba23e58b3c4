#include "common/cpp/display.h"

#include <atomic>
#include <thread>

#include "common/cpp/log.h"
#include "common/cpp/textutil.h"

namespace {

std::atomic<DisplaySurface*> g_surface{nullptr};
// Calls inside the installed surface right now. Removing a surface waits until it is 0, so the
// program may destroy the surface once InstallDisplay has returned, however many transfer
// threads are still reporting.
std::atomic<int> g_inside{0};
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

// The surface for the length of one display operation; null when none is installed.
class SurfaceUse {
  public:
    // Counted before the pointer is read: a remover that replaced the pointer after this read
    // still sees the count and waits for it.
    SurfaceUse() {
        g_inside.fetch_add(1);
        surface_ = g_surface.load();
    }
    ~SurfaceUse() { g_inside.fetch_sub(1); }
    SurfaceUse(const SurfaceUse&) = delete;
    SurfaceUse& operator=(const SurfaceUse&) = delete;
    DisplaySurface* get() const { return surface_; }

  private:
    DisplaySurface* surface_ = nullptr;
};

}  // namespace

void InstallDisplay(DisplaySurface* surface) {
    g_surface.store(surface);
    // Surface calls only queue work for the window's thread and return; this wait is short.
    while (g_inside.load() > 0) std::this_thread::yield();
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
    SurfaceUse use;
    DisplaySurface* s = use.get();
    if (s) s->SetStatusField(text);
    if (!IsNewText(text)) return;
    if (s) s->SetTooltip(DisplayTooltip(text));
    LogPrintf("Status: %s", text);
}

void ShowSuccess(const char* text) {
    text = OrEmpty(text);
    SurfaceUse use;
    DisplaySurface* s = use.get();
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
    SurfaceUse use;
    DisplaySurface* s = use.get();
    if (s) s->SetStatusField(text);
    if (!IsNewText(text)) return;
    LogPrintf("Error: %s", text);
    if (s) {
        s->ShowBalloon("ZORV-Client Fehler", text, true);
        s->SetTooltip(DisplayTooltip(text));
    }
}

void SetConnectionIcon(int state) {
    SurfaceUse use;
    if (DisplaySurface* s = use.get()) s->SetIcon(state < 0 ? -1 : state > 0 ? 1 : 0);
}

int AskDestination(DestinationQuestion& question) {
    DisplaySurface* s = g_surface.load();
    return s ? s->AskDestination(question) : -1;
}
