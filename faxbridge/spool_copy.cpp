/*
 * Copies a fax document into the spool folder under a fresh random name and hands the copy,
 * read-only, to the document's owner. SpoolCopy::Make checks the folder, copies the source, and
 * records the copy's name, path and owner. The folder descriptor dir_ stays open, so Remove and
 * the destructor unlink that name relative to it. When Make fails, the partial copy is removed and
 * why holds the reason.
 */
#include "faxbridge/spool_copy.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/faxservice/fax_paths.h"
#include "platform/system/folders.h"

namespace faxbridge {

namespace {

// A fax image larger than the client's loader takes is not worth copying.
constexpr off_t kMaxImage = 256 * 1024 * 1024;

// Reads errno when called, so it must come right after the failing call.
std::string Error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Returns 16 hex digits from 8 random bytes, or an empty string when getrandom cannot fill them,
// which stops Make's attempts.
std::string RandomTag() {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return {};
    char hex[17];
    // Each byte writes two digits and a NUL that the next byte overwrites; the last NUL ends the
    // string at hex[16].
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    return hex;
}

// The part of the name a client may meet in a path: letters, digits, '.', '-' and '_'.
std::string SafeName(const std::string& name) {
    std::string out;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        // Any other byte, including each byte of a multibyte UTF-8 character, becomes '_'; "a
        // b.tif" gives "a_b.tif".
        out += ok ? c : '_';
    }
    // An empty name falls back to fax.tif.
    return out.empty() ? std::string("fax.tif") : out;
}

}  // namespace

// Removes the copy if the caller has not already done so.
SpoolCopy::~SpoolCopy() {
    Remove();
    if (dir_ >= 0) close(dir_);
}

// Unlinks by name within the open folder, so a later change to the folder's path cannot redirect
// it. Clearing the name makes a second call do nothing.
void SpoolCopy::Remove() {
    if (dir_ >= 0 && !name_.empty()) unlinkat(dir_, name_.c_str(), 0);
    name_.clear();
    path_.clear();
}

bool SpoolCopy::Make(const std::string& source, const std::string& fileName, size_t maxPath,
                     std::string* why) {
    const std::string folder = kd::fax::FaxSpoolFolder();
    // Clients pass through the folder to the name they were given; nobody lists it.
    if (!kd::sys::MakeDirs(folder, 0711)) {
        *why = Error("cannot create the spool folder");
        return false;
    }
    // O_PATH is enough for fstat and openat, and O_NOFOLLOW refuses a symbolic link standing in
    // for the folder.
    dir_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat dst {};
    if (dir_ < 0 || fstat(dir_, &dst) != 0) {
        *why = Error("cannot open the spool folder");
        return false;
    }
    // A folder that someone else owns or may write into is not ours to put documents in.
    if (dst.st_uid != geteuid() || (dst.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "the spool folder belongs to someone else or is writable by others";
        return false;
    }
    // Only the mode is adjusted here, for example 0700 becomes 0711; ownership and write bits were
    // already checked.
    if ((dst.st_mode & 07777) != 0711) fchmodat(AT_FDCWD, folder.c_str(), 0711, 0);

    // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check then refuses.
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat sst {};
    if (in < 0 || fstat(in, &sst) != 0) {
        *why = Error("cannot open the fax file");
        if (in >= 0) close(in);
        return false;
    }
    // The type and size come from fstat on the same descriptor that is read, not from the path.
    if (!S_ISREG(sst.st_mode) || sst.st_size > kMaxImage) {
        close(in);
        *why = "the fax file is not a regular file of a size we take";
        return false;
    }

    int out = -1;
    // Up to 8 names are tried; only a name clash (EEXIST) retries, and any other error stops.
    for (int attempt = 0; attempt < 8 && out < 0; ++attempt) {
        const std::string tag = RandomTag();
        if (tag.empty()) break;
        std::string name = tag + "_" + SafeName(fileName);
        // The room is what maxPath leaves after the folder and a separator, and the name is cut to
        // it.
        const size_t room = maxPath > folder.size() + 1 ? maxPath - folder.size() - 1 : 0;
        if (name.size() > room) name.resize(room);
        // A name cut to the tag or shorter keeps nothing of the file name: with a room of 16, only
        // the tag is left.
        if (name.size() <= tag.size()) {
            *why = "the spool folder's path is too long";
            close(in);
            return false;
        }
        // O_EXCL and O_NOFOLLOW never open an existing file or link, and mode 0600 keeps the file
        // private while it is written.
        out = openat(dir_ < 0 ? AT_FDCWD : dir_, name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out >= 0)
            name_ = name;
        else if (errno != EEXIST)
            break;
    }
    if (out < 0) {
        *why = Error("cannot create the spool copy");
        close(in);
        return false;
    }
    path_ = kd::sys::JoinPath(folder, name_);

    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        // Interrupted reads and writes are retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            *why = Error("cannot read the fax file");
            break;
        }
        if (n == 0) break;
        // Short writes loop until the whole chunk is written.
        for (ssize_t done = 0; done < n && ok;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                ok = false;
                *why = Error("cannot write the spool copy");
            } else {
                done += w;
            }
        }
        if (!ok) break;
    }
    close(in);
    // The copy is the fax's user's to read and nobody else's, root's own faxes included: the
    // service gives the queued file to its submitter.
    if (ok && ((sst.st_uid != geteuid() && fchown(out, sst.st_uid, static_cast<gid_t>(-1)) != 0) ||
               fchmod(out, 0400) != 0)) {
        ok = false;
        *why = Error("cannot hand the spool copy to its user");
    }
    // owner_ is set even when the copy failed.
    owner_ = sst.st_uid;
    close(out);
    // Remove clears name_ and path_, so a failed copy leaves no path for the caller.
    if (!ok) Remove();
    return ok;
}

}  // namespace faxbridge
