// The exports of deploykit and the logging switch.
//
// While setup runs, the system's other components in the same session must not log (setup
// replaces their files): the library switches logging off when it is loaded and again for every
// new thread it sees, which also takes the session lock "MutexNoLog" for the process's life.
#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "tools/deploykit/actions.h"
#include "tools/deploykit/deploykit.h"
#include "tools/deploykit/dialogs.h"
#include "tools/portlinker/port_monitor.h"

namespace {

using namespace kd::deploykit;

// Pairs an index the setup program asks for with the name it shows.
struct Alias {
    int32_t index;
    const char* name;
};

// The indexes have gaps (no condition 1, no execution 2), and asking for a missing index yields
// null.
constexpr Alias kConditions[] = {{0, "MessageBoxYesNo"}, {2, "StringStartsWith"}};
constexpr Alias kExecutions[] = {
    {0, "Newer Version Available"},
    {1, "Newer Version Available (Silent)"},
    {3, "Add Application to Firewall Rules"},
    {4, "Add Port Monitor"},
    {5, "Remove Port Monitor"},
    {6, "MessageBox"},
    {7, "KillProcess"},
    {8, "Remove Application from Firewall Rules"},
};

void LoggingOff() {
    SetLogMode(LogOff);
}

// Linux tells a library of no new threads: each export looks whether its thread is new.
void SeeThread() {
    // One flag per thread: the first export a thread calls turns logging off for that thread, and
    // later calls return at once.
    thread_local bool seen = false;
    if (seen) return;
    seen = true;
    LoggingOff();
}

// Runs as the library is loaded, before any export can be called.
__attribute__((constructor)) void OnLoad() {
    LoggingOff();
}

// Copies the matching name into the caller's buffer, cut to kDeployKitAliasSize bytes by StrCopy,
// and returns that buffer; a null buffer or an unknown index gives null.
char* CopyAlias(const Alias* table, size_t count, int32_t index, char* buffer) {
    SeeThread();
    if (!buffer) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        if (table[i].index != index) continue;
        StrCopy(buffer, kDeployKitAliasSize, table[i].name);
        return buffer;
    }
    return nullptr;
}

// Matches the icon names case-insensitively; null or any other name means no icon.
Icon IconNamed(const char* name) {
    if (!name) return Icon::None;
    if (EqualsNoCase(name, "MB_ICONINFORMATION")) return Icon::Information;
    if (EqualsNoCase(name, "MB_ICONQUESTION")) return Icon::Question;
    if (EqualsNoCase(name, "MB_ICONWARNING")) return Icon::Warning;
    if (EqualsNoCase(name, "MB_ICONERROR")) return Icon::Error;
    return Icon::None;
}

}  // namespace

// Marks the calling thread as seen, like every export.
DEPLOYKIT_EXPORT int32_t GetDllVersion() {
    SeeThread();
    return 1;
}

DEPLOYKIT_EXPORT char* GetConditionAlias(int32_t index, char* buffer) {
    return CopyAlias(kConditions, std::size(kConditions), index, buffer);
}

DEPLOYKIT_EXPORT char* GetExecutionAlias(int32_t index, char* buffer) {
    return CopyAlias(kExecutions, std::size(kExecutions), index, buffer);
}

// Missing texts become empty so the question can still be asked.
DEPLOYKIT_EXPORT int32_t GetCondition_0(void*, void*, const char* p1, const char*, const char* p3) {
    SeeThread();
    return AskYesNo(p1 ? p1 : "", p3 ? p3 : "") ? 1 : 0;
}

DEPLOYKIT_EXPORT int32_t GetCondition_2(void*, void*, const char* p1, const char*, const char* p3) {
    SeeThread();
    // False whenever either text is missing.
    return p1 && p3 && StartsWithNoCase(p1, p3) ? 1 : 0;
}

DEPLOYKIT_EXPORT int32_t SetExecution_0(void*, void*, const char* p1, const char* p2,
                                        const char* p3) {
    SeeThread();
    return NewerVersionAvailable(p1, p2, p3);
}

DEPLOYKIT_EXPORT int32_t SetExecution_1(void*, void*, const char* p1, const char* p2, const char*) {
    SeeThread();
    // p3 is ignored: the silent variant always passes the mode "hide".
    return NewerVersionAvailable(p1, p2, "hide");
}

DEPLOYKIT_EXPORT int32_t SetExecution_3(void*, void*, const char* p1, const char* p2, const char*) {
    SeeThread();
    return AddFirewallException(p1, p2);
}

DEPLOYKIT_EXPORT int32_t SetExecution_4(void*, void*, const char* p1, const char* p2, const char*) {
    SeeThread();
    if (!p1 || !p2) return 0;
    // Only the file name part of p2 is registered, and a monitor already registered (EEXIST)
    // counts as success.
    int err = kd::portlinker::RegisterMonitor(p1, kd::portlinker::FileNamePart(p2));
    return err == 0 || err == EEXIST ? 1 : 0;
}

DEPLOYKIT_EXPORT int32_t SetExecution_5(void*, void*, const char* p1, const char*, const char*) {
    SeeThread();
    // Succeeds only when a name is given and UnregisterMonitor returns 0.
    return p1 && kd::portlinker::UnregisterMonitor(p1) == 0 ? 1 : 0;
}

DEPLOYKIT_EXPORT int32_t SetExecution_6(void*, void*, const char* p1, const char* p2,
                                        const char* p3) {
    SeeThread();
    if (!p1 || !p2) return 0;
    // The order is swapped here: p2 is the caption and p1 the text.
    return ShowMessage(p2, p1, IconNamed(p3));
}

DEPLOYKIT_EXPORT int32_t SetExecution_7(void*, void*, const char* p1, const char* p2, const char*) {
    SeeThread();
    return KillProcess(p1, p2);
}

DEPLOYKIT_EXPORT int32_t SetExecution_8(void*, void*, const char* p1, const char* p2, const char*) {
    SeeThread();
    return RemoveFirewallException(p1, p2);
}
