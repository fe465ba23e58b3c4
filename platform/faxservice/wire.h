// The messages between the fax client library and the fax service over the service's socket.
//
// One message: a 32-bit little-endian length, then that many bytes of fields, each a 32-bit
// little-endian length and its bytes. A request's first field names it ("hello", "submit",
// "enum"); a reply's first field is "0" or the errno of the failure. A document travels as an
// open descriptor beside a "submit" (SCM_RIGHTS), so the service never opens a path that a user
// named. Fields are bytes: nothing in them is ever read as a separator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kd::fax::wire {

inline constexpr uint32_t kMaxMessage = 4u << 20;
inline constexpr size_t kMaxFields = 1u << 16;
// Fields of one job in the reply to "enum", in this order.
enum JobField : size_t {
    kJobId,
    kJobUser,
    kJobType,
    kJobQueueStatus,
    kJobStatus,
    kJobSize,
    kJobPages,
    kJobRecipientNumber,
    kJobRecipientName,
    kJobTsid,
    kJobSenderName,
    kJobSenderCompany,
    kJobSenderDept,
    kJobBillingCode,
    kJobScheduleAction,
    kJobDeliveryReportType,
    kJobDeliveryReportAddress,
    kJobDocumentName,
    kJobFieldCount
};
// Fields of a "submit" after its name, in this order.
enum SubmitField : size_t {
    kSubmitRecipientNumber,
    kSubmitRecipientName,
    kSubmitTsid,
    kSubmitSenderName,
    kSubmitSenderCompany,
    kSubmitSenderDept,
    kSubmitBillingCode,
    kSubmitDeliveryReportAddress,
    kSubmitDocumentName,
    kSubmitFieldCount
};

using Fields = std::vector<std::string>;

// Sends one message, with the descriptor `passFd` beside it when it is not -1. False with errno.
bool Send(int fd, const Fields& fields, int passFd = -1, int timeoutMs = 10000);
// Receives one message within `timeoutMs` (-1: no limit). A descriptor sent beside it goes to
// *passedFd (close-on-exec; -1 when none came); without `passedFd` it is closed. False with errno:
// EPROTO for a malformed or oversized message, ECONNRESET for an end before the message was
// whole, ETIMEDOUT.
bool Receive(int fd, Fields& fields, int* passedFd, int timeoutMs);

std::string Number(uint64_t v);
// A decimal field as a number; false for anything else or a value above `max`.
bool ParseNumber(const std::string& field, uint64_t max, uint64_t* out);

}  // namespace kd::fax::wire
