// A small program for the log tests: runs the actions on its command line in order, so a test
// can start real processes that write one log at once, rotate at start or hold "MutexNoLog".
//
//   mode=user|machine|off   SetLogMode
//   module=PATH             SetLogModule
//   ini=NAME                IniSetFileName
//   iniset=SEC:KEY:VALUE    IniSetString; exit 4 when it fails
//   inipath                 print IniLocate(nullptr)
//   wait=FILE               wait (at most 30 s) until FILE exists; exit 3 when it never does
//   print=TEXT              write TEXT and a line feed to standard output
//   repeat=N:TEXT           log N lines "TEXT <i>"
//   anything else           log it as one line
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "common/cpp/ini.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 3000; ++i) {
        if (access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (StartsWith(a, "mode=")) {
            std::string m = a.substr(5);
            SetLogMode(m == "user" ? LogUser : m == "off" ? LogOff : LogMachine);
        } else if (StartsWith(a, "module=")) {
            SetLogModule(a.c_str() + 7);
        } else if (StartsWith(a, "ini=")) {
            IniSetFileName(a.c_str() + 4);
        } else if (StartsWith(a, "iniset=")) {
            auto parts = Tokenize(a.substr(7), ":");
            if (parts.size() != 3 ||
                !IniSetString(parts[0].c_str(), parts[1].c_str(), parts[2].c_str()))
                return 4;
        } else if (a == "inipath") {
            std::printf("%s\n", IniLocate(nullptr));
            std::fflush(stdout);
        } else if (StartsWith(a, "wait=")) {
            if (!WaitForFile(a.substr(5))) return 3;
        } else if (StartsWith(a, "print=")) {
            std::printf("%s\n", a.c_str() + 6);
            std::fflush(stdout);
        } else if (StartsWith(a, "repeat=")) {
            std::string arg = a.substr(7);
            auto colon = arg.find(':');
            long n = ParseDecimalPrefix(arg.substr(0, colon));
            std::string text = colon == std::string::npos ? "" : arg.substr(colon + 1);
            for (long k = 0; k < n && k < 1000000; ++k) LogPrintf("%s %ld", text.c_str(), k);
        } else {
            LogPrintf("%s", a.c_str());
        }
    }
    return 0;
}
