// The request head of a KXTP request: pure functions from a record and the settings to the exact
// lines the client sends, and the identity values that go into every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fax/transfer_request.h"

// Settings and values a request head needs besides the record.
struct RequestSettings {
    std::string user;        // FaxServerUser, at most 63 characters
    std::string password;    // FaxServerPass in the clear
    std::string userAgent;   // UserAgent()
    std::string clientId;    // ClientId()
    std::string osUser;      // OsUser()
    std::string copyMail;    // FaxCopyMail: "E-Mail" when the record has none
    uint32_t repeatTimeout;  // FaxRepeatTimeout, 15 when 0
    uint32_t repeatMax;      // FaxRepeatMax, 5 when 0
};

// What the request carries besides its head.
struct RequestWire {
    std::string from;         // "From": `from` as it goes out (faxes unchanged, else dialled)
    std::string to;           // "To": the dialled destination
    const char* contentType;  // "image/tiff", "image/sff", or null without a document
    size_t contentLength;     // document size in bytes
};

// Fills `from` and `to` of the wire from the record: a fax's own number goes out as it stands,
// every other number dialled (the phone number rules).
void FillWireNumbers(const TransferRequest& request, RequestWire* wire);

// The lines of the head in their order, without CR LF; the last one is the empty line.
// A value with a control character (a CR or LF would end its line and start another header,
// whatever the source: the shared block, a job file, the command line or the settings) is never
// sent: then the result is empty and *refused, when given, names the header that carried it.
std::vector<std::string> BuildRequestLines(const TransferRequest& request,
                                           const RequestSettings& settings, const RequestWire& wire,
                                           std::string* refused = nullptr);

// The "Pass:" value: the password's MD5 digest as 15 lowercase hexadecimal digits (the first
// seven bytes in full, then the high half of the eighth).
std::string PasswordDigest(const std::string& password);

// "ZORV-Client/3.0.13 <system>-<machine>/<major>.<minor>.<patch>" with the kernel's values,
// made once per process.
const std::string& UserAgent();
// The user's ClientID; when it is missing a new random UUID is made and stored for the user.
std::string ClientId();
// "<host>\<user>".
std::string OsUser();
// Reads the settings the head needs (and makes the identity values).
RequestSettings LoadRequestSettings();
