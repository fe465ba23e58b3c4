// callback.tsp loaded through the service's loader into the test process, with the procedures a
// service hands it recording what comes back, and a stand-in for the client's pick-up that uses
// the client's own slot writer on the real shared block.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bridge/bridge_slots.h"
#include "common/fax/transfer_request.h"
#include "platform/telephony/provider_library.h"
#include "tests/harness/sandbox.h"

namespace kd::test {

using kd::tel::ProviderLibrary;
using kd::tel::TspiEntryPoints;

struct LineEventRecord {
    HTAPILINE htLine;
    HTAPICALL htCall;
    DWORD msg;
    DWORD_PTR p1, p2, p3;
};

// What the provider sent back to the "service".
class Recorder {
  public:
    static Recorder& Get();
    void Clear();
    void AddEvent(const LineEventRecord& e);
    void AddCompletion(DRV_REQUESTID id, LONG result);
    std::vector<LineEventRecord> Events();
    std::vector<std::pair<DRV_REQUESTID, LONG>> Completions();
    // The call states (p1, p2) reported for `htCall`, in order.
    std::vector<std::pair<DWORD, DWORD>> States(HTAPICALL htCall);
    // Waits until a LINE_CALLSTATE with `state` arrived for `htCall`.
    bool WaitState(HTAPICALL htCall, DWORD state, std::chrono::milliseconds timeout);

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<LineEventRecord> events_;
    std::vector<std::pair<DRV_REQUESTID, LONG>> completions_;
};

void RecordEvent(HTAPILINE htLine, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                 DWORD_PTR p3);
void RecordCompletion(DRV_REQUESTID id, LONG result);

// One prefix for the named objects for every test of this process (the provider keeps the block
// it mapped at load for the process's life).
void UseProcessObjectPrefix();

// The built provider, copied into the sandbox's provider folder.
std::string InstallProviderFile(const Sandbox& sandbox);

class ProviderTest : public SandboxTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    const TspiEntryPoints& tspi() const { return lib->tspi(); }
    // Provider init and line open as the service does them; line base `base`.
    void InitAndOpen(DWORD base = 0);

    // The client's side: waits for a pending request, takes it as the client does and returns
    // its slot (-1 on time-out).
    int PickUp(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Writes progress into the taken slot, and the final state.
    void Progress(int slot, uint32_t status, uint32_t count);
    void Finish(int slot, uint32_t status, uint32_t count);
    // Requests waiting in the block (pending, not taken).
    int PendingSlots();
    int BusySlots();

    std::unique_ptr<ProviderLibrary> lib;
    TransferRequest* block = nullptr;
    std::vector<std::unique_ptr<BridgeSlotWriter>> writers;  // by slot taken
    std::vector<int> writerSlots;
};

}  // namespace kd::test
