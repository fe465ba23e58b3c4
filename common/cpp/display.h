// How every part of the client tells the user what it is doing: status, success and error texts
// for the notification icon's tooltip, its balloons, the status field of the settings window and
// the log, and the icon's connection state.
//
// The rules (which text is logged, which one raises a balloon, the repeat filter) live here, so
// core code reports progress without any window toolkit. The program installs a surface that
// puts the results on the screen; without one only the log lines are written. All four
// operations may be called from any thread; the surface must accept calls from any thread too
// (the client's queues them to its GUI thread).
#pragma once

#include <cstdint>
#include <string>

// The destination of a fax job as the destination dialog asks for it.
struct DestinationQuestion {
    std::string documentName;  // shown to the user
    std::string subject;       // shown to the user
    std::string number;        // in: as far as known; out: the number to send to
    std::string name;          // in and out: recipient
    std::string mail;          // in and out: recipient's mail address
    uint32_t sendTime = 0;     // out: earliest sending time (seconds since 1970), 0 at once
    std::string jobFile;       // the job file's name in the spool folder: where the window finds
                               // the document to show, save or mail
};

// What the program puts on the screen. Implementations must not throw.
class DisplaySurface {
  public:
    virtual ~DisplaySurface() = default;
    // The "Letzter Status" field of the settings window.
    virtual void SetStatusField(const std::string& text) = 0;
    // The notification icon's tooltip, already formed and cut.
    virtual void SetTooltip(const std::string& text) = 0;
    // A balloon message; `error` selects the error icon instead of the information icon.
    virtual void ShowBalloon(const std::string& title, const std::string& text, bool error) = 0;
    // -1 error, 0 idle, 1 connected.
    virtual void SetIcon(int state) = 0;
    // Asks for a fax destination and blocks the calling thread until the user has answered:
    // 1 confirmed (the question holds the answer), 0 cancelled, -1 nobody can be asked (a
    // surface without the destination dialog).
    virtual int AskDestination(DestinationQuestion& question) { return -1; }
};

// Installs the surface (null removes it). Returns once no display operation is inside the
// surface it replaced, so the caller may destroy that one then; never call it from inside a
// surface call.
void InstallDisplay(DisplaySurface* surface);

// The status field always takes the text. A text that differs from the last one shown (by its
// hash, below) also sets the tooltip and logs "Status: %s".
void ShowStatus(const char* text);
// The status field takes the text and "Status: %s" is logged; a text that differs from the last
// one also raises a balloon titled "ZORV-Client" and sets the tooltip.
void ShowSuccess(const char* text);
// The status field takes the text; one that differs from the last logs "Error: %s", raises a
// balloon titled "ZORV-Client Fehler" with the error icon and sets the tooltip.
void ShowError(const char* text);
// Below 0: the error icon; 0: idle; above 0: connected.
void SetConnectionIcon(int state);
// The installed surface's destination question; -1 without a surface.
int AskDestination(DestinationQuestion& question);

// The repeat filter's hash: from 0, for every byte rotate left by one bit and xor the byte.
uint32_t DisplayTextHash(const char* text);
// "ZORV-Client 3.0\n<text>", cut to 127 bytes at a character boundary.
std::string DisplayTooltip(const char* text);
// Forgets the last shown text, so the next one is shown whatever it is.
void ResetDisplayHash();
