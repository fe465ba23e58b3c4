/*
 * Keeps the installed message surface and the test clock in atomics, so any thread can install or
 * use them.
 */
#include "contacts/core/contacts_ui.h"

#include <atomic>
#include <ctime>

namespace kd::contacts {
namespace {

std::atomic<MessageSurface*> gSurface{nullptr};
std::atomic<ClockFunction> gClock{nullptr};

}  // namespace

void InstallMessageSurface(MessageSurface* surface) {
    gSurface.store(surface);
}

void ShowContactsMessage(void* owner, const std::string& text, const std::string& caption,
                         MessageIcon icon) {
    // Does nothing when no surface is installed.
    if (MessageSurface* surface = gSurface.load()) surface->ShowMessage(owner, text, caption, icon);
}

void SetContactsClock(ClockFunction clock) {
    gClock.store(clock);
}

int64_t ContactsNow() {
    // Without an installed clock, the system time in seconds is used.
    if (ClockFunction clock = gClock.load()) return clock();
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace kd::contacts
