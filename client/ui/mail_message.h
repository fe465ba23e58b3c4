// The parts of the mail hand-off that need no window: the attachment's name, the subject, the
// recipient, the argument list of xdg-email, the desktop's default mail program, the private
// folders the PDFs wait in, and running xdg-email. Every text that goes onto the command line is
// made single-line here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kd::ui {

// The attachment's file name for a document name (DCNM): control characters, the slash, the
// backslash and * ? < > " | removed, "Dokument" when nothing is left, the extension replaced by
// ".pdf".
std::string AttachmentName(std::string_view documentName);

// SUBJ of the job; else the setting MailSubject; else the attachment's name. Single-line.
std::string MailSubject(std::string_view jobSubject, const std::string& attachmentName);

// The recipient for an address and a display name: none (empty) when the address has no at
// sign; `"Name" <address>` when a name is given and the default mail program is Thunderbird
// (whose compose line keeps it), otherwise the address alone. Control characters never pass;
// quotes and backslashes leave the name, so it cannot end its own quoting.
std::string MailRecipient(std::string_view address, std::string_view name, bool thunderbird);

// xdg-email's arguments, program first. It knows no "--" and takes a bare argument starting with
// "-" for an option, so the recipient goes in as the value of --to, which takes the next
// argument whatever it starts with. --utf8 first: our texts are UTF-8 whatever the locale.
std::vector<std::string> XdgEmailArguments(const std::string& subject, const std::string& pdfPath,
                                           const std::string& recipient);

// The desktop's handler of mailto links from the mimeapps.list files (XDG order, first entry of
// the first file that names one): its desktop file id ("thunderbird.desktop") and its Name=
// from that desktop file (the id without ".desktop" when there is none). Empty when none is set.
struct MailHandler {
    std::string desktopId;
    std::string name;
};
MailHandler DefaultMailHandler();
// Whether the handler is Thunderbird (or its Debian name): by id or name, without case.
bool IsThunderbird(const MailHandler& handler);

// The private folders the PDFs wait in until the mail program has read them: a new one for each
// hand-off in the temporary folder, mode 0700. Empty on failure (errno set).
std::string MakeHandOffFolder();
constexpr const char kHandOffPrefix[] = "zorvmail-";
// How long a hand-off folder is kept: the mail program reads the attachment when the user sends,
// which may be long after xdg-email has returned.
constexpr int64_t kHandOffKeepSeconds = 24 * 60 * 60;
// Removes this user's hand-off folders whose last change is older than `keepSeconds` before
// `now` (seconds since 1970). Only plain folders of ours holding plain files are touched. The
// number of folders removed.
int PruneHandOffFolders(int64_t now, int64_t keepSeconds = kHandOffKeepSeconds);

// Runs the program of `argv` (looked up in PATH, no shell, standard input from /dev/null) and
// waits for it at most `waitMs`, calling `idle` about every 20 ms meanwhile. Its exit code; -1
// with errno when it could not be started (ENOENT: not found); -2 when it still runs at the end
// of the wait (it is then left to finish on its own and reaped in the background); 128 + the
// signal when a signal ended it.
int RunAndWait(const std::vector<std::string>& argv, int waitMs, const std::function<void()>& idle);

// xdg-email's exit code for "no method available": no mail program is set up.
constexpr int kXdgNoMethod = 3;

}  // namespace kd::ui
