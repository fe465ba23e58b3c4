// The fax client library (libkeldora-fax.so): the Fax* functions programs bind by name. Each
// connection is one socket to the local fax service; the service learns the caller's user from
// the kernel, never from anything the caller says.
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text/control.h"
#include "base/text/utf.h"
#include "platform/faxservice/fax_interface.h"
#include "platform/faxservice/fax_paths.h"
#include "platform/faxservice/wire.h"

namespace {

namespace wire = kd::fax::wire;

// Rendering a long document may take the service a while.
constexpr int kSubmitReplyMs = 5 * 60 * 1000;
// Every other request (hello, enum) waits this long for its reply.
constexpr int kReplyMs = 30 * 1000;

// One connection to the service: it is allocated on the heap and its address is the HANDLE given
// to the caller. It may only be used while it is in gHandles.
struct Connection {
    int fd = -1;
};

// Guards gHandles, which every FaxConnectFaxServer, FaxClose and handle lookup touches.
std::mutex gHandlesLock;
// The handles that are currently open. Lookups go through this set before the pointer is
// dereferenced, so a closed or unknown handle fails with FAX_ERROR_INVALID_HANDLE.
std::set<Connection*> gHandles;

// Null, or any pointer not in gHandles, gives null; otherwise the connection itself.
Connection* Live(HANDLE h) {
    std::lock_guard<std::mutex> guard(gHandlesLock);
    auto* c = static_cast<Connection*>(h);
    if (c == nullptr || gHandles.count(c) == 0) return nullptr;
    return c;
}

// Errors are reported through errno, holding either a FAX_ERROR_* code or a system errno value,
// while the function returns FALSE.
BOOL Fail(int e) {
    errno = e;
    return FALSE;
}

// One request and its reply; the reply's fields after the status, or false with errno.
bool Call(Connection* c, const wire::Fields& request, wire::Fields* reply, int passFd,
          int timeoutMs) {
    // The descriptor passedFd travels with the request; -1 sends none. A failure in Send or
    // Receive leaves their errno in place.
    if (!wire::Send(c->fd, request, passFd) || !wire::Receive(c->fd, *reply, nullptr, timeoutMs))
        return false;
    uint64_t status = 0;
    // The first reply field is a status no larger than 0x7FFFFFFF. An empty reply or a status that
    // does not parse is a protocol error.
    if (reply->empty() || !wire::ParseNumber((*reply)[0], 0x7FFFFFFF, &status)) {
        errno = EPROTO;
        return false;
    }
    // A nonzero status becomes errno as it is, so a status of 16 reaches the caller as errno 16
    // (EBUSY on Linux).
    if (status != 0) {
        errno = static_cast<int>(status);
        return false;
    }
    // Only the payload is left for the caller: a reply of status 0 followed by a job id comes back
    // as just the job id.
    reply->erase(reply->begin());
    return true;
}

bool LocalMachine(const std::string& name) {
    if (name.empty() || name == "localhost" || name == "." || name == "127.0.0.1") return true;
    // The zeroed buffer and the size minus one keep the text terminated even when gethostname
    // truncates it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return strcasecmp(name.c_str(), host) == 0;
}

// On failure *out stays null. On success it holds a handle that is registered and whose hello
// exchange with the service has already succeeded.
BOOL Connect(const std::string& machine, LPHANDLE out) {
    if (out == nullptr) return Fail(FAX_ERROR_INVALID_PARAMETER);
    *out = nullptr;
    // Only the local fax service: there is no remote protocol.
    if (!LocalMachine(machine)) return Fail(EHOSTUNREACH);
    const std::string path = kd::fax::ServiceSocketPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero, so a 108-byte sun_path takes at most
    // 107 characters.
    if (path.size() >= sizeof addr.sun_path) return Fail(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return FALSE;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = errno;
        close(fd);
        // No socket at all and a socket nobody listens on both mean: the service does not run.
        return Fail(e == ENOENT ? FAX_ERROR_SERVICE_NOT_ACTIVE : e);
    }
    // The connection is built before the hello so that Call can use it. If the hello fails, both
    // the socket and the object are freed and nothing is registered.
    auto* c = new Connection{fd};
    wire::Fields reply;
    if (!Call(c, {"hello"}, &reply, -1, kReplyMs)) {
        const int e = errno;
        close(fd);
        delete c;
        return Fail(e);
    }
    // The handle becomes visible to other calls only here, after the service has answered.
    std::lock_guard<std::mutex> guard(gHandlesLock);
    gHandles.insert(c);
    *out = c;
    return TRUE;
}

// A null narrow string counts as empty.
std::string Text(const char* s) {
    return s ? std::string(s) : std::string();
}
std::string Text(const char16_t* s) {
    return kd::text::Utf16ZToUtf8(s);
}

// The parameters of a job in either form, as UTF-8.
struct Params {
    std::string recipientNumber, recipientName, tsid, senderName, senderCompany, senderDept,
        billingCode, deliveryReportAddress, documentName;
    DWORD scheduleAction = JSA_NOW;
};

template <typename P>
bool ReadParams(const P* p, Params* out) {
    // A structure whose SizeOfStruct differs from this build's layout is refused before any of its
    // fields are read.
    if (p == nullptr || p->SizeOfStruct != sizeof(P)) return false;
    out->recipientNumber = Text(p->RecipientNumber);
    out->recipientName = Text(p->RecipientName);
    out->tsid = Text(p->Tsid);
    out->senderName = Text(p->SenderName);
    out->senderCompany = Text(p->SenderCompany);
    out->senderDept = Text(p->SenderDept);
    out->billingCode = Text(p->BillingCode);
    out->deliveryReportAddress = Text(p->DeliveryReportAddress);
    out->documentName = Text(p->DocumentName);
    out->scheduleAction = p->ScheduleAction;
    return true;
}

// The checks run in this order: the handle, then unsupported options (ENOTSUP), then the file
// name.
BOOL Submit(HANDLE h, const std::string& file, const Params& p, bool coverPage, LPDWORD jobId) {
    Connection* c = Live(h);
    if (c == nullptr) return Fail(FAX_ERROR_INVALID_HANDLE);
    // Cover pages and deferred schedules are not offered by this service.
    if (coverPage || p.scheduleAction != JSA_NOW) return Fail(ENOTSUP);
    if (file.empty()) return Fail(FAX_ERROR_INVALID_PARAMETER);
    // Opened here, as the caller: the service reads what this user may read, nothing else.
    int doc = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (doc < 0) return FALSE;
    std::string name = p.documentName;
    // The document name defaults to the last path component: "/home/a/x.pdf" gives "x.pdf". A name
    // with no slash gets rfind's npos, and npos + 1 is 0, so the whole name is used.
    if (name.empty()) name = file.substr(file.rfind('/') + 1);
    // The request is the word "submit" followed by kSubmitFieldCount fields at their wire indices;
    // fields not set here go out empty.
    wire::Fields request(1 + wire::kSubmitFieldCount);
    request[0] = "submit";
    request[1 + wire::kSubmitRecipientNumber] = p.recipientNumber;
    request[1 + wire::kSubmitRecipientName] = p.recipientName;
    request[1 + wire::kSubmitTsid] = p.tsid;
    request[1 + wire::kSubmitSenderName] = p.senderName;
    request[1 + wire::kSubmitSenderCompany] = p.senderCompany;
    request[1 + wire::kSubmitSenderDept] = p.senderDept;
    request[1 + wire::kSubmitBillingCode] = p.billingCode;
    request[1 + wire::kSubmitDeliveryReportAddress] = p.deliveryReportAddress;
    request[1 + wire::kSubmitDocumentName] = name;
    wire::Fields reply;
    const bool ok = Call(c, request, &reply, doc, kSubmitReplyMs);
    // errno is saved before close, which could overwrite it.
    const int e = errno;
    close(doc);
    if (!ok) return Fail(e);
    uint64_t id = 0;
    // The first payload field is the job id, which must fit in a DWORD.
    if (reply.empty() || !wire::ParseNumber(reply[0], 0xFFFFFFFFu, &id)) return Fail(EPROTO);
    if (jobId) *jobId = static_cast<DWORD>(id);
    return TRUE;
}

// ---- Buffers the caller frees with FaxFreeBuffer: the structures, then their strings --------

template <typename Ch>
size_t Units(const std::string& s) {
    // This counts the units the string needs, terminator included, in the target encoding. For
    // example, "é" takes 3 narrow units but 2 UTF-16 units.
    if constexpr (sizeof(Ch) == 1)
        return s.size() + 1;
    else
        return kd::text::Utf8ToUtf16(s).size() + 1;
}

// Strings are written one after another into space sized beforehand with Units. Each Put returns
// where its string begins and advances past its terminator, so the caller must have reserved at
// least that much space.
template <typename Ch>
class Strings {
  public:
    explicit Strings(char* at) : at_(at) {}
    const Ch* Put(const std::string& s) {
        Ch* start = reinterpret_cast<Ch*>(at_);
        if constexpr (sizeof(Ch) == 1) {
            std::memcpy(at_, s.c_str(), s.size() + 1);
            at_ += s.size() + 1;
        } else {
            std::u16string w = kd::text::Utf8ToUtf16(s);
            std::memcpy(at_, w.c_str(), (w.size() + 1) * sizeof(char16_t));
            at_ += (w.size() + 1) * sizeof(char16_t);
        }
        return start;
    }

  private:
    char* at_;
};

// The sender is the GECOS full name up to its first comma, else the login name: "Ann Lee,Room 4,,"
// gives "Ann Lee". A failed lookup, or a name containing a control character, gives an empty text.
std::string SenderName() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &pw, scratch.data(), scratch.size(), &found) != 0 || !found)
        return {};
    std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
    gecos = gecos.substr(0, gecos.find(','));
    std::string name = gecos.empty() ? std::string(pw.pw_name) : gecos;
    return kd::text::HasControlCharacter(name) ? std::string() : name;
}

template <typename P, typename C, typename Ch>
BOOL CompleteParams(P** params, C** cover) {
    if (params == nullptr || cover == nullptr) return Fail(FAX_ERROR_INVALID_PARAMETER);
    *params = nullptr;
    *cover = nullptr;
    const std::string sender = SenderName();
    const size_t strings = Units<Ch>(sender) * sizeof(Ch);
    auto* p = static_cast<char*>(std::calloc(1, sizeof(P) + strings));
    auto* c = static_cast<char*>(std::calloc(1, sizeof(C) + strings));
    // If either allocation fails, both are freed and both outputs stay null.
    if (p == nullptr || c == nullptr) {
        std::free(p);
        std::free(c);
        return Fail(ENOMEM);
    }
    P* jp = reinterpret_cast<P*>(p);
    jp->SizeOfStruct = sizeof(P);
    jp->ScheduleAction = JSA_NOW;
    jp->DeliveryReportType = DRT_NONE;
    jp->SenderName = Strings<Ch>(p + sizeof(P)).Put(sender);
    C* cp = reinterpret_cast<C*>(c);
    cp->SizeOfStruct = sizeof(C);
    cp->SdrName = Strings<Ch>(c + sizeof(C)).Put(sender);
    *params = jp;
    *cover = cp;
    return TRUE;
}

template <typename E, typename Ch>
BOOL EnumJobs(HANDLE h, E** entries, LPDWORD returned) {
    Connection* c = Live(h);
    if (c == nullptr) return Fail(FAX_ERROR_INVALID_HANDLE);
    if (entries == nullptr || returned == nullptr) return Fail(FAX_ERROR_INVALID_PARAMETER);
    *entries = nullptr;
    *returned = 0;
    wire::Fields reply;
    if (!Call(c, {"enum"}, &reply, -1, kReplyMs)) return FALSE;
    uint64_t count = 0;
    if (reply.empty() || !wire::ParseNumber(reply[0], 1u << 20, &count) ||
        reply.size() != 1 + count * wire::kJobFieldCount)
        return Fail(EPROTO);
    size_t strings = 0;
    // The string space is the sum of every field's units, numeric fields included, so it is at
    // least what the Put calls below write.
    for (size_t i = 1; i < reply.size(); ++i) strings += Units<Ch>(reply[i]) * sizeof(Ch);
    const size_t fixed = count * sizeof(E);
    // All entries sit at the start of one zeroed block and their strings follow, so the caller
    // frees everything with a single FaxFreeBuffer.
    auto* block = static_cast<char*>(std::calloc(1, fixed + strings + 1));
    if (block == nullptr) return Fail(ENOMEM);
    Strings<Ch> put(block + fixed);
    for (size_t j = 0; j < count; ++j) {
        const std::string* f = &reply[1 + j * wire::kJobFieldCount];
        // Reads field i of the current job as a DWORD, with values bounded by 0xFFFFFFFF.
        auto number = [&](size_t i) {
            uint64_t v = 0;
            wire::ParseNumber(f[i], 0xFFFFFFFFu, &v);
            return static_cast<DWORD>(v);
        };
        E& e = reinterpret_cast<E*>(block)[j];
        e.SizeOfStruct = sizeof(E);
        e.JobId = number(wire::kJobId);
        e.UserName = put.Put(f[wire::kJobUser]);
        e.JobType = number(wire::kJobType);
        e.QueueStatus = number(wire::kJobQueueStatus);
        e.Status = number(wire::kJobStatus);
        e.Size = number(wire::kJobSize);
        e.PageCount = number(wire::kJobPages);
        e.RecipientNumber = put.Put(f[wire::kJobRecipientNumber]);
        e.RecipientName = put.Put(f[wire::kJobRecipientName]);
        e.Tsid = put.Put(f[wire::kJobTsid]);
        e.SenderName = put.Put(f[wire::kJobSenderName]);
        e.SenderCompany = put.Put(f[wire::kJobSenderCompany]);
        e.SenderDept = put.Put(f[wire::kJobSenderDept]);
        e.BillingCode = put.Put(f[wire::kJobBillingCode]);
        e.ScheduleAction = number(wire::kJobScheduleAction);
        e.DeliveryReportType = number(wire::kJobDeliveryReportType);
        e.DeliveryReportAddress = put.Put(f[wire::kJobDeliveryReportAddress]);
        e.DocumentName = put.Put(f[wire::kJobDocumentName]);
    }
    *entries = reinterpret_cast<E*>(block);
    *returned = static_cast<DWORD>(count);
    return TRUE;
}

}  // namespace

extern "C" {

// The A and W forms both convert the machine name to UTF-8 and share Connect.
FAX_EXPORT BOOL FaxConnectFaxServerA(LPCSTR MachineName, LPHANDLE FaxHandle) {
    return Connect(Text(MachineName), FaxHandle);
}

FAX_EXPORT BOOL FaxConnectFaxServerW(LPCWSTR MachineName, LPHANDLE FaxHandle) {
    return Connect(Text(MachineName), FaxHandle);
}

// The handle is removed from gHandles under the lock before its socket is closed, so a second
// FaxClose on the same handle fails with FAX_ERROR_INVALID_HANDLE.
FAX_EXPORT BOOL FaxClose(HANDLE FaxHandle) {
    Connection* c = nullptr;
    {
        std::lock_guard<std::mutex> guard(gHandlesLock);
        auto it = gHandles.find(static_cast<Connection*>(FaxHandle));
        if (it == gHandles.end()) return Fail(FAX_ERROR_INVALID_HANDLE);
        c = *it;
        gHandles.erase(it);
    }
    close(c->fd);
    delete c;
    return TRUE;
}

// This frees the blocks from FaxCompleteJobParams and FaxEnumJobs; free ignores null.
FAX_EXPORT void FaxFreeBuffer(LPVOID Buffer) {
    std::free(Buffer);
}

FAX_EXPORT BOOL FaxSendDocumentA(HANDLE FaxHandle, LPCSTR FileName, PFAX_JOB_PARAMA JobParams,
                                 const FAX_COVERPAGE_INFOA* CoverpageInfo, LPDWORD FaxJobId) {
    Params p;
    if (!ReadParams(JobParams, &p)) return Fail(FAX_ERROR_INVALID_PARAMETER);
    // A cover page counts as requested only when it has a non-empty name; Submit then refuses the
    // job with ENOTSUP.
    const bool cover = CoverpageInfo != nullptr && CoverpageInfo->CoverPageName != nullptr &&
                       CoverpageInfo->CoverPageName[0] != 0;
    return Submit(FaxHandle, Text(FileName), p, cover, FaxJobId);
}

FAX_EXPORT BOOL FaxSendDocumentW(HANDLE FaxHandle, LPCWSTR FileName, PFAX_JOB_PARAMW JobParams,
                                 const FAX_COVERPAGE_INFOW* CoverpageInfo, LPDWORD FaxJobId) {
    Params p;
    if (!ReadParams(JobParams, &p)) return Fail(FAX_ERROR_INVALID_PARAMETER);
    // This is the same test as in the A form, applied to a UTF-16 name.
    const bool cover = CoverpageInfo != nullptr && CoverpageInfo->CoverPageName != nullptr &&
                       CoverpageInfo->CoverPageName[0] != 0;
    return Submit(FaxHandle, Text(FileName), p, cover, FaxJobId);
}

FAX_EXPORT BOOL FaxCompleteJobParamsA(PFAX_JOB_PARAMA* JobParams,
                                      PFAX_COVERPAGE_INFOA* CoverpageInfo) {
    // The narrow form stores its sender name as a char string.
    return CompleteParams<FAX_JOB_PARAMA, FAX_COVERPAGE_INFOA, char>(JobParams, CoverpageInfo);
}

FAX_EXPORT BOOL FaxCompleteJobParamsW(PFAX_JOB_PARAMW* JobParams,
                                      PFAX_COVERPAGE_INFOW* CoverpageInfo) {
    // The wide form stores its sender name as a UTF-16 string.
    return CompleteParams<FAX_JOB_PARAMW, FAX_COVERPAGE_INFOW, char16_t>(JobParams, CoverpageInfo);
}

FAX_EXPORT BOOL FaxEnumJobsA(HANDLE FaxHandle, PFAX_JOB_ENTRYA* JobEntry, LPDWORD JobsReturned) {
    // The narrow job strings are UTF-8.
    return EnumJobs<FAX_JOB_ENTRYA, char>(FaxHandle, JobEntry, JobsReturned);
}

FAX_EXPORT BOOL FaxEnumJobsW(HANDLE FaxHandle, PFAX_JOB_ENTRYW* JobEntry, LPDWORD JobsReturned) {
    // The wide job strings are UTF-16, converted from the service's UTF-8.
    return EnumJobs<FAX_JOB_ENTRYW, char16_t>(FaxHandle, JobEntry, JobsReturned);
}

}  // extern "C"
