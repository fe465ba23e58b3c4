// The shutdown block reason as a logind inhibitor. libsystemd is looked up at run time like any
// optional system interface, so the base library links nothing more and runs where it is absent.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/cpp/log.h"
#include "common/cpp/optional_symbol.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"

namespace {

constexpr const char kSystemd[] = "libsystemd.so.0";
OptionalSymbol g_openSystem(kSystemd, "sd_bus_open_system");
OptionalSymbol g_callMethod(kSystemd, "sd_bus_call_method");
OptionalSymbol g_messageRead(kSystemd, "sd_bus_message_read");
OptionalSymbol g_messageUnref(kSystemd, "sd_bus_message_unref");
OptionalSymbol g_errorFree(kSystemd, "sd_bus_error_free");
OptionalSymbol g_busUnref(kSystemd, "sd_bus_flush_close_unref");

std::mutex g_lock;
int g_inhibitFd = -1;
std::atomic<bool> g_held{false};
bool g_reportedMissing = false;  // the "not available" line is written once per process

void ReportMissing(const char* why) {
    if (g_reportedMissing) return;
    g_reportedMissing = true;
    LogPrintf("shutdown block not available: %s", why);
}

void Release() {
    if (g_inhibitFd >= 0) close(g_inhibitFd);
    g_inhibitFd = -1;
    g_held = false;
}

// One Inhibit call on the system bus; the returned descriptor holds the block until closed.
int TakeInhibitor(const char* why) {
    auto openSystem = g_openSystem.As<int (*)(sd_bus**)>();
    auto call = g_callMethod.As<int (*)(sd_bus*, const char*, const char*, const char*, const char*,
                                        sd_bus_error*, sd_bus_message**, const char*, ...)>();
    auto read = g_messageRead.As<int (*)(sd_bus_message*, const char*, ...)>();
    auto messageUnref = g_messageUnref.As<sd_bus_message* (*)(sd_bus_message*)>();
    auto errorFree = g_errorFree.As<void (*)(sd_bus_error*)>();
    auto busUnref = g_busUnref.As<sd_bus* (*)(sd_bus*)>();
    if (!openSystem || !call || !read || !messageUnref || !errorFree || !busUnref) {
        ReportMissing("libsystemd not found");
        return -1;
    }
    sd_bus* bus = nullptr;
    int r = openSystem(&bus);
    if (r < 0) {
        ReportMissing(StrFormat("no system bus (%s)", std::strerror(-r)).c_str());
        return -1;
    }
    sd_bus_error error{};  // all null, as SD_BUS_ERROR_NULL (a C compound literal) makes it
    sd_bus_message* reply = nullptr;
    int fd = -1;
    r = call(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
             "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "shutdown",
             "ZORV-Client", why, "block");
    if (r < 0) {
        ReportMissing(StrFormat("login manager refused: %s",
                                error.message ? error.message : std::strerror(-r))
                          .c_str());
    } else {
        int owned = -1;
        // The descriptor belongs to the reply; keep a copy of our own.
        if (read(reply, "h", &owned) >= 0 && owned >= 0) fd = fcntl(owned, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) LogPrintf("shutdown block: no descriptor in the login manager's answer");
    }
    errorFree(&error);
    if (reply) messageUnref(reply);
    busUnref(bus);
    return fd;
}

}  // namespace

bool SetShutdownBlockReason(const char* text) {
    std::lock_guard<std::mutex> guard(g_lock);
    Release();
    if (!text) return true;
    char why[256];
    StrCopy(why, sizeof why, text);
    g_inhibitFd = TakeInhibitor(why);
    g_held = g_inhibitFd >= 0;
    return g_held;
}

bool ShutdownBlockHeld() {
    return g_held.load();
}
