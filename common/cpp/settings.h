// Typed access to the product's registry values under "SOFTWARE\\HALVORIN\\ZORVKX".
//
// Reads try the user scope first and the machine scope only when the user scope has no such
// value (or its hive cannot be read): a value present in the user scope wins with any content,
// even an empty text. Writes name their scope: `user` true for the user hive, false for the
// machine hive.
//
// A value name may contain backslashes: the product key and the name are joined with a
// backslash and split at the last one, so "Contacts\\Options" is the value "Options" of the
// subkey "Contacts". An empty name is the key's default value.
//
// Every accessor leaves errno as the thread's last error: 0 on success, EINVAL for a missing
// name or key, ENOENT for a value that is not there, ERANGE when the caller's buffer has no room
// (text lists), EBADMSG for a password record that does not unscramble, otherwise what the hive
// store says (EACCES when the machine hive may not be written). Buffer readers zero the rest of
// the buffer, and the whole buffer when they fail. Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/registry.h"

inline constexpr const char kProductKey[] = "SOFTWARE\\HALVORIN\\ZORVKX";

// Text: as much as fits, always terminated (cut at a character boundary). The stored type is
// not checked. True when the value was read from either scope.
bool RegGetString(const char* name, char* buf, size_t size);
bool RegGetString(const char* name, std::string& out);
// A null text deletes the value in that scope (true when it is gone afterwards).
bool RegSetString(bool user, const char* name, const char* text);

// The 32-bit number; 0 when missing in both scopes.
uint32_t RegGetNumber(const char* name);
bool RegSetNumber(bool user, const char* name, uint32_t value);

// Text list: the strings with their terminators and a final empty string. A plain text value is
// accepted and gets the second terminator added; false with ERANGE when the buffer has no room
// for the whole list.
bool RegGetList(const char* name, char* buf, size_t size);
bool RegGetList(const char* name, std::vector<std::string>& out);
// Stores `bytes` bytes of `data` as a text list; null data deletes.
bool RegSetList(bool user, const char* name, const char* data, size_t bytes);
bool RegSetList(bool user, const char* name, const std::vector<std::string>& items);

// Binary: raw bytes up to the buffer size.
bool RegGetBinary(const char* name, void* buf, size_t size);
bool RegGetBinary(const char* name, std::string& out);
// Null data deletes.
bool RegSetBinary(bool user, const char* name, const void* data, size_t size);

// Password: a scrambled 68-byte record (binary) or a text an administrator stored in the clear.
// True and the clear text (at most 63 bytes), or false and an empty buffer.
bool RegGetPassword(const char* name, char* buf, size_t size);
bool RegGetPassword(const char* name, std::string& out);
// Stores the scrambled record; a null text deletes.
bool RegSetPassword(bool user, const char* name, const char* text);

// A place outside the hives for the user's passwords (the desktop's keyring), installed by the
// programs that link one. With a store installed, a user-scope password is written there, and the
// user hive keeps one only when the store does not take it; a read takes the user hive's value
// first (one the store did not take, or one not yet moved over), then the store's, then the
// machine hive's. Machine-scope passwords always stay in the machine hive.
class PasswordStore {
  public:
    enum class Found { kYes, kNo, kFailed };
    virtual ~PasswordStore() = default;
    virtual Found Find(const char* name, std::string& text) = 0;
    // Replaces any earlier password of `name`. False when the store did not take it.
    virtual bool Keep(const char* name, const std::string& text) = 0;
    // True when the store holds no password of `name` afterwards.
    virtual bool Forget(const char* name) = 0;
};
// Null goes back to the hives alone. The store must outlive every later password access.
void RegSetPasswordStore(PasswordStore* store);
PasswordStore* RegPasswordStore();

// Deletes a key with all its subkeys; false when it does not exist or cannot be opened.
bool RegDeleteTree(kd::reg::Root root, const char* keyPath);
// Creates the key with all keys above it; true when it exists afterwards.
bool RegCreateKeyPath(kd::reg::Root root, const char* keyPath);

// The key (below the hive's root) and value name that `name` addresses under the product key.
void RegSplitName(const char* name, std::string& keyPath, std::string& valueName);

// The scrambled password record.
constexpr size_t kPasswordRecordSize = 68;
constexpr size_t kPasswordMaxBytes = 63;
// Builds a record for `text` (cut to 63 bytes at a character boundary) with fresh random check
// values and filler. False with errno when the system has no random bytes to give.
bool MakePasswordRecord(const char* text, uint8_t (&record)[kPasswordRecordSize]);
// Unscrambles a record; false (EBADMSG) when its check values differ.
bool OpenPasswordRecord(const uint8_t* record, size_t size, std::string& text);
// The clear text of a stored password value: a text as it is, a binary as a record.
bool PasswordOfValue(const kd::reg::Value& value, std::string& text);

// Routes damage reports of the hive store into the log, unless a program installed its own
// sink first. The accessors call it; programs that use the hive store directly may too.
void RegInstallLogSink();
