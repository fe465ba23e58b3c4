// One server request, carried out on a thread of its own: the transmitter works on the record in
// place, shows its progress and sets `done` as its last step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/fax/transfer_request.h"

struct ThreadHandle;

// KXTPTransferLimit: the seconds a whole request may take, from its start to the server's final
// answer; 0 gives kDefaultTransferLimitSeconds. Past it the request ends as a read that timed
// out (609), so a server that trickles valid lines cannot hold a thread and a slot for days.
inline constexpr char kSettingTransferLimit[] = "KXTPTransferLimit";
// As long as the bridge waits for a transfer before it gives up the slot.
inline constexpr uint32_t kDefaultTransferLimitSeconds = 4 * 3600;
uint32_t TransferLimitSeconds();

// Loads the fax document of a request: 0 and the bytes in *out, or a failure code (-6 out of
// memory, anything else unreadable). `sff` asks for the SFF form (servers before 2.0), else TIFF.
using FaxDocumentLoader = std::function<int(const char* path, bool sff, std::string* out)>;

// The address of a server found on the local network, as text; empty when none was found.
using DiscoveredServerSource = std::function<std::string()>;

// What a transfer takes from the layers above the protocol. The program that starts builds
// them and hands them over in one piece; every member is required.
struct TransmitParts {
    // The document intake (the fax documents library in the client).
    FaxDocumentLoader loadDocument;
    // Discovery; asked only when FaxServerName is empty.
    DiscoveredServerSource discoveredServer;
};

// Carries out server requests with the parts it was made with. Copies are cheap and share the
// parts; a transfer that runs on a thread of its own holds them until it has ended, so a
// transfer left running never outlives what it uses.
class Transmitter {
  public:
    // Checks the parts once, where the program starts: with a member missing the result is
    // empty and *error names the missing part, so the caller refuses to start the path instead
    // of sending nothing later.
    static std::optional<Transmitter> Make(TransmitParts parts, std::string* error);

    // One request on the calling thread: works on the record in place, shows its progress and
    // sets `done` as its last step, just after it has cleared `thread`.
    void Run(TransferRequest& request) const;
    // Run on a thread of its own: the handle, or null (errno set) when no thread starts. The
    // caller keeps the record alive until `done` is 1.
    ThreadHandle* Start(TransferRequest* request) const;

  private:
    explicit Transmitter(std::shared_ptr<const TransmitParts> parts) : parts_(std::move(parts)) {}
    std::shared_ptr<const TransmitParts> parts_;
};
