// Ends its process while other threads still log, read settings and report status, as the client
// does when a transfer outlives the end of the session. Started by the exit test.
//
//   exit_probe    starts the workers, prints "workers started" and returns from main; the
//                 workers go on through the whole exit, after the static destructors too
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/cpp/display.h"
#include "common/cpp/ini.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"

namespace {

std::atomic<bool> gStarted{false};
std::atomic<bool> gLate{false};
std::atomic<int> gLateRounds{0};

void Round() {
    LogPrintf("worker round");
    RegGetNumber("ClientOptions");
    char buf[64];
    IniGetString("main", "probe", buf, sizeof buf);
    ShowStatus("Verbindung hergestellt");
}

void Worker() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        bool late = gLate.load();
        Round();
        if (late) gLateRounds.fetch_add(1);
    }
}

// Runs from the program's finaliser list, which comes after every C++ static destructor: the
// workers do a few more rounds then, against whatever those destructors left.
__attribute__((destructor)) void AfterStaticDestructors() {
    if (!gStarted.load()) return;
    gLate = true;
    for (int i = 0; i < 500 && gLateRounds.load() < 4; ++i) usleep(10000);
}

}  // namespace

int main() {
    SetLogMode(LogUser);
    IniSetFileName("exit_probe.ini");
    RegSetNumber(true, "ClientOptions", 3);
    Round();  // every cache is filled once before the workers start
    for (int i = 0; i < 2; ++i) std::thread(Worker).detach();
    gStarted = true;
    std::printf("workers started\n");
    return 0;
}
