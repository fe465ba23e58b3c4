// Questions and messages: the Qt dialog module when a display is there, else the terminal.
#include "tools/deploykit/dialogs.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"

// The process environment, handed unchanged to the spawned dialog program.
extern char** environ;

namespace kd::deploykit {

namespace {

// Either X or Wayland counts as a display, but only when its variable is set and not empty.
bool HaveDisplay() {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* d = std::getenv(v);
        if (d && *d) return true;
    }
    return false;
}

// Runs the dialog program beside this library: 1 OK or yes, 0 no, -1 no dialog.
int QtDialog(int kind, const std::string& caption, const std::string& text, Icon icon) {
    if (!HaveDisplay()) return -1;
    char folder[4096];
    // Looks up the folder of the module holding this function, so the dialog program is found
    // beside the library whatever the current directory.
    if (!ModuleFolder(reinterpret_cast<const void*>(&QtDialog), folder, sizeof folder)) return -1;
    std::string program = std::string(folder) + "deploykit-dialog";
    std::string kindText = std::to_string(kind), iconText = std::to_string(static_cast<int>(icon));
    const char* argv[] = {program.c_str(), kindText.c_str(), caption.c_str(),
                          text.c_str(),    iconText.c_str(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                    environ) != 0)
        return -1;
    int status = 0;
    // Waits again when a signal interrupts the wait; any other failure means no answer.
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A crash or any exit code besides 10 and 11, such as 2 for wrong arguments, counts as no
    // dialog, so the caller falls back to the terminal.
    if (!WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == 10) return 1;
    if (WEXITSTATUS(status) == 11) return 0;
    return -1;
}

// None and any value not listed have no word, so the caption then stands alone.
const char* IconWord(Icon icon) {
    switch (icon) {
        case Icon::Information:
            return "Information";
        case Icon::Question:
            return "Frage";
        case Icon::Warning:
            return "Warnung";
        case Icon::Error:
            return "Fehler";
        default:
            return nullptr;
    }
}

}  // namespace

bool AskYesNo(const std::string& caption, const std::string& question) {
    int shown = QtDialog(1, caption, question, Icon::Question);
    // Only when no dialog could be shown does the question go to the terminal.
    if (shown >= 0) return shown == 1;
    std::fprintf(stderr, "%s\n%s [j/n] ", caption.c_str(), question.c_str());
    std::fflush(stderr);
    std::string answer;
    // Closed input gives no; after trimming, j, ja, y or yes in any case mean yes, and everything
    // else, empty input included, means no.
    if (!std::getline(std::cin, answer)) return false;
    std::string_view a = Trim(answer);
    return EqualsNoCase(a, "j") || EqualsNoCase(a, "ja") || EqualsNoCase(a, "y") ||
           EqualsNoCase(a, "yes");
}

int ShowMessage(const std::string& caption, const std::string& text, Icon icon) {
    if (QtDialog(0, caption, text, icon) >= 0) return 1;
    // Without a dialog the message goes to standard error, prefixed by the icon's word; for
    // Warning and the caption Setup the first line reads "Warnung: Setup". Both paths return 1.
    const char* word = IconWord(icon);
    std::fprintf(stderr, "%s%s%s\n%s\n", word ? word : "", word ? ": " : "", caption.c_str(),
                 text.c_str());
    std::fflush(stderr);
    return 1;
}

}  // namespace kd::deploykit
