// bridge_claimer THREADS ROUNDS: every thread claims a slot, marks it with its own tag, holds it
// for a moment, checks that the mark and the texts are still its own, and frees it. Exit 0 when
// no slot was ever shared, 1 on a collision, 2 when the block could not be opened.
//
// bridge_claimer write SLOT SERIAL: a client's writer. Takes the pending request and writes
// progress into it as fast as it can until the slot is no longer its own (exit 0), or for at
// most 20 seconds (exit 1); 2 when the block could not be opened, 3 when the request was not
// there to take.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bridge/bridge_block.h"
#include "common/bridge/bridge_slots.h"
#include "common/cpp/textutil.h"

namespace {

int Write(uint32_t slot, uint32_t serial) {
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, false);
    if (block == nullptr || slot >= kBridgeSlotCount) return 2;
    BridgeSlotWriter writer(&block[slot], serial);
    if (!writer.Acquire()) return 3;
    std::printf("acquired\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (uint32_t i = 1; std::chrono::steady_clock::now() < end; ++i)
        if (!writer.Update(0x20000001u, i, i)) return 0;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "write") == 0)
        return Write(static_cast<uint32_t>(ParseDecimalPrefix(argv[2])),
                     static_cast<uint32_t>(ParseDecimalPrefix(argv[3])));
    if (argc != 3) return 2;
    const int threads = static_cast<int>(ParseDecimalPrefix(argv[1]));
    const int rounds = static_cast<int>(ParseDecimalPrefix(argv[2]));
    TransferRequest* block = OpenBridgeBlock(kBridgeBlockSize, true);
    if (block == nullptr) return 2;
    std::atomic<int> collisions{0}, claims{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const uint32_t tag = (static_cast<uint32_t>(getpid()) << 8) | static_cast<uint32_t>(t);
            TransferRequest r{};
            r.kind = kKindCallback;
            StrCopy(r.to, sizeof r.to, std::to_string(tag));
            r.tag = tag;
            for (int i = 0; i < rounds; ++i) {
                uint32_t serial = NewBridgeSerial();
                int slot = ClaimBridgeSlot(block, r, serial);
                if (slot < 0) continue;  // all busy for a moment
                ++claims;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                TransferRequest& s = block[slot];
                if (LoadField(s.tag) != tag || LoadField(s.pending) != serial ||
                    std::strcmp(s.to, r.to) != 0)
                    ++collisions;
                // Pretend to be picked up, so freeing takes the usual path.
                StoreField(s.pending, 0);
                FreeBridgeSlot(s);
            }
        });
    }
    for (std::thread& th : pool) th.join();
    std::printf("claims %d collisions %d\n", claims.load(), collisions.load());
    return collisions.load() == 0 && claims.load() > 0 ? 0 : 1;
}
