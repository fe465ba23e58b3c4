// The one code space of the client: the server's status codes (1xx progress, 2xx success, 4xx/5xx
// refused, 6xx failures of the telephone connection at the server), the client's own failures
// (609 no server connection, 610 no callback number, 611 unreadable fax document or a refused
// request field) and the states the send scheduler gives its jobs (108, 120, 201, 202, 212).
// Here: the German text of every code, how a status lands in a request record and on the screen,
// and the two retry classes.
#pragma once

#include <cstdint>

#include "common/fax/fax_states.h"

// The client's own failure codes, reported in a record's `code`.
inline constexpr int kCodeNoServer = 609;
inline constexpr int kCodeNoCallbackNumber = 610;
inline constexpr int kCodeDocumentUnreadable = 611;
// "Eingangsdaten fehlerhaft" also covers a request field the client will not send (a control
// character in it); like an unreadable document it is no failure that a later attempt mends.
inline constexpr int kCodeInputRefused = 611;

// Request kinds and the option bit that ApplyStatus looks at.
inline constexpr uint32_t kStatusKindOptions = 0;
inline constexpr uint32_t kStatusKindFax = 1;
inline constexpr uint32_t kStatusKindCallback = 2;
inline constexpr uint32_t kStatusQuietOption = 0x80;

// The German text of a code; "Unbekannt" for codes without one. Never null.
const char* StatusText(int code);

// Temporary failures: the fax is tried again later (503, 600, 601, 602, 603, 606, 609).
bool IsRetryable(int code);
// Congestion at the server: the scheduler starts no further faxes in this pass (503, 601).
bool IsCongestion(int code);

// The fields of a request record that a status touches. `kind` and `options` are read,
// `status` (a FS_ state, or the code itself for options probes) and `code` are written.
struct StatusFields {
    uint32_t kind = kStatusKindOptions;  // 0 options probe, 1 fax, 2 callback
    uint32_t options = 0;                // option bits of the request; 0x80 quiet
    uint32_t status = 0;                 // in/out: the record's result state
    uint32_t code = 0;                   // in/out: the last status code
};

// Applies one provisional or final status line (its code and reason text, which may be null or
// empty) to the fields and shows the outcome through the display operations (ShowSuccess,
// ShowError, ShowStatus). Codes of 100 and below change nothing; an options probe takes the code
// itself as its status and shows nothing.
void ApplyStatus(StatusFields& fields, int code, const char* reason);

// The same on any record with the fields `kind`, `options`, `status` and `code` (the transfer
// record): `ApplyStatus(request, code, reason)`. `code` is written before `status`, so whoever
// polls `status` from another thread finds the code that belongs to it.
template <class Record>
void ApplyStatus(Record& record, int code, const char* reason) {
    StatusFields f;
    f.kind = static_cast<uint32_t>(record.kind);
    f.options = static_cast<uint32_t>(record.options);
    f.status = static_cast<uint32_t>(record.status);
    f.code = static_cast<uint32_t>(record.code);
    ApplyStatus(f, code, reason);
    record.code = static_cast<decltype(record.code)>(f.code);
    record.status = static_cast<decltype(record.status)>(f.status);
}
