// What the contacts core shows the user: message boxes, through a surface the program installs.
// Without one nothing is shown; every failure is logged anyway.
#pragma once

#include <cstdint>
#include <string>

namespace kd::contacts {

enum class MessageIcon { Information, Warning, Error };

class MessageSurface {
  public:
    virtual ~MessageSurface() = default;
    // A modal message box owned by `owner` (a window of the program, or null). May be called on
    // any thread; the surface takes it to its window thread.
    virtual void ShowMessage(void* owner, const std::string& text, const std::string& caption,
                             MessageIcon icon) = 0;
};

// Installs the surface (null removes it). The caller keeps it alive until it is removed.
void InstallMessageSurface(MessageSurface* surface);
void ShowContactsMessage(void* owner, const std::string& text, const std::string& caption,
                         MessageIcon icon);

// The clock of the library (Unix seconds). Tests install their own; null restores the system's.
using ClockFunction = int64_t (*)();
void SetContactsClock(ClockFunction clock);
int64_t ContactsNow();

}  // namespace kd::contacts
