#include "client/spool/send_scheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client/protocol/protocol_state.h"
#include "client/protocol/status_texts.h"
#include "client/protocol/transmit.h"
#include "client/spool/spool_watch.h"
#include "common/cpp/display.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "common/cpp/timetext.h"
#include "platform/system/folders.h"

namespace kd::spool {
namespace {

constexpr uint32_t kBaseIntervalMs = 1000;
constexpr uint32_t kBackOffStepMs = 5000;
constexpr uint32_t kLongestIntervalMs = 30000;
constexpr uint32_t kSettleSeconds = 3;
constexpr uint32_t kPollGapSeconds = 30;
constexpr uint32_t kServerRepollSeconds = 60;
constexpr uint32_t kPollOptions = 0xA1;
constexpr uint32_t kAsyncSendOptions = 0xA0;
constexpr uint32_t kAnswerOk = 200;  // the server's answer to a query that found the job
// How long a stopping scheduler waits for its transfers before it leaves them (their records
// then stay allocated: a transfer thread may still write into them).
constexpr int kTransferDrainMs = 10000;

std::atomic<bool> g_endOfSession{false};

uint32_t Setting(const char* name, uint32_t fallback) {
    uint32_t v = RegGetNumber(name);
    return v ? v : fallback;
}

std::string TextSetting(const char* name) {
    std::string v;
    RegGetString(name, v);
    return v;
}

std::string Cut(const std::string& s, size_t maxBytes) {
    return s.substr(0, Utf8PrefixLength(s, maxBytes));
}

bool IsFinal(const SpoolJob& j) {
    return j.stat == kStateSent || j.stat == kStateCancelled || j.stat == kStateHeld ||
           (j.tcnt & kJobClosed);
}

void Close(SpoolJob& j) {
    j.tcnt |= kJobClosed;
    j.send = 0;
}

// Reads an unsigned 32-bit member; false (logged) for anything else.
std::optional<uint32_t> Member(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) {
        long long v = it->get<long long>();
        if (v >= 0 && v <= 0xFFFFFFFFll) return static_cast<uint32_t>(v);
    } else if (it->is_number_unsigned()) {
        unsigned long long v = it->get<unsigned long long>();
        if (v <= 0xFFFFFFFFull) return static_cast<uint32_t>(v);
    }
    LogPrintf("status answer: %s is not a 32-bit count, ignored", name);
    return std::nullopt;
}

}  // namespace

const char* GetJobStateText(uint32_t code) {
    switch (code) {
        case 200:
            return "Versand erfolgreich";
        case 201:
            return "Versand abgebrochen";
        case 202:
            return "Im Wartezustand";
        case 212:
            return "Abbruch angefordert";
        case 408:
            return "Zeitüberschreitung";
        default:
            return nullptr;
    }
}

bool ProcessResponseData(SpoolJob& job, TransferRequest& request) {
    const char* body = TransferBody(request);
    if (!body) return false;
    nlohmann::json doc;
    bool parsed = true;
    try {
        doc = nlohmann::json::parse(std::string_view(body, request.bodyLength));
    } catch (const nlohmann::json::exception& e) {
        LogPrintf("error parsing json response: %s", e.what());
        parsed = false;
    }
    FreeTransferBody(request);
    if (!parsed || !doc.is_object()) return false;
    if (auto v = Member(doc, "RepeatCount")) job.tcnt = *v;
    if (auto v = Member(doc, "RepeatMax")) job.tmax = *v;
    if (auto v = Member(doc, "DateChanged"))
        job.updt = static_cast<uint32_t>(LocalToUtc(static_cast<TimeValue>(*v)));
    if (auto v = Member(doc, "Status")) {
        if (*v < 200)
            job.stat = kStateServerBusy;
        else if (*v != kStateIgnored)
            job.stat = *v;
    }
    return true;
}

uint32_t NotifyBitsPolls(uint32_t policy) {
    switch (policy) {
        case 1:
            return 0x40;
        case 2:
            return 0x02 | 0x40;
        case 3:
            return 0x02 | 0x04;
        default:
            return 0x02;
    }
}

uint32_t NotifyBitsSend(uint32_t policy, uint32_t attempt, uint32_t repeatMax) {
    const uint32_t lastAttemptMail = attempt >= repeatMax ? 0x04 : 0;
    switch (policy) {
        case 1:
            return lastAttemptMail;
        case 2:
            return 0x02 | lastAttemptMail;
        case 3:
            return 0x02 | 0x04;
        default:
            return 0x02;
    }
}

namespace {

// Empty when every part is there, else what is missing. The transmitter checked its own parts
// when it was made.
std::string MissingPart(const SchedulerParts& parts) {
    return parts.copyWithHeadline ? std::string() : "the send scheduler has no headline copier";
}

}  // namespace

std::unique_ptr<SendScheduler> SendScheduler::Make(JobList& list, SchedulerParts parts,
                                                   std::string* error, SpoolClock& clock) {
    std::string missing = MissingPart(parts);
    if (!missing.empty()) {
        if (error != nullptr) *error = std::move(missing);
        return nullptr;
    }
    return std::unique_ptr<SendScheduler>(new SendScheduler(list, std::move(parts), clock));
}

SendScheduler::SendScheduler(JobList& list, SchedulerParts parts, SpoolClock& clock)
    : list_(list), parts_(std::move(parts)), clock_(clock) {}

SendScheduler::~SendScheduler() {
    Stop(kWaitForever);
    // Finish what can be finished; a transfer still running keeps its record.
    for (int waited = 0; running_ > 0 && waited < kTransferDrainMs; waited += 50) {
        uint32_t now = clock_.Now();
        bool all = true;
        for (size_t i = 0; i < list_.Count(); ++i) {
            SpoolJob j;
            if (!list_.Get(i, j) || !j.transfer) continue;
            if (LoadField(j.transfer->done)) {
                PassCounts pass;
                pass.now = now;
                FinishTransfer(j, pass);
            } else {
                all = false;
            }
        }
        ReapOrphans();
        if (all) break;
        usleep(50000);
    }
    if (running_ > 0) LogPrintf("%d transfers still running at the spooler's end", running_.load());
}

void SendScheduler::ReadLimits() {
    concurrentMax_ = Setting("FaxConcurrentMax", 1);
    newSendMax_ = Setting("FaxNewSendConnsMax", 10);
    newQueryMax_ = Setting("FaxNewQueryConnsMax", 10);
    unlimited_ = RegGetNumber("KXTPAsyncOperation") != 0 || RegGetNumber("KXTPAuthType") == 2;
}

uint32_t SendScheduler::NextInterval() {
    interval_ =
        backOff_ ? std::min(interval_ + kBackOffStepMs, kLongestIntervalMs) : kBaseIntervalMs;
    return interval_;
}

bool SendScheduler::Pass() {
    PassCounts pass;
    pass.now = clock_.Now();
    uint32_t added = list_.LastAdditionTime();
    // Jobs printed one after another arrive together: wait until the printing has settled.
    if (added != 0 && pass.now >= added && pass.now - added < kSettleSeconds) return false;
    backOff_ = false;
    ReapOrphans();
    const size_t count = list_.Count();
    std::vector<SpoolJob> jobs;
    jobs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        SpoolJob j;
        if (list_.Get(i, j)) {
            if (j.transfer && !LoadField(j.transfer->done)) ++pass.active;
            jobs.push_back(std::move(j));
        }
    }
    for (SpoolJob& j : jobs) HandleJob(j, pass);
    return true;
}

void SendScheduler::HandleJob(SpoolJob& job, PassCounts& pass) {
    if (IsFinal(job)) {
        // Closed by the user while its transfer ran: the record still has to go.
        if (job.transfer && LoadField(job.transfer->done)) {
            LogPrintf("SendFax(%s) ended with %u after the job was closed", job.file.c_str(),
                      LoadField(job.transfer->code));
            Release(job.transfer, list_.PathOf(job.file));
            list_.SetTransfer(job.jobFile, nullptr);
        }
        return;
    }
    if (job.odlg == kDialogHold) {
        job.odlg = kDialogNone;
        job.stat = kStateHeld;
        list_.Write(job);
        return;
    }
    if (!job.transfer && job.atmp != kAttemptNone && !job.asyn) {
        // A send of an earlier run was cut off: the server may have the fax. It is asked first
        // (at once the first time, then at the poll gap), and nothing is sent until it answers.
        if (backOff_ || pass.polls >= newQueryMax_) return;
        if (asked_.count(job.jobKey) && pass.now < job.lcon + kPollGapSeconds) return;
        if (SendFax(job, pass.now)) {
            ++pass.polls;
            asked_.insert(job.jobKey);
        }
        return;
    }
    if (!job.transfer && (job.nmbr.empty() || job.odlg == kDialogAsk)) {
        if (!AskForDestination(job)) return;
    }
    if (job.transfer) {
        FinishTransfer(job, pass);
        return;
    }
    const uint32_t now = pass.now;
    if (!job.asyn) {
        if (now < job.send || backOff_ || pass.sends >= newSendMax_) return;
        if (!unlimited_ && pass.active >= static_cast<int>(concurrentMax_)) return;
        std::string why;
        if (!DocumentReadable(job, why)) {
            // A job without its image can never be sent: it ends here and takes no slot.
            LogPrintf("SendFax(%s): document %s, job %s closed", job.file.c_str(), why.c_str(),
                      job.jobFile.c_str());
            job.stat = kStateUnreadable;
            job.tcnt = ((job.tcnt & kAttemptMask) + 1) | kJobClosed;
            job.send = 0;
            job.updt = now;
            list_.Write(job);
            return;
        }
        if (SendFax(job, now)) {
            ++pass.sends;
            ++pass.active;
        }
    } else {
        if (now < job.lcon + kPollGapSeconds || backOff_ || pass.polls >= newQueryMax_) return;
        if (SendFax(job, now)) ++pass.polls;
    }
}

bool SendScheduler::AskForDestination(SpoolJob& job) {
    DestinationQuestion q;
    q.documentName = job.dcnm;
    q.subject = job.subj;
    q.number = job.nmbr;
    q.name = job.name;
    q.mail = job.mail;
    q.sendTime = job.send;
    q.jobFile = job.jobFile;
    int answer = AskDestination(q);
    if (answer < 0) {
        // Nobody to ask (no window yet): the job waits, and the log says so once.
        if (unanswered_.insert(job.jobKey).second)
            LogPrintf("SendFax(%s): no destination and nobody to ask for one", job.file.c_str());
        return false;
    }
    unanswered_.erase(job.jobKey);
    job.odlg = kDialogNone;
    if (answer == 0) {
        job.stat = kStateCancelled;
        job.tcnt = kJobClosed;
        list_.Write(job);
        return false;
    }
    job.nmbr = q.number;
    job.name = q.name;
    job.mail = q.mail;
    job.send = q.sendTime;
    list_.Write(job);
    return true;
}

void SendScheduler::FinishTransfer(SpoolJob& job, PassCounts& pass) {
    TransferRequest* r = job.transfer;
    const uint32_t code = LoadField(r->code);
    const bool done = LoadField(r->done) != 0;
    const uint32_t now = pass.now;
    // A question about an interrupted send: it has no document, and the job is not the server's.
    const bool aboutInterrupted = !job.asyn && r->file[0] == '\0';
    if (!done) {
        if (aboutInterrupted) return;
        // A transfer that has reported no code yet is recorded as running once, not at every pass.
        const uint32_t interim = code ? code : kStateRunning;
        if (code < 200 && interim != job.stat && !job.asyn) {
            LogPrintf("SendFax(%s) status changed to %d", job.file.c_str(), static_cast<int>(code));
            job.stat = interim;
            job.updt = now;
            list_.Write(job);
        }
        return;
    }
    const bool wasPoll = job.asyn != 0;
    const std::string image = list_.PathOf(job.file);
    if (aboutInterrupted) {
        FollowInterrupted(job, *r, now);
    } else {
        if (wasPoll && (code == 0 || code >= 500)) {
            // The poll did not reach the server (a quiet request that found no server leaves its
            // code at 0): the job keeps its state, a cancel request too.
            LogPrintf("UpdateFaxJob(%s) failed with %u", job.file.c_str(), code);
        } else {
            job.stat = code;
        }
        job.updt = now;
        job.atmp = kAttemptNone;  // the send's outcome is known now
        if (job.stat == kStateServerOwns) job.asyn = 1;
        if (!job.asyn)
            EndAttempt(job, code, now);
        else
            ApplyServerJob(job, *r, now);
    }
    // The result reaches the job file before anything else happens to the job: a crash from
    // here on does not send an accepted job again.
    job.transfer = nullptr;
    list_.Write(job);
    list_.SetTransfer(job.jobFile, nullptr);
    Release(r, image);
}

void SendScheduler::EndAttempt(SpoolJob& job, uint32_t code, uint32_t now) {
    job.stat = code;
    job.updt = now;
    if (IsCongestion(static_cast<int>(code))) {
        backOff_ = true;  // not counted; SEND stays
        return;
    }
    uint32_t attempts = (job.tcnt & kAttemptMask) + 1;
    job.tcnt = (job.tcnt & ~kAttemptMask) | (attempts & kAttemptMask);
    if (attempts >= Setting("FaxRepeatMax", 5))
        Close(job);
    else if (IsRetryable(static_cast<int>(code)))
        job.send = now + Setting("FaxRepeatTimeout", 15) * 60;
    else
        Close(job);
}

void SendScheduler::FollowInterrupted(SpoolJob& job, TransferRequest& r, uint32_t now) {
    const uint32_t code = LoadField(r.code);
    const char* file = job.file.c_str();
    const char* guid = job.guid.c_str();
    if (code == 400 || code == 404) {
        // The server never took the fax: the send is made again, and it is no counted attempt.
        LogPrintf("SendFax(%s): the server does not know job %s, sending it again", file, guid);
        job.atmp = kAttemptNone;
        asked_.erase(job.jobKey);
        FreeTransferBody(r);
        return;
    }
    if (code != kAnswerOk) {
        // No answer that tells: the job is neither sent nor given up, it is asked about again.
        if (IsCongestion(static_cast<int>(code))) backOff_ = true;
        LogPrintf("SendFax(%s): no answer about job %s (%u), asking again later", file, guid, code);
        FreeTransferBody(r);
        return;
    }
    if (job.atmp == kAttemptQueued) {
        // Taken over by the server, as its answer to the send would have said.
        LogPrintf("SendFax(%s): the server has job %s, following it there", file, guid);
        job.atmp = kAttemptNone;
        asked_.erase(job.jobKey);
        job.asyn = 1;
        job.stat = kStateServerOwns;
        job.updt = now;
        ApplyServerJob(job, r, now);
        return;
    }
    SpoolJob answer = job;
    answer.stat = kStateServerBusy;
    if (!ProcessResponseData(answer, r)) {
        LogPrintf("SendFax(%s): no readable answer about job %s, asking again later", file, guid);
        return;
    }
    if (answer.stat == kStateServerBusy) {
        // The server still sends it, or has not said how it ended.
        LogPrintf("SendFax(%s): the server still works on job %s", file, guid);
        if (job.stat != kStateServerBusy) {
            job.stat = kStateServerBusy;
            job.updt = now;
        }
        return;
    }
    LogPrintf("SendFax(%s): the server has job %s, ended with %u; not sent again", file, guid,
              answer.stat);
    job.atmp = kAttemptNone;
    asked_.erase(job.jobKey);
    EndAttempt(job, answer.stat, now);
}

void SendScheduler::ApplyServerJob(SpoolJob& job, TransferRequest& r, uint32_t now) {
    ProcessResponseData(job, r);
    if (job.stat == kStateServerFailed)
        Close(job);
    else
        job.send = (job.tmax == 0 || (job.tcnt & kAttemptMask) < job.tmax)
                       ? now + kServerRepollSeconds
                       : 0;
    LogPrintf("ProcessResponseData: status = %u", job.stat);
}

bool SendScheduler::DocumentReadable(const SpoolJob& job, std::string& why) {
    int fd = open(list_.PathOf(job.file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = errno == ENOENT ? "missing" : std::string("unreadable: ") + std::strerror(errno);
        return false;
    }
    unsigned char head[4] = {};
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    bool tiff = n == 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 42 && head[3] == 0) ||
                           (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 42));
    if (!tiff) why = "not a TIFF image";
    return tiff;
}

bool SendScheduler::SendFax(SpoolJob& job, uint32_t now) {
    job.lcon = now;
    auto* r = new TransferRequest{};
    r->kind = kKindFax;
    r->pending = 1;
    StrCopy(r->jobGuid, sizeof r->jobGuid, job.guid);
    const uint32_t policy = RegGetNumber("NotifyPolicy");
    const std::string image = list_.PathOf(job.file);
    const bool poll = job.asyn != 0;
    // A query about a send that an earlier run left under way (by the job's GUID, as a poll).
    const bool query = poll || job.atmp != kAttemptNone;
    if (poll) {
        LogPrintf("UpdateFaxJob(%s)", job.file.c_str());
        r->options = kPollOptions | NotifyBitsPolls(policy);
        if (job.stat == kStateCancelRequested) r->options |= kOptCancel;
    } else if (query) {
        LogPrintf("SendFax(%s): a send was under way when the spooler ended, asking about job %s",
                  job.file.c_str(), job.guid.c_str());
        r->options = kPollOptions | NotifyBitsPolls(policy);
    } else {
        LogPrintf("SendFax(%s)", job.file.c_str());
        const std::string sender = Cut(job.tsid.empty() ? TextSetting("TSID") : job.tsid, 20);
        const std::string clip = Cut(job.clip.empty() ? TextSetting("CLIP") : job.clip, 255);
        const std::string name = Cut(TextSetting("Name"), 63);
        const bool async =
            (RegGetNumber("KXTPAsyncOperation") != 0 || RegGetNumber("KXTPAuthType") == 2) &&
            ServerProtocolVersion() >= 0x20;
        std::string file = image;
        if (RegGetNumber("FaxNoBanner") == 0 && !async) {
            std::string temp = kd::sys::JoinPath(kd::sys::TempDir(), "kdfax-XXXXXX.tif");
            const int fd = mkostemps(temp.data(), 4, O_CLOEXEC);
            if (fd < 0) {
                LogSystemError("headline copy:", static_cast<uint32_t>(errno));
            } else {
                close(fd);
                // Without its copy the fax goes out as it was printed rather than not at all.
                if (parts_.copyWithHeadline(temp.c_str(), image.c_str(), name.c_str(),
                                            sender.c_str()) == 1) {
                    file = temp;
                } else {
                    LogPrintf("SendFax(%s): headline copy failed, sending without",
                              job.file.c_str());
                    unlink(temp.c_str());
                }
            }
        }
        StrCopy(r->file, sizeof r->file, file);
        StrCopy(r->to, sizeof r->to, job.nmbr);
        StrCopy(r->toName, sizeof r->toName, job.name);
        StrCopy(r->from, sizeof r->from, sender);
        StrCopy(r->tsid, sizeof r->tsid, sender);
        StrCopy(r->fromName, sizeof r->fromName, name);
        StrCopy(r->clip, sizeof r->clip, clip);
        StrCopy(r->email, sizeof r->email, job.conf);
        const uint32_t repeatMax = Setting("FaxRepeatMax", 5);
        const uint32_t attempt = (job.tcnt & kAttemptMask) + 1;
        r->options = kOptFaxRequest;
        if (async)
            r->options |= NotifyBitsPolls(policy) | kAsyncSendOptions;
        else
            r->options |= NotifyBitsSend(policy, attempt, repeatMax) |
                          (attempt < repeatMax ? kOptMoreAttempts : kOptLastAttempt);
        job.atmp = async ? kAttemptQueued : kAttemptSend;
    }
    r->thread = 1;
    job.transfer = r;
    ++running_;
    if (!query) {
        // Before a byte of the document goes out, the job file says that a send is under way:
        // a spooler that dies from here on asks the server about the job instead of sending it
        // again. Without that record the fax is not sent now.
        job.updt = now;
        if (!list_.Write(job)) {
            LogPrintf("SendFax(%s): the send cannot be recorded in the job file, tried again later",
                      job.file.c_str());
            job.transfer = nullptr;
            job.atmp = kAttemptNone;
            job.send = now + Setting("FaxRepeatTimeout", 15) * 60;
            list_.Write(job);
            Release(r, image);
            return false;
        }
    }
    ThreadHandle* t = parts_.transmit.Start(r);
    if (!t) {
        LogSystemError("pthread_create(TransmitFileThread):", static_cast<uint32_t>(errno));
        job.transfer = nullptr;
        if (!query) {
            job.atmp = kAttemptNone;  // nothing went out
            list_.Write(job);
        }
        Release(r, image);
        return false;
    }
    CloseThread(t);
    if (query) list_.Write(job);
    // A job deleted meanwhile has no entry to write to: its transfer is still followed.
    list_.SetTransfer(job.jobFile, r);
    return true;
}

void SendScheduler::Release(TransferRequest* r, const std::string& image) {
    if (r->file[0] && image != r->file) unlink(r->file);  // the headline copy
    FreeTransferBody(*r);
    delete r;
    --running_;
}

void SendScheduler::ReapOrphans() {
    for (auto& [name, r] : list_.OrphanTransfers()) {
        if (!LoadField(r->done)) continue;
        list_.SetTransfer(name, nullptr);
        Release(r, std::string());
    }
}

bool SendScheduler::Start() {
    if (thread_) return true;
    runningFlag_ = true;
    thread_ = StartThread(&SendScheduler::Entry, this);
    if (!thread_) {
        runningFlag_ = false;
        LogSystemError("error starting spool thread:", static_cast<uint32_t>(errno));
        return false;
    }
    return true;
}

bool SendScheduler::Stop(uint32_t waitMs) {
    if (!thread_) return true;
    runningFlag_ = false;
    if (!WaitThread(thread_, waitMs)) return false;
    CloseThread(thread_);
    thread_ = nullptr;
    return true;
}

void SendScheduler::Entry(void* self) {
    static_cast<SendScheduler*>(self)->Run();
}

void SendScheduler::Run() {
    ReadLimits();
    backOff_ = false;
    interval_ = kBaseIntervalMs;
    while (runningFlag_) {
        if (g_endOfSession) {
            LogPrintf("stop fax spooler, end of session queried");
            break;
        }
        clock_.Sleep(NextInterval(), runningFlag_);
        if (!runningFlag_) break;
        Pass();
    }
    LogPrintf("print spooler stopped");
}

// ---- The tray process's spooler -----------------------------------------------------------------

namespace {

std::unique_ptr<SendScheduler>& ProcessScheduler() {
    static std::unique_ptr<SendScheduler> s;
    return s;
}

}  // namespace

bool StartFaxSpooler(SchedulerParts parts, SpoolClock& clock) {
    auto& s = ProcessScheduler();
    if (s) return true;
    // The parts are checked before the watch starts: a spooler that cannot send leaves the
    // jobs alone.
    const std::string missing = MissingPart(parts);
    if (!missing.empty()) {
        LogPrintf("error: print spooler not started: %s", missing.c_str());
        return false;
    }
    if (!StartSpoolWatch(nullptr, 0, clock)) return false;
    s = SendScheduler::Make(*ProcessJobList(), std::move(parts), nullptr, clock);
    if (!s->Start()) {
        s.reset();
        return false;
    }
    LogPrintf("print spooler started");
    return true;
}

bool StopFaxSpooler() {
    auto& s = ProcessScheduler();
    s.reset();
    return StopSpoolWatch();
}

void SetFaxSpoolerEndOfSession() {
    g_endOfSession = true;
}

}  // namespace kd::spool
