#include "client/app/gui_call.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kd::client {
namespace {

// Shared by the waiting thread and the queued call; whoever lets go last frees it.
struct PendingCall {
    enum State { Queued, Done, Withdrawn };
    std::mutex lock;
    std::condition_variable changed;
    State state = Queued;
    uint32_t result = 0;
};

constexpr auto kGiveUpCheck = std::chrono::milliseconds(100);

}  // namespace

uint32_t CallOnGuiThread(QObject* context, std::function<uint32_t()> fn,
                         std::chrono::milliseconds wait, const std::atomic<bool>* giveUp) {
    if (context == nullptr || !fn) return 0;
    if (QThread::currentThread() == context->thread()) return fn();
    auto call = std::make_shared<PendingCall>();
    bool queued = QMetaObject::invokeMethod(
        context,
        [call, fn = std::move(fn)] {
            std::unique_lock<std::mutex> g(call->lock);
            if (call->state == PendingCall::Withdrawn) return;
            // Under the lock: a waiter whose time runs out now waits for this outcome instead of
            // answering 0 for a call that is under way.
            call->result = fn();
            call->state = PendingCall::Done;
            g.unlock();
            call->changed.notify_all();
        },
        Qt::QueuedConnection);
    if (!queued) return 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> g(call->lock);
    while (call->state == PendingCall::Queued) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline || (giveUp && giveUp->load())) {
            call->state = PendingCall::Withdrawn;
            return 0;
        }
        call->changed.wait_until(g, std::min(deadline, now + kGiveUpCheck));
    }
    return call->result;
}

}  // namespace kd::client
