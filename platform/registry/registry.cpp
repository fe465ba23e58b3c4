#include "platform/registry/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::reg {
namespace {

// At most this many damaged lines of one file are listed in the log.
constexpr size_t kListedLines = 10;

// The sink, the set and the cache below are never destroyed: threads that run on by themselves
// may still read settings while the exit handlers take the other statics down.
std::mutex g_mutex;  // guards the sink and the set of reported files
DiagnosticsSink& g_sink = *new DiagnosticsSink;
std::set<std::string>& g_reported = *new std::set<std::string>;

void Diagnose(const std::string& line) {
    DiagnosticsSink sink;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        sink = g_sink;
    }
    if (!sink) return;
    try {
        sink(line);
    } catch (...) {
        // A report must never break the read or write that found the damage.
    }
}

// True the first time this process sees this version of a damaged file, so a reader that
// polls a setting does not log the same damage again and again.
bool FirstReport(const std::string& path, std::string_view raw) {
    std::string signature = path + "|" + std::to_string(raw.size()) + "|" +
                            std::to_string(std::hash<std::string_view>{}(raw));
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_reported.size() > 256) g_reported.clear();
    return g_reported.insert(signature).second;
}

std::string FolderOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

struct Loaded {
    Hive hive;
    std::string raw;
    bool damaged = false;
};

// Comment lines are read past and not written back; an administrator's notes must not vanish
// without a copy either.
bool HasComments(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        size_t first = text.find_first_not_of(" \t", pos);
        if (first < nl && text[first] == ';') return true;
        pos = nl + 1;
    }
    return false;
}

bool ReadHiveFile(const std::string& path, Loaded& out, struct stat* identity = nullptr) {
    if (!kd::sys::ReadWholeFile(path, out.raw, kMaxHiveBytes, identity)) {
        int e = errno;
        out.raw.clear();
        if (e == ENOENT) return true;  // a missing hive is an empty hive
        if (e == EFBIG && FirstReport(path, "EFBIG"))
            Diagnose("error: registry: " + path + " is larger than " +
                     std::to_string(kMaxHiveBytes) + " bytes; it is neither read nor written");
        errno = e;
        return false;
    }
    std::vector<ParseProblem> problems;
    out.damaged = !ParseHive(out.raw, out.hive, &problems);
    if (out.damaged && FirstReport(path, out.raw)) {
        Diagnose("error: registry: " + path +
                 " is damaged; its readable values are used and a copy is kept before the next "
                 "write");
        for (size_t i = 0; i < problems.size() && i < kListedLines; ++i) {
            const ParseProblem& p = problems[i];
            Diagnose("error: registry: " + path +
                     (p.line > 0 ? " line " + std::to_string(p.line) : std::string()) + ": " +
                     p.what);
        }
        if (problems.size() > kListedLines)
            Diagnose("error: registry: " + path + ": further damaged lines not listed");
    }
    return true;
}

// Readers poll settings all the time; parsing a hive again only pays when the file changed.
// Writers replace the file by a rename, so a new version is always a new inode, and a file
// edited in place changes its size or times.
struct CachedHive {
    struct stat identity {};
    std::shared_ptr<const Hive> hive;
};
std::mutex g_cacheMutex;
std::map<std::string, CachedHive>& g_cache = *new std::map<std::string, CachedHive>;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The parsed hive of `path`: from the cache while the file is the one parsed last, else read.
bool ReadHiveCached(const std::string& path, std::shared_ptr<const Hive>& out) {
    struct stat now {};
    if (stat(path.c_str(), &now) == 0) {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        auto it = g_cache.find(path);
        if (it != g_cache.end() && SameFile(now, it->second.identity)) {
            out = it->second.hive;
            return true;
        }
    }
    Loaded l;
    struct stat identity {};
    if (!ReadHiveFile(path, l, &identity)) return false;
    auto hive = std::make_shared<const Hive>(std::move(l.hive));
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        if (g_cache.size() > 16) g_cache.clear();
        if (identity.st_ino != 0)
            g_cache[path] = CachedHive{identity, hive};
        else
            g_cache.erase(path);  // no file: an empty hive, nothing to remember
    }
    out = std::move(hive);
    return true;
}

std::string ErrorText(int e) {
    char buf[256];
    return strerror_r(e, buf, sizeof buf);  // the GNU form returns the text
}

std::string TimeStamp() {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Keeps the original beside the hive before it is replaced: "damaged" or "comments".
bool KeepCopy(const std::string& path, const std::string& raw, unsigned mode, const char* why) {
    std::string base = path + "." + why + "-" + TimeStamp();
    std::string copy = base;
    struct stat st {};
    for (int n = 2; lstat(copy.c_str(), &st) == 0; ++n) {
        if (n > 100) {
            errno = EEXIST;
            return false;
        }
        copy = base + "-" + std::to_string(n);
    }
    if (!kd::sys::WriteFileAtomic(copy, raw, mode)) {
        int e = errno;
        Diagnose("error: registry: cannot keep a copy of " + path + ": " + ErrorText(e) +
                 "; the hive is not written");
        errno = e;
        return false;
    }
    if (std::string_view(why) == "damaged")
        Diagnose("error: registry: the damaged " + path + " is kept as " + copy);
    else
        Diagnose("warning: registry: " + path + " had comments, which are not written back; " +
                 "it is kept as " + copy);
    return true;
}

bool ModifyHiveFile(const std::string& path, bool userHive,
                    const std::function<int(Hive&)>& change) {
    // The user hive holds scrambled passwords: only its owner reads it.
    const unsigned mode = userHive ? 0600 : 0644;
    if (!kd::sys::MakeDirs(FolderOf(path), 0755)) return false;
    kd::sys::FileLock lock(path + ".lock");
    if (!lock.locked()) return false;
    Loaded cur;
    if (!ReadHiveFile(path, cur)) return false;
    const Hive before = cur.hive;
    if (int e = change(cur.hive); e != 0) {
        errno = e;
        return false;
    }
    // Nothing to do (a key that exists, a value set as it was): the file, and whatever a
    // person wrote into it, stays as it is.
    if (cur.hive == before) {
        errno = 0;
        return true;
    }
    std::string text = SerializeHive(cur.hive);
    if (text.size() > kMaxHiveBytes) {
        errno = EFBIG;
        return false;
    }
    if (cur.damaged && !KeepCopy(path, cur.raw, mode, "damaged")) return false;
    if (!cur.damaged && HasComments(cur.raw) && !KeepCopy(path, cur.raw, mode, "comments"))
        return false;
    if (!kd::sys::WriteFileAtomic(path, text, mode)) return false;
    errno = 0;
    return true;
}

}  // namespace

std::string UserHivePath() {
    return kd::sys::JoinPath(kd::sys::UserConfigHome(), "KELDORA/user.reg");
}

std::string MachineHivePath() {
    return kd::sys::MachinePath("/etc/KELDORA/machine.reg");
}

std::string HivePathOf(Root root) {
    return root == Root::CurrentUser ? UserHivePath() : MachineHivePath();
}

std::string HiveKeyPath(Root root, std::string_view keyPath) {
    if (root != Root::ClassesRoot) return std::string(keyPath);
    std::string p = "SOFTWARE\\Classes";
    if (!SplitKeyPath(keyPath).empty()) {
        p += "\\";
        p += keyPath;
    }
    return p;
}

void SetDiagnosticsSink(DiagnosticsSink sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = std::move(sink);
}

bool HasDiagnosticsSink() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<bool>(g_sink);
}

namespace {
// The hive of `root` as last read, shared; null only on failure.
std::shared_ptr<const Hive> SharedHive(Root root) {
    try {
        std::shared_ptr<const Hive> h;
        if (!ReadHiveCached(HivePathOf(root), h)) return nullptr;
        errno = 0;
        return h;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return nullptr;
    }
}
}  // namespace

bool LoadHive(Root root, Hive& out) {
    std::shared_ptr<const Hive> h = SharedHive(root);
    if (!h) return false;
    try {
        out = *h;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    errno = 0;
    return true;
}

bool ExportHive(Root root, std::string& text) {
    Hive h;
    if (!LoadHive(root, h)) return false;
    text = SerializeHive(h);
    return true;
}

bool GetValue(Root root, std::string_view keyPath, std::string_view name, Value& out) {
    std::shared_ptr<const Hive> h = SharedHive(root);
    if (!h) return false;
    const Key* k = h->Find(HiveKeyPath(root, keyPath));
    const Value* v = k ? k->FindValue(name) : nullptr;
    if (!v) {
        errno = ENOENT;
        return false;
    }
    out = *v;
    errno = 0;
    return true;
}

bool KeyExists(Root root, std::string_view keyPath) {
    std::shared_ptr<const Hive> h = SharedHive(root);
    if (!h) return false;
    if (!h->Find(HiveKeyPath(root, keyPath))) {
        errno = ENOENT;
        return false;
    }
    return true;
}

bool EnumKey(Root root, std::string_view keyPath, std::vector<std::string>* subkeys,
             std::vector<Value>* values) {
    std::shared_ptr<const Hive> h = SharedHive(root);
    if (!h) return false;
    const Key* k = h->Find(HiveKeyPath(root, keyPath));
    if (!k) {
        errno = ENOENT;
        return false;
    }
    if (subkeys) {
        subkeys->clear();
        for (const Key& s : k->subkeys) subkeys->push_back(s.name);
    }
    if (values) *values = k->values;
    return true;
}

bool ModifyHive(Root root, const std::function<int(Hive&)>& change) {
    try {
        return ModifyHiveFile(HivePathOf(root), root == Root::CurrentUser, change);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;  // the file is replaced only as a whole, so it was not touched
        return false;
    }
}

bool SetValue(Root root, std::string_view keyPath, const Value& value) {
    if (!IsValidValueName(value.name)) {
        errno = EINVAL;
        return false;
    }
    std::string full = HiveKeyPath(root, keyPath);
    return ModifyHive(root, [&](Hive& h) {
        Key* k = h.Create(full);
        if (!k) return EINVAL;
        k->SetValue(value);
        return 0;
    });
}

bool DeleteValue(Root root, std::string_view keyPath, std::string_view name) {
    std::string full = HiveKeyPath(root, keyPath);
    return ModifyHive(root, [&](Hive& h) {
        Key* k = h.Find(full);
        return k && k->DeleteValue(name) ? 0 : ENOENT;
    });
}

bool CreateKey(Root root, std::string_view keyPath) {
    std::string full = HiveKeyPath(root, keyPath);
    return ModifyHive(root, [&](Hive& h) { return h.Create(full) ? 0 : EINVAL; });
}

bool DeleteTree(Root root, std::string_view keyPath) {
    if (SplitKeyPath(keyPath).empty()) {
        errno = EINVAL;
        return false;
    }
    std::string full = HiveKeyPath(root, keyPath);
    return ModifyHive(root, [&](Hive& h) { return h.DeleteTree(full) ? 0 : errno; });
}

}  // namespace kd::reg
