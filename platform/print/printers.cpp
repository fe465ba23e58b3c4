// Printer detection over the CUPS client library: one connection to the print server, one
// printer list, and the driver file (PPD) of each matching queue in turn until one can be read.
// The requests are sent and read here rather than through the library's request helpers, so
// that every wait is bounded by one deadline for the whole detection, every answer by a size
// cap, and nobody is ever asked for a password.
#include "platform/print/printers.h"

#include <cups/cups.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/print/ppd_scan.h"

namespace kd::print {
namespace {

using Clock = std::chrono::steady_clock;

// What the fax printer's PPD says as its make and model (its NickName).
constexpr const char* kDriverNames[] = {"ZORVClient-Drucker", "ZORVClient Printer Driver"};
constexpr const char* kVersionKeyword = "*ZORVDriverVersion";
// Far above any real answer: a larger one is not read on.
constexpr size_t kMaxPpdBytes = 16u << 20;
constexpr size_t kMaxListBytes = 4u << 20;
// "100 Continue" answers we accept before the real status of a request.
constexpr int kMaxContinues = 8;

std::atomic<DiagnosticsSink> gSink{nullptr};

// One report line, formatted like the log's own lines (which cut long ones as well).
void Report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Report(const char* fmt, ...) {
    DiagnosticsSink sink = gSink.load();
    if (!sink) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    sink(line);
}

// ASCII letters without regard to case: make and model names are plain ASCII.
bool SameNoCase(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds timeout) : end_(Clock::now() + timeout) {}
    int RemainingMs() const {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    }
    bool Passed() const { return RemainingMs() == 0; }

  private:
    Clock::time_point end_;
};

// A wait that runs into the deadline ends the request instead of waiting on.
int AbortOnTimeout(http_t*, void*) {
    return 0;
}

// Bounds every wait of the next request by what is left of the deadline. (A timeout of 0 would
// mean the library's default of ten seconds, hence at least a millisecond.)
void LimitWaits(http_t* http, const Deadline& deadline) {
    int ms = deadline.RemainingMs();
    httpSetTimeout(http, (ms > 0 ? ms : 1) / 1000.0, AbortOnTimeout, nullptr);
}

// The library writes to the socket with plain send(); a server that hangs up mid-request
// would raise SIGPIPE and end the whole client. The signal is blocked on this thread for the
// detection and a pending one is taken away before the old mask returns.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigpending(&before_);
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe, &old_) == 0;
    }
    ~SigpipeGuard() {
        if (!blocked_) return;
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&before_, SIGPIPE)) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            timespec zero{};
            while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t old_{}, before_{};
    bool blocked_ = false;
};

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

struct Queue {
    std::string name;
    std::string makeAndModel;
};

// "host", "host:port", "[v6]:port" or a socket path. False when the port is not a port.
bool SplitServer(const std::string& server, std::string* host, int* port) {
    *port = ippPort();
    if (server.front() == '/') {
        *host = server;
        return true;
    }
    std::string_view portText;
    if (server.front() == '[') {
        size_t close = server.find(']');
        if (close == std::string::npos) return false;
        *host = server.substr(1, close - 1);
        if (close + 1 < server.size()) {
            if (server[close + 1] != ':') return false;
            portText = std::string_view(server).substr(close + 2);
        }
    } else {
        size_t colon = server.find(':');
        // More than one colon is an IPv6 address without a port.
        if (colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) {
            *host = server.substr(0, colon);
            portText = std::string_view(server).substr(colon + 1);
        } else {
            *host = server;
        }
    }
    if (host->empty()) return false;
    if (portText.data() != nullptr) {
        int value = 0;
        const char* end = portText.data() + portText.size();
        auto [stop, err] = std::from_chars(portText.data(), end, value);
        if (portText.empty() || portText.front() == '-' || err != std::errc() || stop != end ||
            value < 1 || value > 65535)
            return false;
        *port = value;
    }
    return true;
}

// The server takes the queue name in the path as it is, without decoding it; only a name it
// could have given a queue itself goes into a request line.
bool UsableQueueName(std::string_view name) {
    for (unsigned char c : name)
        if (c <= ' ' || c == 127 || c == '/' || c == '\\' || c == '?' || c == '#' || c == '\'' ||
            c == '"')
            return false;
    return !name.empty();
}

bool IsOurDriver(std::string_view makeAndModel) {
    for (const char* name : kDriverNames)
        if (SameNoCase(makeAndModel, name)) return true;
    return false;
}

enum class Outcome {
    kOk,       // status 200; the body is ready to be read
    kRefused,  // another status; the connection is ready for the next request
    kBroken,   // no usable answer; the connection must be made again before the next request
};

std::string HttpErrorText(http_t* http) {
    int err = httpError(http);
    return err ? std::string(std::strerror(err)) : std::string("no answer");
}

// Sends a GET (`body` null) or a POST of the IPP message `body` and reads the answer's status.
Outcome Send(http_t* http, const Deadline& deadline, const std::string& resource,
             const std::string* body, std::string* why) {
    // The last answer on this connection said that the server closes it: a request sent on it
    // now would meet a reset, so it goes on a new one. (The fields still hold that answer's
    // header until they are cleared for this request.)
    const char* connection = httpGetField(http, HTTP_FIELD_CONNECTION);
    if (connection && SameNoCase(connection, "close") &&
        (deadline.Passed() || httpReconnect2(http, deadline.RemainingMs(), nullptr) != 0)) {
        *why = "cannot connect again (" + HttpErrorText(http) + ")";
        return Outcome::kBroken;
    }
    for (int attempt = 0;; ++attempt) {
        char host[256];
        httpClearFields(http);
        httpSetField(http, HTTP_FIELD_HOST, httpGetHostname(http, host, sizeof host));
        LimitWaits(http, deadline);
        int rc;
        if (body) {
            httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/ipp");
            httpSetLength(http, body->size());
            rc = httpPost(http, resource.c_str());
            if (rc == 0 && (httpWrite2(http, body->data(), body->size()) !=
                                static_cast<ssize_t>(body->size()) ||
                            httpFlushWrite(http) < 0))
                rc = -1;
        } else {
            rc = httpGet(http, resource.c_str());
        }
        if (rc == 0) break;
        // The server may have closed an idle connection: one new one.
        if (attempt > 0 || deadline.Passed() ||
            httpReconnect2(http, deadline.RemainingMs(), nullptr) != 0) {
            *why = "cannot send the request (" + HttpErrorText(http) + ")";
            return Outcome::kBroken;
        }
    }
    http_status_t status = HTTP_STATUS_CONTINUE;
    for (int i = 0; i < kMaxContinues && status == HTTP_STATUS_CONTINUE; ++i)
        status = httpUpdate(http);
    if (status == HTTP_STATUS_ERROR || status == HTTP_STATUS_CONTINUE) {
        *why = "no answer (" + HttpErrorText(http) + ")";
        return Outcome::kBroken;
    }
    if (status != HTTP_STATUS_OK) {
        *why = "HTTP status " + std::to_string(static_cast<int>(status));
        httpFlush(http);
        return Outcome::kRefused;
    }
    return Outcome::kOk;
}

// Reads the answer's body in pieces into `sink` until the body ends or `sink` has had enough
// (returns false). False, with the reason, when the body cannot be read whole within the deadline
// and `cap`; the connection is then in an unknown state.
template <typename Sink>
bool ReadBody(http_t* http, const Deadline& deadline, size_t cap, Sink&& sink, std::string* why) {
    char buf[8192];
    size_t total = 0;
    for (;;) {
        if (deadline.Passed()) {
            *why = "timed out while reading the answer";
            return false;
        }
        ssize_t n = httpRead2(http, buf, sizeof buf);
        if (n < 0) {
            *why = "cannot read the answer (" + HttpErrorText(http) + ")";
            return false;
        }
        if (n == 0) return true;
        total += static_cast<size_t>(n);
        if (total > cap) {
            *why = "answer larger than " + std::to_string(cap) + " bytes";
            return false;
        }
        if (!sink(std::string_view(buf, static_cast<size_t>(n)))) return true;
    }
}

struct MemoryReader {
    std::string_view data;
    size_t pos = 0;
};

ssize_t ReadFromMemory(void* context, ipp_uchar_t* buffer, size_t bytes) {
    auto* r = static_cast<MemoryReader*>(context);
    size_t n = std::min(bytes, r->data.size() - r->pos);
    std::memcpy(buffer, r->data.data() + r->pos, n);
    r->pos += n;
    return static_cast<ssize_t>(n);
}

ssize_t AppendToString(void* context, ipp_uchar_t* buffer, size_t bytes) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(buffer), bytes);
    return static_cast<ssize_t>(bytes);
}

// The local queues in the server's order. False, logged, when the server gave no list; the
// connection may then be unusable.
bool ListQueues(http_t* http, const std::string& server, const Deadline& deadline,
                std::vector<Queue>* queues) {
    static const char* const kAttributes[] = {"printer-name", "printer-make-and-model"};
    Ipp request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
    ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    // Local queues only: a queue shared by another server prints there, not for this user.
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type", 0);
    ippAddInteger(request.get(), IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type-mask",
                  CUPS_PRINTER_REMOTE);
    ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    std::string body;
    if (ippWriteIO(&body, AppendToString, 1, nullptr, request.get()) != IPP_STATE_DATA) {
        Report("printer detection: cannot build the printer list request");
        return false;
    }

    std::string why, answer;
    auto collect = [&](std::string_view piece) {
        answer.append(piece);
        return true;
    };
    bool ok = Send(http, deadline, "/", &body, &why) == Outcome::kOk &&
              ReadBody(http, deadline, kMaxListBytes, collect, &why);
    Ipp response(ippNew());
    MemoryReader reader{answer};
    if (ok && ippReadIO(&reader, ReadFromMemory, 1, nullptr, response.get()) != IPP_STATE_DATA) {
        why = "the answer is not an IPP message";
        ok = false;
    }
    ipp_status_t status = ok ? ippGetStatusCode(response.get()) : IPP_STATUS_OK;
    if (ok && status == IPP_STATUS_ERROR_NOT_FOUND) return true;  // the server has no printers
    if (ok && status > IPP_STATUS_OK_CONFLICTING) {
        why = ippErrorString(status);
        ok = false;
    }
    if (!ok) {
        Report("printer detection: the print server %s did not list its printers: %s",
               server.c_str(), why.c_str());
        return false;
    }
    Queue queue;
    for (ipp_attribute_t* a = ippFirstAttribute(response.get());;
         a = ippNextAttribute(response.get())) {
        if (!a || ippGetGroupTag(a) != IPP_TAG_PRINTER) {
            if (!queue.name.empty()) queues->push_back(std::move(queue));
            queue = Queue{};
            if (!a) break;
            continue;
        }
        const char* name = ippGetName(a);
        const char* value = ippGetString(a, 0, nullptr);
        if (!name || !value) continue;
        if (std::strcmp(name, "printer-name") == 0) queue.name = value;
        if (std::strcmp(name, "printer-make-and-model") == 0) queue.makeAndModel = value;
    }
    return true;
}

// Reads the queue's PPD from the server into `scanner`, stopping as soon as it has its line.
Outcome FetchPpd(http_t* http, const Queue& queue, const Deadline& deadline,
                 PpdValueScanner* scanner, std::string* why) {
    if (!UsableQueueName(queue.name)) {
        *why = "the queue name cannot be sent back to the server";
        return Outcome::kRefused;
    }
    Outcome sent = Send(http, deadline, "/printers/" + queue.name + ".ppd", nullptr, why);
    if (sent != Outcome::kOk) return sent;
    auto scan = [&](std::string_view piece) {
        scanner->Feed(piece);
        return !scanner->done();
    };
    if (!ReadBody(http, deadline, kMaxPpdBytes, scan, why)) return Outcome::kBroken;
    scanner->Finish();
    return Outcome::kOk;
}

// Why connecting failed. The library says "Host is down" for a missing socket as for a refused
// one; a socket path gets a connect of its own to tell them apart.
std::string WhyNoConnection(const std::string& host) {
    std::string why = cupsLastErrorString() ? cupsLastErrorString() : "";
    if (host.front() != '/') return why;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (host.size() >= sizeof addr.sun_path) return "socket path too long";
    host.copy(addr.sun_path, sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return why;
    int err = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    close(fd);
    return err ? std::string(std::strerror(err)) : why;
}

PrinterDriver Detect(const std::string& requested, std::chrono::milliseconds timeout) {
    Deadline deadline(timeout);
    std::string server = requested.empty() ? std::string(cupsServer()) : requested;
    std::string host;
    int port = 0;
    if (server.empty() || !SplitServer(server, &host, &port)) {
        Report("printer detection: '%s' is not a print server address", server.c_str());
        return {};
    }
    Connection http(httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                 deadline.RemainingMs(), nullptr));
    if (!http) {
        Report("printer detection: cannot reach the print server %s: %s", server.c_str(),
               WhyNoConnection(host).c_str());
        return {};
    }
    std::vector<Queue> queues;
    if (!ListQueues(http.get(), server, deadline, &queues)) return {};

    for (const Queue& queue : queues) {
        if (!IsOurDriver(queue.makeAndModel)) continue;
        if (deadline.Passed()) {
            Report("printer detection: out of time before printer %s", queue.name.c_str());
            return {};
        }
        PpdValueScanner scanner(kVersionKeyword);
        std::string why;
        Outcome fetched = FetchPpd(http.get(), queue, deadline, &scanner, &why);
        if (fetched != Outcome::kOk) {
            Report("printer detection: cannot open printer %s: its driver file: %s",
                   queue.name.c_str(), why.c_str());
            if (fetched == Outcome::kBroken &&
                (deadline.Passed() ||
                 httpReconnect2(http.get(), deadline.RemainingMs(), nullptr) != 0))
                return {};
            continue;
        }
        PrinterDriver found{queue.name, 0};
        switch (scanner.state()) {
            case PpdValueScanner::State::kSearching:
                Report("printer detection: printer %s names no driver version", queue.name.c_str());
                break;
            case PpdValueScanner::State::kMalformed:
                Report("printer detection: printer %s: its driver version line is malformed",
                       queue.name.c_str());
                break;
            case PpdValueScanner::State::kFound:
                found.version = ParseDriverVersion(scanner.value());
                if (found.version < 0) {
                    Report("printer detection: printer %s: driver version '%s' is not a number",
                           queue.name.c_str(), scanner.value().c_str());
                    found.version = 0;
                }
                break;
        }
        return found;
    }
    return {};
}

}  // namespace

void SetDiagnosticsSink(DiagnosticsSink sink) {
    gSink.store(sink);
}

PrinterDriver FindPrinterDriver(const std::string& server, std::chrono::milliseconds timeout) {
    try {
        SigpipeGuard guard;
        return Detect(server, timeout);
    } catch (...) {
        // Out of memory: no printer is as good an answer as any at start-up.
        return {};
    }
}

}  // namespace kd::print
