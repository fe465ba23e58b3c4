// The user's passwords in the desktop's keyring (the Secret Service on the session bus).
//
// Each password is one item of the schema kKeyringSchema with the attributes "setting" (the
// value's name, e.g. FaxServerPass), "server" (FaxServerName) and "user" (the account the
// password belongs to: the value of the same name ending in "User" instead of "Pass"). Items
// are found by their setting alone, so a changed server name or account does not lose them.
//
// Every call on the bus has a short limit; a keyring that lets one run out is not used again
// by this process, and its passwords are read from and written to the user hive as before.
#pragma once

#include <chrono>

namespace kd::secrets {

inline constexpr const char kKeyringSchema[] = "org.keldora.client.Password";

// The passwords the client keeps for its user.
inline constexpr const char* const kUserPasswords[] = {"FaxServerPass", "KXTP2IWAPass"};

enum class KeyringUse {
    kKeyring,  // the keyring is the store of the user's passwords
    kNone,     // no session bus or no Secret Service on it: the user hive keeps them
};

// Looks for a Secret Service on the session bus, each step within `limit`. With one, installs
// it as the password store of the settings (RegSetPasswordStore) and moves the passwords of
// kUserPasswords found in the user hive into it: a value leaves the hive only after the
// keyring took it. Without one, says once in the log that the passwords stay in the user hive.
// Later calls return the first answer.
KeyringUse UseDesktopKeyring(std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace kd::secrets
