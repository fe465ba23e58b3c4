// Archiving an over-size log at the first line of a process, and when a line takes the log past
// its limit while the process runs.
//
// The log is first renamed aside and archived from there, and only then deleted. A process that
// appends at that moment opens the log by its name, so it creates a fresh log instead of writing
// into a file that is about to be deleted; a writer that had opened the file just before the
// rename still lands in the renamed file, and whatever arrived after the archived part is copied
// over to the fresh log. The entry gets the bare file name without changing the process's
// current directory, which other threads rely on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/cpp/ini.h"
#include "common/cpp/log_file.h"
#include "common/cpp/log_internal.h"
#include "common/cpp/textutil.h"
#include "platform/system/files.h"

namespace {

using kd::logging::OpenLogFile;

constexpr long long kDefaultLimit = 2097152;  // 2 MiB
constexpr size_t kPiece = 16384;

std::string BaseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens a log or its renamed copy for reading: never through a link and never waiting on a FIFO.
int OpenRegular(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Appends bytes [from, end) of `src` to `dst` (created with `mode` as the writer does). True when
// all of it arrived.
bool AppendRange(const std::string& src, off_t from, const std::string& dst, unsigned mode) {
    int in = OpenRegular(src);
    if (in < 0) return false;
    int out = OpenLogFile(dst, mode);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = lseek(in, from, SEEK_SET) == from;
    std::vector<char> buf(kPiece);
    while (ok) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = kd::sys::WriteAll(out, buf.data(), static_cast<size_t>(n));
    }
    close(in);
    if (close(out) != 0) ok = false;
    return ok;
}

// Puts the renamed log back. When a writer has begun a fresh log meanwhile, the old lines are
// added to it rather than replacing it, so neither part is lost.
void PutBack(const std::string& aside, const std::string& logPath, unsigned mode) {
    if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, logPath.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno == EEXIST && AppendRange(aside, 0, logPath, mode)) unlink(aside.c_str());
}

// Writes `file` as the single Deflate entry `entryName` of the new archive. Returns the number
// of bytes archived, or -1.
long long ZipOne(const std::string& archive, const std::string& file, const std::string& entryName,
                 time_t mtime) {
    int in = OpenRegular(file);
    if (in < 0) return -1;
    zipFile zf = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
    if (!zf) {
        close(in);
        return -1;
    }
    zip_fileinfo info{};
    struct tm tmv {};
    localtime_r(&mtime, &tmv);
    info.tmz_date.tm_sec = static_cast<uInt>(tmv.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(tmv.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(tmv.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(tmv.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(tmv.tm_mon);
    info.tmz_date.tm_year = static_cast<uInt>(tmv.tm_year + 1900);
    struct stat st {};
    fstat(in, &st);
    int zip64 = st.st_size >= 0xffffffffLL ? 1 : 0;
    long long total = 0;
    bool ok = zipOpenNewFileInZip64(zf, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    Z_DEFLATED, 9, zip64) == ZIP_OK;
    if (ok) {
        std::vector<char> buf(kPiece);
        for (;;) {
            ssize_t n = read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            if (zipWriteInFileInZip(zf, buf.data(), static_cast<unsigned>(n)) != ZIP_OK) {
                ok = false;
                break;
            }
            total += n;
        }
        if (zipCloseFileInZip(zf) != ZIP_OK) ok = false;
    }
    if (zipClose(zf, nullptr) != ZIP_OK) ok = false;
    close(in);
    return ok ? total : -1;
}

}  // namespace

namespace kd::logging {

long long LogSizeLimit() {
    long long limit = IniGetNumber("main", "maxlogfilesize");
    if (limit < 0) return -1;
    return limit == 0 ? kDefaultLimit : limit;
}

void RotateIfNeeded(const std::string& logPath, long long limit, unsigned fileMode) {
    if (limit < 0) return;
    // Only a regular file is archived: a link must not get some other file's content into an
    // archive.
    struct stat st {};
    long long size = lstat(logPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    if (size <= limit) return;

    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    std::string archive =
        StrFormat("%s.%04d_%02d_%02d_%02d_%02d.zip", logPath.c_str(), tmv.tm_year + 1900,
                  tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
    // At most one archive per minute; claiming the name first also keeps two processes that
    // start together from writing over each other's archive.
    // The archive is as private as the log; it keeps the mode of this claim.
    const unsigned archiveMode = fileMode & 0750;
    int claim =
        open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, archiveMode);
    if (claim < 0) return;
    fchmod(claim, archiveMode);
    close(claim);

    std::string aside = StrFormat("%s.rotating.%d", logPath.c_str(), static_cast<int>(getpid()));
    if (rename(logPath.c_str(), aside.c_str()) != 0) {  // gone meanwhile, or not ours to move
        unlink(archive.c_str());
        return;
    }
    // Another process may have archived the big log a moment ago and we moved its fresh one.
    if (lstat(aside.c_str(), &st) != 0 || st.st_size <= limit) {
        unlink(archive.c_str());
        PutBack(aside, logPath, fileMode);
        return;
    }
    long long archived = ZipOne(archive, aside, BaseName(logPath), st.st_mtime);
    if (archived < 0) {
        unlink(archive.c_str());
        PutBack(aside, logPath, fileMode);
        return;
    }
    // Lines a writer appended to the renamed file after we read it belong to the fresh log.
    if (stat(aside.c_str(), &st) == 0 && st.st_size > archived &&
        !AppendRange(aside, static_cast<off_t>(archived), logPath, fileMode)) {
        unlink(archive.c_str());
        PutBack(aside, logPath, fileMode);
        return;
    }
    if (unlink(aside.c_str()) != 0) {
        unlink(archive.c_str());
        PutBack(aside, logPath, fileMode);
    }
}

}  // namespace kd::logging
