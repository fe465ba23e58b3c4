// The request record of one server request. Its bytes are also the slot format of the shared
// block between the providers and the client, so every field keeps its offset and width: the
// client, the bridge, the telephony provider and the fax device provider all take it from here.
//
// A record is made zero-filled by its owner, filled and handed to a thread running
// TransmitFileThread. While the transfer runs the owner reads only status, code,
// provisionalCount and done (through the Load/Store helpers below, which are atomic); once done
// is 1 it reads the result and the body and frees the body with FreeTransferBody.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Request kinds.
enum : uint32_t {
    kKindOptions = 0,
    kKindFax = 1,
    kKindCallback = 2,
};

// Option bits of `options` (sent as "X-Options").
enum : uint32_t {
    kOptFaxRequest = 0x01,
    kOptMailConfirmation = 0x02,
    kOptMailAttemptFailed = 0x04,
    kOptMoreAttempts = 0x08,
    kOptLastAttempt = 0x10,
    kOptAsync = 0x20,  // the server queues the job and retries it itself
    kOptMailFinalFailure = 0x40,
    kOptQuiet = 0x80,  // failures as plain status texts; no connection leaves status and code
    kOptCancel = 0x200,
};

struct TransferRequest {
    char file[260];      // document to send (faxes); empty otherwise
    char fromName[256];  // "FromName"
    char from[256];      // "From"; for callbacks the own telephone (LocalNr when empty)
    char toName[256];    // "ToName"
    char to[256];        // destination number, or a local .sff/.tif/.tiff path
    char jobGuid[40];    // "Job-GUID"
    char tsid[128];      // "X-KX-TSID" on faxes
    char email[64];      // "E-Mail"
    char clip[256];      // "X-KX-CLIP"
    // The server's response body: a handle valid in the client's process only (pointers do not
    // fit the 32-bit field and must not travel through the shared block). TransferBody turns it
    // into the text; the record's owner frees it with FreeTransferBody.
    uint32_t body;
    uint32_t bodyLength;
    uint32_t status;            // fax device state (FS_*), for options the server's status
    uint32_t code;              // last server status, or 609/610/611
    uint32_t provisionalCount;  // provisional status lines seen
    uint32_t pending;           // bridge pick-up flag, not used by the transfer
    uint32_t done;              // 1 once the transfer has finished
    uint32_t thread;            // the starter's token for the running transfer; 0 when it ended
    uint32_t tag;               // requester's tag, not used by the transfer
    uint32_t kind;              // kKindOptions, kKindFax, kKindCallback
    uint32_t options;           // option bits
};

static_assert(sizeof(TransferRequest) == 1816);
static_assert(offsetof(TransferRequest, file) == 0);
static_assert(offsetof(TransferRequest, fromName) == 260);
static_assert(offsetof(TransferRequest, from) == 516);
static_assert(offsetof(TransferRequest, toName) == 772);
static_assert(offsetof(TransferRequest, to) == 1028);
static_assert(offsetof(TransferRequest, jobGuid) == 1284);
static_assert(offsetof(TransferRequest, tsid) == 1324);
static_assert(offsetof(TransferRequest, email) == 1452);
static_assert(offsetof(TransferRequest, clip) == 1516);
static_assert(offsetof(TransferRequest, body) == 1772);
static_assert(offsetof(TransferRequest, bodyLength) == 1776);
static_assert(offsetof(TransferRequest, status) == 1780);
static_assert(offsetof(TransferRequest, code) == 1784);
static_assert(offsetof(TransferRequest, provisionalCount) == 1788);
static_assert(offsetof(TransferRequest, pending) == 1792);
static_assert(offsetof(TransferRequest, done) == 1796);
static_assert(offsetof(TransferRequest, thread) == 1800);
static_assert(offsetof(TransferRequest, tag) == 1804);
static_assert(offsetof(TransferRequest, kind) == 1808);
static_assert(offsetof(TransferRequest, options) == 1812);

// The shared block is this many records, one per slot, back to back.
inline constexpr uint32_t kBridgeSlotCount = 128;
inline constexpr uint32_t kBridgeBlockSize = kBridgeSlotCount * sizeof(TransferRequest);
static_assert(kBridgeBlockSize == 232448);

// The fields that two threads touch while a transfer runs (status, code, provisionalCount,
// done, thread) are read and written through these, so the owner's polling is well defined.
inline uint32_t LoadField(const uint32_t& field) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_acquire);
}
inline void StoreField(uint32_t& field, uint32_t value) {
    std::atomic_ref<uint32_t>(field).store(value, std::memory_order_release);
}

// The response body of a finished record: `bodyLength` bytes followed by a zero byte, or null
// when there is none.
const char* TransferBody(const TransferRequest& request);
// Frees the body and clears `body` and `bodyLength`. Safe on a record without a body.
void FreeTransferBody(TransferRequest& request);
// Takes ownership of `data` (length + 1 bytes, zero-terminated) and stores it in the record,
// freeing a body the record held before. Used by the transports.
void SetTransferBody(TransferRequest& request, char* data, uint32_t length);
