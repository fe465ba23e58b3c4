/*
 * Keeps the certificate of the last refused TLS handshake in one process-wide record behind a
 * mutex, and pins server certificates in the registry. A pin is written twice. Its fingerprint
 * joins the space-separated list KXTPServerCertSHA256 in the user or machine scope, and a note
 * named after the lower-cased server name under KXTPServerCertPins records the fingerprint that
 * server was pinned with. Reading that note lets PinnedFingerprintOf and CertificateChanged tell a
 * changed certificate, and lets PinServerCertificate drop the server's previous pin. Fingerprints
 * are compared only in canonical form.
 */
#include "client/protocol/cert_trust.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "base/text/control.h"
#include "client/protocol/kxtp_request.h"
#include "client/protocol/tls_servers.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "net/tls.h"
#include "platform/registry/registry.h"

namespace {

struct Kept {
    std::mutex lock;
    RejectedCertificate last;
};

// A function-local static, built on first use; every access takes its lock.
Kept& TheKept() {
    static Kept kept;
    return kept;
}

// Only ASCII letters are lowered; other bytes pass unchanged.
std::string Lower(const std::string& text) {
    std::string out;
    for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// The value name noting the pin of `host`; empty when the name cannot be a value name.
std::string PinValueName(const std::string& host) {
    // A backslash would split the name into a further subkey. Empty, over-long or
    // control-character names are refused. "FaxSrv" gives "KXTPServerCertPins\faxsrv".
    if (host.empty() || host.size() > 255 || host.find('\\') != std::string::npos ||
        kd::text::HasControlCharacter(host))
        return {};
    return std::string(kSettingTlsPinnedServers) + "\\" + Lower(host);
}

// The text of `name` in one scope only; false when that scope has no such value.
bool GetInScope(kd::reg::Root root, const char* name, std::string& out) {
    std::string key, value;
    RegSplitName(name, key, value);
    kd::reg::Value v;
    if (!kd::reg::GetValue(root, key, value, v)) return false;
    out = v.data;
    return true;
}

// The canonical form of a fingerprint text, or empty when it is not exactly one.
std::string Canonical(const std::string& text) {
    std::vector<Sha256> digests;
    // Parsing and re-formatting makes differently written forms of one fingerprint compare equal.
    // Zero or several fingerprints give empty.
    if (!ParseCertFingerprints(text.c_str(), &digests) || digests.size() != 1) return {};
    return FingerprintText(digests[0]);
}

}  // namespace

void NoteRejectedCertificate(const std::string& host, uint16_t port, const TlsConnectInfo& info) {
    Kept& k = TheKept();
    std::lock_guard<std::mutex> g(k.lock);
    RejectedCertificate& c = k.last;
    // serial rises with each refusal, so a reader can tell a new refusal from one it already
    // showed.
    c.serial += 1;
    c.host = host;
    c.port = port;
    c.verifyCode = info.verifyCode;
    c.reason = info.userText;
    c.sha256 = info.peerSha256;
    c.subject = info.peerSubject;
    c.notBefore = info.peerNotBefore;
    c.notAfter = info.peerNotAfter;
}

RejectedCertificate LastRejectedCertificate() {
    Kept& k = TheKept();
    std::lock_guard<std::mutex> g(k.lock);
    return k.last;
}

std::string PinnedFingerprintOf(const std::string& host) {
    std::string name = PinValueName(host);
    std::string text;
    if (name.empty() || !RegGetString(name.c_str(), text)) return {};
    return Canonical(text);
}

bool CertificateChanged(const RejectedCertificate& cert) {
    const std::string pinned = PinnedFingerprintOf(cert.host);
    // A matching pin does not settle the result: a server reached over verified TLS before still
    // counts as changed.
    if (!pinned.empty() && pinned != Canonical(cert.sha256)) return true;
    return ServerKnownForTls(cert.host);
}

bool PinLivesInMachineScope() {
    std::string text;
    // The user scope wins whenever it has the setting. The machine scope is chosen only when it
    // alone has it, so neither having it means the user scope.
    if (GetInScope(kd::reg::Root::CurrentUser, kSettingTlsServerCertSHA256, text)) return false;
    return GetInScope(kd::reg::Root::LocalMachine, kSettingTlsServerCertSHA256, text);
}

int PinServerCertificate(const std::string& host, const std::string& sha256) {
    const std::string fingerprint = Canonical(sha256);
    const std::string noteName = PinValueName(host);
    if (fingerprint.empty() || noteName.empty()) return EINVAL;
    const bool user = !PinLivesInMachineScope();
    const kd::reg::Root root = user ? kd::reg::Root::CurrentUser : kd::reg::Root::LocalMachine;

    std::string listText, oldNote;
    // Both reads look at the chosen scope only. A missing value leaves its text empty, and an
    // empty note yields no old pin.
    GetInScope(root, kSettingTlsServerCertSHA256, listText);
    GetInScope(root, noteName.c_str(), oldNote);
    const std::string old = Canonical(oldNote);
    // The old pin of this server goes, unless another server was pinned with the same one.
    bool oldShared = false;
    if (!old.empty()) {
        std::string key, value;
        RegSplitName(noteName.c_str(), key, value);
        std::vector<kd::reg::Value> notes;
        // Every note under the pins key except this server's own is compared with the old
        // fingerprint.
        kd::reg::EnumKey(root, key, nullptr, &notes);
        for (const kd::reg::Value& v : notes)
            if (!EqualsNoCase(v.name, value) && Canonical(v.data) == old) oldShared = true;
    }
    std::vector<Sha256> pins;
    if (!ParseCertFingerprints(listText.c_str(), &pins)) {
        // The TLS layer ignores a list it cannot read; so does the new one, which starts afresh.
        LogPrintf("%s was not a list of fingerprints; replaced", kSettingTlsServerCertSHA256);
        pins.clear();
    }
    std::string joined;
    bool present = false;
    for (const Sha256& pin : pins) {
        const std::string text = FingerprintText(pin);
        // Example: the list is "A B", this server's note is A, the new pin is C, and no other
        // server is noted with A. Then A is dropped, B kept and C appended, giving "B C".
        if (text == old && !oldShared && old != fingerprint) continue;
        if (text == fingerprint) present = true;
        if (!joined.empty()) joined += ' ';
        joined += text;
    }
    if (!present) joined += (joined.empty() ? "" : " ") + fingerprint;

    // The list is written before the note, so a failed note write leaves the new pin already in
    // the list. errno falls back to EIO when the store left it 0.
    if (!RegSetString(user, kSettingTlsServerCertSHA256, joined.c_str())) {
        int error = errno ? errno : EIO;
        LogSystemError("store KXTPServerCertSHA256", static_cast<uint32_t>(error));
        return error;
    }
    if (!RegSetString(user, noteName.c_str(), fingerprint.c_str())) {
        int error = errno ? errno : EIO;
        LogSystemError("store KXTPServerCertPins", static_cast<uint32_t>(error));
        return error;
    }
    LogPrintf("certificate of %s pinned in the %s settings: SHA-256 %s%s%s", host.c_str(),
              user ? "user" : "machine", fingerprint.c_str(),
              old.empty() || old == fingerprint ? "" : ", replacing ",
              old.empty() || old == fingerprint ? "" : old.c_str());
    return 0;
}
