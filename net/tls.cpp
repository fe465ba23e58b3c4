// Checked TLS client connections: the chain against the system's trust store (and the
// authorities of KXTPCAFile), the host name against the certificate, and pinned fingerprints
// for servers that present a self-signed certificate.
#include "net/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "net/net.h"
#include "net/net_internal.h"

namespace kd::net {

// Declared here so that the handshake and TlsClose take the same stripe lock per session as the
// stream reads and writes.
std::mutex& SessionLock(const SSL* ssl);  // stream.cpp

namespace {

// What the verify callback of one handshake needs and learns.
struct VerifyState {
    // Parsed from the pin setting; a leaf whose SHA-256 equals one of them passes even when the
    // normal chain check failed.
    std::vector<Sha256> pins;
    bool pinUsed = false;  // a pinned fingerprint let a failing certificate through
    // Set together with rejected, so only the first failing check is kept and later callbacks of
    // the same chain leave it.
    long firstError = 0;   // the rejection reported to the user
    bool rejected = false;
    // Filled once, at the first callback that can digest the leaf, whether or not the chain
    // passes, so a failed handshake can still show which certificate was offered.
    std::string peerSha256;  // fingerprint of the server's own certificate
    std::string peerSubject;
    // Seconds since the epoch, from the validity fields of the leaf; 0 when a field cannot be
    // read.
    int64_t peerNotBefore = 0, peerNotAfter = 0;
};

// Shared by all handshakes of the process; lock guards every field, including the cached CA store.
struct TlsState {
    std::mutex lock;
    SSL_CTX* ctx = nullptr;
    // Reserved once and never reset, not even by ResetTlsForTest, so the index stays valid for the
    // whole process.
    int stateIndex = -1;  // SSL ex_data slot of VerifyState
    // The store made for KXTPCAFile, with what the file looked like when it was read.
    X509_STORE* caStore = nullptr;
    std::string caPath;
    // Compared by SameFileStamp to decide whether the file must be read again.
    struct stat caStamp {};
};

TlsState& State() {
    static auto* state = new TlsState;  // kept for the life of the process, like the context
    return *state;
}

// Reads the newest queued OpenSSL error of this thread without removing it.
std::string LastSslError(const char* fallback) {
    unsigned long code = ERR_peek_last_error();
    if (!code) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The ASN.1 time becomes a broken-down UTC time, and timegm reads it as UTC; a missing or
// unreadable time gives 0.
int64_t SecondsOf(const ASN1_TIME* t) {
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<int64_t>(timegm(&tm));
}

// The subject as one line, the way certificate viewers show it ("CN=localhost,O=...").
std::string SubjectOf(X509* cert) {
    // Printed into a memory BIO, and the text is copied out before BIO_free releases that buffer.
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return {};
    std::string out;
    if (X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        if (n > 0 && data != nullptr) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(bio);
    return out;
}

// True only when a 32-byte SHA-256 of the certificate was written into *out; a null certificate
// gives false.
bool DigestOf(X509* cert, Sha256* out) {
    unsigned int len = 0;
    return cert && X509_digest(cert, EVP_sha256(), out->data(), &len) == 1 && len == out->size();
}

// OpenSSL calls this for each certificate of the chain during SSL_connect. It finds the
// VerifyState that TlsHandshake attached to the SSL under stateIndex; returning 1 lets that step
// pass and returning 0 ends the handshake.
int VerifyCallback(int preverifyOk, X509_STORE_CTX* store) {
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* state =
        ssl ? static_cast<VerifyState*>(SSL_get_ex_data(ssl, State().stateIndex)) : nullptr;
    // A session without attached state keeps OpenSSL's own verdict.
    if (!state) return preverifyOk;
    Sha256 leaf{};
    // This is the server's own certificate at every depth the callback runs for, so pins and the
    // recorded peer data always concern the leaf.
    X509* leafCert = X509_STORE_CTX_get0_cert(store);
    bool haveLeaf = DigestOf(leafCert, &leaf);
    if (haveLeaf && state->peerSha256.empty()) {
        state->peerSha256 = FingerprintText(leaf);
        state->peerSubject = SubjectOf(leafCert);
        state->peerNotBefore = SecondsOf(X509_get0_notBefore(leafCert));
        state->peerNotAfter = SecondsOf(X509_get0_notAfter(leafCert));
    }
    // Pins are looked at only after a failure, so a chain that verifies normally never sets
    // pinUsed.
    if (preverifyOk) return 1;
    // A pinned certificate is trusted as it is, whatever its chain or names say.
    if (haveLeaf)
        for (const auto& pin : state->pins)
            if (pin == leaf) {
                state->pinUsed = true;
                return 1;
            }
    if (!state->rejected) {
        state->rejected = true;
        state->firstError = X509_STORE_CTX_get_error(store);
    }
    return 0;
}

// Inode, size and nanosecond modification time together notice a file that was replaced or
// rewritten within the same second.
bool SameFileStamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The trust store with the system's authorities and those of `path`, read again when the file
// changed. Null (logged) when the file cannot be used: the system's store alone then applies.
X509_STORE* CaStore(TlsState& s, const std::string& path) {
    struct stat st {};
    // A file that cannot be read is logged on every handshake, and the caller then verifies with
    // the context's own authorities.
    if (stat(path.c_str(), &st) != 0) {
        LogPrintf("SSL error: cannot read %s %s: %s", kSettingTlsCAFile, path.c_str(),
                  NetErrnoName(errno));
        return nullptr;
    }
    // Same path and an unchanged file: the store built earlier is reused.
    if (s.caStore && s.caPath == path && SameFileStamp(st, s.caStamp)) return s.caStore;
    X509_STORE* store = X509_STORE_new();
    // The new store starts from the system's default authorities and then adds the file's, so the
    // file extends the system's set rather than replacing it.
    bool ok = store && X509_STORE_set_default_paths(store) == 1;
    // Drops errors left by the default-path step, so LastSslError reports only a failure to load
    // the file.
    ERR_clear_error();
    ok = ok && X509_STORE_load_file(store, path.c_str()) == 1;
    if (!ok) {
        LogPrintf("SSL error: cannot load the authorities of %s %s: %s", kSettingTlsCAFile,
                  path.c_str(), LastSslError("no certificates").c_str());
        X509_STORE_free(store);
        return nullptr;
    }
    // The old store is freed only after a new one has loaded; a session already given it holds its
    // own reference through SSL_set1_verify_cert_store.
    X509_STORE_free(s.caStore);
    s.caStore = store;
    s.caPath = path;
    s.caStamp = st;
    return store;
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Meant only for characters IsHex accepted: OR-ing 0x20 lowers letters, so 'B' and 'b' both give
// 11.
int HexValue(char c) {
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

void Fail(TlsConnectInfo* info, TlsOutcome outcome, std::string reason) {
    info->outcome = outcome;
    info->reason = std::move(reason);
}

}  // namespace

// Frees the context and the CA store so that the next TlsClientContext builds them anew;
// stateIndex and caStamp are kept.
void ResetTlsForTest() {
    TlsState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    SSL_CTX_free(s.ctx);
    s.ctx = nullptr;
    X509_STORE_free(s.caStore);
    s.caStore = nullptr;
    s.caPath.clear();
}

}  // namespace kd::net

using kd::net::Fail;
using kd::net::State;
using kd::net::TlsState;

// Built once under the state lock, and every later call returns the same context; when building
// fails, null is returned and the next call tries again.
SSL_CTX* TlsClientContext() {
    TlsState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.ctx) return s.ctx;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // TLS writes go through write(2): a vanished peer must give an error, not end the process.
    struct sigaction old {};
    // Only the default SIGPIPE action is replaced; a handler the program installed is left alone.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
    const SSL_METHOD* method = TLS_client_method();
    if (!method) {
        LogPrintf("SSL error: SSL/TLS_client_method() failed");
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) {
        LogPrintf("SSL error: SSL_CTX_new() failed");
        return nullptr;
    }
    // Reserved before any session exists for which VerifyCallback could run.
    if (s.stateIndex < 0)
        s.stateIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Failing here only logs: the CA file or pinned fingerprints can still let a server pass.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1)
        LogPrintf("SSL warning: the system's trusted authorities cannot be loaded: %s",
                  kd::net::LastSslError("unknown").c_str());
    ERR_clear_error();
    // With SSL_VERIFY_PEER, a 0 from the callback ends the handshake, which TlsHandshake reports
    // as VerifyFailed.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, kd::net::VerifyCallback);
    // Writes report what went out, so a body goes out piece by piece like on a plain socket.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A server that closes without close_notify has simply ended the connection.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    s.ctx = ctx;
    return ctx;
}

// Only a finished handshake and a rejected certificate forbid a fallback; unreachable servers,
// local errors and failed handshakes allow one.
bool TlsFallbackAllowed(TlsOutcome outcome) {
    return outcome != TlsOutcome::Ok && outcome != TlsOutcome::VerifyFailed;
}

// Tokens are split at blanks, commas and semicolons; each must be 64 hex digits once colons are
// dropped, so "AB:CD:…" and "abcd…" give the same digest. One bad token refuses the whole list and
// leaves *out empty; null or empty text gives an empty list and true.
bool ParseCertFingerprints(const char* text, std::vector<Sha256>* out) {
    std::vector<Sha256> pins;
    if (out) out->clear();
    for (const std::string& item : Tokenize(text ? text : "", " \t\r\n,;")) {
        std::string hex;
        for (char c : item) {
            if (c == ':') continue;
            if (!kd::net::IsHex(c)) return false;
            hex += c;
        }
        if (hex.size() != 64) return false;
        Sha256 digest{};
        // Two hex digits per byte, high digit first: "7f" gives 7 * 16 + 15 = 127.
        for (size_t i = 0; i < 32; ++i)
            digest[i] = static_cast<uint8_t>(kd::net::HexValue(hex[2 * i]) * 16 +
                                             kd::net::HexValue(hex[2 * i + 1]));
        pins.push_back(digest);
    }
    if (out) *out = std::move(pins);
    return true;
}

// Upper-case byte pairs joined by colons, 95 characters for 32 bytes; ParseCertFingerprints reads
// this form back.
std::string FingerprintText(const Sha256& digest) {
    std::string out;
    for (size_t i = 0; i < digest.size(); ++i) {
        if (i) out += ':';
        out += StrFormat("%02X", digest[i]);
    }
    return out;
}

// Common verification codes get a reason in German for the user; any other code uses OpenSSL's own
// text.
std::string TlsVerifyUserText(const char* host, long verifyCode) {
    const char* reason = nullptr;
    switch (verifyCode) {
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            reason = "selbst signiert und nicht als vertrauenswürdig hinterlegt";
            break;
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            reason = "ausgestellt von einer unbekannten Zertifizierungsstelle";
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            reason = "abgelaufen";
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            reason = "noch nicht gültig";
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            reason = "ausgestellt für einen anderen Servernamen";
            break;
        case X509_V_ERR_CERT_REVOKED:
            reason = "zurückgezogen";
            break;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            reason = "Signatur ungültig";
            break;
        default:
            reason = X509_verify_cert_error_string(verifyCode);
            break;
    }
    return StrFormat("Das Zertifikat des Servers <%s> ist nicht vertrauenswürdig: %s",
                     host ? host : "", reason);
}

// Runs a client handshake on a connected socket and leaves that socket non-blocking. On success
// the caller owns the SSL and ends it with TlsClose. On null, info gives the outcome and the
// socket stays open for the caller to close.
SSL* TlsHandshake(int sock, const char* host, uint32_t timeoutMs, TlsConnectInfo* info) {
    TlsConnectInfo local;
    if (!info) info = &local;
    *info = TlsConnectInfo{};
    // Each early return leaves the peer fields empty and the outcome LocalError, which
    // TlsFallbackAllowed treats as allowing a fallback.
    if (sock < 0 || !host || !*host) {
        Fail(info, TlsOutcome::LocalError, "no connection or no server name to check");
        return nullptr;
    }
    SSL_CTX* ctx = TlsClientContext();
    if (!ctx) {
        Fail(info, TlsOutcome::LocalError, "no TLS context");
        return nullptr;
    }
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        Fail(info, TlsOutcome::LocalError, NetErrnoName(errno));
        return nullptr;
    }
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx);
    if (!ssl) {
        LogPrintf("Error: SSL_new() failed: %lu", ERR_peek_last_error());
        Fail(info, TlsOutcome::LocalError, "SSL_new() failed");
        return nullptr;
    }
    if (SSL_set_fd(ssl, sock) != 1) {
        LogPrintf("Error: SSL_set_fd() failed %lu", ERR_peek_last_error());
        Fail(info, TlsOutcome::LocalError, "SSL_set_fd() failed");
        SSL_free(ssl);
        return nullptr;
    }

    // Lives on this stack frame; its address is attached to the SSL and detached again before any
    // later return, so the callback cannot reach it once this function has returned.
    kd::net::VerifyState verify;
    std::string pinText;
    RegGetString(kSettingTlsServerCertSHA256, pinText);
    // A malformed setting disables all pins for this handshake, since a refused list leaves pins
    // empty.
    if (!ParseCertFingerprints(pinText.c_str(), &verify.pins))
        LogPrintf("SSL warning: %s is not a list of SHA-256 fingerprints, ignored",
                  kSettingTlsServerCertSHA256);
    std::string caFile;
    RegGetString(kSettingTlsCAFile, caFile);
    {
        TlsState& s = State();
        // Held while the cached CA store is looked up and attached, so another handshake cannot
        // replace it in between.
        std::lock_guard<std::mutex> g(s.lock);
        SSL_set_ex_data(ssl, s.stateIndex, &verify);
        if (!caFile.empty())
            if (X509_STORE* store = kd::net::CaStore(s, caFile))
                SSL_set1_verify_cert_store(ssl, store);
    }

    // The certificate must name the server as the user gave it: a numeric address as an IP
    // entry, anything else as a DNS name (also sent as the server name indication).
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    NetAddress numeric;
    bool named;
    // A numeric host is checked as an IP entry and sends no server name indication; brackets from
    // AddressText are stripped and a zone after '%' is cut, so "[fe80::1%eth0]" would become
    // "fe80::1".
    if (ParseAddress(host, &numeric)) {
        char text[64];
        std::string ip = AddressText(text, sizeof text, numeric);
        if (ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
        auto pct = ip.find('%');
        if (pct != std::string::npos) ip.erase(pct);
        named = X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) == 1;
    } else {
        named = SSL_set1_host(ssl, host) == 1 && SSL_set_tlsext_host_name(ssl, host) == 1;
    }
    if (!named) {
        Fail(info, TlsOutcome::LocalError, "the server name cannot be checked");
        LogPrintf("SSL_connect(): cannot check the name %s", host);
        SSL_free(ssl);
        return nullptr;
    }

    // A timeoutMs of 0 means kTlsHandshakeTimeoutMs here, not an unlimited wait.
    const uint64_t deadline = kd::net::NowMs() + (timeoutMs ? timeoutMs : kTlsHandshakeTimeoutMs);
    bool ok = false;
    int sslError = 0;
    std::string reason;
    // The round cap bounds the loop even if OpenSSL kept asking to wait while poll returned at
    // once.
    for (int round = 0; round < 100000; ++round) {  // each round waits or ends
        ERR_clear_error();
        errno = 0;
        int r;
        {
            std::lock_guard<std::mutex> g(kd::net::SessionLock(ssl));
            r = SSL_connect(ssl);
            sslError = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
        }
        if (r == 1) {
            ok = true;
            break;
        }
        // Only a request to wait for reading or writing keeps the loop going; any other error ends
        // the handshake.
        short events = sslError == SSL_ERROR_WANT_READ    ? POLLIN
                       : sslError == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                          : 0;
        if (events == 0) {
            // A socket error or end of input with no OpenSSL error queued is named by errno, or
            // reported as a close by the server when errno is 0.
            if (sslError == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
                reason = errno ? NetErrnoName(errno) : "connection closed by the server";
            else
                reason = kd::net::LastSslError("handshake failed");
            break;
        }
        uint64_t now = kd::net::NowMs();
        int waited = now >= deadline
                         ? 0
                         : kd::net::WaitSocket(sock, events, static_cast<int>(deadline - now));
        // Either poll timed out or the deadline had already passed; the reason names the timeout
        // that applied.
        if (waited == 0) {
            sslError = SSL_ERROR_WANT_READ;
            reason =
                StrFormat("no answer within %u ms", timeoutMs ? timeoutMs : kTlsHandshakeTimeoutMs);
            break;
        }
        if (waited < 0) {
            reason = NetErrnoName(errno);
            break;
        }
    }
    // Detached before verify goes out of scope; the peer fields are copied whatever the outcome,
    // so a failure still reports the offered certificate.
    SSL_set_ex_data(ssl, State().stateIndex, nullptr);
    info->peerSha256 = verify.peerSha256;
    info->peerSubject = verify.peerSubject;
    info->peerNotBefore = verify.peerNotBefore;
    info->peerNotAfter = verify.peerNotAfter;
    if (ok) {
        info->outcome = TlsOutcome::Ok;
        if (verify.pinUsed)
            LogPrintf("TLS: certificate of %s accepted by its pinned fingerprint", host);
        return ssl;
    }
    // A rejection by the callback takes precedence over the socket-level reason, because it is
    // what ended the handshake.
    if (verify.rejected) {
        info->outcome = TlsOutcome::VerifyFailed;
        info->verifyCode = verify.firstError;
        info->reason = X509_verify_cert_error_string(verify.firstError);
        info->userText = TlsVerifyUserText(host, verify.firstError);
        LogPrintf("SSL_connect(): certificate of %s rejected: %ld %s (SHA-256 %s)", host,
                  verify.firstError, info->reason.c_str(),
                  verify.peerSha256.empty() ? "unknown" : verify.peerSha256.c_str());
    } else {
        // Every other failure, timeouts and closed connections included, becomes NoTls, which
        // allows a fallback.
        info->outcome = TlsOutcome::NoTls;
        info->reason = reason.empty() ? "handshake failed" : reason;
        LogPrintf("SSL_connect(): %d %s", sslError, info->reason.c_str());
    }
    SSL_free(ssl);
    return nullptr;
}

// Connects over TCP and then runs the handshake. When the handshake fails, the socket is closed
// here; on success *sock receives it and the caller owns both socket and SSL.
SSL* TlsConnect(const char* host, uint16_t port, uint32_t connectTimeoutMs,
                uint32_t handshakeTimeoutMs, int* sock, TlsConnectInfo* info) {
    TlsConnectInfo local;
    if (!info) info = &local;
    *info = TlsConnectInfo{};
    if (sock) *sock = -1;
    int s = TcpConnect(host, port, connectTimeoutMs);
    if (s < 0) {
        info->outcome = TlsOutcome::Unreachable;
        // errno is read right after TcpConnect; when it is 0 a generic reason is used.
        info->reason = errno ? NetErrnoName(errno) : "no connection";
        return nullptr;
    }
    SSL* ssl = TlsHandshake(s, host, handshakeTimeoutMs, info);
    if (!ssl) {
        NetClose(s);
        return nullptr;
    }
    if (sock) *sock = s;
    return ssl;
}

// One non-blocking SSL_shutdown under the session's lock, then SSL_free; the socket itself stays
// open for the caller to close.
void TlsClose(SSL* ssl) {
    if (!ssl) return;
    {
        std::lock_guard<std::mutex> g(kd::net::SessionLock(ssl));
        ERR_clear_error();
        SSL_shutdown(ssl);  // one try: close_notify if the socket takes it now
        ERR_clear_error();
    }
    SSL_free(ssl);
}
