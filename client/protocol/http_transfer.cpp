/*
 * Carries out one request record over HTTP or HTTPS. HttpTransfer runs an HttpRun. It picks the
 * server and port, builds the X-KX header set with BuildHttpHeaders, chooses a logon and performs
 * the request. The outcome is folded back into the record's code and status fields through
 * ApplyStatus, while the status line, connection icon and last-contact time are updated. A server
 * known only from discovery gets neither the account digest nor an NTLM logon unless the
 * connection is TLS. A header value with a control character refuses the request before anything
 * is sent.
 */
#include "client/protocol/http_transfer.h"

#include <cstring>
#include <ctime>
#include <memory>

#include "base/text/control.h"
#include "client/protocol/cert_trust.h"
#include "client/protocol/protocol_state.h"
#include "client/protocol/status_texts.h"
#include "client/protocol/transmit.h"
#include "common/cpp/display.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_states.h"
#include "net/http/http_client.h"

namespace {

constexpr char kUnreachable[] =
    "Server %s nicht erreichbar, nicht aktiv oder\nAnmeldung über Kerberos wird nicht "
    "unterstützt";

template <size_t N>
std::string Field(const char (&field)[N]) {
    // The record's fields are fixed char arrays that may fill up without a terminator. strnlen
    // stops at N, so a full char[8] gives 8 characters.
    return std::string(field, strnlen(field, N));
}

uint16_t PortSetting(const char* name, uint16_t fallback) {
    const uint32_t port = RegGetNumber(name);
    // 0 and anything above 65535 fall back, so 70000 gives the default port.
    return port == 0 || port > 0xFFFF ? fallback : static_cast<uint16_t>(port);
}

// ApplyStatus starts from the record's current code and status, and its result is written back
// field by field.
void Apply(TransferRequest& r, int code) {
    StatusFields f;
    f.kind = r.kind;
    f.options = r.options;
    f.status = LoadField(r.status);
    f.code = LoadField(r.code);
    ApplyStatus(f, code, "");
    StoreField(r.code, f.code);
    StoreField(r.status, f.status);
}

bool Loud(const TransferRequest& r) {
    // Options requests and quiet requests are never loud.
    return r.kind != kKindOptions && (r.options & kOptQuiet) == 0;
}

// No server, or none that answered: an error where the user waits for this request, a status
// for probes and quiet queries, which keep their results.
void NotReached(TransferRequest& r, const std::string& text) {
    // Only loud requests get their code and status overwritten. Probes and quiet queries keep what
    // they held and see a status line only.
    if (Loud(r)) {
        StoreField(r.code, kCodeNoServer);
        StoreField(r.status, FS_LINE_UNAVAILABLE);
        ShowError(text.c_str());
    } else {
        ShowStatus(text.c_str());
    }
    SetConnectionIcon(-1);
    SetLastContact(time(nullptr));
}

class HttpRun {
  public:
    HttpRun(TransferRequest& r, const std::string& document,
            const DiscoveredServerSource& discovered)
        : r_(r), document_(document), discoveredSource_(discovered) {}
    void Run();

  private:
    bool ChooseServer();
    kd::http::Logon ChooseLogon() const;
    void Refuse(const std::string& header);
    void Answered(const kd::http::Response& answer);
    void LogJob(uint32_t result) const;

    TransferRequest& r_;
    const std::string& document_;
    const DiscoveredServerSource& discoveredSource_;
    std::string host_;
    bool discovered_ = false;
    bool secure_ = false;
    uint16_t port_ = 0;
    RequestWire wire_{};
};

bool HttpRun::ChooseServer() {
    // The configured name wins; discovery is asked only when it is blank after trimming.
    // discovered_ remembers the source for the account and NTLM decisions.
    RegGetString("FaxServerName", host_);
    host_ = std::string(Trim(host_));
    if (host_.empty()) {
        host_ = discoveredSource_();
        discovered_ = !host_.empty();
    }
    // The check runs after discovery too, so a discovered name with a control character is dropped
    // as well.
    if (kd::text::HasControlCharacter(host_)) {
        LogPrintf("FaxServerName holds a control character: ignored");
        host_.clear();
    }
    // There is no fallback host on this transport.
    if (host_.empty()) {
        NotReached(r_, "Server nicht konfiguriert");
        return false;
    }
    // Only the value 1 means TLS; anything else, unset included, is plain HTTP with its own port
    // setting.
    secure_ = RegGetNumber("CryptConnection") == 1;
    port_ = secure_ ? PortSetting("KXTP2ServerSSLPort", kDefaultHttpsPort)
                    : PortSetting("KXTP2ServerPort", kDefaultHttpPort);
    return true;
}

kd::http::Logon HttpRun::ChooseLogon() const {
    kd::http::Logon logon;
    std::string user, password;
    RegGetString("KXTP2IWAUser", user);
    RegGetPassword("KXTP2IWAPass", password);
    // The user name and the password are each cut to 255 bytes.
    user = std::string(Trim(user)).substr(0, 255);
    if (user.empty()) {
        // Nobody named: the user's own Kerberos tickets, which is what logging on with the
        // session's account means here.
        logon.kind = kd::http::Logon::Kind::TicketCache;
        return logon;
    }
    if (password.empty()) {
        LogPrintf("KXTP2IWAUser %s is set without KXTP2IWAPass: no logon", user.c_str());
        // A user without a password returns the default-constructed logon, not the ticket cache.
        return logon;
    }
    logon.kind = kd::http::Logon::Kind::Password;
    logon.user = user;
    logon.password = password.substr(0, 255);
    // An NTLM answer can be cracked offline by whoever reads it: not for a server that merely
    // announced itself on the network, unless the connection is verified TLS.
    logon.allowNtlm = secure_ || !discovered_;
    return logon;
}

void HttpRun::Refuse(const std::string& header) {
    LogPrintf("request refused: the value for \"%s\" holds a control character", header.c_str());
    std::string text =
        StrFormat("%s: Steuerzeichen in \"%s\"", StatusText(kCodeInputRefused), header.c_str());
    // Options probes only show the text; their record is left as it was.
    if (r_.kind == kKindOptions) {
        ShowStatus(text.c_str());
        return;
    }
    StoreField(r_.code, kCodeInputRefused);
    StoreField(r_.status, FS_FATAL_ERROR);
    if ((r_.options & kOptQuiet) != 0)
        ShowStatus(text.c_str());
    else
        ShowError(text.c_str());
}

void HttpRun::LogJob(uint32_t result) const {
    // A fax with a document logs as job creation, everything else as a status check.
    const double kb = static_cast<double>(document_.size()) / 1024.0;
    if (r_.kind == kKindFax && !document_.empty()) {
        if (r_.toName[0] != '\0')
            LogPrintf("create fax job %s (to:%s (%s), size:%.1fkB): %u", Field(r_.jobGuid).c_str(),
                      Field(r_.toName).c_str(), wire_.to.c_str(), kb, result);
        else
            LogPrintf("create fax job %s (to:%s, size:%.1fkB): %u", Field(r_.jobGuid).c_str(),
                      wire_.to.c_str(), kb, result);
    } else {
        LogPrintf("check job status %s: %u", Field(r_.jobGuid).c_str(), result);
    }
}

void HttpRun::Answered(const kd::http::Response& a) {
    ShowStatus(
        StrFormat(secure_ ? "Gesicherte Verbindung mit Server %s" : "Verbindung mit Server %s",
                  host_.c_str())
            .c_str());
    SetConnectionIcon(1);
    SetLastContact(time(nullptr));
    if (!a.proxy.empty())
        LogPrintf("HTTP request to %s through proxy %s", host_.c_str(), a.proxy.c_str());
    if (!a.logon.empty() && a.offered.empty())
        LogPrintf("HTTP logon: %s", a.logon.c_str());
    else if (!a.logon.empty())
        LogPrintf("HTTP logon: %s (server offered %s)", a.logon.c_str(), a.offered.c_str());
    else if (!a.offered.empty())
        LogPrintf("HTTP logon: none answered (server offered %s)", a.offered.c_str());
    if (!a.logonProblem.empty()) LogPrintf("HTTP logon failed: %s", a.logonProblem.c_str());

    // Decimal values of at most ten digits; anything else is not the server's.
    auto number = [](const std::string* text, uint32_t* out) {
        // Empty text, more than ten characters or any non-digit is rejected. Ten digits can still
        // exceed 32 bits, so "4294967296" fails the range check.
        if (text == nullptr || text->empty() || text->size() > 10) return false;
        uint64_t v = 0;
        for (char c : *text) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (v > UINT32_MAX) return false;
        *out = static_cast<uint32_t>(v);
        return true;
    };
    uint32_t v = 0;
    if (number(a.Header("X-KX-Options"), &v)) SetServerOptionBits(v);
    // The version must fit a byte; 300 is parsed but ignored.
    if (number(a.Header("X-KX-Version"), &v) && v <= 0xFF)
        SetServerProtocolVersion(static_cast<uint8_t>(v));

    // A cut body is logged and never handed on, so the record gets no partial answer.
    if (a.bodyCut) {
        LogPrintf("answer of server %s: body longer than %zu bytes, dropped", host_.c_str(),
                  a.body.size());
    } else if (!a.body.empty()) {
        // A NUL-terminated heap copy; release hands it to SetTransferBody, and nothing here frees
        // it.
        auto copy = std::make_unique<char[]>(a.body.size() + 1);
        std::memcpy(copy.get(), a.body.data(), a.body.size());
        copy[a.body.size()] = '\0';
        SetTransferBody(r_, copy.release(), static_cast<uint32_t>(a.body.size()));
    }
    // The HTTP status itself is the code ApplyStatus works from.
    Apply(r_, a.status);
    LogJob(static_cast<uint32_t>(a.status));
}

void HttpRun::Run() {
    if (!ChooseServer()) return;

    const bool fax = r_.kind == kKindFax;
    FillWireNumbers(r_, &wire_);
    const bool haveDocument = fax && r_.file[0] != '\0';
    // Only a fax with a file names a content type, though contentLength is always the document's
    // size.
    wire_.contentType = haveDocument ? "image/tiff" : nullptr;
    wire_.contentLength = document_.size();

    HttpHeadInput input;
    input.authType = RegGetNumber("KXTPAuthType");
    // An unset KXTPAuthType means 1, and bit 0 of it is what sends the account.
    if (input.authType == 0) input.authType = 1;
    // The account's password digest goes to a server that announced itself only over verified
    // TLS: anyone on the network can announce a server.
    input.sendAccount = secure_ || !discovered_;
    if (!input.sendAccount && (input.authType & 1u) != 0)
        LogPrintf(
            "server %s was found on the network, not configured: no account sent over plain "
            "HTTP",
            host_.c_str());
    input.haveDocument = haveDocument;
    std::string refused;
    kd::http::Request q;
    q.headers = BuildHttpHeaders(r_, LoadRequestSettings(), wire_, input, &refused);
    // An empty header set always means a refusal, since a successful build always carries
    // X-KX-User-ID.
    if (q.headers.empty()) {
        Refuse(refused);
        return;
    }
    q.method = r_.kind == kKindOptions ? "OPTIONS" : "PUT";
    q.target = r_.kind == kKindOptions ? "*" : fax ? "/fax_send.kdd" : "/tapi_callback.kdd";
    q.host = host_;
    q.port = port_;
    q.secure = secure_;
    // Static, so a PUT without a document has an empty string to point its body at.
    static const std::string kNoBody;
    if (r_.kind != kKindOptions) q.body = haveDocument ? &document_ : &kNoBody;
    q.userAgent = StrFormat("%s/%d.%d.%d", "ZORV-Client", 3, 0, 13);
    q.logon = ChooseLogon();
    q.timeLimitSeconds = TransferLimitSeconds();

    if (haveDocument)
        LogPrintf("send fax to %s (%s) %.1fkB", wire_.to.c_str(), wire_.from.c_str(),
                  static_cast<double>(document_.size()) / 1024.0);
    else if (r_.kind == kKindCallback)
        LogPrintf("start callback to %s (%s)", wire_.to.c_str(), wire_.from.c_str());

    // The active-connection count brackets the blocking Perform call.
    AddActiveConnection();
    const kd::http::Response answer = kd::http::Perform(q);
    RemoveActiveConnection();

    using kd::http::Failure;
    switch (answer.failure) {
        case Failure::None:
            Answered(answer);
            return;
        case Failure::VerifyFailed:
            // The certificate is kept so the settings window can show and pin it, and its
            // fingerprint is logged.
            NoteRejectedCertificate(host_, port_, answer.tls);
            if (!answer.tls.peerSha256.empty())
                LogPrintf("server certificate SHA-256 %s", answer.tls.peerSha256.c_str());
            NotReached(r_, answer.tls.userText);
            return;
        case Failure::BadInput:
        case Failure::Proxy:
        case Failure::Unreachable:
            LogPrintf("HTTP request to %s port %u: %s", host_.c_str(), port_, answer.error.c_str());
            NotReached(r_, StrFormat(kUnreachable, host_.c_str()));
            return;
        case Failure::Transport:
            // Connected, but no answer came of it: as a connection lost while reading.
            LogPrintf("error in HTTP request to %s port %u: %s", host_.c_str(), port_,
                      answer.error.c_str());
            SetConnectionIcon(-1);
            SetLastContact(time(nullptr));
            // Unlike NotReached, no error is shown, and the status comes from ApplyStatus with
            // kCodeNoServer for loud and quiet requests alike.
            Apply(r_, kCodeNoServer);
            LogJob(kCodeNoServer);
            return;
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> BuildHttpHeaders(TransferRequest& r,
                                                                  const RequestSettings& s,
                                                                  const RequestWire& wire,
                                                                  const HttpHeadInput& in,
                                                                  std::string* refused) {
    refused->clear();
    std::vector<std::pair<std::string, std::string>> h;
    const bool fax = r.kind == kKindFax;
    auto add = [&](const char* name, std::string value) { h.emplace_back(name, std::move(value)); };
    auto number = [&](const char* name, uint32_t value) { add(name, StrFormat("%u", value)); };
    // Account headers need both permission to send and bit 0 of the auth type.
    const bool account = in.sendAccount && (in.authType & 1u) != 0;
    if (account && !s.user.empty())
        add("X-KX-User", s.user.substr(0, Utf8PrefixLength(s.user, 63)));
    if (account && !s.password.empty()) add("X-KX-Pass", PasswordDigest(s.password));
    if (r.from[0] != '\0') add("X-KX-From", wire.from);
    if (r.clip[0] != '\0') add("X-KX-CLIP", Field(r.clip));
    if (r.fromName[0] != '\0') add("X-KX-FromName", Field(r.fromName));
    if (r.to[0] != '\0') add("X-KX-To", wire.to);
    if (r.toName[0] != '\0') add("X-KX-ToName", Field(r.toName));
    add("X-KX-User-ID", s.clientId.substr(0, Utf8PrefixLength(s.clientId, 63)));
    if (r.jobGuid[0] != '\0') add("X-KX-Job-GUID", Field(r.jobGuid));
    // The record's own address wins; the copy address from the settings is sent only when the
    // record has none.
    if (r.email[0] != '\0')
        add("X-KX-E-Mail", Field(r.email));
    else if (!s.copyMail.empty())
        add("X-KX-E-Mail", s.copyMail);
    number("X-KX-Auth", in.authType);
    // kOptAsync is always added, and the combined value goes back into the record only when the
    // headers are accepted.
    const uint32_t options = r.options | kOptAsync;
    number("X-KX-Options", options);
    number("X-KX-Version", kHttpProtocolVersion);
    add("X-KX-User-Agent", s.userAgent);
    add("X-KX-OS-User", s.osUser);
    if (fax) {
        // A setting of 0 means 15 and 5.
        number("X-KX-Repeat-After", s.repeatTimeout != 0 ? s.repeatTimeout : 15u);
        number("X-KX-Repeat-Max", s.repeatMax != 0 ? s.repeatMax : 5u);
        add("X-KX-TSID", Field(r.tsid));
    }
    if (fax && in.haveDocument) add("Content-Type", "image/tiff");

    // The numbers as the record holds them count too (normalising may drop a line break).
    if (kd::text::HasControlCharacter(Field(r.from))) *refused = "X-KX-From";
    // When both raw numbers hold a control character, X-KX-To is reported. A finding in the raw
    // fields takes precedence over any header value.
    if (kd::text::HasControlCharacter(Field(r.to))) *refused = "X-KX-To";
    // Only the first offending header is kept.
    for (const auto& [name, value] : h)
        if (refused->empty() && kd::text::HasControlCharacter(value)) *refused = name;
    // On refusal the result is empty and r.options stays untouched.
    if (!refused->empty()) return {};
    r.options = options;
    return h;
}

void HttpTransfer(TransferRequest* request, const std::string& document,
                  const DiscoveredServerSource& discovered) {
    // A null record is ignored.
    if (request == nullptr) return;
    HttpRun(*request, document, discovered).Run();
}
