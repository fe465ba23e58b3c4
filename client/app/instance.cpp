/*
 * Finds, stops and signals the running tray client of this session: the session lock tells whether
 * it runs, and the IPC endpoint carries the destroy message or a command to it.
 */
#include "client/app/instance.h"

#include <chrono>
#include <thread>

#include "common/cpp/log.h"
#include "platform/ipc/ipc.h"
#include "platform/system/session_lock.h"

namespace kd::client {

bool ClientRunning() {
    return kd::sys::SessionLock::IsHeld(kProviderMutex);
}

void StopRunningInstance() {
    if (!kd::ipc::EndpointExists(kd::ipc::kClientWindowClass)) return;
    LogPrintf("stop ZORV-Client");
    kd::ipc::PostDestroy(kd::ipc::kClientWindowClass);
    // At most 100 polls of 100 ms: about ten seconds before giving up.
    for (int i = 0; i < 100; ++i) {
        if (!ClientRunning()) {
            LogPrintf("ZORV-Client stopped");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    LogPrintf("timeout waiting for mutex");
}

void OpenConfigOfRunningInstance() {
    if (!kd::ipc::PostCommand(kd::ipc::kClientWindowClass, kCmdOpenSettings))
        LogPrintf("OpenConfigWindow(): can't find window");
}

}  // namespace kd::client
