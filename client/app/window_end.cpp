#include "client/app/window_end.h"

#include <QApplication>
#include <QSocketNotifier>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "client/app/client_state.h"
#include "client/app/display_check.h"
#include "client/app/session_end.h"
#include "common/cpp/log.h"

namespace kd::client {
namespace {

struct WindowedEnd {
    std::mutex lock;
    bool armed = false;
    std::function<void(bool)> work;
    // The toolkit's X connection, taken while the toolkit is whole: when it ends the process,
    // its own objects may already be going.
    void* xConnection = nullptr;
    std::thread::id guiThread;
};

WindowedEnd& End() {
    // Never destroyed: the exit handler reads it after the static objects started to go.
    static auto& end = *new WindowedEnd;
    return end;
}

// Run first among the exit handlers (the last one registered). Only the first run that finds the
// end armed does anything; the other registrations find it disarmed.
void EndWhenTheToolkitExits() {
    WindowedEnd& end = End();
    std::function<void(bool)> work;
    {
        std::lock_guard<std::mutex> hold(end.lock);
        if (!end.armed) return;  // the program's own end
        end.armed = false;
        work = std::move(end.work);
    }
    const bool onGuiThread = std::this_thread::get_id() == end.guiThread;
    const int error = XConnectionError(end.xConnection);
    if (error != 0)
        LogPrintf("end of session: the connection to the display is lost (error %d)", error);
    else
        LogPrintf("error: the window toolkit ended the program");
    State().ending = true;
    if (work) work(onGuiThread);
    _exit(error != 0 ? 0 : 1);
}

// A session signal arrived: every loop ends, and with it the mode's windows.
void OnSessionSignal() {
    int signal = SessionSignals::Take();
    if (signal == 0 || State().ending.exchange(true)) return;
    LogPrintf("end of session: %s", SessionSignalName(signal));
    QCoreApplication::exit(0);
}

}  // namespace

void WatchWindowedEnd() {
    WindowedEnd& end = End();
    static std::once_flag watched;
    std::call_once(watched, [&end] {
        if (!SessionSignals::Install())
            LogSystemError("error: session end signals not handled:", static_cast<uint32_t>(errno));
        if (SessionSignals::ReadFd() >= 0) {
            // Owned by the application object, and gone with it.
            auto* notifier =
                new QSocketNotifier(SessionSignals::ReadFd(), QSocketNotifier::Read, qApp);
            QObject::connect(notifier, &QSocketNotifier::activated, [] { OnSessionSignal(); });
        }
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
            end.xConnection = x11->connection();
        end.guiThread = std::this_thread::get_id();
    });
    SetWindowedEndWork(nullptr);
}

void SetWindowedEndWork(std::function<void(bool onGuiThread)> work) {
    WindowedEnd& end = End();
    {
        std::lock_guard<std::mutex> hold(end.lock);
        end.work = std::move(work);
        end.armed = true;
    }
    // Each registration is one entry of the C library's list, which holds at least 32; a mode
    // arms a few times at most.
    if (std::atexit(EndWhenTheToolkitExits) != 0)
        LogPrintf("error: the end at a lost display could not be registered");
}

void DisarmWindowedEnd() {
    WindowedEnd& end = End();
    std::lock_guard<std::mutex> hold(end.lock);
    end.armed = false;
    end.work = nullptr;
}

bool WindowedEndRequested() {
    return State().ending.load();
}

int ExecUntilWindowedEnd() {
    if (WindowedEndRequested()) return 0;
    return QApplication::exec();
}

}  // namespace kd::client
