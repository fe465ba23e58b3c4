#include "common/cpp/settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/cpp/log.h"
#include "common/cpp/scramble.h"
#include "common/cpp/textutil.h"

namespace {

using kd::reg::Root;
using kd::reg::Value;

// Where the machine hive may name its own scrambling key and register start (binary values of
// 16 and 8 bytes under the product key); without them these built-in ones apply.
constexpr const char kPasswordKeyValue[] = "PasswordKey";
constexpr const char kPasswordIvValue[] = "PasswordIV";
constexpr uint8_t kDefaultPasswordKey[16] = {0x5a, 0x1f, 0xc3, 0x87, 0x2e, 0x90, 0x4b, 0xd6,
                                             0x71, 0x08, 0xe5, 0x3c, 0xa9, 0x64, 0x12, 0xbf};
constexpr uint64_t kDefaultPasswordIv = 0x4b454c444f52415aull;

Root ScopeOf(bool user) {
    return user ? Root::CurrentUser : Root::LocalMachine;
}

bool IsTextType(uint32_t type) {
    return type == kd::reg::kTypeString || type == kd::reg::kTypeExpandString;
}

// The bytes a registry query hands out: texts with their terminator, everything else as stored.
std::string RawBytes(const Value& v) {
    return IsTextType(v.type) ? v.data + std::string(1, '\0') : v.data;
}

std::string_view UpToNul(std::string_view s) {
    return s.substr(0, s.find('\0'));
}

bool Fail(int err) {
    errno = err;
    return false;
}

bool Succeed() {
    errno = 0;
    return true;
}

// The value `name` from the user scope, else the machine scope. errno as the last scope left it.
bool Lookup(const char* name, Value& out) {
    RegInstallLogSink();
    if (!name) return Fail(EINVAL);
    std::string key, valueName;
    RegSplitName(name, key, valueName);
    if (kd::reg::GetValue(Root::CurrentUser, key, valueName, out)) return true;
    return kd::reg::GetValue(Root::LocalMachine, key, valueName, out);
}

bool Store(bool user, const char* name, Value v) {
    RegInstallLogSink();
    if (!name) return Fail(EINVAL);
    std::string key;
    RegSplitName(name, key, v.name);
    return kd::reg::SetValue(ScopeOf(user), key, v);
}

// Deleting a value that is not there succeeds: the caller wanted it gone.
bool Remove(bool user, const char* name) {
    RegInstallLogSink();
    if (!name) return Fail(EINVAL);
    std::string key, valueName;
    RegSplitName(name, key, valueName);
    Value existing;
    if (!kd::reg::GetValue(ScopeOf(user), key, valueName, existing) && errno == ENOENT)
        return Succeed();
    if (kd::reg::DeleteValue(ScopeOf(user), key, valueName) || errno == ENOENT) return Succeed();
    return false;
}

void ZeroBuffer(void* buf, size_t size) {
    if (buf && size) std::memset(buf, 0, size);
}

// The text list as a caller receives it: every string terminated, then the final empty string.
std::string ListBytes(const Value& v) {
    std::string list = RawBytes(v);
    if (list.empty() || list.back() != '\0') list.push_back('\0');
    if (list.size() > 1 && list[list.size() - 2] != '\0') list.push_back('\0');
    return list;
}

std::atomic<PasswordStore*> gPasswordStore{nullptr};

bool RandomBytes(void* buf, size_t size) {
    auto* p = static_cast<uint8_t*>(buf);
    while (size > 0) {
        ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    if (size == 0) return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            int e = n < 0 ? errno : EIO;
            close(fd);
            return Fail(e);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

struct PasswordKey {
    uint8_t key[16];
    uint64_t iv;
};

// A binary value of the machine scope of exactly `size` bytes; a value of another form is
// reported once per process, since it means the administrator's key is not being used.
bool MachineBinary(const char* name, size_t size, std::string& out, std::atomic<bool>& warned) {
    Value v;
    int saved = errno;
    bool found = kd::reg::GetValue(Root::LocalMachine, kProductKey, name, v);
    errno = saved;
    if (!found) return false;
    if (v.type == kd::reg::kTypeBinary && v.data.size() == size) {
        out = v.data;
        return true;
    }
    if (!warned.exchange(true))
        LogPrintf("error: registry: %s\\%s is not binary of %zu bytes; the built-in one is used",
                  kProductKey, name, size);
    return false;
}

PasswordKey LoadPasswordKey() {
    static std::atomic<bool> keyWarned{false}, ivWarned{false};
    PasswordKey k{};
    std::memcpy(k.key, kDefaultPasswordKey, sizeof k.key);
    k.iv = kDefaultPasswordIv;
    std::string bytes;
    if (MachineBinary(kPasswordKeyValue, sizeof k.key, bytes, keyWarned))
        std::memcpy(k.key, bytes.data(), sizeof k.key);
    if (MachineBinary(kPasswordIvValue, 8, bytes, ivWarned)) {
        k.iv = 0;
        for (char c : bytes) k.iv = k.iv << 8 | static_cast<uint8_t>(c);  // left half first
    }
    return k;
}

}  // namespace

void RegInstallLogSink() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!kd::reg::HasDiagnosticsSink())
            kd::reg::SetDiagnosticsSink(
                [](const std::string& line) { LogPrintf("%s", line.c_str()); });
    });
}

void RegSplitName(const char* name, std::string& keyPath, std::string& valueName) {
    std::string full = std::string(kProductKey) + "\\" + (name ? name : "");
    size_t last = full.rfind('\\');
    keyPath = full.substr(0, last);
    valueName = full.substr(last + 1);
}

bool RegGetString(const char* name, char* buf, size_t size) {
    ZeroBuffer(buf, size);
    if (!buf || size == 0) return Fail(EINVAL);
    Value v;
    if (!Lookup(name, v)) return false;
    StrCopy(buf, size, UpToNul(RawBytes(v)));
    return Succeed();
}

bool RegGetString(const char* name, std::string& out) {
    out.clear();
    Value v;
    if (!Lookup(name, v)) return false;
    out = std::string(UpToNul(RawBytes(v)));
    return Succeed();
}

bool RegSetString(bool user, const char* name, const char* text) {
    if (!text) return Remove(user, name);
    return Store(user, name, kd::reg::StringValue({}, text));
}

uint32_t RegGetNumber(const char* name) {
    Value v;
    if (!Lookup(name, v)) return 0;
    uint32_t number = 0;
    if (kd::reg::DwordOf(v, number)) {
        errno = 0;
        return number;
    }
    if (IsTextType(v.type)) {
        // Someone wrote the number as text into the file: take the decimal they meant.
        size_t used = 0;
        std::string_view text = Trim(UpToNul(v.data));
        long n = ParseDecimalPrefix(text, &used);
        if (used == 0 || used != text.size() || n < 0 || n > 0xffffffffL) {
            errno = EINVAL;
            return 0;
        }
        errno = 0;
        return static_cast<uint32_t>(n);
    }
    // Other types as a 4-byte buffer would receive them: little endian, longer ones do not fit.
    if (v.data.size() > 4) {
        errno = ERANGE;
        return 0;
    }
    for (size_t i = v.data.size(); i-- > 0;) number = number << 8 | static_cast<uint8_t>(v.data[i]);
    errno = 0;
    return number;
}

bool RegSetNumber(bool user, const char* name, uint32_t value) {
    return Store(user, name, kd::reg::DwordValue({}, value));
}

bool RegGetList(const char* name, char* buf, size_t size) {
    ZeroBuffer(buf, size);
    if (!buf || size == 0) return Fail(EINVAL);
    Value v;
    if (!Lookup(name, v)) return false;
    std::string list = ListBytes(v);
    if (list.size() > size) return Fail(ERANGE);
    std::memcpy(buf, list.data(), list.size());
    return Succeed();
}

bool RegGetList(const char* name, std::vector<std::string>& out) {
    out.clear();
    Value v;
    if (!Lookup(name, v)) return false;
    std::string list = ListBytes(v);
    size_t pos = 0;
    while (pos < list.size() && list[pos] != '\0') {
        size_t end = list.find('\0', pos);
        out.push_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
    return Succeed();
}

bool RegSetList(bool user, const char* name, const char* data, size_t bytes) {
    if (!data) return Remove(user, name);
    return Store(user, name,
                 kd::reg::BinaryValue({}, std::string(data, bytes), kd::reg::kTypeMultiString));
}

bool RegSetList(bool user, const char* name, const std::vector<std::string>& items) {
    std::string bytes;
    for (const std::string& item : items) {
        // An empty or NUL-holding string would end the list early when read back.
        if (item.empty() || item.find('\0') != std::string::npos) return Fail(EINVAL);
        bytes += item;
        bytes.push_back('\0');
    }
    bytes.push_back('\0');
    return RegSetList(user, name, bytes.data(), bytes.size());
}

bool RegGetBinary(const char* name, void* buf, size_t size) {
    ZeroBuffer(buf, size);
    if (!buf || size == 0) return Fail(EINVAL);
    Value v;
    if (!Lookup(name, v)) return false;
    std::string bytes = RawBytes(v);
    std::memcpy(buf, bytes.data(), std::min(size, bytes.size()));
    return Succeed();
}

bool RegGetBinary(const char* name, std::string& out) {
    out.clear();
    Value v;
    if (!Lookup(name, v)) return false;
    out = RawBytes(v);
    return Succeed();
}

bool RegSetBinary(bool user, const char* name, const void* data, size_t size) {
    if (!data) return Remove(user, name);
    return Store(user, name,
                 kd::reg::BinaryValue({}, std::string(static_cast<const char*>(data), size)));
}

bool MakePasswordRecord(const char* text, uint8_t (&record)[kPasswordRecordSize]) {
    if (!text) return Fail(EINVAL);
    // The filler after the terminator and the check value are random, so equal passwords do
    // not give equal records.
    uint16_t check = 0;
    if (!RandomBytes(record + 4, kPasswordRecordSize - 4) || !RandomBytes(&check, sizeof check))
        return false;
    record[0] = record[2] = static_cast<uint8_t>(check & 0xff);
    record[1] = record[3] = static_cast<uint8_t>(check >> 8);
    size_t n = Utf8PrefixLength(text, kPasswordMaxBytes);
    std::memcpy(record + 4, text, n);
    record[4 + n] = 0;
    PasswordKey k = LoadPasswordKey();
    kd::scramble::Blowfish cipher(k.key, sizeof k.key);
    kd::scramble::Scramble(cipher, k.iv, record, kPasswordRecordSize);
    return Succeed();
}

bool OpenPasswordRecord(const uint8_t* record, size_t size, std::string& text) {
    text.clear();
    if (!record || size != kPasswordRecordSize) return Fail(EBADMSG);
    uint8_t clear[kPasswordRecordSize];
    std::memcpy(clear, record, sizeof clear);
    PasswordKey k = LoadPasswordKey();
    kd::scramble::Blowfish cipher(k.key, sizeof k.key);
    kd::scramble::Unscramble(cipher, k.iv, clear, sizeof clear);
    if (clear[0] != clear[2] || clear[1] != clear[3]) return Fail(EBADMSG);
    clear[kPasswordRecordSize - 1] = 0;  // the text ends at its 64th byte at the latest
    text = reinterpret_cast<const char*>(clear + 4);
    std::memset(clear, 0, sizeof clear);
    return Succeed();
}

bool RegGetPassword(const char* name, std::string& out) {
    out.clear();
    PasswordStore* store = gPasswordStore.load();
    if (!store) {
        Value v;
        if (!Lookup(name, v)) return false;
        return PasswordOfValue(v, out);
    }
    RegInstallLogSink();
    if (!name) return Fail(EINVAL);
    std::string key, valueName;
    RegSplitName(name, key, valueName);
    Value v;
    if (kd::reg::GetValue(Root::CurrentUser, key, valueName, v)) return PasswordOfValue(v, out);
    if (store->Find(name, out) == PasswordStore::Found::kYes) return Succeed();
    out.clear();
    if (!kd::reg::GetValue(Root::LocalMachine, key, valueName, v)) return false;
    return PasswordOfValue(v, out);
}

void RegSetPasswordStore(PasswordStore* store) {
    gPasswordStore.store(store);
}

PasswordStore* RegPasswordStore() {
    return gPasswordStore.load();
}

bool PasswordOfValue(const Value& v, std::string& out) {
    out.clear();
    if (IsTextType(v.type)) {
        // An administrator may store a password in the clear; it is read as it is.
        std::string_view text = UpToNul(v.data);
        out = std::string(text.substr(0, Utf8PrefixLength(text, kPasswordMaxBytes)));
        return Succeed();
    }
    if (v.type == kd::reg::kTypeBinary)
        return OpenPasswordRecord(reinterpret_cast<const uint8_t*>(v.data.data()), v.data.size(),
                                  out);
    return Fail(EBADMSG);
}

bool RegGetPassword(const char* name, char* buf, size_t size) {
    ZeroBuffer(buf, size);
    if (!buf || size == 0) return Fail(EINVAL);
    std::string text;
    if (!RegGetPassword(name, text)) return false;
    StrCopy(buf, size, text);
    std::fill(text.begin(), text.end(), '\0');
    return Succeed();
}

bool RegSetPassword(bool user, const char* name, const char* text) {
    PasswordStore* store = user && name ? gPasswordStore.load() : nullptr;
    if (store) {
        // The hive's value goes only once the store holds the new one (or none): a value the
        // hive still has would stand in front of the store's.
        if (text ? store->Keep(name, text) : store->Forget(name)) return Remove(true, name);
        if (!text) {
            Remove(true, name);
            return Fail(EIO);
        }
        // The store did not take it: the user hive keeps it, scrambled.
    }
    if (!text) return Remove(user, name);
    uint8_t record[kPasswordRecordSize];
    if (!MakePasswordRecord(text, record)) return false;
    return Store(
        user, name,
        kd::reg::BinaryValue({}, std::string(reinterpret_cast<char*>(record), sizeof record)));
}

bool RegDeleteTree(Root root, const char* keyPath) {
    RegInstallLogSink();
    if (!keyPath || kd::reg::SplitKeyPath(keyPath).empty()) return Fail(EINVAL);
    return kd::reg::DeleteTree(root, keyPath);
}

bool RegCreateKeyPath(Root root, const char* keyPath) {
    RegInstallLogSink();
    if (!keyPath || kd::reg::SplitKeyPath(keyPath).empty()) return Fail(EINVAL);
    return kd::reg::CreateKey(root, keyPath);
}
