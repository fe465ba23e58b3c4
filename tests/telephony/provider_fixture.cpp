/*
 * Implements the test fixture for the callback.tsp provider. A process-wide Recorder collects the
 * line events and request completions that the provider reports through RecordEvent and
 * RecordCompletion, and tests block on it until a call state arrives. SetUp installs and loads the
 * provider and opens the bridge block under one per-process object prefix, and InitAndOpen then
 * runs enumerate, init and line open in the order the test expects. PickUp, Progress and Finish
 * act as the client on that block: PickUp takes a pending slot with a BridgeSlotWriter, and the
 * later calls find that writer again by its slot number.
 */
#include "tests/telephony/provider_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/bridge/bridge_block.h"
#include "platform/system/folders.h"
#include "platform/telephony/providers.h"

namespace kd::test {

Recorder& Recorder::Get() {
    // A function-local static is built once, and its initialization is thread-safe. It is shared
    // by every test in the process, so SetUp clears it before each test.
    static Recorder r;
    return r;
}

void Recorder::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    events_.clear();
    completions_.clear();
}

void Recorder::AddEvent(const LineEventRecord& e) {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(e);
    // Notifying while the lock is held wakes every WaitState caller, and each one checks its
    // predicate again against the new event list.
    changed_.notify_all();
}

void Recorder::AddCompletion(DRV_REQUESTID id, LONG result) {
    std::lock_guard<std::mutex> g(lock_);
    completions_.emplace_back(id, result);
    changed_.notify_all();
}

std::vector<LineEventRecord> Recorder::Events() {
    std::lock_guard<std::mutex> g(lock_);
    // Returns a copy, so callers can inspect it after the lock is released while provider threads
    // go on appending.
    return events_;
}

std::vector<std::pair<DRV_REQUESTID, LONG>> Recorder::Completions() {
    std::lock_guard<std::mutex> g(lock_);
    return completions_;
}

std::vector<std::pair<DWORD, DWORD>> Recorder::States(HTAPICALL htCall) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::pair<DWORD, DWORD>> out;
    // Keeps only LINE_CALLSTATE events for this call, in arrival order, with p1 and p2 narrowed to
    // DWORD.
    for (const auto& e : events_)
        if (e.msg == LINE_CALLSTATE && e.htCall == htCall)
            out.emplace_back(static_cast<DWORD>(e.p1), static_cast<DWORD>(e.p2));
    return out;
}

bool Recorder::WaitState(HTAPICALL htCall, DWORD state, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(lock_);
    // The predicate is checked before any wait, so a state recorded earlier returns true at once.
    // Any earlier match counts, even if later states followed. The result is false only when the
    // time-out passes with no match.
    return changed_.wait_for(g, timeout, [&] {
        for (const auto& e : events_)
            if (e.msg == LINE_CALLSTATE && e.htCall == htCall && e.p1 == state) return true;
        return false;
    });
}

void RecordEvent(HTAPILINE htLine, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                 DWORD_PTR p3) {
    // These are free functions because the provider is handed plain function pointers. Each one
    // forwards to the shared Recorder.
    Recorder::Get().AddEvent({htLine, htCall, msg, p1, p2, p3});
}

void RecordCompletion(DRV_REQUESTID id, LONG result) {
    Recorder::Get().AddCompletion(id, result);
}

std::string InstallProviderFile(const Sandbox&) {
    const std::string folder = kd::tel::ProviderFolder();
    // The folder is created first because copy_file fails when the target directory does not
    // exist.
    kd::sys::MakeDirs(folder);
    const std::string target = kd::tel::ProviderPath("callback.tsp");
    // Overwriting lets each SetUp install the file again over the previous copy. A failed copy
    // throws std::filesystem::filesystem_error.
    std::filesystem::copy_file(BuildPath("callback/callback.tsp"), target,
                               std::filesystem::copy_options::overwrite_existing);
    return target;
}

// The provider maps the shared block once, when it is loaded, and keeps it for the life of the
// process; so do the tests' own bridge calls. Every test of one process therefore uses one
// prefix for the named objects, removed when the process ends.
}  // namespace kd::test

namespace kd::test {

void UseProcessObjectPrefix() {
    // The prefix is computed once from the process id, so every test in this process gets the same
    // prefix and a different process gets a different one. The variable is set again on every
    // call.
    static const std::string prefix = "teltest" + std::to_string(getpid()) + "_";
    setenv("KELDORA_OBJECT_PREFIX", prefix.c_str(), 1);
    // The static initializer runs the lambda only once, so the exit handler is registered once.
    // The handler sets the prefix again before RemoveBridgeObjects, so that the removal uses this
    // process's names.
    static bool once = [] {
        std::atexit([] {
            setenv("KELDORA_OBJECT_PREFIX", prefix.c_str(), 1);
            RemoveBridgeObjects();
        });
        return true;
    }();
    (void)once;
}

void ProviderTest::SetUp() {
    UseProcessObjectPrefix();
    Recorder::Get().Clear();
    std::string why;
    lib = kd::tel::ProviderLibrary::Load(InstallProviderFile(sandbox), &why);
    // An ASSERT inside SetUp ends the test here and shows the loader's reason.
    ASSERT_TRUE(lib) << why;
    block = OpenBridgeBlock(kBridgeBlockSize, true);
    ASSERT_NE(block, nullptr);
}

void ProviderTest::TearDown() {
    if (lib) {
        // Shutdown is called only after a successful load, because tspi() dereferences lib.
        tspi().providerShutdown(TAPI_VERSION2_2, 1);
    }
    unsetenv("KELDORA_TEST_TSP_PICKUP_POLLS");
}

void ProviderTest::InitAndOpen(DWORD base) {
    DWORD lines = 0, phones = 0, options = 0;
    // Enumeration runs with provider id 7, and the provider must report exactly one line and no
    // phones.
    ASSERT_EQ(tspi().providerEnumDevices(7, &lines, &phones, 1, RecordEvent, nullptr), 0);
    ASSERT_EQ(lines, 1u);
    ASSERT_EQ(phones, 0u);
    ASSERT_EQ(tspi().providerInit(TAPI_VERSION2_2, 7, base, 0, 1, 0, RecordCompletion, &options),
              0);
    // hd starts at 99 so that the check below proves the provider itself wrote 0.
    HDRVLINE hd = 99;
    ASSERT_EQ(tspi().lineOpen(base, 0x1234, &hd, TAPI_VERSION2_2, RecordEvent), 0);
    ASSERT_EQ(hd, 0u);
}

int ProviderTest::PickUp(std::chrono::milliseconds timeout) {
    int found = -1;
    WaitFor(
        [&] {
            // Polls every 5 ms. It skips idle slots (status 0), plain or lower pending values, and
            // abandoned slots. When Acquire fails, it moves on to the next slot.
            for (uint32_t i = 0; i < kBridgeSlotCount; ++i) {
                const uint32_t pending = LoadField(block[i].pending);
                if (LoadField(block[i].status) == 0 || pending <= kPlainPending ||
                    pending == kSlotAbandoned)
                    continue;
                auto w = std::make_unique<BridgeSlotWriter>(&block[i], pending);
                if (!w->Acquire()) continue;
                // The writer is kept in the fixture, so the slot stays taken for the rest of the
                // test. The slot number is stored at the same index in writerSlots.
                writers.push_back(std::move(w));
                writerSlots.push_back(static_cast<int>(i));
                found = static_cast<int>(i);
                return true;
            }
            return false;
        },
        timeout, std::chrono::milliseconds(5));
    return found;
}

static BridgeSlotWriter* WriterOf(std::vector<std::unique_ptr<BridgeSlotWriter>>& writers,
                                  const std::vector<int>& slots, int slot) {
    // Searches from the back so that the latest writer for a slot wins. For example, slots {2, 5,
    // 2} with slot 2 return writers[2].
    for (size_t i = slots.size(); i-- > 0;)
        if (slots[i] == slot) return writers[i].get();
    return nullptr;
}

void ProviderTest::Progress(int slot, uint32_t status, uint32_t count) {
    BridgeSlotWriter* w = WriterOf(writers, writerSlots, slot);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Update(status, 0, count));
}

void ProviderTest::Finish(int slot, uint32_t status, uint32_t count) {
    BridgeSlotWriter* w = WriterOf(writers, writerSlots, slot);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->Finish(status, 200, count));
}

// Counts every busy slot whose pending field is not zero, with no filter on its value.
int ProviderTest::PendingSlots() {
    int n = 0;
    for (uint32_t i = 0; i < kBridgeSlotCount; ++i)
        n += LoadField(block[i].status) != 0 && LoadField(block[i].pending) != 0;
    return n;
}

int ProviderTest::BusySlots() {
    int n = 0;
    for (uint32_t i = 0; i < kBridgeSlotCount; ++i) n += LoadField(block[i].status) != 0;
    return n;
}

}  // namespace kd::test
