// A call that another thread makes on the GUI thread and waits for, with a limit: the answer to
// a copy-data request, which its sender waits for.
#pragma once

#include <QObject>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace kd::client {

// Runs `fn` on the thread of `context` (at once when that is the calling thread) and returns its
// result. When `wait` passes, or `giveUp` turns true, before the call has begun, the call is
// withdrawn and 0 returned: it never runs afterwards, so a caller told 0 is told the truth. A
// call that has begun is waited for, whatever the limit, and its own result returned.
uint32_t CallOnGuiThread(QObject* context, std::function<uint32_t()> fn,
                         std::chrono::milliseconds wait, const std::atomic<bool>* giveUp = nullptr);

}  // namespace kd::client
