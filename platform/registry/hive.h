// A registry hive as data (keys with typed values) and its REGEDIT4 text form.
//
// The text form, one file per hive:
//   REGEDIT4
//
//   [SOFTWARE\HALVORIN\ZORVKX]
//   @="ZORV Client"
//   "FaxServerName"="fax.example"
//   "KXTPTimeout"=dword:00000258
//   "WindowDataAdmin"=hex:0a,00,00,00,...,10,00   (long lines continue after a backslash)
//   "MRUFax"=hex(7):30,31,00,00
//
// Paths in brackets are relative to the hive's root. Strings escape only \\ and \". Text lists
// (hex(7)) and every text that a quoted string cannot carry (line breaks, NUL, bytes that are not
// UTF-8, written as hex(1)) are the UTF-8 bytes with their terminators. Other value types keep
// their number as hex(N), so nothing an administrator stored is lost on a rewrite. Comments (";")
// are skipped and not written back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kd::reg {

// Value types, numbered as the registry numbers them so hex(N) keeps its meaning.
enum : uint32_t {
    kTypeNone = 0,
    kTypeString = 1,
    kTypeExpandString = 2,
    kTypeBinary = 3,
    kTypeDword = 4,
    kTypeMultiString = 7,
};

// Limits of the registry itself; longer names are refused rather than cut.
constexpr size_t kMaxKeyNameBytes = 255;
constexpr size_t kMaxValueNameBytes = 16383;

struct Value {
    std::string name;  // "" is the key's default value (written "@")
    uint32_t type = kTypeString;
    // The stored bytes. Text: the text without a terminator. Number: 4 bytes, little endian.
    // Text list: each string with its terminator, then one more terminator. Binary: as is.
    std::string data;

    bool operator==(const Value&) const = default;
};

Value StringValue(std::string name, std::string text);
Value DwordValue(std::string name, uint32_t number);
Value BinaryValue(std::string name, std::string bytes, uint32_t type = kTypeBinary);
// The number of a dword value; false when the value is not 4 bytes of type dword.
bool DwordOf(const Value& v, uint32_t& number);

struct Key {
    std::string name;
    std::vector<Value> values;  // in the order they were first set
    std::vector<Key> subkeys;   // kept sorted without regard to case

    const Value* FindValue(std::string_view valueName) const;
    Value* FindValue(std::string_view valueName);
    // Sets or replaces a value. A replaced value keeps the spelling of its name.
    void SetValue(Value v);
    bool DeleteValue(std::string_view valueName);
    const Key* FindSubkey(std::string_view keyName) const;
    Key* FindSubkey(std::string_view keyName);
    // The subkey of that name, added when missing (the caller checked the name).
    Key& AddSubkey(std::string_view keyName);
    bool DeleteSubkey(std::string_view keyName);

    bool operator==(const Key&) const = default;
};

class Hive {
  public:
    Key root;

    // Paths use backslashes; empty components (leading, trailing, doubled) are skipped, so
    // "" and "\" name the root.
    const Key* Find(std::string_view path) const;
    Key* Find(std::string_view path);
    // Finds or creates the key with all keys above it. Null with errno EINVAL for a bad name.
    Key* Create(std::string_view path);
    // Removes a key with everything below it. False (errno ENOENT) when it does not exist, and
    // EINVAL for the root, which is not removed.
    bool DeleteTree(std::string_view path);

    bool operator==(const Hive&) const = default;
};

// Case-insensitive name equality and order (ASCII letters; other bytes compare as they are).
bool NameEquals(std::string_view a, std::string_view b);
bool NameLess(std::string_view a, std::string_view b);

// Names a hive can hold: valid UTF-8, no control characters, not too long, and no backslash in
// a key name (it separates keys).
bool IsValidKeyName(std::string_view name);
bool IsValidValueName(std::string_view name);
std::vector<std::string_view> SplitKeyPath(std::string_view path);

struct ParseProblem {
    int line = 0;      // 1-based line where the problem starts
    std::string what;  // English, for the log
};

// Reads the text form. Everything readable lands in `out`, even when the text is damaged; each
// line that could not be read is listed in `problems`. True when there were no problems.
bool ParseHive(std::string_view text, Hive& out, std::vector<ParseProblem>* problems);
// The text form of a hive; ParseHive reads it back into an equal hive without problems.
std::string SerializeHive(const Hive& hive);

}  // namespace kd::reg
