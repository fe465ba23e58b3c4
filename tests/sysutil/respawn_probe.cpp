// Started by the process tests.
//
//   respawn PARAMS              RespawnProcess(PARAMS); prints "result <ok> <errno>" and
//                               "session=<its session>"
//   delete-and-respawn PARAMS   removes its own executable first, then the same
//   write FILE [WORD...]        the started copy: writes what it found itself started with
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/system/files.h"

namespace {

int CountOpenFiles() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the listing's own
}

std::string LinkOf(const char* path) {
    char buf[4096];
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int WriteReport(int argc, char** argv) {
    std::string text;
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd)) text += StrFormat("cwd=%s\n", cwd);
    for (int i = 3; i < argc; ++i) text += StrFormat("arg=%s\n", argv[i]);
    text += StrFormat("session=%d\n", static_cast<int>(getsid(0)));
    text += StrFormat("stdin=%s\n", LinkOf("/proc/self/fd/0").c_str());
    text += StrFormat("files=%d\n", CountOpenFiles());
    return kd::sys::WriteFileAtomic(argv[2], text) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string action = argv[1];
    if (action == "write") return WriteReport(argc, argv);
    // Fixes the log file by the name the program had at its start.
    LogPrintf("probe %s", action.c_str());
    // A descriptor without close-on-exec, as a careless library might leave one: the new
    // process must not inherit it.
    int leaked = open("/dev/null", O_RDONLY);
    if (action == "delete-and-respawn" && unlink(ModuleFilePath(nullptr).c_str()) != 0) return 3;
    errno = 0;
    bool ok = RespawnProcess(argv[2]);
    int err = errno;
    std::printf("result %d %d\nsession=%d\n", ok ? 1 : 0, ok ? 0 : err,
                static_cast<int>(getsid(0)));
    if (leaked >= 0) close(leaked);
    return 0;
}
