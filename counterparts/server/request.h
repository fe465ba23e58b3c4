// Reads one KXTP request: request line, header lines up to the empty line, and a body of
// Content-Length bytes. Every line and the body have size caps; every wait has a time limit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "counterparts/server/body_budget.h"
#include "counterparts/server/stream.h"

namespace ksim {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string line;     // the request line as received, without CR LF
    std::string method;   // "OPTIONS", "PUT"
    std::string target;   // "*", "fax_send.kdd"
    std::string version;  // "KXTP/2.0" ("HTTP/1.1" over HTTP)
    Headers headers;      // in order, as received
    bool hasContentLength = false;
    size_t contentLength = 0;
    std::string body;

    // The value of the first header with this name (any case), or null.
    const std::string* Header(const std::string& name) const;
};

struct RequestLimits {
    size_t maxLine = 8192;
    int maxHeaderLines = 100;
    size_t maxBody = 64u << 20;
    int idleMs = 10000;     // silence allowed between two reads
    int requestMs = 60000;  // the whole head must arrive within this
    // Strict: only what the client must send passes, so a client mistake shows as a refusal
    // instead of hiding behind a forgiving peer: lines end with CR LF, no control characters in
    // the head, and the version is "KXTP/2.0". Lenient: a bare LF ends a line and any
    // "KXTP/d.d" is taken.
    bool strict = true;
    BodyBudget* bodies = nullptr;  // shared by all connections; null: no overall cap
    // An HTTP request ("HTTP/1.1" or "HTTP/1.0") instead of a KXTP one.
    bool http = false;
    // Called before the body is read when the client waits for "100 Continue"; false ends the
    // request as a write failure.
    std::function<bool()> sendContinue;
    // Called with the request's head once its body is about to be read.
    std::function<void(const Request&)> beforeBody;
};

// How reading went. On kBad the request could not be understood: answer `status` and close.
struct ReadOutcome {
    enum Kind { kOk, kNothing, kBad, kBusy, kTimeout, kClosed, kStopped, kError } kind = kOk;
    int status = 0;      // answer for kBad (400, 505), kBusy (503) and kTimeout (408)
    std::string reason;  // reason text of that answer
    std::string detail;  // for the journal
};

// Buffers the stream and hands out lines and exact byte counts.
class LineReader {
  public:
    explicit LineReader(Stream* s) : s_(s) {}
    // One line without its LF (and without a CR before it; lastLineHadCr() tells whether there
    // was one). NUL bytes and lines longer than `maxLine` are refused.
    enum Result { kLine, kTooLong, kNul, kIo };
    Result ReadLine(std::string* line, size_t maxLine, int idleMs, Deadline overall, Io* io);
    // Exactly `n` bytes; each read may wait `idleMs`. Grows `out` as data comes, so a lying
    // length costs no memory up front.
    Io ReadExact(size_t n, std::string* out, int idleMs);
    size_t buffered() const { return buf_.size() - pos_; }
    bool lastLineHadCr() const { return lastCr_; }

  private:
    Io Fill(Deadline d);
    Stream* s_;
    std::string buf_;
    size_t pos_ = 0;
    bool lastCr_ = false;
};

// `body` receives the request's share of limits.bodies; the caller keeps it while the body lives.
ReadOutcome ReadRequest(LineReader* reader, const RequestLimits& limits, Request* req,
                        BodyReservation* body);

}  // namespace ksim
