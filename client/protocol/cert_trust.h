// Trusting a server's certificate from the settings window: the certificate that a transfer was
// refused with is kept, so the window can show why and what it was, and pinning it writes its
// fingerprint to KXTPServerCertSHA256 in the scope where that setting lives.
//
// Each pin made here is also noted per server under the subkey KXTPServerCertPins (one text
// value per server name, lower case: the fingerprint). That is how a pinned server whose
// fingerprint changes is recognised, and how pinning its new certificate replaces the old pin
// instead of leaving it trusted for good.
#pragma once

#include <cstdint>
#include <string>

struct TlsConnectInfo;

inline constexpr char kSettingTlsPinnedServers[] = "KXTPServerCertPins";

// A certificate a server was refused for.
struct RejectedCertificate {
    uint64_t serial = 0;    // counts the refusals of this process; 0 for none
    std::string host;       // the server name as the transfer used it
    uint16_t port = 0;      // its TLS port
    long verifyCode = 0;    // X509_V_ERR_*
    std::string reason;     // German: "Das Zertifikat des Servers <...> ist nicht ..."
    std::string sha256;     // "AB:CD:..."
    std::string subject;    // "CN=localhost,O=..."
    int64_t notBefore = 0;  // validity, seconds since 1970
    int64_t notAfter = 0;
};

// Kept by the transfer when a handshake failed on the certificate. Thread-safe.
void NoteRejectedCertificate(const std::string& host, uint16_t port, const TlsConnectInfo& info);
// The last refusal of this process (serial 0 when there was none).
RejectedCertificate LastRejectedCertificate();

// The fingerprint pinned for `host` from the settings window; empty when none.
std::string PinnedFingerprintOf(const std::string& host);
// True when `cert` is a changed certificate: its server was pinned with another fingerprint, or
// had been reached over verified TLS before. Such a refusal is a warning, never routine.
bool CertificateChanged(const RejectedCertificate& cert);

// Whether the pin goes to the user's settings (where KXTPServerCertSHA256 is unset or the user
// has it) or to the machine's (where only the machine has it).
bool PinLivesInMachineScope();

// Pins `sha256` for `host`: adds it to KXTPServerCertSHA256 in its scope, drops the fingerprint
// noted for that server before (unless another server was pinned with it), and notes the new
// one. 0 on success, else an errno value (EINVAL for a fingerprint or server name that cannot be
// stored, EACCES when the machine scope may not be written).
int PinServerCertificate(const std::string& host, const std::string& sha256);
