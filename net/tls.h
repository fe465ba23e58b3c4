// TLS client connections to the server, checked: the server's certificate chain must lead to a
// trusted authority (the system's trust store, plus the file named by KXTPCAFile) and name the
// host we asked for, or the certificate itself must be pinned by its SHA-256 fingerprint in
// KXTPServerCertSHA256 (how a server with a self-signed certificate is trusted).
//
// The stream functions of net/net.h take the returned session.
#pragma once

#include <openssl/types.h>  // SSL, SSL_CTX

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Settings (registry values of the product key, text).
// Path of a PEM file with further trusted authorities, added to the system's trust store.
inline constexpr char kSettingTlsCAFile[] = "KXTPCAFile";
// SHA-256 fingerprints of server certificates trusted as they are: 64 hexadecimal digits each,
// colons allowed ("AB:CD:..."), several separated by blanks, commas or semicolons.
inline constexpr char kSettingTlsServerCertSHA256[] = "KXTPServerCertSHA256";

// Time a handshake may take when the caller gives none.
constexpr uint32_t kTlsHandshakeTimeoutMs = 30000;

// The process's client context: made on the first call (negotiates the highest TLS version both
// sides know, at least TLS 1.2; verifies the peer), then kept. Null when it cannot be made (logged
// as "SSL error: SSL_CTX_new() failed").
SSL_CTX* TlsClientContext();

enum class TlsOutcome {
    Ok = 0,
    Unreachable,   // no TCP connection to the TLS port
    NoTls,         // connected, but no TLS came of it: the peer closed, answered something that is
                   // not TLS, failed the handshake or took longer than the time limit
    VerifyFailed,  // the peer's certificate was rejected: never fall back to plain TCP after this
    LocalError,    // no context or session could be made here
};

// Under a connection mode that allows plain TCP, whether this outcome allows it: everything but
// a rejected certificate (and success).
bool TlsFallbackAllowed(TlsOutcome outcome);

struct TlsConnectInfo {
    TlsOutcome outcome = TlsOutcome::LocalError;
    long verifyCode = 0;     // X509_V_ERR_* of a rejected certificate, else 0
    std::string reason;      // English, for the log: what went wrong
    std::string userText;    // German, for the user: set for VerifyFailed
    std::string peerSha256;  // fingerprint of the server's certificate as "AB:CD:..." when one
                             // was seen (lets an administrator pin it)
    // The server's own certificate when one was seen, so the user can judge it before trusting
    // it: its subject as one line ("CN=localhost"), and its validity in seconds since 1970.
    std::string peerSubject;
    int64_t peerNotBefore = 0;
    int64_t peerNotAfter = 0;
};

// The handshake on a connected socket (TcpConnect), for the server name `host` as the user gave
// it (a name or a numeric address; it is what the certificate must name). The handshake is
// repeated while the library asks to read or write again, waiting on the socket, for at most
// `timeoutMs` in all. The session, or null with the outcome and reason in *info (the socket
// stays open; the caller closes it). Failures are logged ("SSL_connect(): %d %s").
SSL* TlsHandshake(int sock, const char* host, uint32_t timeoutMs, TlsConnectInfo* info);

// TcpConnect to host:port (connectTimeoutMs, 0: the system's), then TlsHandshake. The session
// and the socket in *sock, or null, *sock -1 and the outcome in *info (Unreachable when the TCP
// connection failed).
SSL* TlsConnect(const char* host, uint16_t port, uint32_t connectTimeoutMs,
                uint32_t handshakeTimeoutMs, int* sock, TlsConnectInfo* info);

// Sends close_notify when the socket takes it at once and frees the session. The socket is left
// to the caller. Null is ignored.
void TlsClose(SSL* ssl);

// ---- Pieces, also used by tests -----------------------------------------------------------------

using Sha256 = std::array<uint8_t, 32>;

// Parses a KXTPServerCertSHA256 text. True when every item is a fingerprint (an empty text gives
// an empty list); false and nothing in *out otherwise.
bool ParseCertFingerprints(const char* text, std::vector<Sha256>* out);
// "AB:CD:...:EF", upper case with colons.
std::string FingerprintText(const Sha256& digest);

// The German text shown for a rejected certificate of server `host`:
// "Das Zertifikat des Servers <%s> ist nicht vertrauenswürdig: %s" and its relatives, the
// reason in German where it is a common one, else OpenSSL's English text.
std::string TlsVerifyUserText(const char* host, long verifyCode);
