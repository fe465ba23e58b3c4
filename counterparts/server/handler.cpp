/*
 * Serves one connection of either listener, from TLS handshake to journal entry. ServeConnection
 * runs a single Conversation for one KXTP request. ServeHttpConnection does the handshake in a
 * short-lived Conversation, then runs a fresh Conversation per request over one shared
 * HttpConnection, which holds the LineReader, the Negotiate logon state and the close flag. Each
 * Conversation reads its request under RequestLimits, maps HTTP headers to KXTP names, checks the
 * logon, then dispatches to Options, Callback or Fax. Play answers as the scenario's Rule says,
 * and WriteJournal records it. The job queue, body budget, document counter and journal are shared
 * by all connections through ServerContext.
 */
#include "counterparts/server/handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "counterparts/server/documents.h"
#include "counterparts/server/http_auth.h"
#include "counterparts/server/request.h"
#include "counterparts/server/stream.h"

namespace ksim {

// Any code not listed here gets "Status"; StatusLine falls back to this text only when no reason
// was given.
const char* ReasonText(int code) {
    switch (code) {
        case 101:
            return "Dialing";
        case 102:
            return "Answered";
        case 103:
            return "Transmitting";
        case 104:
            return "Receiving";
        case 105:
            return "Ringing";
        case 106:
            return "Preparing Call";
        case 107:
            return "Calling";
        case 108:
            return "Connecting";
        case 120:
            return "In Progress";
        case 200:
            return "OK";
        case 201:
            return "Cancelled";
        case 202:
            return "Inactive";
        case 210:
            return "Queued";
        case 211:
            return "Queue Status";
        case 212:
            return "Job Cancelled";
        case 220:
            return "Forwarded";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Timeout";
        case 500:
            return "Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "Version Not Supported";
        case 600:
            return "Connection Error";
        case 601:
            return "No Line Available";
        case 602:
            return "Busy";
        case 603:
            return "No Answer";
        case 604:
            return "Wrong Number";
        case 605:
            return "No Dial Tone";
        case 606:
            return "Hung Up";
        case 607:
            return "Not Compatible";
        case 608:
            return "Not Connected";
        case 609:
            return "Server Connection Error";
        case 610:
            return "No Callback Number";
        case 611:
            return "Invalid Data";
        case 612:
            return "Aborted During Transfer";
        case 613:
            return "Forwarding Failed";
        default:
            return "Status";
    }
}

namespace {

// Fax treats a value as a status query only when every bit of kOptQuery is set (options & mask ==
// mask), so a value carrying just some of them is not one; a cancel needs only its own bit and
// wins over a query.
constexpr unsigned kOptAsync = 0x20;
constexpr unsigned kOptQuery = 0xA1;  // all of these bits mark a status query
constexpr unsigned kOptCancel = 0x200;
// How long Finish lets a graceful close linger for the client.
constexpr int kLingerMs = 1000;

// Digits may mix with '*', '#' and '+' in any position, and at least one digit is required: "+49"
// and "*31#" pass, while "", "**" and "12-3" fail.
bool ValidNumber(const std::string& n) {
    bool digit = false;
    for (char c : n) {
        if (c >= '0' && c <= '9')
            digit = true;
        else if (c != '*' && c != '#' && c != '+')
            return false;
    }
    return digit;
}

// Only characters that are safe in a file name survive from a job identifier.
std::string SafeName(const std::string& s) {
    // Only letters, digits, '-', '_' and braces are kept, then the result is cut to 64 characters:
    // "{ab/cd}" becomes "{abcd}". Store leaves off the suffix when nothing is left.
    std::string out;
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '{' || c == '}')
            out += c;
    return out.substr(0, 64);
}

// The JSON body of answers to a queued, queried or cancelled job.
Json JobJson(const JobStatus& st) {
    Json j = Json::object();
    j["RepeatCount"] = st.repeatCount;
    j["RepeatMax"] = st.repeatMax;
    j["DateChanged"] = st.dateChanged;
    j["Status"] = st.status;
    return j;
}

// One connection of the HTTP listeners, which may carry one request after another.
struct HttpConnection {
    // Shared by every Conversation of the connection, so bytes read past one request stay buffered
    // for the next. It is set only after the handshake.
    LineReader* reader = nullptr;
    unsigned serial = 0;  // the connection's number, for the journal
    // Zero while the first request is being read; RunHttpRequest uses that to decide whether a
    // silent end still gets an answer.
    int exchanges = 0;    // requests read on it so far
    // Lives on the connection, not on one request, so a Negotiate logon that needs several 401
    // rounds keeps its GSS context between requests.
    NegotiateState negotiate;
    // Set while a request is handled; Final then adds "Connection: close", and ServeHttpConnection
    // stops reading after this exchange.
    bool close = false;  // no further request on this connection
};

// KXTP names of the "X-KX-" headers of an HTTP request; the ones that keep their prefix in KXTP
// too stay as they are.
std::string KxtpName(const std::string& httpName) {
    // Callers pass only names longer than five characters that begin with "X-KX-". For example,
    // "X-KX-To" becomes "To", "X-KX-TSID" is kept whole, and "X-KX-Options" becomes "X-Options",
    // the name Fax reads.
    std::string_view rest = std::string_view(httpName).substr(5);
    for (const char* kept : {"TSID", "CLIP", "Repeat-After", "Repeat-Max"})
        if (EqualsNoCase(rest, kept)) return httpName;
    if (EqualsNoCase(rest, "Options")) return "X-Options";
    return std::string(rest);
}

// Handles one request from reading to journal. Callers run Run or RunHttp, then WriteJournal, then
// Finish; answers_, outcome_ and error_ collect what the journal reports.
class Conversation {
  public:
    // `http` null: a KXTP connection, one request. Else one request of an HTTP connection.
    Conversation(ServerContext& ctx, Stream& s, const std::string& peer,
                 HttpConnection* http = nullptr)
        : ctx_(ctx), s_(s), peer_(peer), start_(WallMs()), http_(http) {}

    // KXTP only: handshake, one request through its own LineReader, its answer, then dropping a
    // fax job that was never settled.
    void Run();
    // The TLS handshake of a TLS connection; false (noted for the journal) when it failed.
    bool Handshake();
    // Reads and answers the next request of an HTTP connection. False when none came.
    bool RunHttp();
    // Does the work of RunHttp; RunHttp then always calls ForgetUnsent.
    bool RunHttpRequest();
    // Written before the connection ends, so that whoever saw our last answer can find it.
    void WriteJournal();
    // Closes gracefully unless the stream was already aborted.
    void Finish();
    bool closed() const { return closed_; }

  private:
    enum class Step { kGoOn, kDone };

    // With protocol "2.0", code 200 and no reason, this gives "KXTP/2.0 200 OK"; over HTTP it
    // gives "HTTP/1.1 200 OK".
    std::string StatusLine(int code, const std::string& reason) const {
        return (http_ ? std::string("HTTP/1.1") : "KXTP/" + ctx_.opts.protocol) + " " +
               std::to_string(code) + " " + (reason.empty() ? ReasonText(code) : reason);
    }
    // The protocol version as the client codes it: 2.0 is 32.
    int VersionNumber() const {
        // Reads characters 0 and 2 as digits, so "2.0" gives 2*16+0 = 32 and "1.5" gives 21.
        return (ctx_.opts.protocol[0] - '0') * 16 + (ctx_.opts.protocol[2] - '0');
    }
    RequestLimits Limits();
    // A fax with a Job-GUID whose document is about to arrive: the server knows the job from
    // here on, and forgets this attempt again unless it sends or takes over the fax.
    void BeginFax(const Request& r);
    // Removes the job BeginFax registered unless faxSettled_ says the server keeps it, and clears
    // faxGuid_ in every case.
    void ForgetUnsent();
    void Answer(const ReadOutcome& o);
    void MapHttpRequest();
    std::string OptionsHeader() const {
        return "x-options: " + std::to_string(ctx_.opts.optionBits) + "\r\n";
    }
    // Each write gets the idle timeout counted from now.
    Deadline WriteDeadline() const { return After(ctx_.opts.idleTimeoutMs); }

    bool Send(const std::string& text, const std::string& line);
    bool Provisional(int code);
    bool Final(int code, const std::string& reason = "", const std::string& body = "");
    // Plays a rule: provisional lines, a drop or hang where it says, then the final line. A
    // client that goes away does not stop the server's side: the rule is played to its end all
    // the same. Returns the final code it came to, 0 when it hung or the server stopped.
    int Play(const Rule& rule, const std::vector<int>& provisional, int final,
             const std::string& body = "");

    void Dispatch();
    void Options();
    void Callback();
    void Fax();
    void FaxStatus(bool cancel, const std::string& guid);
    bool Store(const std::string& body, const char* ext, const std::string* guid);

    ServerContext& ctx_;
    Stream& s_;
    std::string peer_;
    int64_t start_;
    HttpConnection* http_;
    Headers rawHeaders_;  // an HTTP request's headers as received
    std::optional<HttpAuthResult> auth_;
    BodyReservation bodyShare_;  // outlives req_, whose body it accounts for
    Request req_;
    bool haveRequest_ = false;
    // The status lines that actually went out, in order; the last one is printed to stderr.
    std::vector<std::string> answers_;
    // The document check's information, kept even when the document was refused.
    std::optional<Json> document_;
    std::string stored_;
    std::string faxGuid_;      // the Job-GUID of a fax the server knows since BeginFax
    bool faxSettled_ = false;  // sent or taken over: the server keeps knowing it
    bool delivered_ = false;   // its transmission ended with 200
    std::string outcome_ = "answered";
    std::string error_;
    // Set once the stream is aborted, so Finish skips the graceful close.
    bool closed_ = false;
};

// A failed write records outcome and error, and its line is not added to answers_. Most callers
// ignore the result and stop writing through their own checks.
bool Conversation::Send(const std::string& text, const std::string& line) {
    Io io = s_.WriteAll(text, WriteDeadline());
    if (io != Io::kOk) {
        outcome_ = io == Io::kStopped ? "stopped" : "write failed";
        error_ = std::string(IoName(io)) + " while answering \"" + line + "\"";
        return false;
    }
    answers_.push_back(line);
    return true;
}

bool Conversation::Provisional(int code) {
    if (http_) return true;  // HTTP has one answer per request: only the final status goes out
    // Over KXTP a provisional answer is a status line, the options header and a blank line, with
    // no body.
    std::string line = StatusLine(code, "");
    return Send(line + "\r\n" + OptionsHeader() + "\r\n", line);
}

// The whole answer goes out in one write: the client allows only a moment for the body.
bool Conversation::Final(int code, const std::string& reason, const std::string& body) {
    // The HTTP form carries the options and version as X-KX- headers, and any WWW-Authenticate
    // values of the logon: the challenges on a 401, or the final Negotiate token. Content-Length
    // is always sent, even as 0, so a kept connection knows where the next answer starts.
    std::string line = StatusLine(code, reason);
    if (http_) {
        std::string text = line + "\r\nX-KX-Options: " + std::to_string(ctx_.opts.optionBits) +
                           "\r\nX-KX-Version: " + std::to_string(VersionNumber()) + "\r\n";
        if (auth_)
            for (const std::string& value : auth_->answer)
                text += "WWW-Authenticate: " + value + "\r\n";
        if (!body.empty()) text += "Content-Type: application/json\r\n";
        if (http_->close) text += "Connection: close\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return Send(text, line);
    }
    // The KXTP form has the same shape with lower-case header names.
    std::string text = line + "\r\n" + OptionsHeader();
    if (!body.empty()) text += "content-type: application/json\r\n";
    text += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return Send(text, line);
}

// rule.drop = n aborts the connection before the (n+1)th provisional line. With {101, 103} and
// drop 1, 101 goes out and the abort comes before 103. A drop of at least the list's length aborts
// before the final line. After a drop the pauses still run, and the final code is still returned,
// so Fax records the transmission as if the client had stayed.
int Conversation::Play(const Rule& rule, const std::vector<int>& defaults, int final,
                       const std::string& body) {
    // A rule's own list replaces the defaults entirely, even when it is empty.
    const std::vector<int>& provisional = rule.provisional ? *rule.provisional : defaults;
    int delay = rule.delayMs.value_or(ctx_.opts.delayMs);
    size_t sent = 0;
    bool gone = false;  // no more lines reach the client
    auto drop = [&] {
        outcome_ = "dropped";
        s_.Abort();
        closed_ = true;
        gone = true;
    };
    for (int code : provisional) {
        if (!gone && rule.drop >= 0 && sent == static_cast<size_t>(rule.drop)) drop();
        // HTTP sends no provisional lines, so it skips the pauses between them; only the pause
        // before the final line remains.
        if (!http_ && !s_.Pause(delay)) {
            outcome_ = "stopped";
            return 0;
        }
        // A failed write stops further lines but not the rest of the loop.
        if (!gone && !Provisional(code)) gone = true;
        ++sent;
    }
    // A drop index past every provisional line aborts here, before the final line.
    if (!gone && rule.drop >= 0) drop();
    if (rule.hang) {
        // A connection already dropped cannot hang, so this ends like a drop.
        if (gone) return 0;
        outcome_ = "hung";
        // Waits up to a day for the client to close its side.
        Io io = s_.WaitForPeerClose(After(24 * 3600 * 1000));
        error_ = std::string("hanging ended: ") + IoName(io);
        return 0;
    }
    if (!s_.Pause(delay)) {
        outcome_ = "stopped";
        return 0;
    }
    const int code = rule.final.value_or(final);
    // The code is returned even when the client is gone and nothing is sent.
    if (!gone) Final(code, rule.reason, body);
    return code;
}

// The beforeBody hook runs BeginFax once the headers are read and before the body is, so the queue
// knows the job while its document arrives.
RequestLimits Conversation::Limits() {
    RequestLimits limits;
    limits.maxLine = ctx_.opts.maxLineLength;
    limits.maxHeaderLines = ctx_.opts.maxHeaderLines;
    limits.maxBody = ctx_.opts.maxBody;
    limits.idleMs = ctx_.opts.idleTimeoutMs;
    limits.requestMs = ctx_.opts.requestTimeoutMs;
    limits.strict = !ctx_.opts.lenient;
    limits.bodies = &ctx_.bodies;
    limits.beforeBody = [this](const Request& r) { BeginFax(r); };
    return limits;
}

// Sees the request before MapHttpRequest runs: the target may still begin with '/', and an HTTP
// header still carries its "X-KX-" name.
void Conversation::BeginFax(const Request& r) {
    std::string_view target = r.target;
    if (!target.empty() && target[0] == '/') target.remove_prefix(1);
    if (r.method != "PUT" || target != "fax_send.kdd") return;
    const std::string* guid = r.Header(http_ ? "X-KX-Job-GUID" : "Job-GUID");
    if (!guid || guid->empty()) return;
    // A full queue leaves the fax untracked; a taken-over fax is refused later with 503.
    if (ctx_.jobs.Receiving(*guid)) faxGuid_ = *guid;
}

void Conversation::ForgetUnsent() {
    // A fax that was neither sent nor taken over must not stay in the queue after its connection.
    if (!faxGuid_.empty() && !faxSettled_) ctx_.jobs.Forget(faxGuid_);
    faxGuid_.clear();
}

// Read failures that can still be answered (kBad, kClosed, kBusy, kTimeout) get the status the
// reader chose. kNothing, kStopped and kError get no answer at all.
void Conversation::Answer(const ReadOutcome& o) {
    switch (o.kind) {
        case ReadOutcome::kOk:
            Dispatch();
            break;
        case ReadOutcome::kNothing:
            outcome_ = "closed";
            error_ = "closed before sending a request";
            break;
        case ReadOutcome::kBad:
        case ReadOutcome::kClosed:
            outcome_ = "bad request";
            error_ = o.detail;
            Final(o.status, o.reason);
            break;
        case ReadOutcome::kBusy:
            outcome_ = "busy";
            error_ = o.detail;
            Final(o.status, o.reason);
            break;
        case ReadOutcome::kTimeout:
            outcome_ = "timeout";
            error_ = o.detail;
            Final(o.status, o.reason);
            break;
        case ReadOutcome::kStopped:
            outcome_ = "stopped";
            error_ = o.detail;
            break;
        case ReadOutcome::kError:
            outcome_ = "error";
            // Adds the stream's own error text when it has one.
            error_ = o.detail + (s_.lastError().empty() ? "" : ": " + s_.lastError());
            break;
    }
}

bool Conversation::Handshake() {
    // Plain connections have no handshake to do.
    if (!s_.tls()) return true;
    Io io = s_.Handshake(After(ctx_.opts.idleTimeoutMs));
    if (io == Io::kOk) return true;
    outcome_ = io == Io::kTimeout ? "timeout" : io == Io::kStopped ? "stopped" : "tls failed";
    error_ = "TLS handshake: " + (s_.lastError().empty() ? IoName(io) : s_.lastError());
    // After a failed handshake the stream is aborted; closed_ keeps Finish from trying a graceful
    // close.
    s_.Abort();
    closed_ = true;
    return false;
}

void Conversation::Run() {
    if (!Handshake()) return;
    LineReader reader(&s_);
    ReadOutcome o = ReadRequest(&reader, Limits(), &req_, &bodyShare_);
    // A request line that was read counts even when the rest of the request failed, so the journal
    // shows it.
    haveRequest_ = !req_.line.empty();
    Answer(o);
    ForgetUnsent();
}

// The HTTP request as the KXTP handlers read one: "X-KX-" headers under their KXTP names, the
// body's own headers, and the resource without its leading slash.
void Conversation::MapHttpRequest() {
    // The raw headers stay for the logon check and the journal. Every other header, such as Host
    // or Connection, is left out of what the handlers see.
    rawHeaders_ = req_.headers;
    Headers mapped;
    for (const auto& [name, value] : req_.headers) {
        if (name.size() > 5 && EqualsNoCase(std::string_view(name).substr(0, 5), "X-KX-"))
            mapped.emplace_back(KxtpName(name), value);
        else if (EqualsNoCase(name, "Content-Type") || EqualsNoCase(name, "Content-Length"))
            mapped.emplace_back(name, value);
    }
    req_.headers = std::move(mapped);
    // "/fax_send.kdd" becomes "fax_send.kdd", matching Dispatch.
    if (!req_.target.empty() && req_.target[0] == '/') req_.target.erase(0, 1);
    // "OPTIONS *" reaches us as "OPTIONS /" through a proxy, as the server's root.
    if (req_.method == "OPTIONS" && req_.target.empty()) req_.target = "*";
}

// Each request, whether answered or not, ends by dropping an unsettled fax job.
bool Conversation::RunHttp() {
    const bool ran = RunHttpRequest();
    ForgetUnsent();
    return ran;
}

bool Conversation::RunHttpRequest() {
    RequestLimits limits = Limits();
    limits.http = true;
    // Writes an interim "100 Continue" answer for the reader; true when it went out.
    limits.sendContinue = [this] {
        return s_.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", WriteDeadline()) == Io::kOk;
    };
    // Fixed before reading, since exchanges only advances after a request arrives.
    const bool first = http_->exchanges == 0;
    ReadOutcome o = ReadRequest(http_->reader, limits, &req_, &bodyShare_);
    haveRequest_ = !req_.line.empty();
    // A kept connection that the client leaves, or lets idle, simply ends.
    if (!haveRequest_ && http_->reader->buffered() == 0 &&
        (o.kind == ReadOutcome::kNothing || o.kind == ReadOutcome::kStopped ||
         o.kind == ReadOutcome::kError || (!first && o.kind == ReadOutcome::kTimeout))) {
        // On the first request an empty end is answered and journaled as on KXTP. A first-request
        // timeout is not caught here; it falls through and gets its timeout answer. A quiet end
        // after earlier requests returns false, which ends the connection without a journal entry.
        http_->close = true;
        if (first) {
            Answer(o);
            return true;
        }
        return false;
    }
    ++http_->exchanges;
    // Any failed read ends the connection once its answer is written.
    if (o.kind != ReadOutcome::kOk) {
        http_->close = true;
        Answer(o);
        return true;
    }
    // Read before MapHttpRequest, which drops the Connection header.
    const std::string* connection = req_.Header("Connection");
    if (req_.version == "HTTP/1.0" || (connection && EqualsNoCase(*connection, "close")))
        http_->close = true;
    MapHttpRequest();
    // The Authorization header comes from rawHeaders_, because the mapping left it out.
    if (ctx_.httpAuth.required()) {
        const std::string* authorization = nullptr;
        for (const auto& [name, value] : rawHeaders_)
            if (EqualsNoCase(name, "Authorization")) authorization = &value;
        // auth_ is kept so Final can send its WWW-Authenticate values and WriteJournal its scheme
        // and user.
        auth_ = CheckHttpAuth(ctx_.httpAuth, ctx_.users, authorization, &http_->negotiate);
        if (!auth_->ok) {
            outcome_ = "refused";
            error_ = auth_->error;
            // The 401 carries the challenges, or the token of a Negotiate round still in progress.
            Final(401);
            return true;
        }
    }
    Dispatch();
    return true;
}

void Conversation::Finish() {
    // kLingerMs gives the client a moment to read the last answer before the close.
    if (!closed_) s_.CloseGracefully(kLingerMs);
    closed_ = true;
}

// Checks run in this order: logon, then method, then resource. Over HTTP the User and Pass headers
// arrive as X-KX-User and X-KX-Pass, already mapped.
void Conversation::Dispatch() {
    // Over HTTP with a logon the server asked for, the logon says who it is.
    const bool loggedOn = auth_ && auth_->ok && !auth_->user.empty();
    if (!loggedOn && !ctx_.users.Check(req_.Header("User"), req_.Header("Pass"))) {
        outcome_ = "refused";
        error_ = "user or password wrong";
        Final(401);
        return;
    }
    if (req_.method == "OPTIONS") {
        // Only the server-wide "OPTIONS *" is answered.
        if (req_.target != "*") {
            error_ = "OPTIONS for \"" + req_.target + "\"";
            Final(400);
            return;
        }
        Options();
    } else if (req_.method == "PUT") {
        if (req_.target == "tapi_callback.kdd")
            Callback();
        else if (req_.target == "fax_send.kdd")
            Fax();
        else {
            error_ = "no resource \"" + req_.target + "\"";
            Final(404);
        }
    } else {
        error_ = "method " + req_.method + " not supported";
        Final(501);
    }
}

void Conversation::Options() {
    // No provisional lines by default; the final line is 200 with the configured options body,
    // which may be empty.
    Play(ctx_.scenario.options(), {}, 200, ctx_.optionsBody);
}

// A missing From gives 610; a missing To, or a From or To that is not dialable, gives 604. For
// example, From "abc" with a valid To gives 604 "number not dialable". The To number picks the
// scenario rule, and the default provisional lines are 101 and 102.
void Conversation::Callback() {
    const std::string* from = req_.Header("From");
    const std::string* to = req_.Header("To");
    if (!from || from->empty()) {
        error_ = "callback without From";
        Final(610);
        return;
    }
    if (!to || to->empty() || !ValidNumber(*to) || !ValidNumber(*from)) {
        error_ = to && !to->empty() ? "number not dialable" : "callback without To";
        Final(604);
        return;
    }
    Play(ctx_.scenario.For(*to), {101, 102}, 200);
}

// Without a store directory nothing is written and the call succeeds. The shared counter gives
// six-digit names: the seventh document, with GUID "{A1}", becomes "000007-{A1}.tif". The counter
// advances even when storing fails.
bool Conversation::Store(const std::string& body, const char* ext, const std::string* guid) {
    if (ctx_.opts.storeDir.empty()) return true;
    unsigned n = ++ctx_.stored;
    char seq[16];
    std::snprintf(seq, sizeof seq, "%06u", n);
    std::string name = seq;
    if (guid && !SafeName(*guid).empty()) name += "-" + SafeName(*guid);
    std::string path = ctx_.opts.storeDir + "/" + name + ext;
    std::string tmp = path + ".part";
    // The body goes to a ".part" file created with O_EXCL and is renamed only when complete, so a
    // finished name never holds a partial document.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < body.size()) {
        ssize_t w = write(fd, body.data() + done, body.size() - done);
        if (w <= 0)
            ok = false;
        else
            done += static_cast<size_t>(w);
    }
    // A failed close counts as a failed store.
    if (fd >= 0) ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        // Removes whatever partial file was left.
        unlink(tmp.c_str());
        error_ = "cannot store the document as " + path;
        return false;
    }
    stored_ = path;
    return true;
}

// A cancel answers 212 with the job's status, or 200 with the status when the job had already
// finished, noting that in the journal. A query answers 200 with the status. An unknown job, in
// either case, gets 400 "Unknown Job". These answers use a plain Rule, not the scenario's rule for
// a number.
void Conversation::FaxStatus(bool cancel, const std::string& guid) {
    JobStatus st;
    if (cancel) {
        switch (ctx_.jobs.CancelJob(guid, &st)) {
            case JobQueue::Cancel::kCancelled:
                Play(Rule{}, {}, 212, DumpJson(JobJson(st)));
                return;
            case JobQueue::Cancel::kAlreadyFinal:
                error_ = "job " + guid + " already finished";
                Play(Rule{}, {}, 200, DumpJson(JobJson(st)));
                return;
            case JobQueue::Cancel::kUnknown:
                break;
        }
    } else if (ctx_.jobs.Query(guid, &st)) {
        Play(Rule{}, {}, 200, DumpJson(JobJson(st)));
        return;
    }
    error_ = "no job " + guid;
    Final(400, "Unknown Job");
}

void Conversation::Fax() {
    unsigned long options = 0;
    if (const std::string* x = req_.Header("X-Options")) {
        uint64_t v = 0;
        // Values above 0xFFFFFFFF, or text that is not a number, are refused with 400.
        if (!ParseUnsigned(*x, 0xFFFFFFFFu, &v)) {
            error_ = "X-Options \"" + *x + "\"";
            Final(400, "Bad X-Options");
            return;
        }
        options = static_cast<unsigned long>(v);
    }
    const std::string* type = req_.Header("Content-Type");
    const std::string* guid = req_.Header("Job-GUID");
    bool hasGuid = guid && !guid->empty();

    // With no body, a Content-Type means a document was promised: a declared length of 0 gives
    // 611, and no Content-Length gives 400. Without a Content-Type the request is a job query or
    // cancel, keyed by Job-GUID.
    if (req_.contentLength == 0) {
        if (type) {
            error_ = req_.hasContentLength ? "empty document" : "document without Content-Length";
            if (req_.hasContentLength)
                Final(611);
            else
                Final(400, "Content-Length Required");
            return;
        }
        bool cancel = (options & kOptCancel) != 0;
        if (!cancel && (options & kOptQuery) != kOptQuery) {
            error_ = "fax without document";
            Final(400, "No Document");
            return;
        }
        if (!hasGuid) {
            error_ = "job query without Job-GUID";
            Final(400, "Job-GUID Missing");
            return;
        }
        FaxStatus(cancel, *guid);
        return;
    }

    if (!type) {
        error_ = "document without Content-Type";
        Final(400, "Content-Type Missing");
        return;
    }
    // Only the media type before ';' counts, trimmed and compared without case: "image/TIFF; x=1"
    // is TIFF.
    std::string_view t = TrimBlanks(std::string_view(*type).substr(0, type->find(';')));
    bool tiff = EqualsNoCase(t, "image/tiff");
    if (!tiff && !EqualsNoCase(t, "image/sff")) {
        error_ = "Content-Type \"" + *type + "\"";
        Final(400, "Unsupported Content-Type");
        return;
    }
    // A protocol whose major digit is below '2' takes SFF only.
    if (tiff && ctx_.opts.protocol[0] < '2') {
        error_ = "a server of this version takes SFF only";
        Final(501, "TIFF Not Supported");
        return;
    }
    const std::string* to = req_.Header("To");
    if (!to || to->empty() || !ValidNumber(*to)) {
        error_ = to && !to->empty() ? "number not dialable" : "fax without To";
        Final(604);
        return;
    }
    // The document is checked before it is stored; its information is kept for the journal even
    // when it is refused.
    DocumentReport doc = tiff ? CheckTiff(req_.body) : CheckSff(req_.body);
    document_ = doc.info;
    if (!doc.ok) {
        error_ = doc.error;
        Final(611);
        return;
    }
    if (!Store(req_.body, tiff ? ".tif" : ".sff", guid)) {
        Final(500);
        return;
    }
    // The To number chooses the scenario rule both for sending now and for queueing.
    Rule rule = ctx_.scenario.For(*to);
    if (!(options & kOptAsync)) {
        // The fax goes out now, whether or not its sender stays to hear how it ended.
        const int end = Play(rule, {101, 103}, 200);
        if (!faxGuid_.empty()) {
            faxSettled_ = true;
            if (end != 0) ctx_.jobs.Transmitted(faxGuid_, end);
        }
        delivered_ = end == 200;
        return;
    }
    // A queued fax must carry a Job-GUID, since it is later queried by it.
    if (!hasGuid) {
        error_ = "queued fax without Job-GUID";
        Final(400, "Job-GUID Missing");
        return;
    }
    // Such a fax is answered without being queued; faxSettled_ stays false, so ForgetUnsent drops
    // the job BeginFax registered.
    if (rule.final && *rule.final != 210) {  // the server does not take this one over
        Play(rule, {}, 200);
        return;
    }
    // The repeat limit defaults to 5; the header may set 0 to 1000, and the rule's value overrides
    // both.
    int repeatMax = 5;
    uint64_t v = 0;
    if (const std::string* rm = req_.Header("X-KX-Repeat-Max"); rm && ParseUnsigned(*rm, 1000, &v))
        repeatMax = static_cast<int>(v);
    if (rule.repeatMax) repeatMax = *rule.repeatMax;
    // A full queue gives 503; otherwise the job runs through the rule's states, or the default
    // ones.
    if (!ctx_.jobs.Add(*guid, rule.queue ? *rule.queue : JobQueue::DefaultStates(), repeatMax)) {
        error_ = "job queue full";
        Final(503, "Queue Full");
        return;
    }
    faxSettled_ = true;
    JobStatus st;
    // Read back so the 210 answer carries the new job's status.
    ctx_.jobs.Query(*guid, &st);
    Play(rule, {}, 210, DumpJson(JobJson(st)));
}

// Writes one JSON entry per request, plus a one-line summary on stderr. HTTP requests are
// journaled with their raw headers, KXTP requests with the headers as read.
void Conversation::WriteJournal() {
    Json e = Json::object();
    e["start"] = start_;
    e["end"] = WallMs();
    e["peer"] = peer_;
    if (http_) {
        e["transport"] = s_.tls() ? "https" : "http";
        e["connection"] = http_->serial;
        e["exchange"] = http_->exchanges;
    } else {
        e["transport"] = s_.tls() ? "tls" : "kxtp";
    }
    e["request"] = haveRequest_ ? Json(req_.line) : Json(nullptr);
    Json headers = Json::array();
    for (auto& [n, v] : http_ ? rawHeaders_ : req_.headers) {
        // A logon token or password stays out of the journal; its scheme is enough.
        if (EqualsNoCase(n, "Authorization"))
            headers.push_back(Json::array({n, v.substr(0, v.find(' ')) + " ..."}));
        else
            headers.push_back(Json::array({n, v}));
    }
    e["headers"] = headers;
    if (auth_ && (!auth_->scheme.empty() || !auth_->user.empty())) {
        Json a = Json::object();
        a["scheme"] = auth_->scheme;
        if (!auth_->user.empty()) a["user"] = auth_->user;
        e["auth"] = a;
    }
    Json body = Json::object();
    body["size"] = req_.body.size();
    // Works for HTTP as well, because the mapping keeps Content-Type.
    const std::string* type = req_.Header("Content-Type");
    body["type"] = type ? Json(*type) : Json(nullptr);
    e["body"] = body;
    if (document_) e["document"] = *document_;
    if (!stored_.empty()) e["stored"] = stored_;
    if (delivered_) e["delivered"] = true;
    e["answers"] = answers_;
    e["outcome"] = outcome_;
    if (!error_.empty()) e["error"] = error_;
    ctx_.journal.Write(e);
    // The summary shows the peer, the request line or "-", the last status line sent or "no
    // answer", the outcome and any error.
    std::fprintf(stderr, "%s %s -> %s (%s)%s%s\n", peer_.c_str(),
                 haveRequest_ ? req_.line.c_str() : "-",
                 answers_.empty() ? "no answer" : answers_.back().c_str(), outcome_.c_str(),
                 error_.empty() ? "" : ": ", error_.c_str());
}

}  // namespace

// The order is Run, WriteJournal, Finish. Exceptions are printed and go no further.
void ServeConnection(ServerContext& ctx, int fd, SSL* ssl, const std::string& peer) {
    try {
        // The stop descriptor lets every wait on the stream end when the server stops.
        Stream s(fd, ssl, ctx.stopFd);
        Conversation c(ctx, s, peer);
        c.Run();
        c.WriteJournal();
        c.Finish();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: connection failed: %s\n", peer.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: connection failed\n", peer.c_str());
    }
}

// The handshake Conversation lives in its own scope, so it is gone before any request is read. The
// serial comes from a counter shared by all HTTP connections.
void ServeHttpConnection(ServerContext& ctx, int fd, SSL* ssl, const std::string& peer) {
    try {
        Stream s(fd, ssl, ctx.stopFd);
        HttpConnection http;
        http.serial = ++ctx.connections;
        {
            // A failed handshake is journaled as on the KXTP listener.
            Conversation c(ctx, s, peer, &http);
            if (!c.Handshake()) {
                c.WriteJournal();
                return;
            }
        }
        // One reader serves every request of the connection, so bytes already buffered carry over.
        LineReader reader(&s);
        http.reader = &reader;
        bool open = true;
        // Each request gets a fresh Conversation. A false RunHttp is a quiet end and leaves no
        // journal entry.
        for (int i = 0; i < 1000 && open; ++i) {  // a bound, like every loop of ours
            Conversation c(ctx, s, peer, &http);
            if (!c.RunHttp()) break;
            c.WriteJournal();
            // The connection stays open only if the request did not ask to close it and the stream
            // was not aborted.
            open = !http.close && !c.closed();
            if (!open) c.Finish();
        }
        // Reached after a quiet end or after 1000 requests; the stream is closed without
        // lingering.
        if (open) s.CloseGracefully(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: connection failed: %s\n", peer.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "%s: connection failed\n", peer.c_str());
    }
}

}  // namespace ksim
