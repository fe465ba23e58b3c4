// One server request, carried out on a thread of its own: TransmitFileThread works on the record
// in place, shows its progress and sets `done` as its last step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fax/transfer_request.h"

// KXTPTransferLimit: the seconds a whole request may take, from its start to the server's final
// answer; 0 gives kDefaultTransferLimitSeconds. Past it the request ends as a read that timed
// out (609), so a server that trickles valid lines cannot hold a thread and a slot for days.
inline constexpr char kSettingTransferLimit[] = "KXTPTransferLimit";
// As long as the bridge waits for a transfer before it gives up the slot.
inline constexpr uint32_t kDefaultTransferLimitSeconds = 4 * 3600;
uint32_t TransferLimitSeconds();

// Thread entry (StartThread): `request` is a TransferRequest. The caller keeps the record alive
// until `done` is 1; the transfer clears `thread` just before it sets `done`.
void TransmitFileThread(void* request);

// Loads the fax document of a request: 0 and the bytes in *out, or a failure code (-6 out of
// memory, anything else unreadable). `sff` asks for the SFF form (servers before 2.0), else TIFF.
using FaxDocumentLoader = int (*)(const char* path, bool sff, std::string* out);
// The document intake installs its loader here. Without one every document counts as
// unreadable.
void SetFaxDocumentLoader(FaxDocumentLoader loader);

// The address of a server found on the local network, as text; empty when none. Discovery
// installs it; without one only FaxServerName counts.
using DiscoveredServerSource = std::string (*)();
void SetDiscoveredServerSource(DiscoveredServerSource source);
// The installed source's answer; empty without one.
std::string DiscoveredServer();

// Carries a record over HTTP when KXTPAuthType has bit 1 (integrated logon). It gets the record
// prepared as for the TCP transport (own number filled in, a leading "T" dropped, local
// destinations done) with its document loaded as TIFF, and leaves `done` to TransmitFileThread.
// KXTP over HTTP (http_transfer.h) is installed from the start; without a transport such
// requests end as unreachable.
using HttpTransport = void (*)(TransferRequest* request, const std::string& document);
void SetHttpTransport(HttpTransport transport);
