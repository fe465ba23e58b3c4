// portlinker add|del <backend> <monitor name>: registers the fax printer's port monitor (its
// CUPS backend) with the print system, or removes it. Needs root; without it the tool runs
// itself again through pkexec with the same arguments.
//
// Exit codes: 0 done (also when the monitor was present already), 1 failed, 2 bad command line;
// with pkexec, the exit code of the elevated run (pkexec's own 126 and 127 when the user did not
// allow it).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"
#include "tools/portlinker/port_monitor.h"

namespace {

// Set for the elevated run: one that is still not root must not ask again, for ever.
constexpr const char* kElevatedMark = "KELDORA_PORTLINKER_ELEVATED";

int Usage() {
    std::fputs(
        "syntax:\n"
        " add port monitor:\n"
        "  portlinker add <monitor.dll> <monitor name>\n"
        " remove port monitor:\n"
        "  portlinker del <monitor.dll> <monitor name>\n",
        stdout);
    return 2;
}

int RunElevated(char** argv) {
    const char* mark = std::getenv(kElevatedMark);
    if (mark && *mark) {
        std::fprintf(stderr, "portlinker: administrator rights are needed\n");
        return 1;
    }
    std::string self = kd::sys::ProgramPath();
    std::vector<char*> args;
    args.push_back(const_cast<char*>("pkexec"));
    args.push_back(self.data());  // pkexec runs programs by their full path only
    for (int i = 1; argv[i]; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        setenv(kElevatedMark, "1", 1);
        execvp("pkexec", args.data());
        std::fprintf(stderr, "portlinker: pkexec: %s\n", std::strerror(errno));
        _exit(127);
    }
    if (child < 0) {
        LogSystemError("fork():", static_cast<uint32_t>(errno));
        return 1;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage();
        return 0;
    }
    if (argc < 4) return Usage();
    std::string verb = argv[1];
    bool add = EqualsNoCase(verb, "add");
    if (!add && !EqualsNoCase(verb, "del")) return Usage();
    if (geteuid() != 0) return RunElevated(argv);
    return add ? kd::portlinker::AddCommand(argv[2], argv[3], stdout)
               : kd::portlinker::DelCommand(argv[2], argv[3], stdout);
}
