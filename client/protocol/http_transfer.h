// KXTP over HTTP: the request of a record as one HTTP request, its fields as "X-KX-" headers and
// the fax document as the body, for sites that log their users on with Kerberos. The server asks
// for the logon with a 401; the user's own tickets answer it, or those of the account in
// KXTP2IWAUser/KXTP2IWAPass when that is set.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/protocol/kxtp_request.h"
#include "client/protocol/transmit.h"
#include "common/fax/transfer_request.h"

inline constexpr uint16_t kDefaultHttpPort = 8668;
inline constexpr uint16_t kDefaultHttpsPort = 8669;
// The protocol version sent in "X-KX-Version", coded as the server protocol version (2.0).
inline constexpr uint32_t kHttpProtocolVersion = 32;

// The transport the transmitter hands a record to when KXTPAuthType has bit 1 (integrated
// logon). It gets the record prepared as for the TCP transport (own number filled in, a leading
// "T" dropped, local destinations done) with its document loaded as TIFF, and leaves `done` to
// the transmitter. `discovered` is asked when FaxServerName is empty.
void HttpTransfer(TransferRequest* request, const std::string& document,
                  const DiscoveredServerSource& discovered);

// What goes into the head besides the record and the settings.
struct HttpHeadInput {
    uint32_t authType = 1;      // KXTPAuthType, 1 when 0
    bool sendAccount = true;    // FaxServerUser/FaxServerPass may go to this server
    bool haveDocument = false;  // a fax with its document as the body
};

// The "X-KX-" headers of a request in their order, and Content-Type for a document. Adds the
// queue bit 0x20 to the record's options (as this transport always asks the server to queue).
// A value with a control character is never sent: then the result is empty and *refused names
// the header that carried it.
std::vector<std::pair<std::string, std::string>> BuildHttpHeaders(TransferRequest& request,
                                                                  const RequestSettings& settings,
                                                                  const RequestWire& wire,
                                                                  const HttpHeadInput& input,
                                                                  std::string* refused);
