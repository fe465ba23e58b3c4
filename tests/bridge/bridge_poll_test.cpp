// The client's pick-up in this process: a real block, real requester processes, the poller ticked
// by the test. No server is configured, so a request that is started ends at once with 609; one
// that is refused ends with its own state or is never touched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "client/app/bridge_poll.h"
#include "client/protocol/fax_states.h"
#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/textutil.h"
#include "tests/harness/process.h"
#include "tests/sysutil/log_capture.h"

namespace kd::client {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kCodeNoServer = 609;

std::atomic<int> g_starts{0};

ThreadHandle* CountingStarter(ThreadEntry entry, void* parameter) {
    ++g_starts;
    return StartThread(entry, parameter);
}

class BridgePollTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        g_starts = 0;
        block = OpenBridgeBlock(kBridgeBlockSize, true);
        ASSERT_NE(block, nullptr);
    }
    void TearDown() override {
        // Transfers still running write into their own copies only; let them end first.
        kd::test::WaitFor([&] { return AllSettled(); }, 5s);
        CloseBridgeBlock();
        RemoveBridgeObjects();
    }
    bool AllSettled() const {
        for (uint32_t i = 0; i < kBridgeSlotCount; ++i) {
            const uint32_t t = LoadField(block[i].thread);
            if (t != 0 && LoadField(block[i].done) == 0) return false;
        }
        return true;
    }
    static TransferRequest Callback(const char* to) {
        TransferRequest r{};
        r.kind = kKindCallback;
        StrCopy(r.from, sizeof r.from, "0301111");
        StrCopy(r.to, sizeof r.to, to);
        return r;
    }
    // Places a request as a requester in this process would.
    int Place(const TransferRequest& r) {
        serial = NewBridgeSerial();
        return ClaimBridgeSlot(block, r, serial);
    }
    // Ticks until the slot is done; false after `ticks` ticks.
    bool TickUntilDone(int slot, int ticks = 250) {
        for (int i = 0; i < ticks; ++i) {
            poller.Tick();
            if (LoadField(block[slot].done) == 1) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    TransferRequest* block = nullptr;
    uint32_t serial = 0;
    BridgePoller poller{CountingStarter};
};

TEST_F(BridgePollTest, OnlyLocalFileDestinationsAreRefused) {
    struct Row {
        const char* to;
        bool local;
    } rows[] = {
        {"0221/9876", false},    {"T030/123456", false}, {"+49 221/98 76", false},
        {"0221/98.76", false},   {"/tmp/out", true},     {"T/tmp/out", true},
        {"out.tif", true},       {"Tcopy.SFF", true},    {"spool/page.tiff", true},
        {"0221/9876.tif", true},
    };
    for (const Row& row : rows) {
        const int starts = g_starts;
        const int slot = Place(Callback(row.to));
        ASSERT_GE(slot, 0);
        ASSERT_TRUE(TickUntilDone(slot)) << row.to;
        if (row.local) {
            EXPECT_EQ(LoadField(block[slot].status), FS_BAD_ADDRESS) << row.to;
            EXPECT_EQ(LoadField(block[slot].code), kCodeBridgeBadAddress) << row.to;
            EXPECT_EQ(g_starts, starts) << row.to;
        } else {
            // Started: with no server configured the transfer ends as unreachable.
            EXPECT_EQ(LoadField(block[slot].code), kCodeNoServer) << row.to;
            EXPECT_EQ(g_starts, starts + 1) << row.to;
        }
        FreeBridgeSlot(block[slot]);
    }
}

}  // namespace
}  // namespace kd::client
