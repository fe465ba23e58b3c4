// German message boxes: information, warning, error and question, always brought
// to the front, and the error box that appends the system's text for an error number.
#pragma once

#include <cstdint>

class QWidget;

// Box types, combined with |: one button set and one icon. The values are the classic ones so
// the callers' tables read as their authors wrote them.
enum BoxType : uint32_t {
    BoxOk = 0x0,
    BoxOkCancel = 0x1,
    BoxYesNoCancel = 0x3,
    BoxYesNo = 0x4,
    BoxIconError = 0x10,
    BoxIconQuestion = 0x20,
    BoxIconWarning = 0x30,
    BoxIconInformation = 0x40,
    BoxDefaultButton2 = 0x100,  // the second button is the default instead of the first
};

// Results: the button that closed the box (Escape and the close box give the cancel or no
// button). 0 when the box could not be shown.
enum BoxResult : int {
    BoxResultOk = 1,
    BoxResultCancel = 2,
    BoxResultYes = 6,
    BoxResultNo = 7,
};

// Shows a modal box with `text` (UTF-8) and `title`, owned by `owner` when given, otherwise
// application-modal, on top of other windows and activated. Callable from any thread: off the
// GUI thread the call waits for the GUI thread to show the box, so that thread must not be
// waiting for the caller. Returns the BoxResult of the pressed button.
int ShowMessageBox(QWidget* owner, const char* text, const char* title, uint32_t type);

// Shortcuts: an information box with "OK", an error box with "OK", and a question with "Ja" and
// "Nein" (true for "Ja").
void ShowInfoBox(const char* title, const char* text);
void ShowErrorMessage(const char* title, const char* text);
bool AskYesNo(const char* title, const char* text);

// Formats the text (at most 2047 bytes), adds a line break when it does not end in one, then the
// German text for `errorNumber` (an errno value; GermanSystemError) and a full stop, and shows the
// box of `type` and `title` without an owner. Returns the BoxResult.
int ShowErrorBox(uint32_t type, const char* title, uint32_t errorNumber, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
