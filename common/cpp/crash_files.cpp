// The crash files of the log folder: their names, and pruning the old ones at start.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "common/cpp/crash.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"

namespace {

// However full the folder is, the search for a free name ends.
constexpr unsigned kMaxNameAttempts = 4096;

// A crash file of the log folder and the time it was last written.
struct CrashFile {
    std::string path;
    time_t written = 0;
};

// The suffix check ignores case and needs at least one character before it, so a file named just
// ".dmp" is not counted.
bool IsCrashFileName(const char* name) {
    std::string_view n(name);
    return (n.size() > 4 && EndsWithNoCase(n, ".dmp")) ||
           (n.size() > 7 && EndsWithNoCase(n, ".report"));
}

}  // namespace

// The folder name is joined straight to each file name, so it ends in a slash. A failed unlink is
// logged and not counted.
int PruneCrashFiles(int days, int keep) {
    char folder[4096];
    if (!GetLogFolder(folder, sizeof folder)) return 0;
    DIR* dir = opendir(folder);
    if (!dir) return 0;
    std::vector<CrashFile> files;
    while (dirent* e = readdir(dir)) {
        if (!IsCrashFileName(e->d_name)) continue;
        std::string path = std::string(folder) + e->d_name;
        struct stat st {};
        // Folders do not count and are never deleted; a link is judged (and deleted) as itself.
        if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        files.push_back({path, st.st_mtime});
    }
    closedir(dir);
    // Newest first; files written at the same second keep their directory order.
    std::stable_sort(files.begin(), files.end(),
                     [](const CrashFile& a, const CrashFile& b) { return a.written > b.written; });
    const time_t oldest = time(nullptr) - static_cast<time_t>(days) * 86400;
    int deleted = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        // A file stays only if it is both recent and among the first `keep`. For example, with
        // days 7 and keep 10, the 11th newest is deleted even at one day old; keep 0 deletes every
        // one.
        if (files[i].written >= oldest && static_cast<long>(i) < keep) continue;
        if (unlink(files[i].path.c_str()) == 0)
            ++deleted;
        else
            LogSystemError(StrFormat("unlink(%s)", files[i].path.c_str()).c_str(),
                           static_cast<uint32_t>(errno));
    }
    return deleted;
}

namespace kd::crash {

int CreateDumpFile(const std::string& folder, const std::string& program, TimeValue t,
                   std::string* path) {
    // Only an existing name moves on to the next number, and any other error stops at once. For
    // example, with t 0x1a2b and two names taken, the file gets "00001a2d"; the sum wraps around
    // at 32 bits.
    for (unsigned n = 0; n < kMaxNameAttempts; ++n) {
        std::string name = StrFormat("%s_%s.%08x.dmp", folder.c_str(), program.c_str(),
                                     static_cast<uint32_t>(t) + n);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            if (path) *path = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    errno = EEXIST;
    return -1;
}

// The suffix is matched regardless of case ("a.DMP" gives "a.report"); a name without it gets
// ".report" appended whole.
std::string ReportPathFor(const std::string& dumpPath) {
    std::string p = dumpPath;
    if (EndsWithNoCase(p, ".dmp")) p.resize(p.size() - 4);
    return p + ".report";
}

}  // namespace kd::crash
