// Whose spool folder a job goes to, and becoming that user before anything is written there.
#pragma once

#include <sys/types.h>

#include <string>

namespace kd::faxprinter {

struct UserAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// From the password database. False with a message for an unknown name.
bool FindUser(const std::string& name, UserAccount& user, std::string& error);

// Switches the process to `user` for good (groups, group, user) when running as root; a process
// that already is that user stays as it is. Anything else is refused: only root may write into
// another user's folder.
bool BecomeUser(const UserAccount& user, std::string& error);

// The spool folder of another user, as the print backend sees it: the template in the variable
// ZORVFAX_SPOOL ("%h" home, "%u" user name, "%%" a percent sign) when the print server sets one,
// else "<home>/.local/share/KELDORA/spool". False with a message for a bad template.
bool UserSpoolFolder(const UserAccount& user, std::string& folder, std::string& error);

// The calling user's own spool folder: $XDG_DATA_HOME/KELDORA/spool, with the usual fallback to
// ~/.local/share when the variable is unset or not absolute.
bool OwnSpoolFolder(std::string& folder, std::string& error);

}  // namespace kd::faxprinter
