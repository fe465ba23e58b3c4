// The typed accessors of the product key: lookup order, value kinds, passwords, keys.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpp/log.h"
#include "common/cpp/scramble.h"
#include "common/cpp/settings.h"
#include "platform/registry/registry.h"
#include "tests/harness/sandbox.h"

using kd::reg::Root;
using kd::test::SandboxTest;

namespace {

// Returns true when every byte of the buffer is zero, and also for size 0. The tests fill buffers
// with a non-zero byte first, so this shows that a reader zeroed the bytes it did not fill.
bool AllZero(const void* buf, size_t size) {
    auto* p = static_cast<const unsigned char*>(buf);
    for (size_t i = 0; i < size; ++i)
        if (p[i]) return false;
    return true;
}

// Reads the raw value straight from a hive, without the settings layer. If the read fails, the
// test records a failure naming key\name, and the caller still gets a default-constructed Value.
kd::reg::Value Stored(Root root, const char* key, const char* name) {
    kd::reg::Value v;
    EXPECT_TRUE(kd::reg::GetValue(root, key, name, v)) << key << "\\" << name;
    return v;
}

}  // namespace

TEST_F(SandboxTest, UserScopeWinsWithAnyContentElseMachine) {
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    // The buffer was filled with 'x', so AllZero below proves that a failed read clears every
    // byte, not just the first.
    EXPECT_FALSE(RegGetString("FaxServerName", buf, sizeof buf));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(AllZero(buf, sizeof buf));
    // A missing number reads as 0. Only errno tells it apart from a stored 0.
    EXPECT_EQ(RegGetNumber("KXTPTimeout"), 0u);

    ASSERT_TRUE(RegSetString(false, "FaxServerName", "machine.host"));
    ASSERT_TRUE(RegSetNumber(false, "KXTPTimeout", 900));
    // Refilled with 'x' so that the zero tail checked below must come from this read and not from
    // the earlier failure.
    std::memset(buf, 'x', sizeof buf);
    ASSERT_TRUE(RegGetString("FaxServerName", buf, sizeof buf));
    // A successful read sets errno to 0, so callers can tell a stored empty text or 0 from ENOENT.
    EXPECT_EQ(errno, 0);
    EXPECT_STREQ(buf, "machine.host");
    EXPECT_TRUE(AllZero(buf + 12, sizeof buf - 12));  // the rest of the buffer is zero
    EXPECT_EQ(RegGetNumber("KXTPTimeout"), 900u);

    // Present in the user scope, even empty or 0, and the user scope wins.
    ASSERT_TRUE(RegSetString(true, "FaxServerName", ""));
    // 0 in the user scope still hides the machine's 900: presence decides which scope is used, not
    // content.
    ASSERT_TRUE(RegSetNumber(true, "KXTPTimeout", 0));
    ASSERT_TRUE(RegGetString("FaxServerName", buf, sizeof buf));
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(RegGetNumber("KXTPTimeout"), 0u);
    // errno is 0 here, not ENOENT, because the user value exists and only holds 0.
    EXPECT_EQ(errno, 0);

    // Deleting the user's value uncovers the machine's again; deleting twice is fine.
    ASSERT_TRUE(RegSetString(true, "FaxServerName", nullptr));
    // A null text deletes the user's value. Deleting one that is already gone still succeeds.
    ASSERT_TRUE(RegSetString(true, "FaxServerName", nullptr));
    std::string s;
    ASSERT_TRUE(RegGetString("FaxServerName", s));
    EXPECT_EQ(s, "machine.host");
}

TEST_F(SandboxTest, NamesSplitAtTheLastBackslashAndIgnoreCase) {
    ASSERT_TRUE(RegSetNumber(true, "Contacts\\Options", 30));
    // The part before the last backslash becomes a subkey of the product key. 30 is stored as a
    // little-endian DWORD: 0x1e followed by three zero bytes.
    EXPECT_EQ(Stored(Root::CurrentUser, "SOFTWARE\\HALVORIN\\ZORVKX\\Contacts", "Options").data,
              std::string("\x1e\0\0\0", 4));
    EXPECT_EQ(RegGetNumber("contacts\\OPTIONS"), 30u);
    // Names match in any case, so this overwrites the value written above rather than adding a
    // second one.
    ASSERT_TRUE(RegSetNumber(true, "CONTACTS\\options", 31));
    // One value, with the spelling it was first written in.
    std::vector<kd::reg::Value> values;
    // Passing nullptr for the subkeys asks EnumKey for the values alone.
    ASSERT_TRUE(kd::reg::EnumKey(Root::CurrentUser, "SOFTWARE\\HALVORIN\\ZORVKX\\Contacts", nullptr,
                                 &values));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "Options");
    EXPECT_EQ(RegGetNumber("Contacts\\Options"), 31u);

    // An empty name is the key's default value: the label.
    ASSERT_TRUE(RegSetString(false, "", "ZORV Parlomat"));
    // The empty name is stored on the product key itself, as its default value.
    EXPECT_EQ(Stored(Root::LocalMachine, "SOFTWARE\\HALVORIN\\ZORVKX", "").data, "ZORV Parlomat");

    std::string key, name;
    // "A\\B\\C" splits at its last backslash: "A\\B" is appended to the product key and "C"
    // becomes the value name.
    RegSplitName("A\\B\\C", key, name);
    EXPECT_EQ(key, "SOFTWARE\\HALVORIN\\ZORVKX\\A\\B");
    EXPECT_EQ(name, "C");
}

TEST_F(SandboxTest, LastErrorTellsWhatWentWrong) {
    char buf[8];
    // A null name is rejected with EINVAL before any hive is touched.
    EXPECT_FALSE(RegGetString(nullptr, buf, sizeof buf));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(RegSetNumber(true, nullptr, 1));
    EXPECT_EQ(errno, EINVAL);
    // A newline in a name is refused here just as it is by SetValue in the hive layer.
    EXPECT_FALSE(RegSetString(true, "bad\nname", "x"));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(RegCreateKeyPath(Root::CurrentUser, nullptr));
    EXPECT_EQ(errno, EINVAL);
    // An empty path would mean the whole root, and deleting a root with everything in it is
    // refused.
    EXPECT_FALSE(RegDeleteTree(Root::CurrentUser, ""));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(RegGetBinary("missing", buf, sizeof buf));
    EXPECT_EQ(errno, ENOENT);
    // A success after failures resets errno to 0, so a stale EINVAL or ENOENT does not linger.
    EXPECT_TRUE(RegSetNumber(true, "x", 1));
    EXPECT_EQ(errno, 0);
}

TEST_F(SandboxTest, TextIsCutToTheBufferAtACharacterAndTypeIsNotChecked) {
    // In UTF-8, "Jürgen" is 7 bytes (J, two for ü, rgen) and needs 8 with its terminator.
    ASSERT_TRUE(RegSetString(true, "Name", "Jürgen"));  // ü takes bytes 2 and 3
    char buf[4];
    // Four bytes leave room for 3 bytes of text plus a terminator: J and both bytes of ü fit
    // exactly.
    ASSERT_TRUE(RegGetString("Name", buf, sizeof buf));
    EXPECT_STREQ(buf, "Jü");
    char three[3];
    // Three bytes leave room for 2 bytes of text. J plus the first byte of ü would split a
    // character, so only J is kept and the rest is zeroed.
    ASSERT_TRUE(RegGetString("Name", three, sizeof three));
    EXPECT_EQ(std::string(three, 3), std::string("J\0\0", 3));  // not half of the ü
    char big[8];
    ASSERT_TRUE(RegGetString("Name", big, sizeof big));
    EXPECT_STREQ(big, "Jürgen");

    // A number read as text gives its stored bytes up to the first zero, as the registry does.
    ASSERT_TRUE(RegSetNumber(true, "N", 0x004241));
    // 0x004241 is stored little-endian as 41 42 00 00. Read as text it stops at the first zero,
    // giving "AB".
    ASSERT_TRUE(RegGetString("N", big, sizeof big));
    EXPECT_STREQ(big, "AB");
}

TEST_F(SandboxTest, NumbersFromOtherStoredForms) {
    struct Case {
        const char* what;
        kd::reg::Value value;
        uint32_t expect;
        int err;
    };
    // Each case replaces the same value "V". A dword passes unchanged; decimal text may carry
    // spaces; text with trailing letters gives 0 with EINVAL; up to four binary bytes read
    // little-endian (34 12 gives 0x1234); five bytes give 0 with ERANGE.
    const std::vector<Case> cases = {
        {"dword", kd::reg::DwordValue("V", 0xfffffffe), 0xfffffffe, 0},
        {"decimal text written by hand", kd::reg::StringValue("V", " 600 "), 600, 0},
        {"text that is no number", kd::reg::StringValue("V", "12abc"), 0, EINVAL},
        {"two bytes of binary", kd::reg::BinaryValue("V", "\x34\x12"), 0x1234, 0},
        {"binary longer than a number", kd::reg::BinaryValue("V", "12345"), 0, ERANGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written through the hive layer, so that stored forms the settings setters never produce
        // can be read back.
        ASSERT_TRUE(kd::reg::SetValue(Root::CurrentUser, kProductKey, c.value));
        EXPECT_EQ(RegGetNumber("V"), c.expect);
        // errno is checked after every read, because 0 is both a valid result and the failure
        // result.
        EXPECT_EQ(errno, c.err);
    }
}

TEST_F(SandboxTest, TextListsAddTheFinalTerminatorOrSayThereIsNoRoom) {
    // 11 bytes: two 4-character items, each with its own terminator, plus the final terminator
    // that ends the list.
    const std::string list(
        "0301\0"
        "0302\0\0",
        11);
    ASSERT_TRUE(RegSetList(true, "MRUFax", list.data(), list.size()));
    // A list is stored with the multi-string type, not as binary.
    EXPECT_EQ(Stored(Root::CurrentUser, kProductKey, "MRUFax").type, kd::reg::kTypeMultiString);

    struct Case {
        const char* what;
        const char* name;
        size_t size;
        bool ok;
        std::string expect;  // the whole buffer afterwards
    };
    ASSERT_TRUE(RegSetString(true, "Single", "abc"));  // the command line writes a single text
    ASSERT_TRUE(RegSetList(true, "Unterminated", "ab", 2));
    ASSERT_TRUE(RegSetList(true, "Empty", "", 0));
    // A list needs its bytes plus the final terminator. MRUFax needs 11, so 13 leaves two zeroed
    // bytes and 10 fails. "abc" needs abc\0\0, which is 5. The terminator-less "ab" needs 4. Each
    // failure leaves the buffer all zeros.
    const std::vector<Case> cases = {
        {"a list in a larger buffer", "MRUFax", 13, true, list + std::string(2, '\0')},
        {"a list that just fits", "MRUFax", 11, true, list},
        {"a list one byte too long", "MRUFax", 10, false, std::string(10, '\0')},
        {"a plain text gets its second terminator", "Single", 5, true, std::string("abc\0\0", 5)},
        {"no room for the second terminator", "Single", 4, false, std::string(4, '\0')},
        {"stored without terminators", "Unterminated", 4, true, std::string("ab\0\0", 4)},
        {"an empty list is one terminator", "Empty", 2, true, std::string(2, '\0')},
        {"missing", "Nothing", 4, false, std::string(4, '\0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The buffer starts as 'x' so that any byte the reader leaves unwritten shows in the
        // comparison.
        std::string buf(c.size, 'x');
        EXPECT_EQ(RegGetList(c.name, buf.data(), buf.size()), c.ok);
        EXPECT_EQ(buf, c.expect);
        if (!c.ok) {
            // Only the missing name reports ENOENT; every buffer that is too small reports ERANGE.
            EXPECT_EQ(errno, std::string(c.name) == "Nothing" ? ENOENT : ERANGE);
        }
    }

    std::vector<std::string> items;
    // The vector overload splits at the terminators and yields no item for the final one.
    ASSERT_TRUE(RegGetList("MRUFax", items));
    EXPECT_EQ(items, (std::vector<std::string>{"0301", "0302"}));
    // Written to the machine scope; with no user value of that name, the read falls back to it.
    ASSERT_TRUE(RegSetList(false, "MRUEMail", std::vector<std::string>{"a@b.de", "ü@x.de"}));
    ASSERT_TRUE(RegGetList("MRUEMail", items));
    EXPECT_EQ(items, (std::vector<std::string>{"a@b.de", "ü@x.de"}));
    // An empty item is refused with EINVAL. In the zero-separated form its terminator would follow
    // the previous one, which is how the list's end looks.
    EXPECT_FALSE(RegSetList(true, "Bad", std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(RegSetList(true, "MRUFax", nullptr, 0));  // null data deletes
    EXPECT_FALSE(RegGetList("MRUFax", items));
    EXPECT_EQ(errno, ENOENT);
    // A failed list read leaves the output vector empty.
    EXPECT_TRUE(items.empty());
}

TEST_F(SandboxTest, BinaryValuesRoundTripWithZeros) {
    // The zero bytes inside the data show that binary length is kept as stored and is not cut at a
    // zero.
    const unsigned char window[16] = {0, 0, 0, 0, 10, 0, 0, 0, 0xff, 1, 0, 0, 0x80, 2, 0, 0};
    ASSERT_TRUE(RegSetBinary(true, "WindowDataAdmin", window, sizeof window));
    unsigned char back[20];
    std::memset(back, 0x55, sizeof back);
    // The buffer is 4 bytes longer than the 16 stored. The read copies 16 bytes and zeroes the 4
    // bytes of 0x55 after them.
    ASSERT_TRUE(RegGetBinary("WindowDataAdmin", back, sizeof back));
    EXPECT_EQ(std::memcmp(back, window, sizeof window), 0);
    EXPECT_TRUE(AllZero(back + 16, 4));
    unsigned char small[4];
    ASSERT_TRUE(RegGetBinary("WindowDataAdmin", small, sizeof small));  // up to the buffer size
    EXPECT_EQ(std::memcmp(small, window, 4), 0);
    std::string all;
    // The string overload returns exactly the stored length, zeros included.
    ASSERT_TRUE(RegGetBinary("WindowDataAdmin", all));
    EXPECT_EQ(all, std::string(reinterpret_cast<const char*>(window), sizeof window));
    // Null data deletes the value, as it does for texts and lists.
    ASSERT_TRUE(RegSetBinary(true, "WindowDataAdmin", nullptr, 0));
    EXPECT_FALSE(RegGetBinary("WindowDataAdmin", all));
}

TEST_F(SandboxTest, PasswordsRoundTripScrambled) {
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "Geheim \"ä\\1"));
    kd::reg::Value stored = Stored(Root::CurrentUser, kProductKey, "FaxServerPass");
    // Passwords are stored as binary records of one fixed size, whatever the password's length.
    EXPECT_EQ(stored.type, kd::reg::kTypeBinary);
    ASSERT_EQ(stored.data.size(), kPasswordRecordSize);
    EXPECT_EQ(stored.data.find("Geheim"), std::string::npos);
    // The clear text appears neither in the stored value nor anywhere in the hive file.
    EXPECT_EQ(kd::test::ReadFile(kd::reg::UserHivePath()).find("Geheim"), std::string::npos);
    char buf[64];
    ASSERT_TRUE(RegGetPassword("FaxServerPass", buf, sizeof buf));
    EXPECT_STREQ(buf, "Geheim \"ä\\1");

    // The same password twice gives different records: check values and filler are random.
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "Geheim \"ä\\1"));
    EXPECT_NE(Stored(Root::CurrentUser, kProductKey, "FaxServerPass").data, stored.data);

    // At most 63 bytes, cut at a character boundary.
    std::string longest = std::string(62, 'p') + "ä";
    // This is 62 bytes plus the 2-byte ä, 64 in all. The limit of 63 would split the ä, so the
    // whole character is dropped.
    ASSERT_TRUE(RegSetPassword(false, "KXTP2IWAPass", longest.c_str()));
    std::string clear;
    ASSERT_TRUE(RegGetPassword("KXTP2IWAPass", clear));
    EXPECT_EQ(clear, std::string(62, 'p'));
    // With 70 single-byte characters, the cut falls cleanly at 63.
    ASSERT_TRUE(RegSetPassword(false, "KXTP2IWAPass", std::string(70, 'q').c_str()));
    ASSERT_TRUE(RegGetPassword("KXTP2IWAPass", clear));
    EXPECT_EQ(clear, std::string(63, 'q'));

    // A null password deletes the record; the read that follows fails with ENOENT.
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", nullptr));
    EXPECT_FALSE(RegGetPassword("FaxServerPass", clear));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(SandboxTest, PasswordStoredInTheClearIsReadAsItIsAndRewrittenScrambled) {
    // A plain text under a password name is read as the password itself.
    ASSERT_TRUE(RegSetString(false, "FaxServerPass", "admin-set"));
    std::string clear;
    ASSERT_TRUE(RegGetPassword("FaxServerPass", clear));
    EXPECT_EQ(clear, "admin-set");
    // Writing it back through the password setter turns it into a scrambled binary record.
    ASSERT_TRUE(RegSetPassword(false, "FaxServerPass", clear.c_str()));
    EXPECT_EQ(Stored(Root::LocalMachine, kProductKey, "FaxServerPass").type, kd::reg::kTypeBinary);
    ASSERT_TRUE(RegGetPassword("FaxServerPass", clear));
    EXPECT_EQ(clear, "admin-set");
}

TEST_F(SandboxTest, PasswordWithMismatchingCheckValuesReadsAsEmpty) {
    uint8_t record[kPasswordRecordSize];
    ASSERT_TRUE(MakePasswordRecord("secret", record));
    // The fourth byte is the second copy of the check value's high byte; the bytes before it
    // unscramble as they did, so the copies now differ.
    record[3] ^= 0x40;
    ASSERT_TRUE(RegSetBinary(true, "FaxServerPass", record, sizeof record));
    // A machine value does not stand in for a user value that is present but unreadable.
    ASSERT_TRUE(RegSetPassword(false, "FaxServerPass", "machine"));
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    // The read fails with EBADMSG and clears the buffer. It does not fall back to the machine's
    // "machine".
    EXPECT_FALSE(RegGetPassword("FaxServerPass", buf, sizeof buf));
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_TRUE(AllZero(buf, sizeof buf));

    // Records of another size or type do not read either.
    ASSERT_TRUE(RegSetBinary(true, "FaxServerPass", record, 67));
    EXPECT_FALSE(RegGetPassword("FaxServerPass", buf, sizeof buf));
    // A number under the password name is not read as a password.
    ASSERT_TRUE(RegSetNumber(true, "FaxServerPass", 1));
    EXPECT_FALSE(RegGetPassword("FaxServerPass", buf, sizeof buf));
}

TEST_F(SandboxTest, PasswordKeyAndRegisterStartComeFromTheMachineHive) {
    // 16 key bytes and 8 start bytes: the sizes the machine hive must hold for these values to be
    // used.
    const std::string key = "0123456789abcdef";
    const std::string iv = "\x01\x02\x03\x04\x05\x06\x07\x08";
    ASSERT_TRUE(RegSetBinary(false, "PasswordKey", key.data(), key.size()));
    ASSERT_TRUE(RegSetBinary(false, "PasswordIV", iv.data(), iv.size()));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "with the site key"));
    std::string record = Stored(Root::CurrentUser, kProductKey, "FaxServerPass").data;
    ASSERT_EQ(record.size(), kPasswordRecordSize);

    // Unscrambled by hand with the machine's key and start the record is what the layout says.
    kd::scramble::Blowfish cipher(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    std::string clear = record;
    // The 8 start bytes 01..08, taken in order as a big-endian number, give this register start.
    kd::scramble::Unscramble(cipher, 0x0102030405060708ull,
                             reinterpret_cast<uint8_t*>(clear.data()), clear.size());
    // The first two bytes repeat as bytes 2 and 3: the check value is stored twice.
    EXPECT_EQ(clear.substr(0, 2), clear.substr(2, 2));
    // Bytes 4 to 21 hold the 17-character password and its terminator.
    EXPECT_EQ(clear.substr(4, 18), std::string("with the site key\0", 18));

    std::string back;
    ASSERT_TRUE(RegGetPassword("FaxServerPass", back));
    EXPECT_EQ(back, "with the site key");

    // A key value of the wrong size is not used (the built-in key is) and is logged.
    ASSERT_TRUE(RegSetBinary(false, "PasswordKey", "short", 5));
    ASSERT_TRUE(RegSetBinary(false, "PasswordIV", nullptr, 0));
    ASSERT_TRUE(RegSetPassword(true, "Other", "built-in"));
    ASSERT_TRUE(RegGetPassword("Other", back));
    EXPECT_EQ(back, "built-in");
    char log[4096];
    ASSERT_TRUE(GetLogFilePath(log, sizeof log, nullptr));
    // Waits up to 5 s for the line to appear in the log file.
    EXPECT_TRUE(kd::test::WaitForLine(log, "PasswordKey is not binary of 16 bytes",
                                      std::chrono::seconds(5)));
}

TEST_F(SandboxTest, CreateKeyPathAndDeleteTree) {
    // Every missing level of the path is created.
    ASSERT_TRUE(RegCreateKeyPath(Root::CurrentUser, "SOFTWARE\\HALVORIN\\ZORVKX\\Contacts\\Deep"));
    EXPECT_TRUE(
        kd::reg::KeyExists(Root::CurrentUser, "software\\halvorin\\zorvkx\\contacts\\deep"));
    ASSERT_TRUE(RegSetNumber(true, "Contacts\\Deep\\Leaf", 1));
    ASSERT_TRUE(RegSetNumber(true, "Contacts\\Other", 2));
    ASSERT_TRUE(RegSetNumber(true, "Kept", 3));

    // The path matches in any case. The key goes with all its subkeys and values, while Kept in
    // the parent stays.
    ASSERT_TRUE(RegDeleteTree(Root::CurrentUser, "SOFTWARE\\HALVORIN\\ZORVKX\\CONTACTS"));
    EXPECT_FALSE(kd::reg::KeyExists(Root::CurrentUser, "SOFTWARE\\HALVORIN\\ZORVKX\\Contacts"));
    // A value inside the deleted tree now reads as missing, 0.
    EXPECT_EQ(RegGetNumber("Contacts\\Deep\\Leaf"), 0u);
    EXPECT_EQ(RegGetNumber("Kept"), 3u);
    // Deleting a tree that no longer exists fails with ENOENT, unlike deleting a value twice.
    EXPECT_FALSE(RegDeleteTree(Root::CurrentUser, "SOFTWARE\\HALVORIN\\ZORVKX\\Contacts"));
    EXPECT_EQ(errno, ENOENT);

    // The classes root is the machine hive's SOFTWARE\Classes.
    ASSERT_TRUE(RegCreateKeyPath(Root::ClassesRoot, "tel\\shell\\open\\command"));
    EXPECT_TRUE(kd::reg::KeyExists(Root::LocalMachine, "SOFTWARE\\Classes\\tel\\shell\\open"));
    ASSERT_TRUE(RegDeleteTree(Root::ClassesRoot, "tel"));
    EXPECT_FALSE(kd::reg::KeyExists(Root::LocalMachine, "SOFTWARE\\Classes\\tel"));
}

TEST_F(SandboxTest, DamagedHiveIsLoggedAndItsValuesStillRead) {
    kd::test::WriteFile(kd::reg::MachineHivePath(),
                        "REGEDIT4\n\n[SOFTWARE\\HALVORIN\\ZORVKX]\n\"FaxServerName\"=\"m\"\n"
                        "\"Broken\"=hex:0x\n\"KXTPTimeout\"=dword:00000258\n");
    std::string s;
    ASSERT_TRUE(RegGetString("FaxServerName", s));
    EXPECT_EQ(s, "m");
    EXPECT_EQ(RegGetNumber("KXTPTimeout"), 600u);
    // Only the damaged line is skipped. Values before and after it still read.
    EXPECT_FALSE(RegGetString("Broken", s));
    char log[4096];
    ASSERT_TRUE(GetLogFilePath(log, sizeof log, nullptr));
    // The log names the file and the line number of the damage.
    EXPECT_TRUE(kd::test::WaitForLine(
        log, "error: registry: " + kd::reg::MachineHivePath() + " line 5: hex value with bytes",
        std::chrono::seconds(5)));
}

// Eric Young's published vectors for the cipher, and one with a 16-byte key as ours has.
TEST(Blowfish, PublishedVectors) {
    struct Vector {
        const char* key;
        uint64_t plain, cipher;
    };
    const Vector vectors[] = {
        {"0000000000000000", 0x0000000000000000ull, 0x4EF997456198DD78ull},
        {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull, 0x51866FD5B85ECB8Aull},
        {"3000000000000000", 0x1000000000000001ull, 0x7D856F9A613063F2ull},
        {"1111111111111111", 0x1111111111111111ull, 0x2466DD878B963C9Dull},
        {"0123456789ABCDEF", 0x1111111111111111ull, 0x61F9C3802281B096ull},
        {"FEDCBA9876543210", 0x0123456789ABCDEFull, 0x0ACEAB0FC6A0A28Dull},
        {"7CA110454A1A6E57", 0x01A1D6D039776742ull, 0x59C68245EB05282Bull},
        {"F0E1D2C3B4A5968778695A4B3C2D1E0F", 0xFEDCBA9876543210ull, 0x93142887EE3BE15Cull},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.key);
        std::vector<uint8_t> key;
        // Each pair of hex characters becomes one key byte; the last vector's 32 characters give
        // the 16-byte key.
        for (size_t i = 0; v.key[i]; i += 2)
            key.push_back(static_cast<uint8_t>(std::stoi(std::string(v.key + i, 2), nullptr, 16)));
        kd::scramble::Blowfish bf(key.data(), key.size());
        // The 64-bit block is split into halves, with the high 32 bits on the left.
        uint32_t l = static_cast<uint32_t>(v.plain >> 32), r = static_cast<uint32_t>(v.plain);
        bf.Encrypt(l, r);
        EXPECT_EQ((uint64_t{l} << 32) | r, v.cipher);
        // Decrypting in place must return the original block.
        bf.Decrypt(l, r);
        EXPECT_EQ((uint64_t{l} << 32) | r, v.plain);
    }
}

// The keystream feeds the clear text back: a changed byte changes everything after it and
// nothing before, and unscrambling undoes scrambling.
TEST(Blowfish, KeystreamFeedsTheClearTextBack) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    kd::scramble::Blowfish bf(key, sizeof key);
    const uint64_t iv = 0x1122334455667788ull;
    uint8_t a[32], b[32];
    for (int i = 0; i < 32; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 7);
    // The two buffers differ only in bit 0 of byte 10.
    b[10] ^= 1;
    kd::scramble::Scramble(bf, iv, a, sizeof a);
    kd::scramble::Scramble(bf, iv, b, sizeof b);
    // Bytes before the change scramble identically, since their keystream depends only on earlier
    // clear bytes.
    EXPECT_EQ(std::memcmp(a, b, 10), 0);
    // Byte 10 differs by exactly the flipped bit, because its keystream byte is the same in both.
    EXPECT_EQ(a[10] ^ b[10], 1);
    int differ = 0;
    for (int i = 11; i < 32; ++i) differ += a[i] != b[i];
    // At least 18 of the 21 later bytes must differ; a few may match by chance.
    EXPECT_GE(differ, 18);

    // The first byte is the clear byte combined with the lowest byte of E(iv)'s right half.
    uint32_t l = 0x11223344, r = 0x55667788;
    bf.Encrypt(l, r);
    // The clear a[0] was 0 * 7 = 0, so the scrambled byte equals the keystream byte.
    EXPECT_EQ(a[0], static_cast<uint8_t>(0 ^ (r & 0xff)));

    kd::scramble::Unscramble(bf, iv, a, sizeof a);
    // Unscrambling with the same key and start restores every clear byte.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(a[i], static_cast<uint8_t>(i * 7)) << i;
}
