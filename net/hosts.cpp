// The private hosts table: parsing, lookup, and the file with its search order and reload.
#include "net/hosts.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "common/cpp/log.h"
#include "net/net_internal.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"

namespace kd::net {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Words are views into line. A word starting with '#' ends the line, even as the first word; a '#'
// inside a word stays part of the name.
void ParseLine(std::string_view line, std::vector<HostsEntry>& out) {
    if (line.size() > kHostsMaxLine || line.find('\0') != std::string_view::npos) return;
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && IsBlank(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !IsBlank(line[i])) ++i;
        // Reached only after trailing blanks.
        if (i == start) break;
        std::string_view word = line.substr(start, i - start);
        if (word.front() == '#') break;
        words.push_back(word);
    }
    if (words.size() < 2) return;
    NetAddress address;
    // The copy gives ParseAddress its NUL-terminated text. Brackets and zones are accepted as
    // ParseAddress accepts them, with an interface name turned into its index when the line is
    // parsed.
    if (!ParseAddress(std::string(words[0]).c_str(), &address)) return;
    // Each name becomes its own entry. Duplicates are kept, and lookup takes the first.
    for (size_t w = 1; w < words.size(); ++w) out.push_back({std::string(words[w]), address});
}

// The table of this process: the file chosen once, and what it held when last read.
struct HostsState {
    std::mutex lock;
    // Set once the path is picked; only ResetHostsForTest clears it.
    bool chosen = false;
    std::string path;
    bool haveStamp = false;  // the file existed at the last look
    // Meaningful only while haveStamp is true.
    struct stat stamp {};
    std::vector<HostsEntry> entries;
};

HostsState& State() {
    static auto* state = new HostsState;  // lives as long as the process; threads may still look
    return *state;
}

bool SameStamp(const struct stat& a, const struct stat& b) {
    // Device and inode catch a file replaced by another. Size and the nanosecond modification and
    // change times catch edits in place.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The caller holds s.lock. The path stays fixed for the process, so a file later created in an
// earlier candidate folder is not noticed.
void ChooseOnce(HostsState& s) {
    if (s.chosen) return;
    s.path =
        ChooseHostsFile(HostsFileCandidates(kd::sys::ProgramFolder(), kd::sys::MachineDataDir()));
    s.chosen = true;
}

// Reloads the table when the file's stamp changed; a missing file is an empty table.
void Refresh(HostsState& s) {
    ChooseOnce(s);
    struct stat st {};
    // A file that is gone empties the table and forgets the stamp, so its return forces a reload.
    if (stat(s.path.c_str(), &st) != 0) {
        s.haveStamp = false;
        s.entries.clear();
        return;
    }
    if (s.haveStamp && SameStamp(st, s.stamp)) return;
    // The stamp is stored before reading, so an unreadable or oversized file is logged once and
    // not retried until its stamp changes.
    s.stamp = st;
    s.haveStamp = true;
    s.entries.clear();
    std::string text;
    if (!kd::sys::ReadWholeFile(s.path, text, kHostsMaxFile)) {
        int err = errno;
        LogPrintf("network error: cannot read hosts file %s: %s", s.path.c_str(),
                  err == EFBIG ? "larger than 1 MiB" : NetErrnoName(err));
        return;
    }
    s.entries = ParseHosts(text);
}

}  // namespace

std::vector<HostsEntry> ParseHosts(std::string_view text) {
    std::vector<HostsEntry> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(pos, end - pos);
        // One CR before the LF is dropped: "a\r\nb" gives the lines "a" and "b".
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        ParseLine(line, out);
        // With no newline left, end is text.size(), so pos passes the end and the loop stops. A
        // final line without a line break is still parsed.
        pos = end + 1;
    }
    return out;
}

bool LookupHosts(const std::vector<HostsEntry>& entries, std::string_view name, int familyWish,
                 NetAddress* out) {
    for (const auto& e : entries) {
        if (e.name != name) continue;
        // Any familyWish other than these two accepts both families. out may be null to test
        // presence only.
        if (familyWish == kResolveIPv4 && e.address.family != kFamilyIPv4) continue;
        if (familyWish == kResolveIPv6 && e.address.family != kFamilyIPv6) continue;
        if (out) *out = e.address;
        return true;
    }
    return false;
}

std::vector<std::string> HostsFileCandidates(const std::string& programFolder,
                                             const std::string& machineDataDir) {
    std::vector<std::string> out;
    auto add = [&out](const std::string& folder) {
        std::string path = kd::sys::JoinPath(folder.empty() ? "/" : folder, "hosts");
        for (const auto& p : out)
            if (p == path) return;
        out.push_back(path);
    };
    // Trailing slashes go first, so "/a/b/" gives "/a". A name without a slash gives ".", and a
    // top-level folder gives "/".
    auto parent = [](std::string folder) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        auto slash = folder.rfind('/');
        if (slash == std::string::npos) return std::string(".");
        return slash == 0 ? std::string("/") : folder.substr(0, slash);
    };
    if (!programFolder.empty()) {
        std::string folder = programFolder;
        // For "/opt/k/bin" this tries the hosts file in /opt/k/bin, /opt/k and /opt. add drops
        // repeats, as when the walk stays at "/".
        for (int i = 0; i < 3; ++i) {
            add(folder);
            folder = parent(folder);
        }
    }
    add(kd::sys::JoinPath(machineDataDir, "KELDORA"));
    return out;
}

std::string ChooseHostsFile(const std::vector<std::string>& candidates) {
    for (const auto& c : candidates) {
        struct stat st {};
        if (stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return c;
    }
    // With no regular file found, the last candidate is kept, so a file created there later is
    // read by Refresh. An empty list gives an empty path, whose stat fails, so the table stays
    // empty.
    return candidates.empty() ? std::string() : candidates.back();
}

// The hosts table lookup of ResolveHost, under the table's lock so a reload never overlaps a
// lookup.
bool LookupPrivateHosts(const char* name, int familyWish, NetAddress* out) {
    HostsState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    // Every lookup stats the file, so an edit counts from the next lookup on, without a restart.
    Refresh(s);
    return LookupHosts(s.entries, name, familyWish, out);
}

void ResetHostsForTest() {
    HostsState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    // Clearing chosen and the stamp makes the next use pick the path again and reread the file.
    s.chosen = false;
    s.path.clear();
    s.haveStamp = false;
    s.entries.clear();
}

}  // namespace kd::net

const char* HostsFilePath() {
    kd::net::HostsState& s = kd::net::State();
    std::lock_guard<std::mutex> g(s.lock);
    kd::net::ChooseOnce(s);
    // Points into the state's string; ResetHostsForTest or a later choice replaces it. This call
    // only picks the path and never reads the file.
    return s.path.c_str();
}
