/*
 * Parses one request off a stream through LineReader, which keeps a byte buffer and a read
 * position so the head's lines and then exactly Content-Length body bytes come from the same
 * buffered data. ReadRequest reads the request line, splits it into method, target and version,
 * collects header lines up to the empty one, reconciles the Content-Length headers, reserves body
 * memory and then reads the body. Every failure becomes a ReadOutcome: malformed input carries an
 * answer status and reason, while stream conditions are mapped through FromIo. Each read waits at
 * most the idle span, and the head as a whole must also arrive before one overall deadline.
 */
#include "counterparts/server/request.h"

#include <algorithm>
#include <cstring>

namespace ksim {
namespace {

// Builds a refusal that carries the answer status and reason for the caller and a detail meant for
// the journal.
ReadOutcome Refuse(ReadOutcome::Kind kind, int status, std::string reason, std::string detail) {
    ReadOutcome o;
    o.kind = kind;
    o.status = status;
    o.reason = std::move(reason);
    o.detail = std::move(detail);
    return o;
}

ReadOutcome Bad(std::string reason, std::string detail) {
    return Refuse(ReadOutcome::kBad, 400, std::move(reason), std::move(detail));
}

// An end of stream before any byte of the request gives kNothing, so a client that connects and
// leaves quietly is told apart from one that stops partway (kClosed). Both carry 400. kStopped and
// other errors carry no status. The detail names the condition and the step, such as the
// condition's name followed by "header line".
ReadOutcome FromIo(Io io, bool nothingYet, const char* where) {
    ReadOutcome o;
    switch (io) {
        case Io::kTimeout:
            o.kind = ReadOutcome::kTimeout;
            o.status = 408;
            o.reason = "Timeout";
            break;
        case Io::kEof:
            o.kind = nothingYet ? ReadOutcome::kNothing : ReadOutcome::kClosed;
            o.status = 400;
            o.reason = "Incomplete Request";
            break;
        case Io::kStopped:
            o.kind = ReadOutcome::kStopped;
            break;
        default:
            o.kind = ReadOutcome::kError;
            break;
    }
    o.detail = std::string(IoName(io)) + " " + where;
    return o;
}

bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Exactly one digit on each side of the dot, so "KXTP/10.0" fails the size check of 8.
bool ValidVersion(const std::string& v) {
    // "KXTP/" digit "." digit, as the client writes it.
    return v.size() == 8 && EqualsNoCase(std::string_view(v).substr(0, 5), "KXTP/") &&
           v[5] >= '0' && v[5] <= '9' && v[6] == '.' && v[7] >= '0' && v[7] <= '9';
}

// Tab is allowed. DEL and every other byte below 0x20 count as control characters.
bool HasControl(const std::string& line) {
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    return false;
}

}  // namespace

// Linear scan ignoring case. With repeated names the first one wins.
const std::string* Request::Header(const std::string& name) const {
    for (auto& [n, v] : headers)
        if (EqualsNoCase(n, name)) return &v;
    return nullptr;
}

// One read of at most 16384 bytes. The buffer grows only when the read succeeded.
Io LineReader::Fill(Deadline d) {
    char chunk[16384];
    size_t got = 0;
    Io io = s_->Read(chunk, sizeof chunk, &got, d);
    if (io == Io::kOk) buf_.append(chunk, got);
    return io;
}

LineReader::Result LineReader::ReadLine(std::string* line, size_t maxLine, int idleMs,
                                        Deadline overall, Io* io) {
    buf_.erase(0, pos_);  // consumed lines go, so the buffer stays within a line or two
    pos_ = 0;
    // The LF search resumes where the last search stopped, so bytes already searched are not
    // searched again after each fill.
    size_t scanned = 0;
    for (;;) {
        size_t nl = buf_.find('\n', scanned);
        size_t end = nl == std::string::npos ? buf_.size() : nl;
        // The NUL check covers the whole unconsumed text up to the LF, or to the buffer's end, on
        // every pass, so a NUL anywhere before the LF refuses the line.
        if (std::memchr(buf_.data() + pos_, '\0', end - pos_)) return kNul;
        if (nl != std::string::npos) {
            size_t len = nl - pos_;
            // Only a CR directly before the LF is dropped and remembered. A CR elsewhere stays in
            // the line.
            lastCr_ = len > 0 && buf_[nl - 1] == '\r';
            if (lastCr_) --len;
            // The length is compared after the CR is removed. With maxLine 8192, a line of 8192
            // bytes followed by CR LF passes.
            if (len > maxLine) return kTooLong;
            line->assign(buf_, pos_, len);
            // Bytes after the LF, such as the next line or the start of the body, stay buffered
            // for the next ReadLine or ReadExact.
            pos_ = nl + 1;
            return kLine;
        }
        // With no LF yet, up to maxLine+1 bytes (the line plus a possible CR) may wait, so an
        // endless line is refused without waiting for its LF. With maxLine 8192, 8194 unterminated
        // bytes give kTooLong.
        if (buf_.size() - pos_ > maxLine + 1) return kTooLong;
        scanned = buf_.size();
        // Every read gets the idle span anew; the overall limit for the head stays.
        Io r = Fill(std::min(After(idleMs), overall));
        if (r != Io::kOk) {
            *io = r;
            return kIo;
        }
    }
}

// Bytes left buffered after the head are used first, then fresh reads. The idle deadline is
// renewed after each successful fill, so a slow but steady body has no total time limit.
Io LineReader::ReadExact(size_t n, std::string* out, int idleMs) {
    out->clear();
    Deadline idle = After(idleMs);
    while (out->size() < n) {
        if (pos_ < buf_.size()) {
            size_t take = std::min(n - out->size(), buf_.size() - pos_);
            out->append(buf_, pos_, take);
            pos_ += take;
            continue;
        }
        // Once the buffer is used up it is emptied, so it holds only freshly read data and does
        // not grow with the whole body.
        buf_.clear();
        pos_ = 0;
        Io io = Fill(idle);
        if (io != Io::kOk) return io;
        idle = After(idleMs);
    }
    return Io::kOk;
}

ReadOutcome ReadRequest(LineReader* reader, const RequestLimits& limits, Request* req,
                        BodyReservation* body) {
    Deadline overall = After(limits.requestMs);
    std::string line;
    Io io = Io::kOk;

    // Wraps ReadLine so that each result, including the strict checks, becomes an outcome. The
    // text goes into the shared `line`.
    auto readLine = [&](const char* what) -> ReadOutcome {
        switch (reader->ReadLine(&line, limits.maxLine, limits.idleMs, overall, &io)) {
            case LineReader::kLine:
                if (limits.strict && !reader->lastLineHadCr())
                    return Bad("Bad Line End", std::string(what) + " ends with LF alone");
                if (limits.strict && HasControl(line))
                    return Bad("Bad Request", std::string("control character in ") + what);
                return ReadOutcome{};
            case LineReader::kTooLong:
                return Bad("Line Too Long",
                           std::string(what) + " longer than " + std::to_string(limits.maxLine));
            case LineReader::kNul:
                return Bad("Bad Request", std::string("NUL byte in ") + what);
            case LineReader::kIo:
                break;
        }
        // A request line that fails after some bytes arrived still has them buffered, so it ends
        // as kClosed rather than kNothing.
        bool nothing = req->line.empty() && std::string_view(what) == "request line" &&
                       reader->buffered() == 0;
        return FromIo(io, nothing, what);
    };

    ReadOutcome o = readLine("request line");
    if (o.kind != ReadOutcome::kOk) return o;
    req->line = line;
    // Exactly three words separated by single blanks.
    size_t a = line.find(' ');
    size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    // Refuses a missing blank, a third blank, a leading blank (a == 0), a double blank (b == a +
    // 1) and a trailing blank. For example, "PUT  x KXTP/2.0" fails on b == a + 1.
    if (a == std::string::npos || b == std::string::npos || line.find(' ', b + 1) != line.npos ||
        a == 0 || b == a + 1 || b + 1 == line.size())
        return Bad("Bad Request", "malformed request line");
    req->method = line.substr(0, a);
    req->target = line.substr(a + 1, b - a - 1);
    req->version = line.substr(b + 1);
    // The method may hold only uppercase ASCII letters.
    for (char c : req->method)
        if (c < 'A' || c > 'Z') return Bad("Bad Request", "malformed method");
    // HTTP listeners take only HTTP/1.1 or HTTP/1.0. KXTP takes any well-formed version when
    // lenient, and only KXTP/2.0 when strict.
    if (limits.http) {
        if (req->version != "HTTP/1.1" && req->version != "HTTP/1.0")
            return Refuse(ReadOutcome::kBad, 505, "HTTP Version Not Supported",
                          "version " + req->version);
    } else if (!ValidVersion(req->version)) {
        return Bad("Bad Request", "not a KXTP version");
    } else if (limits.strict && req->version != "KXTP/2.0")
        return Refuse(ReadOutcome::kBad, 505, "Version Not Supported",
                      "version " + req->version + ", the client sends KXTP/2.0");

    // The empty line is checked before the cap, so exactly maxHeaderLines header lines pass and
    // one more is refused.
    for (int count = 0;; ++count) {
        o = readLine("header line");
        if (o.kind != ReadOutcome::kOk) return o;
        if (line.empty()) break;
        if (count >= limits.maxHeaderLines)
            return Bad("Too Many Header Lines",
                       "more than " + std::to_string(limits.maxHeaderLines) + " header lines");
        size_t colon = line.find(':');
        // A line without a colon, or one that starts with a colon, is refused. A blank before the
        // colon fails the token check below.
        if (colon == std::string::npos || colon == 0)
            return Bad("Bad Request", "header line without a name");
        for (size_t i = 0; i < colon; ++i)
            if (!IsTokenChar(line[i])) return Bad("Bad Request", "malformed header name");
        std::string name = line.substr(0, colon);
        // Blanks around the value are trimmed. An empty value is kept.
        std::string value(TrimBlanks(std::string_view(line).substr(colon + 1)));
        req->headers.emplace_back(std::move(name), std::move(value));
    }

    // Every Content-Length header is checked. Repeats with equal values pass, and differing values
    // are refused. The parse cap of UINT64_MAX / 2 bounds the value before it is cast to size_t.
    for (auto& [name, value] : req->headers) {
        if (!EqualsNoCase(name, "Content-Length")) continue;
        uint64_t n = 0;
        if (!ParseUnsigned(value, UINT64_MAX / 2, &n))
            return Bad("Bad Content-Length", "Content-Length \"" + value + "\"");
        if (req->hasContentLength && n != req->contentLength)
            return Bad("Bad Content-Length", "two different Content-Length headers");
        req->hasContentLength = true;
        req->contentLength = static_cast<size_t>(n);
    }
    // Checked against maxBody before any memory is reserved or any body byte is read.
    if (req->hasContentLength && req->contentLength > limits.maxBody)
        return Bad("Body Too Large", "Content-Length " + std::to_string(req->contentLength) +
                                         " above " + std::to_string(limits.maxBody));
    if (limits.http) {
        // Only bodies with a length: a chunked one is nothing the client sends.
        if (req->Header("Transfer-Encoding") != nullptr)
            return Refuse(ReadOutcome::kBad, 501, "Not Implemented", "Transfer-Encoding");
    }
    // A missing or zero length skips Expect, the reservation, beforeBody and the body read.
    if (req->hasContentLength && req->contentLength > 0) {
        // Expect is honoured only over HTTP. If sendContinue is unset, no interim answer is sent
        // and the body is read directly.
        const std::string* expect = limits.http ? req->Header("Expect") : nullptr;
        if (expect != nullptr && EqualsNoCase(*expect, "100-continue") && limits.sendContinue &&
            !limits.sendContinue()) {
            ReadOutcome failed;
            failed.kind = ReadOutcome::kError;
            failed.detail = "cannot send 100 Continue";
            return failed;
        }
        // The reservation is made before reading and stays held in `body`. A refusal is a 503
        // whose detail reports the budget's use at that moment.
        if (limits.bodies && !body->Take(limits.bodies, req->contentLength))
            return Refuse(ReadOutcome::kBusy, 503, "",
                          "body of " + std::to_string(req->contentLength) + " bytes; " +
                              std::to_string(limits.bodies->used()) + " of " +
                              std::to_string(limits.bodies->limit()) +
                              " bytes of body memory in use");
        if (limits.beforeBody) limits.beforeBody(*req);
        io = reader->ReadExact(req->contentLength, &req->body, limits.idleMs);
        // An end of stream partway through the body is a 400 reporting how many bytes came, not
        // kClosed.
        if (io == Io::kEof) {
            return Bad("Body Cut Short", "body ended after " + std::to_string(req->body.size()) +
                                             " of " + std::to_string(req->contentLength) +
                                             " bytes");
        }
        if (io != Io::kOk) {
            // Other conditions, such as an idle timeout giving 408, go through FromIo, with the
            // byte counts appended.
            o = FromIo(io, false, "reading the body");
            o.detail += " after " + std::to_string(req->body.size()) + " of " +
                        std::to_string(req->contentLength) + " bytes";
            return o;
        }
    }
    return ReadOutcome{};
}

}  // namespace ksim
