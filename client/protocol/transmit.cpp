#include "client/protocol/transmit.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/text/control.h"
#include "client/protocol/cert_trust.h"
#include "client/protocol/http_transfer.h"
#include "client/protocol/kxtp_request.h"
#include "client/protocol/kxtp_response.h"
#include "client/protocol/protocol_state.h"
#include "client/protocol/status_texts.h"
#include "client/protocol/tls_servers.h"
#include "common/cpp/display.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "net/net.h"
#include "net/tls.h"
#include "platform/system/files.h"

namespace {

constexpr uint16_t kDefaultPort = 7667;
constexpr uint16_t kDefaultTlsPort = 7668;
constexpr uint32_t kBodySenderWaitMs = 5000;

// The connection and the document, shared by the transfer thread and its body sender: whichever
// ends last releases them, so neither ever touches freed memory or a reused descriptor.
struct Connection {
    int sock = -1;
    SSL* ssl = nullptr;
    std::string document;
    ~Connection() {
        if (ssl != nullptr) TlsClose(ssl);
        if (sock >= 0) NetClose(sock);
    }
};

struct BodySender {
    std::shared_ptr<Connection> conn;
};

void TransmitContentThread(void* parameter) {
    std::unique_ptr<BodySender> sender(static_cast<BodySender*>(parameter));
    const std::string& doc = sender->conn->document;
    int n = WriteAll(sender->conn->sock, sender->conn->ssl, doc.data(), doc.size());
    // A failed sender just stops: the server answers with an error or the read times out.
    if (n != static_cast<int>(doc.size()))
        LogPrintf("TransmitContentThread: document not sent (%d of %zu bytes)", n, doc.size());
}

// The response source over the socket layer.
class StreamSource : public ResponseSource {
  public:
    explicit StreamSource(Connection& c) : c_(c) {}
    int ReadLine(char* buf, size_t size, uint32_t timeoutMs) override {
        return ::ReadLine(c_.sock, c_.ssl, buf, size, timeoutMs);
    }
    int ReadExact(char* buf, size_t count, uint32_t timeoutMs) override {
        return ::ReadExact(c_.sock, c_.ssl, buf, count, timeoutMs);
    }

  private:
    Connection& c_;
};

void Apply(TransferRequest& r, int code, const char* reason) {
    StatusFields f;
    f.kind = r.kind;
    f.options = r.options;
    f.status = LoadField(r.status);
    f.code = LoadField(r.code);
    ApplyStatus(f, code, reason);
    StoreField(r.code, f.code);
    StoreField(r.status, f.status);
}

class RecordEvents : public ResponseEvents {
  public:
    explicit RecordEvents(TransferRequest& r) : r_(r) {}
    void OnVersion(uint8_t version) override { SetServerProtocolVersion(version); }
    void OnOptions(uint32_t bits) override { SetServerOptionBits(bits); }
    void OnProvisional(int code, const char* reason) override {
        StoreField(r_.provisionalCount, LoadField(r_.provisionalCount) + 1);
        Apply(r_, code, reason);
    }

  private:
    TransferRequest& r_;
};

// "sff", "tif" or "tiff" as the extension of a local destination; empty otherwise.
std::string LocalExtension(const char* to) {
    const char* slash = std::strrchr(to, '/');
    const char* dot = std::strrchr(to, '.');
    if (dot == nullptr || (slash != nullptr && dot < slash)) return {};
    std::string ext(dot + 1);
    for (const char* e : {"sff", "tif", "tiff"})
        if (EqualsNoCase(ext, e)) return e;
    return {};
}

// Writes the bytes to `path`, replacing what is there. A symbolic link at the destination is
// not followed, and a new file is readable by its owner only (the document may be private).
bool WriteLocalFile(const char* path, const std::string& bytes) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = kd::sys::WriteAll(fd, bytes.data(), bytes.size());
    if (close(fd) != 0) ok = false;
    return ok;
}

class Transfer {
  public:
    Transfer(TransferRequest& r, const TransmitParts& parts) : r_(r), parts_(parts) {}
    void Run();

  private:
    bool Prepare(bool http);  // steps 1 to 5; false: finished without the server
    bool BuildHead();         // the request head; false: refused, finished without the server
    bool Connect();           // steps 7 to 10
    void Exchange();          // steps 11 and 12
    void Finish();            // step 13
    void WithholdCredentials();
    void Fail(uint32_t status, uint32_t code, const char* text) {
        StoreField(r_.code, code);
        StoreField(r_.status, status);
        ShowError(text);
    }

    // What is left of the transfer's time for a wait of at most `capMs`: at least 1 ms (a 0
    // would mean no limit to the socket layer).
    uint32_t LeftMs(uint64_t capMs) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline_ - std::chrono::steady_clock::now())
                        .count();
        return static_cast<uint32_t>(std::clamp<int64_t>(
            std::min<int64_t>(left, static_cast<int64_t>(capMs)), 1, INT32_MAX));
    }

    TransferRequest& r_;
    const TransmitParts& parts_;
    const std::chrono::steady_clock::time_point deadline_ =
        std::chrono::steady_clock::now() + std::chrono::seconds(TransferLimitSeconds());
    std::shared_ptr<Connection> conn_ = std::make_shared<Connection>();
    const char* contentType_ = nullptr;
    bool counted_ = false;
    bool tls_ = false;
    bool discovered_ = false;  // host_ came from discovery, not from FaxServerName
    std::string host_;
    RequestWire wire_{};
    std::vector<std::string> head_;
};

void Transfer::Run() {
    LogPrintf("TransmitFileThread");
    if ((RegGetNumber("KXTPAuthType") & 2u) != 0) {
        if (Prepare(true)) HttpTransfer(&r_, conn_->document, parts_.discoveredServer);
        Finish();
        return;
    }
    if (Prepare(false) && BuildHead() && Connect()) Exchange();
    Finish();
}

bool Transfer::Prepare(bool http) {
    // Over HTTP every request goes through the server's queue; that transport marks it so.
    if (!http && RegGetNumber("KXTPAsyncOperation") != 0) r_.options |= kOptAsync;

    if (r_.kind == kKindCallback && r_.from[0] == '\0') {
        RegGetString("LocalNr", r_.from, sizeof r_.from);
        if (r_.from[0] == '\0') {
            Fail(FS_LINE_UNAVAILABLE, kCodeNoCallbackNumber, "Rückrufnummer nicht konfiguriert");
            return false;
        }
    }

    if (r_.kind == kKindFax && r_.file[0] != '\0') {
        // HTTP always carries TIFF; over TCP a server before 2.0 gets SFF.
        const bool sff = !http && ServerProtocolVersion() < 0x20;
        const int rc = parts_.loadDocument(r_.file, sff, &conn_->document);
        if (rc != 0) {
            conn_->document.clear();
            Fail(rc == -6 ? FS_LINE_UNAVAILABLE : FS_FATAL_ERROR, kCodeDocumentUnreadable,
                 "Faxdatei-Lesefehler");
            return false;
        }
        contentType_ = sff ? "image/sff" : "image/tiff";
    }

    if (r_.to[0] == 'T') std::memmove(r_.to, r_.to + 1, std::strlen(r_.to));

    std::string ext = LocalExtension(r_.to);
    if (!ext.empty()) {
        bool ok;
        if (ext == "sff") {
            ok = contentType_ != nullptr && WriteLocalFile(r_.to, conn_->document);
        } else {
            std::string bytes;
            ok = r_.file[0] != '\0' && kd::sys::ReadWholeFile(r_.file, bytes, 256u << 20) &&
                 WriteLocalFile(r_.to, bytes);
        }
        if (ok) {
            StoreField(r_.status, FS_COMPLETED);
            ShowSuccess("Lokale Faxoperation erfolgreich");
        } else {
            StoreField(r_.status, FS_FATAL_ERROR);
            ShowError(ext == "sff" ? "Lokale Faxoperation: Schreibfehler"
                                   : "Lokale Faxoperation: Kopierfehler");
            LogPrintf("file=<%s>", r_.to);
        }
        return false;
    }
    return true;
}

bool Transfer::Connect() {
    char server[256] = {};
    RegGetString("FaxServerName", server, sizeof server);
    host_ = std::string(Trim(server));
    if (host_.empty()) {
        host_ = parts_.discoveredServer();
        discovered_ = !host_.empty();
    }
    // A name with a line break in it is no server name, and it must not reach the log or the
    // screen.
    if (kd::text::HasControlCharacter(host_)) {
        LogPrintf("FaxServerName holds a control character: ignored");
        host_.clear();
    }
    // No built-in fallback host: an unconfigured client talks to nobody.
    const bool unconfigured = host_.empty();

    const uint32_t crypt = RegGetNumber("CryptConnection");
    uint32_t port = RegGetNumber("KXTPServerPort");
    uint32_t tlsPort = RegGetNumber("KXTPServerSSLPort");
    if (port == 0 || port > 0xFFFF) port = kDefaultPort;
    if (tlsPort == 0 || tlsPort > 0xFFFF) tlsPort = kDefaultTlsPort;

    std::string verifyText;
    if (!unconfigured) {
        if (crypt == 2) {
            conn_->sock = TcpConnect(host_.c_str(), static_cast<uint16_t>(port), LeftMs(INT32_MAX));
        } else {
            TlsConnectInfo info;
            int sock = -1;
            SSL* ssl = TlsConnect(host_.c_str(), static_cast<uint16_t>(tlsPort), LeftMs(INT32_MAX),
                                  LeftMs(kTlsHandshakeTimeoutMs), &sock, &info);
            if (ssl != nullptr) {
                conn_->sock = sock;
                conn_->ssl = ssl;
                tls_ = true;
                RememberTlsServer(host_);
            } else {
                LogPrintf("TLS connection to %s port %u failed: %s", host_.c_str(), tlsPort,
                          info.reason.c_str());
                if (info.outcome == TlsOutcome::VerifyFailed) {
                    // A server that shows an untrusted certificate may be an impostor: never
                    // retry in the clear, and tell the user why.
                    verifyText = info.userText;
                    NoteRejectedCertificate(host_, static_cast<uint16_t>(tlsPort), info);
                    if (!info.peerSha256.empty())
                        LogPrintf("server certificate SHA-256 %s", info.peerSha256.c_str());
                } else if (crypt == 0 && TlsFallbackAllowed(info.outcome)) {
                    if (ServerKnownForTls(host_)) {
                        // This server spoke verified TLS before: a TLS port that fails now may
                        // be someone in between who wants the request in the clear.
                        LogPrintf(
                            "no plain connection to %s: it was reached over verified TLS "
                            "before (value %s\\%s of the user's settings)",
                            host_.c_str(), kSettingTlsServers, host_.c_str());
                    } else {
                        conn_->sock = TcpConnect(host_.c_str(), static_cast<uint16_t>(port),
                                                 LeftMs(INT32_MAX));
                    }
                }
            }
        }
    }

    SetLastContact(time(nullptr));
    if (conn_->sock < 0) {
        std::string text =
            unconfigured ? std::string("Server nicht konfiguriert")
                         : StrFormat("Server %s nicht erreichbar oder nicht aktiv", host_.c_str());
        const bool loud = r_.kind != kKindOptions && (r_.options & kOptQuiet) == 0;
        if (loud) {
            StoreField(r_.code, kCodeNoServer);
            StoreField(r_.status, FS_LINE_UNAVAILABLE);
        }
        // A rejected certificate says more than "not reachable", but it is shown the same way:
        // an error only where the user waits for this request, a status for probes and quiet
        // queries (the fingerprint is in the log either way).
        if (!verifyText.empty()) text = verifyText;
        if (loud)
            ShowError(text.c_str());
        else
            ShowStatus(text.c_str());
        SetConnectionIcon(-1);
        return false;
    }

    if (discovered_ && !tls_) WithholdCredentials();
    std::string text = StrFormat(
        tls_ ? "Gesicherte Verbindung mit Server %s" : "Verbindung mit Server %s", host_.c_str());
    // The user did not name this server: say where it came from.
    if (discovered_) text += " (im Netzwerk gefunden, kein Server eingestellt)";
    ShowStatus(text.c_str());
    SetConnectionIcon(1);
    AddActiveConnection();
    counted_ = true;
    return true;
}

bool Transfer::BuildHead() {
    FillWireNumbers(r_, &wire_);
    wire_.contentType = contentType_;
    wire_.contentLength = conn_->document.size();

    std::string refused;
    head_ = BuildRequestLines(r_, LoadRequestSettings(), wire_, &refused);
    if (!head_.empty()) return true;
    // A line break in a value would let whoever wrote it add headers of their own (another
    // user's name, other options): such a request is never sent.
    LogPrintf("request refused: the value for \"%s\" holds a control character", refused.c_str());
    std::string text =
        StrFormat("%s: Steuerzeichen in \"%s\"", StatusText(kCodeInputRefused), refused.c_str());
    // An options probe keeps its status (no server answered); it is shown like its other
    // failures.
    if (r_.kind == kKindOptions) {
        ShowStatus(text.c_str());
    } else if ((r_.options & kOptQuiet) != 0) {
        StoreField(r_.code, kCodeInputRefused);
        StoreField(r_.status, FS_FATAL_ERROR);
        ShowStatus(text.c_str());
    } else {
        Fail(FS_FATAL_ERROR, kCodeInputRefused, text.c_str());
    }
    return false;
}

// Anyone on the network can announce a server. The user name and the password digest (an
// unsalted MD5, as good as the password to whoever records it) go to such a server only when it
// proved its identity with a certificate we trust; over anything else it gets the request
// without them.
void Transfer::WithholdCredentials() {
    const size_t before = head_.size();
    std::erase_if(head_, [](const std::string& line) {
        return line.rfind("User: ", 0) == 0 || line.rfind("Pass: ", 0) == 0;
    });
    if (head_.size() != before)
        LogPrintf(
            "server %s was found by discovery and is not reached over verified TLS: user name "
            "and password are not sent",
            host_.c_str());
}

void Transfer::Exchange() {
    const RequestWire& wire = wire_;
    ThreadHandle* sender = nullptr;
    bool sent = true;
    for (const std::string& line : head_) {
        if (WriteLine(conn_->sock, conn_->ssl, line.c_str()) <= 0) {
            LogPrintf("send request to %s: %s", host_.c_str(), NetErrnoName(errno));
            sent = false;
            break;
        }
    }
    if (sent && contentType_ != nullptr) {
        LogPrintf("send fax to %s (%s) %.1fkB", wire.to.c_str(), wire.from.c_str(),
                  static_cast<double>(conn_->document.size()) / 1024.0);
        auto* job = new BodySender{conn_};
        sender = StartThread(TransmitContentThread, job);
        if (sender == nullptr) {
            LogSystemError("pthread_create(TransmitContentThread):", static_cast<uint32_t>(errno));
            delete job;
            StoreField(r_.status, FS_FATAL_ERROR);
            ShowError("Server nicht erreichbar");
            shutdown(conn_->sock, SHUT_RDWR);
            return;
        }
    } else if (r_.kind == kKindCallback) {
        LogPrintf("start callback to %s (%s)", wire.to.c_str(), wire.from.c_str());
    }

    StreamSource source(*conn_);
    RecordEvents events(r_);
    ResponseLimits limits;
    limits.deadline = deadline_;
    Response answer = ReadResponse(source, events, limits);
    if (!answer.problem.empty())
        LogPrintf("answer of server %s: %s", host_.c_str(), answer.problem.c_str());
    if (answer.body) SetTransferBody(r_, answer.body.release(), answer.bodyLength);
    Apply(r_, answer.code, answer.reason.c_str());

    // Stop the body sender before the connection goes: a shut socket makes its write fail.
    shutdown(conn_->sock, SHUT_RDWR);
    if (sender != nullptr) {
        if (!WaitThread(sender, kBodySenderWaitMs))
            LogPrintf("TransmitContentThread still running after %u ms", kBodySenderWaitMs);
        CloseThread(sender);
    }
}

void Transfer::Finish() {
    conn_.reset();  // the body sender may still hold the connection; then it closes it
    StoreField(r_.thread, 0);
    StoreField(r_.done, 1);
    // The record may be gone from here on.
    if (counted_) RemoveActiveConnection();
}

}  // namespace

uint32_t TransferLimitSeconds() {
    uint32_t seconds = RegGetNumber(kSettingTransferLimit);
    return seconds != 0 ? seconds : kDefaultTransferLimitSeconds;
}

std::optional<Transmitter> Transmitter::Make(TransmitParts parts, std::string* error) {
    const char* missing = !parts.loadDocument       ? "document loader"
                          : !parts.discoveredServer ? "discovered-server source"
                                                    : nullptr;
    if (missing != nullptr) {
        if (error != nullptr) *error = StrFormat("the transmit path has no %s", missing);
        return std::nullopt;
    }
    return Transmitter(std::make_shared<const TransmitParts>(std::move(parts)));
}

void Transmitter::Run(TransferRequest& request) const {
    Transfer(request, *parts_).Run();
}

namespace {

struct StartedTransfer {
    std::shared_ptr<const TransmitParts> parts;
    TransferRequest* request;
};

void TransmitFileThread(void* parameter) {
    std::unique_ptr<StartedTransfer> job(static_cast<StartedTransfer*>(parameter));
    Transfer(*job->request, *job->parts).Run();
}

}  // namespace

ThreadHandle* Transmitter::Start(TransferRequest* request) const {
    if (request == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto* job = new StartedTransfer{parts_, request};
    ThreadHandle* thread = StartThread(TransmitFileThread, job);
    if (thread == nullptr) {
        const int saved = errno;
        delete job;
        errno = saved;
    }
    return thread;
}
