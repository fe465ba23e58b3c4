// Error texts, CRC-32, module names and section sizes.
#include "common/cpp/sysutil.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"

char* FormatSystemError(uint32_t code, char* buf, size_t size) {
    if (!buf || size == 0) return buf;
    char scratch[256];
    // The GNU strerror_r returns its text, which may be a static one instead of `scratch`.
    const char* text = strerror_r(static_cast<int>(code), scratch, sizeof scratch);
    StrCopy(buf, size, text ? text : "");
    // Only the end: a message never starts with a blank, and leading ones would be meaningful.
    size_t n = std::strlen(buf);
    while (n > 0 &&
           (buf[n - 1] == ' ' || buf[n - 1] == '\t' || buf[n - 1] == '\r' || buf[n - 1] == '\n'))
        buf[--n] = '\0';
    return buf;
}

void LogSystemError(const char* text, uint32_t code) {
    int saved = errno;
    char message[256];
    FormatSystemError(code, message, sizeof message);
    if (!text) text = "";
    // Codes above 0x80000000 are composed result codes, readable only in hexadecimal.
    if (code <= 0x80000000u)
        LogPrintf("%s %u %s", text, code, message);
    else
        LogPrintf("%s %08x %s", text, code, message);
    errno = saved;
}

uint32_t Crc32Update(uint32_t crc, const void* data, size_t length) {
    if (!data) return 0;
    return static_cast<uint32_t>(
        crc32_z(crc, static_cast<const Bytef*>(data), static_cast<z_size_t>(length)));
}

namespace {

// /proc/self/exe names a replaced or removed executable "<path> (deleted)". The path is what
// the program was started as, and what a new start must use.
std::string ProgramFile() {
    std::string self = kd::sys::ProgramPath();
    static const std::string kDeleted = " (deleted)";
    struct stat st {};
    if (self.size() > kDeleted.size() &&
        self.compare(self.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0 &&
        stat(self.c_str(), &st) != 0)
        self.resize(self.size() - kDeleted.size());
    return self;
}

bool CopyOrFail(const std::string& text, char* buf, size_t size) {
    if (text.size() >= size) {
        buf[0] = '\0';
        errno = ERANGE;
        return false;
    }
    StrCopy(buf, size, text);
    return true;
}

}  // namespace

std::string ModuleFilePath(const void* module) {
    if (!module) return ProgramFile();
    Dl_info info{};
    struct link_map* map = nullptr;
    if (!dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map) {
        errno = ENOENT;
        return {};
    }
    // The main program's entry has no name of its own (the loader shows argv[0] instead, which
    // may be relative or made up); the kernel knows the real file.
    if (!map->l_name || !*map->l_name) return ProgramFile();
    char resolved[PATH_MAX];
    if (realpath(map->l_name, resolved)) return resolved;
    return map->l_name;  // a name without a file behind it, such as the kernel's vDSO
}

bool ModuleFolder(const void* module, char* buf, size_t size) {
    if (!buf || size == 0) {
        errno = EINVAL;
        return false;
    }
    buf[0] = '\0';
    std::string path = ModuleFilePath(module);
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        if (!path.empty()) errno = ENOENT;
        return false;
    }
    return CopyOrFail(path.substr(0, slash + 1), buf, size);
}

bool ModuleBaseName(const void* module, char* buf, size_t size) {
    if (!buf || size == 0) {
        errno = EINVAL;
        return false;
    }
    buf[0] = '\0';
    std::string path = ModuleFilePath(module);
    if (path.empty()) return false;
    size_t slash = path.rfind('/');
    return CopyOrFail(slash == std::string::npos ? path : path.substr(slash + 1), buf, size);
}

uint32_t SharedObjectSize(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
}
