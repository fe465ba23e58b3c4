/*
 * Looks up users in the password database, switches the process to one of them, and works out
 * spool folder paths. LookUp fills a UserAccount through the reentrant getpw*_r calls, with
 * FromEntry copying the fields. FindUser uses it by name and OwnSpoolFolder by the real uid.
 * UserSpoolFolder only builds a path from an account and never touches the disk.
 */
#include "faxprinter/user_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "faxprinter/spool_files.h"

namespace kd::faxprinter {
namespace {

constexpr const char* kSpoolTail = "/.local/share/KELDORA/spool";

// False for a missing entry or one without a name or home, so callers report an unknown user
// rather than copying null strings.
bool FromEntry(passwd* pw, UserAccount& user) {
    if (!pw || !pw->pw_name || !pw->pw_dir) return false;
    user.name = pw->pw_name;
    user.uid = pw->pw_uid;
    user.gid = pw->pw_gid;
    user.home = pw->pw_dir;
    return true;
}

bool LookUp(const char* name, uid_t uid, UserAccount& user, std::string& error) {
    // The sysconf hint may be -1 (no limit given), hence the 16384-byte start. On ERANGE the
    // buffer doubles, so the largest size tried is 16384 × 32 = 524288 bytes before giving up.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (int tries = 0; tries < 6; ++tries) {
        passwd entry{};
        passwd* found = nullptr;
        // A null name selects lookup by uid. These calls return the error code instead of setting
        // errno, and rc 0 with found null means no such entry.
        int rc = name ? getpwnam_r(name, &entry, buf.data(), buf.size(), &found)
                      : getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) {
            error = SystemError("cannot read the password database", rc);
            return false;
        }
        if (!FromEntry(found, user)) {
            error = name ? "unknown user " + std::string(name)
                         : "no user entry for uid " + std::to_string(uid);
            return false;
        }
        return true;
    }
    error = "password database entry too large";
    return false;
}

}  // namespace

bool FindUser(const std::string& name, UserAccount& user, std::string& error) {
    if (name.empty()) {
        error = "no user name";
        return false;
    }
    // The uid 0 is ignored because the name is non-null.
    return LookUp(name.c_str(), 0, user, error);
}

bool BecomeUser(const UserAccount& user, std::string& error) {
    // Without root, the call only succeeds when both the real and effective uid already equal the
    // target.
    if (geteuid() != 0) {
        if (geteuid() == user.uid && getuid() == user.uid) return true;
        error = "only root can write for user " + user.name + " (running as uid " +
                std::to_string(geteuid()) + ")";
        return false;
    }
    // Also for root itself: the print server starts us with its own group, and the files are
    // to belong to the user's.
    if (initgroups(user.name.c_str(), user.gid) != 0 || setgid(user.gid) != 0 ||
        setuid(user.uid) != 0) {
        error = SystemError("cannot switch to user " + user.name, errno);
        return false;
    }
    // A switch that could be undone was no switch.
    if (user.uid != 0 && setuid(0) == 0) {
        error = "cannot drop root privileges for user " + user.name;
        return false;
    }
    return true;
}

bool UserSpoolFolder(const UserAccount& user, std::string& folder, std::string& error) {
    const char* tmpl = std::getenv("ZORVFAX_SPOOL");
    if (!tmpl || !*tmpl) {
        folder = user.home + kSpoolTail;
        return true;
    }
    std::string t = tmpl, out;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '%') {
            out += t[i];
            continue;
        }
        // A trailing '%' reads as '\0' and fails as an unknown placeholder. For user "ann",
        // "/srv/%u/spool" becomes "/srv/ann/spool".
        char c = i + 1 < t.size() ? t[++i] : '\0';
        if (c == 'h')
            out += user.home;
        else if (c == 'u')
            out += user.name;
        else if (c == '%')
            out += '%';
        else {
            error = "ZORVFAX_SPOOL: unknown placeholder in " + t;
            return false;
        }
    }
    // Checked after expansion, so "%h/spool" passes when the home is absolute.
    if (out.empty() || out[0] != '/') {
        error = "ZORVFAX_SPOOL must give an absolute folder: " + t;
        return false;
    }
    folder = out;
    return true;
}

bool OwnSpoolFolder(std::string& folder, std::string& error) {
    const char* data = std::getenv("XDG_DATA_HOME");
    // Relative values are skipped, as for HOME below. The last fallback reads the home of the real
    // uid.
    if (data && data[0] == '/') {
        folder = std::string(data) + "/KELDORA/spool";
        return true;
    }
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
        folder = std::string(home) + kSpoolTail;
        return true;
    }
    UserAccount self;
    if (!LookUp(nullptr, getuid(), self, error)) return false;
    folder = self.home + kSpoolTail;
    return true;
}

}  // namespace kd::faxprinter
