/*
 * Runs one options probe on its own thread and waits for it, with a wait window when an owner is
 * given; a finished probe is joined, answered and freed here, an unfinished one is handed back to
 * the probe code.
 */
#include "client/app/server_test_window.h"

#include <QPointer>
#include <QWidget>

#include "client/protocol/server_test.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "toolkit/wait_window.h"

namespace kd::client {

namespace {
// The request ends by its own time limits well before this; the wait only needs some bound.
constexpr int kLongestWaitMs = 15 * 60 * 1000;
}  // namespace

int TestServer(const Transmitter& transmit, QWidget* owner) {
    ThreadHandle* thread = nullptr;
    TransferRequest* record = StartOptionsProbe(transmit, &thread);
    // No probe started (null record): reported as 0 without any window.
    if (record == nullptr) return 0;

    QPointer<QWidget> wait;
    if (owner != nullptr) {
        owner->setEnabled(false);
        wait = kd::ui::ShowWaitWindow("Bitte warten, Server wird kontaktiert ...",
                                      "Serververbindung herstellen", true);
    }
    const bool withWindow = !wait.isNull();
    // Also stops the wait when the thread ended without setting done; that case takes the
    // unfinished path below.
    auto finished = [&] { return LoadField(record->done) != 0 || WaitThread(thread, 0); };
    kd::ui::WaitWithWindow(wait, finished, kLongestWaitMs, 100);
    kd::ui::CloseWaitWindow(wait);
    if (owner != nullptr) owner->setEnabled(true);

    if (LoadField(record->done) == 0) {
        LogPrintf(withWindow ? "TestServer() cancelled" : "TestServer() timeout");
        AbandonOptionsProbe(record, thread);
        return 0;
    }
    WaitThread(thread, kWaitForever);  // done is its last step
    CloseThread(thread);
    // Read before the record is handed on and freed.
    const uint32_t status = record->status;
    HandleOptionsResponse(*record);
    FreeOptionsProbe(record);
    LogPrintf("connect to server, status %d", static_cast<int>(status));
    return status != 0 ? 1 : 0;
}

}  // namespace kd::client
