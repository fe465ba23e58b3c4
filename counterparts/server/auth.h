// Accounts from a users file and the check of the "User"/"Pass" request headers.
#pragma once

#include <map>
#include <string>

namespace ksim {

// The "Pass" header value for a password: the MD5 digest's first seven bytes as two lowercase
// hex digits each, then the high four bits of the eighth byte as one digit (15 digits).
std::string PassDigest(const std::string& password);

class Users {
  public:
    // Lines "user password" (the password is the rest of the line; a user alone has no
    // password); blank lines and lines starting with '#' are skipped.
    bool Load(const std::string& path, std::string* error);
    bool enabled() const { return enabled_; }
    // True when no users file is in use, or `user` exists and `pass` is its digest (a user
    // without password must send no "Pass").
    bool Check(const std::string* user, const std::string* pass) const;

  private:
    bool enabled_ = false;
    std::map<std::string, std::string> digests_;  // user -> digest, "" for no password
};

}  // namespace ksim
