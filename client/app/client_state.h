// Process-wide state of the running client that the start sequence sets up and every other part
// reads: what is installed, the protocol words, the connection and shutdown counters, and the
// private slot table for the callbacks the client starts itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "client/protocol/transmit.h"
#include "common/fax/transfer_request.h"

namespace kd::client {

// Version of this build: file version 3.0.13, build 15.
inline constexpr int kVersionMajor = 3, kVersionMinor = 0, kVersionPatch = 13, kVersionBuild = 15;

struct ClientState {
    std::atomic<bool> faxProviderInstalled{false};   // registry FSP_Installed
    std::atomic<bool> tapiProviderInstalled{false};  // registry TSP_Installed
    std::atomic<bool> printerDriverPresent{false};   // a fax printer with a driver version
    std::atomic<uint32_t> clientOptions{3};          // registry ClientOptions, 3 when unset
    // The protocol words (server version and options, active connections, last contact) and
    // the server test's running flag belong to the server protocol: protocol_state.h and
    // server_test.h.
    // 0: no session end pending; otherwise the ticks since the last active connection, plus 1.
    std::atomic<int> shutdownPending{0};
    // The client is ending (quit, "-e", the end of the session): no new work is taken.
    std::atomic<bool> ending{false};
};

ClientState& State();

// ---- The private slot table ---------------------------------------------------------------------
// Callbacks that the client starts itself (dial box, URL hand-off) take one of these request
// records; a slot is free while its `thread` is 0. The transfer owns a taken slot until it has set
// `done` and cleared `thread`.
inline constexpr int kSlotCount = 128;

class SlotTable {
  public:
    // Index of the first free slot, or -1 when all are busy.
    int FirstFree() const;
    TransferRequest& at(int index) { return slots_[index]; }
    int BusyCount() const;

  private:
    TransferRequest slots_[kSlotCount] = {};
};

SlotTable& PrivateSlots();

// The copy-data request "start a callback": data kind 2 with the number and its terminator.
// Returns the reply: 1 when the callback was started (a transfer thread works on the slot), 0
// when it was refused (a session end is pending or the client is ending, another data kind, no free
// slot, or no thread could start). `transmit` carries it out. Runs on the GUI thread.
uint32_t StartCallbackRequest(const Transmitter& transmit, uint32_t dataKind,
                              const std::string& payload);

// ---- Shutdown blocking --------------------------------------------------------------------------
inline constexpr const char kShutdownReason[] =
    "Eine Serververbindung ist aktiv. Bitte warten Sie, bis diese beendet ist um Datenverluste zu "
    "vermeiden.";

// The session-end logic of the tray window, apart from the window: the session manager's query,
// the one-second tick and the login manager's block that follows the active connections.
class ShutdownGuard {
  public:
    // `block` takes (text) or releases (null) the login manager's block; SetShutdownBlockReason
    // in the program, something observable in tests.
    using BlockFn = bool (*)(const char* text);
    explicit ShutdownGuard(BlockFn block) : block_(block) {}

    // The session asks whether it may end. True allows it; with active connections it logs
    // "block shutdown: %d active connections", registers the reason, sets the pending counter
    // to 1 and returns false.
    bool QueryEndSession(int activeConnections);
    // The one-second timer. Keeps the block while connections are active and releases it when
    // the last one has ended. While a session end is pending, an active connection sets the
    // counter back to 1 and a quiet tick adds 1; at 5 (four quiet seconds) it returns true: the
    // client must quit so that the next attempt succeeds.
    bool Tick(int activeConnections);

  private:
    void Block(bool on);
    BlockFn block_;
    bool blocked_ = false;
};

}  // namespace kd::client
