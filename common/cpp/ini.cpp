// The profile file of the base library: location search, reads with write-back, checked readers.
// Nothing here logs while it holds a lock of its own or the file lock: the first log line of a
// process reads "maxlogfilesize" through this code, on whatever thread logs first.
#include "common/cpp/ini.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/cpp/ini_file.h"
#include "common/cpp/ini_internal.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace {

constexpr const char* kDefaultFileName = "zorv.kdp";
constexpr const char* kMainSection = "main";
constexpr size_t kMaxFileSize = 1u << 20;  // a profile is a few lines; refuse anything absurd

// The caches below are never destroyed: threads that run on by themselves may still read
// settings while the exit handlers take the other statics down.
std::mutex gMutex;  // the caches below; held only to read or update them
std::string& gFileName = *new std::string(kDefaultFileName);
// file name -> full path, never erased (stable)
std::map<std::string, std::string>& gLocated = *new std::map<std::string, std::string>;
std::optional<std::string>& gBaseDir = *new std::optional<std::string>;
std::atomic<bool> gWriteBackReported{false};
std::atomic<int> gReadErrorReported{0};

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ErrorText(int err) {
    char buf[256];
    const char* s = strerror_r(err, buf, sizeof buf);
    return s ? s : "";
}

std::string Locate(const std::string& name) {
    std::string program = kd::sys::ProgramFolder();
    std::string candidates[] = {
        kd::sys::JoinPath(program, name),
        kd::sys::JoinPath(kd::sys::JoinPath(program, ".."), name),
        kd::sys::JoinPath(kd::sys::JoinPath(program, "../.."), name),
        std::string(),  // the machine data folder, filled below
        kd::sys::JoinPath(kd::sys::TempDir(), name),
    };
    char data[4096];
    if (GetDataFolder(data, sizeof data, LogMachine)) candidates[3] = std::string(data) + name;
    for (const auto& c : candidates)
        if (!c.empty() && Exists(c)) return c;
    // None yet: the first write creates it in the temporary folder.
    return candidates[4];
}

const char* SectionOr(const char* section) {
    return section ? section : kMainSection;
}

// A profile in a folder that every user may write to (the shared temporary folder) counts only
// when it belongs to this user or to root: another user's file there must not steer our
// settings, nor must a link planted there.
bool Trusted(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return true;  // missing: an empty profile
    auto slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "."
                         : slash == 0               ? "/"
                                                    : path.substr(0, slash);
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0 || !(dir.st_mode & S_IWOTH)) return true;
    return st.st_uid == getuid() || st.st_uid == 0;
}

// Reads the document; a missing file is an empty one. False with errno when the file exists
// but cannot be read: such a file must then not be replaced either.
bool Load(const std::string& path, kd::ini::IniDocument& doc) {
    if (!Trusted(path)) {
        errno = EACCES;
        return false;
    }
    std::string text;
    if (!kd::sys::ReadWholeFile(path, text, kMaxFileSize)) {
        if (errno == ENOENT) {
            doc = kd::ini::IniDocument();
            return true;
        }
        return false;
    }
    doc = kd::ini::IniDocument::Parse(text);
    return true;
}

// Changes one key under the file lock, so writers in several processes never lose each other's
// keys. With `onlyIfMissing` a key another writer set meanwhile is left alone. 0 or an errno.
int Update(const std::string& path, const char* section, const char* key,
           const std::optional<std::string>& value, bool onlyIfMissing) {
    kd::sys::FileLock lock(path + ".lock");
    if (!lock.locked()) return errno ? errno : EIO;
    kd::ini::IniDocument doc;
    if (!Load(path, doc)) return errno ? errno : EIO;
    if (onlyIfMissing && doc.Get(section, key)) return 0;
    if (!doc.Set(section, key, value)) return 0;
    unsigned mode = 0644;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (!kd::sys::WriteFileAtomic(path, doc.Serialize(), mode)) return errno ? errno : EIO;
    return 0;
}

// Reads the value (nothing when missing) and writes the key back when it was missing, so the
// file lists every key the program reads.
std::optional<std::string> ReadWithWriteBack(const char* section, const char* key) {
    const char* path = IniLocate(nullptr);
    kd::ini::IniDocument doc;
    if (!Load(path, doc)) {
        int err = errno;
        // Every read would fail alike: say it once per distinct error.
        if (gReadErrorReported.exchange(err) != err)
            LogPrintf("error: config: cannot read '%s' (%s)", path, ErrorText(err).c_str());
        return std::nullopt;
    }
    std::optional<std::string> value = doc.Get(section, key);
    if (!value && kd::ini::ValidSection(section) && kd::ini::ValidKey(key)) {
        int err = Update(path, section, key, std::string(), true);
        // A read-only location (a file an administrator put beside the program) is expected:
        // say so once, not on every read.
        if (err && !gWriteBackReported.exchange(true))
            LogPrintf("error: config: cannot write '%s' (%s)", path, ErrorText(err).c_str());
    }
    return value;
}

std::string BaseDir() {
    {
        std::lock_guard<std::mutex> g(gMutex);
        if (gBaseDir) return *gBaseDir;
    }
    std::string base = ReadWithWriteBack(kMainSection, "basedir").value_or("");
    std::lock_guard<std::mutex> g(gMutex);
    if (!gBaseDir) gBaseDir = base;
    return *gBaseDir;
}

std::string CurrentDir() {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) return buf;
    return kd::sys::ProgramFolder();
}

}  // namespace

void IniSetFileName(const char* fileName) {
    try {
        std::lock_guard<std::mutex> g(gMutex);
        gFileName = fileName && *fileName ? fileName : kDefaultFileName;
    } catch (...) {
        // out of memory: the name stays
    }
}

const char* IniLocate(const char* fileName) {
    try {
        std::lock_guard<std::mutex> g(gMutex);
        std::string name = fileName && *fileName ? fileName : gFileName;
        auto it = gLocated.find(name);
        if (it == gLocated.end()) it = gLocated.emplace(name, Locate(name)).first;
        return it->second.c_str();
    } catch (...) {
        return "";  // out of memory
    }
}

bool IniGetString(const char* section, const char* key, char* buf, size_t size) {
    try {
        if (buf && size) buf[0] = '\0';
        if (!key || !*key) {
            errno = EINVAL;
            return false;
        }
        std::optional<std::string> value = ReadWithWriteBack(SectionOr(section), key);
        if (buf && size && value) StrCopy(buf, size, *value);
        return value.has_value();
    } catch (...) {
        return false;
    }
}

int IniGetYesNo(const char* section, const char* key) {
    char text[16];  // at most 15 characters
    IniGetString(section, key, text, sizeof text);
    if (EqualsNoCase(text, "yes")) return 1;
    if (text[0] && !EqualsNoCase(text, "no"))
        LogPrintf("error: config: %s.%s is not 'yes', 'no' or empty", SectionOr(section),
                  key ? key : "");
    return 0;
}

int IniGetNumber(const char* section, const char* key) {
    char text[16];  // at most 15 characters
    IniGetString(section, key, text, sizeof text);
    long value = ParseDecimalPrefix(text);
    if (value == 0 && text[0] && std::strcmp(text, "0") != 0)
        LogPrintf("error: config: %s.%s is not a number", SectionOr(section), key ? key : "");
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool IniGetPath(const char* section, const char* key, char* buf, size_t size) {
    try {
        char text[PATH_MAX];
        IniGetString(section, key, text, sizeof text);
        if (buf && size) buf[0] = '\0';
        if (!text[0]) return false;
        std::string path = text;
        if (path.front() != '/') {
            std::string base = BaseDir();
            if (!base.empty() && base.front() != '/') base = kd::sys::JoinPath(CurrentDir(), base);
            path = kd::sys::JoinPath(base.empty() ? CurrentDir() : base, path);
        }
        // A cut path would name another file.
        if (!buf || path.size() >= size) {
            errno = ENAMETOOLONG;
            return false;
        }
        StrCopy(buf, size, path);
        return true;
    } catch (...) {
        return false;
    }
}

bool IniSetString(const char* section, const char* key, const char* text) {
    try {
        const char* sec = SectionOr(section);
        if (!key || !kd::ini::ValidSection(sec) || !kd::ini::ValidKey(key) ||
            (text && !kd::ini::ValidValue(text))) {
            LogPrintf(
                "error: config: cannot write %s.%s: the name or value holds a line break or "
                "a reserved character",
                sec, key ? key : "");
            errno = EINVAL;
            return false;
        }
        const char* path = IniLocate(nullptr);
        int err =
            Update(path, sec, key,
                   text ? std::optional<std::string>(text) : std::optional<std::string>(), false);
        if (err) {
            LogPrintf("error: config: cannot write '%s' (%s)", path, ErrorText(err).c_str());
            errno = err;
            return false;
        }
        if (EqualsNoCase(sec, kMainSection) && EqualsNoCase(key, "basedir")) {
            std::lock_guard<std::mutex> g(gMutex);
            gBaseDir.reset();  // the base folder follows its own setting
        }
        return true;
    } catch (...) {
        return false;
    }
}

namespace kd::ini {

void ResetForTest() {
    std::lock_guard<std::mutex> g(gMutex);
    gFileName = kDefaultFileName;
    gLocated.clear();
    gBaseDir.reset();
    gWriteBackReported.store(false);
    gReadErrorReported.store(0);
}

}  // namespace kd::ini
