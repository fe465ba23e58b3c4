/*
 * Builds the pieces of the mail hand-off and runs xdg-email. Document and job texts become an
 * attachment name, a subject, a recipient and an argument list, and each text passes through
 * SingleLine so no control character reaches the command line. The default mailto handler comes
 * from mimeapps.list files and its display name from desktop files; IniValue parses both, and each
 * read is capped at 256 KiB. Hand-off folders are created by mkdtemp under a fixed prefix and
 * later pruned by age. RunAndWait spawns the program and polls for its end while calling an idle
 * callback.
 */
#include "client/ui/mail_message.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/text/control.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

// posix_spawnp is handed this, so the child inherits the client's own environment.
extern char** environ;

namespace kd::ui {
namespace {

// File names keep room for ".pdf" within the usual 255-byte limit.
constexpr size_t kMaxAttachmentStemBytes = 200;
// mimeapps.list and desktop files are small; anything bigger is not one.
constexpr size_t kMaxConfigFileBytes = 256u << 10;

// Control characters become blanks before the ends are trimmed, so "a\nb" gives "a b" and a
// trailing newline vanishes.
std::string SingleLine(std::string_view text) {
    return std::string(Trim(kd::text::ReplaceControlCharacters(text, ' ')));
}

// An unset or empty variable falls back to the default list; empty or relative entries are
// dropped, so "rel:/opt/share" yields only "/opt/share".
std::vector<std::string> SplitPathList(const char* value, const char* fallback) {
    std::string v = value != nullptr && value[0] != '\0' ? value : fallback;
    std::vector<std::string> out;
    for (const std::string& p : Tokenize(v, ":"))
        if (!p.empty() && p[0] == '/') out.push_back(p);
    return out;
}

// The value of `key` in section `section` of a desktop-entry style file; empty when missing.
std::string IniValue(const std::string& text, const char* section, const char* key) {
    // The flag is set only by an exact header such as "[Default Applications]", and the first
    // matching key in that section wins; a localized key like "Name[de]" never equals "Name".
    bool inSection = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
        // For a last line without a newline, pos ends past size() and the loop stops.
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inSection = line == std::string("[") + section + "]";
            continue;
        }
        if (!inSection) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (Trim(line.substr(0, eq)) == key) return std::string(Trim(line.substr(eq + 1)));
    }
    return {};
}

std::string ReadSmall(const std::string& path) {
    std::string text;
    // A failed read returns empty, which callers treat like a file without the key.
    if (!kd::sys::ReadWholeFile(path, text, kMaxConfigFileBytes)) return {};
    return text;
}

std::string DesktopName(const std::string& desktopId) {
    // The user's data folder is searched before XDG_DATA_DIRS, and the first desktop file with a
    // non-empty Name= decides; with none, "mail.desktop" falls back to "mail", since 8 is the
    // length of ".desktop".
    std::vector<std::string> dirs = {kd::sys::UserDataHome()};
    for (const std::string& d :
         SplitPathList(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
        dirs.push_back(d);
    for (const std::string& d : dirs) {
        std::string text = ReadSmall(kd::sys::JoinPath(d, "applications/" + desktopId));
        if (text.empty()) continue;
        std::string name = SingleLine(IniValue(text, "Desktop Entry", "Name"));
        if (!name.empty()) return name;
    }
    std::string stem = desktopId;
    if (EndsWithNoCase(stem, ".desktop")) stem.resize(stem.size() - 8);
    return SingleLine(stem);
}

// Tries every start offset; an empty word matches any text.
bool ContainsNoCase(std::string_view text, std::string_view word) {
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (StartsWithNoCase(text.substr(i), word)) return true;
    return false;
}

// Removes a hand-off folder: only when it holds nothing but plain files.
bool RemoveHandOffFolder(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> files;
    bool plain = true;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        std::string p = kd::sys::JoinPath(path, e->d_name);
        // lstat does not follow links, so a link or subfolder inside stops the removal, and files
        // are unlinked only after the whole listing has passed.
        if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            plain = false;
            break;
        }
        files.push_back(p);
    }
    closedir(dir);
    if (!plain) return false;
    // Unlink results are not checked; a file left behind makes rmdir fail and the result false.
    for (const std::string& f : files) unlink(f.c_str());
    return rmdir(path.c_str()) == 0;
}

}  // namespace

std::string AttachmentName(std::string_view documentName) {
    std::string name;
    for (char c : kd::text::RemoveControlCharacters(documentName)) {
        // These characters are dropped wherever they occur, so "a/b?c" becomes "abc".
        if (std::strchr("*?<>\"|/\\", c) != nullptr) continue;
        name += c;
    }
    name = std::string(Trim(name));
    name.resize(Utf8PrefixLength(name, kMaxAttachmentStemBytes));
    if (name.empty()) name = "Dokument";
    // An extension is what follows the last dot, as long as no blank follows it.
    size_t dot = name.rfind('.');
    // "Rechnung.tif" becomes "Rechnung.pdf", but "Nr. 5 neu" keeps its dot because a blank follows
    // it, giving "Nr. 5 neu.pdf".
    if (dot != std::string::npos && name.find(' ', dot) == std::string::npos) name.resize(dot);
    return name + ".pdf";
}

std::string MailSubject(std::string_view jobSubject, const std::string& attachmentName) {
    std::string subject = SingleLine(jobSubject);
    if (subject.empty()) {
        std::string setting;
        // Read only when the job's subject is blank after SingleLine; the call's result is
        // ignored, so a missing setting leaves it empty and the attachment name is used.
        RegGetString("MailSubject", setting);
        subject = SingleLine(setting);
    }
    return subject.empty() ? attachmentName : subject;
}

std::string MailRecipient(std::string_view address, std::string_view name, bool thunderbird) {
    std::string addr = SingleLine(address);
    // Checked after SingleLine, so an address made only of control characters yields no recipient.
    if (addr.find('@') == std::string::npos) return {};
    std::string display;
    for (char c : SingleLine(name))
        if (c != '"' && c != '\\') display += c;
    display = std::string(Trim(display));
    if (thunderbird && !display.empty()) return "\"" + display + "\" <" + addr + ">";
    return addr;
}

std::vector<std::string> XdgEmailArguments(const std::string& subject, const std::string& pdfPath,
                                           const std::string& recipient) {
    std::vector<std::string> argv = {"xdg-email",         "--utf8",   "--subject",
                                     SingleLine(subject), "--attach", pdfPath};
    std::string to = SingleLine(recipient);
    if (!to.empty()) {
        argv.push_back("--to");
        argv.push_back(to);
    }
    return argv;
}

MailHandler DefaultMailHandler() {
    // Search order: the user config folder, then XDG_CONFIG_DIRS (default /etc/xdg), the user's
    // data applications, then XDG_DATA_DIRS applications; a missing file just yields no value.
    std::vector<std::string> files = {
        kd::sys::JoinPath(kd::sys::UserConfigHome(), "mimeapps.list")};
    for (const std::string& d : SplitPathList(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg"))
        files.push_back(kd::sys::JoinPath(d, "mimeapps.list"));
    files.push_back(kd::sys::JoinPath(kd::sys::UserDataHome(), "applications/mimeapps.list"));
    for (const std::string& d :
         SplitPathList(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
        files.push_back(kd::sys::JoinPath(d, "applications/mimeapps.list"));
    for (const std::string& f : files) {
        std::string value =
            IniValue(ReadSmall(f), "Default Applications", "x-scheme-handler/mailto");
        // The first usable id returns at once, so later files are never read once a handler is
        // found.
        for (const std::string& id : Tokenize(value, ";")) {
            std::string desktopId = SingleLine(id);
            // A desktop file id names a file, never a path.
            if (desktopId.empty() || desktopId.find('/') != std::string::npos) continue;
            return {desktopId, DesktopName(desktopId)};
        }
    }
    return {};
}

bool IsThunderbird(const MailHandler& handler) {
    // Both fields are checked, so a differently named desktop file whose Name= matches still
    // counts.
    for (const std::string* s : {&handler.desktopId, &handler.name})
        if (ContainsNoCase(*s, "thunderbird") || ContainsNoCase(*s, "icedove")) return true;
    return false;
}

std::string MakeHandOffFolder() {
    // mkdtemp rewrites the six trailing X characters in place, so it needs the writable,
    // terminated copy in buf.
    std::string path =
        kd::sys::JoinPath(kd::sys::TempDir(), std::string(kHandOffPrefix) + "XXXXXX");
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    // mkdtemp makes the folder with mode 0700: nobody else can read the fax or slip a file in.
    if (mkdtemp(buf.data()) == nullptr) return {};
    return std::string(buf.data());
}

int PruneHandOffFolders(int64_t now, int64_t keepSeconds) {
    const std::string temp = kd::sys::TempDir();
    DIR* dir = opendir(temp.c_str());
    if (dir == nullptr) return 0;
    std::vector<std::string> old;
    while (dirent* e = readdir(dir)) {
        // sizeof counts the terminator, so minus one compares just the prefix characters.
        if (std::strncmp(e->d_name, kHandOffPrefix, sizeof kHandOffPrefix - 1) != 0) continue;
        std::string p = kd::sys::JoinPath(temp, e->d_name);
        struct stat st {};
        // Only our own plain folders: a link or another user's folder of that name stays.
        if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        // With keepSeconds 86400 and mtime 1000, the folder goes only once now exceeds 87400; the
        // folder's mtime changes with its entries, not with the PDF's contents.
        if (st.st_mtime + keepSeconds < now) old.push_back(p);
    }
    closedir(dir);
    int removed = 0;
    for (const std::string& p : old) removed += RemoveHandOffFolder(p) ? 1 : 0;
    return removed;
}

int RunAndWait(const std::vector<std::string>& argv, int waitMs,
               const std::function<void()>& idle) {
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    // posix_spawnp takes mutable char pointers, so they point into this copy, which lives until
    // the function returns.
    std::vector<std::string> copy = argv;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 0 of the child is opened on /dev/null, so it never reads the client's standard
    // input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, which is copied to errno for the
    // caller.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    // The child's end wakes the wait at once; without a process descriptor, short polls.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int status = 0;
        // The deadline is checked after each attempt, so with waitMs 0 the child is checked once
        // before -2 is returned.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (pidfd >= 0) close(pidfd);
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // A child killed by signal 9 gives 137.
            return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        }
        // An interrupted waitpid just goes round again.
        if (r < 0 && errno != EINTR) {
            if (pidfd >= 0) close(pidfd);
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        if (idle) idle();
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            // The descriptor turns readable when the process ends; the 20 ms timeout bounds the
            // gap between idle calls.
            poll(&p, 1, 20);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (pidfd >= 0) close(pidfd);
    // Still running: the mail program may keep it; reap it whenever it ends.
    std::thread([pid] {
        int s = 0;
        while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return -2;
}

}  // namespace kd::ui
