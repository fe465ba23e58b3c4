/*
 * Turns a transfer record and the loaded settings into the lines of a KXTP request head.
 * FillWireNumbers prepares the outgoing From and To, then BuildRequestLines puts every header in
 * its order and drops the whole head when any value holds a control character. LoadRequestSettings
 * gathers the user's settings together with the identity values from UserAgent, ClientId and
 * OsUser that every request repeats. The user agent is built once per process, while the client ID
 * is read from, or made and written to, the user's settings under a lock.
 */
#include "client/protocol/kxtp_request.h"

#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/utsname.h>

#include <cstring>
#include <mutex>

#include "base/text/control.h"
#include "common/cpp/log.h"
#include "common/cpp/phone_numbers.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"

namespace {

constexpr int kClientMajor = 3, kClientMinor = 0, kClientPatch = 13;

// Keeps at most maxBytes bytes without splitting a UTF-8 sequence, so the 63-byte cap on User and
// User-ID may leave fewer bytes.
std::string Cut(const std::string& text, size_t maxBytes) {
    return text.substr(0, Utf8PrefixLength(text, maxBytes));
}

// A text field of the record, ending at its terminator or at the field's end: a record from the
// shared block need not be terminated.
template <size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace

void FillWireNumbers(const TransferRequest& r, RequestWire* wire) {
    char dialled[257] = {};
    // An empty record field leaves the matching wire field as the caller set it.
    if (r.from[0] != '\0') {
        if (r.kind == kKindFax) {
            wire->from.assign(r.from, strnlen(r.from, sizeof r.from));
        } else {
            DialNumber(dialled, sizeof dialled, r.from);
            wire->from = dialled;
        }
    }
    if (r.to[0] != '\0') {
        DialNumber(dialled, sizeof dialled, r.to);
        wire->to = dialled;
    }
}

std::vector<std::string> BuildRequestLines(const TransferRequest& r, const RequestSettings& s,
                                           const RequestWire& wire, std::string* refused) {
    if (refused != nullptr) refused->clear();
    std::vector<std::string> lines;
    const bool fax = r.kind == kKindFax;
    // An options record becomes a bare OPTIONS request; any other kind that is not a fax is sent
    // as a callback PUT.
    if (r.kind == kKindOptions)
        lines.emplace_back("OPTIONS * KXTP/2.0");
    else
        lines.push_back(StrFormat("PUT %s KXTP/2.0", fax ? "fax_send.kdd" : "tapi_callback.kdd"));
    if (!s.user.empty()) lines.push_back("User: " + Cut(s.user, 63));
    if (!s.password.empty()) lines.push_back("Pass: " + PasswordDigest(s.password));
    if (r.from[0] != '\0') lines.push_back("From: " + wire.from);
    if (r.fromName[0] != '\0') lines.push_back("FromName: " + Field(r.fromName));
    if (r.to[0] != '\0') lines.push_back("To: " + wire.to);
    if (r.toName[0] != '\0') lines.push_back("ToName: " + Field(r.toName));
    lines.push_back("User-Agent: " + s.userAgent);
    lines.push_back("User-ID: " + Cut(s.clientId, 63));
    lines.push_back("OS-User: " + s.osUser);
    if (r.jobGuid[0] != '\0') lines.push_back("Job-GUID: " + Field(r.jobGuid));
    // The record's own address wins; the FaxCopyMail setting fills in only when the record has
    // none.
    if (r.email[0] != '\0')
        lines.push_back("E-Mail: " + Field(r.email));
    else if (!s.copyMail.empty())
        lines.push_back("E-Mail: " + s.copyMail);
    if (r.options != 0) lines.push_back(StrFormat("X-Options: %u", r.options));
    // Only asynchronous faxes carry the retry pair, with a zero setting replaced by 15 and 5.
    if (fax && (r.options & kOptAsync) != 0) {
        lines.push_back(
            StrFormat("%s: %u", "X-KX-Repeat-After", s.repeatTimeout != 0 ? s.repeatTimeout : 15u));
        lines.push_back(
            StrFormat("%s: %u", "X-KX-Repeat-Max", s.repeatMax != 0 ? s.repeatMax : 5u));
    }
    if (fax) lines.push_back("X-KX-TSID: " + Field(r.tsid));
    if (r.clip[0] != '\0') lines.push_back("X-KX-CLIP: " + Field(r.clip));
    lines.emplace_back("Connection: Close");
    // The content headers go out only for a fax that has a document type.
    if (fax && wire.contentType != nullptr) {
        lines.push_back(StrFormat("Content-Type: %s", wire.contentType));
        lines.push_back(StrFormat("Content-Length: %zu", wire.contentLength));
    }
    // The empty line ends the head. The checks below run over the finished list, so a refusal
    // drops every line at once.
    lines.emplace_back();
    auto refuse = [&](std::string name) {
        if (refused != nullptr) *refused = std::move(name);
        return std::vector<std::string>();
    };
    // The numbers as the record holds them count too: normalising may drop a line break from a
    // number, but such a number is not the one the user meant.
    if (kd::text::HasControlCharacter(Field(r.from))) return refuse("From");
    if (kd::text::HasControlCharacter(Field(r.to))) return refuse("To");
    // Every line but the values is our own text, so a control character anywhere came in with a
    // value; the header's name tells which.
    for (const std::string& line : lines)
        if (kd::text::HasControlCharacter(line)) return refuse(line.substr(0, line.find(':')));
    return lines;
}

std::string PasswordDigest(const std::string& password) {
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int size = 0;
    if (EVP_Digest(password.data(), password.size(), digest, &size, EVP_md5(), nullptr) != 1 ||
        size != 16) {
        LogPrintf("MD5 digest failed");
        // A failed digest still yields 15 characters, all zeros, so the Pass line keeps its usual
        // length.
        return std::string(15, '0');
    }
    // Seven full bytes give 14 hexadecimal digits and the high nibble of the eighth one more: 15
    // in all.
    return StrFormat("%02x%02x%02x%02x%02x%02x%02x%1x", digest[0], digest[1], digest[2], digest[3],
                     digest[4], digest[5], digest[6], digest[7] >> 4);
}

const std::string& UserAgent() {
    // A function-local static is built once, on the first call, even with several threads calling
    // at once; later calls return the same string.
    static const std::string agent = [] {
        struct utsname u {};
        int major = 0, minor = 0, patch = 0;
        std::string system = "Linux", machine = "unknown";
        if (uname(&u) == 0) {
            system = u.sysname;
            machine = u.machine;
            // "6.1.0-18-amd64": the three leading numbers.
            std::string_view rel(u.release);
            size_t used = 0;
            major = static_cast<int>(ParseDecimalPrefix(rel, &used));
            // Each further number is read only when a dot follows the digits before it, so a
            // release of just "5.15" leaves patch at 0.
            if (used < rel.size() && rel[used] == '.') {
                rel.remove_prefix(used + 1);
                minor = static_cast<int>(ParseDecimalPrefix(rel, &used));
                if (used < rel.size() && rel[used] == '.') {
                    rel.remove_prefix(used + 1);
                    patch = static_cast<int>(ParseDecimalPrefix(rel, &used));
                }
            }
        }
        return StrFormat("%s/%d.%d.%d %s-%s/%d.%d.%d", "ZORV-Client", kClientMajor, kClientMinor,
                         kClientPatch, system.c_str(), machine.c_str(), major, minor, patch);
    }();
    return agent;
}

std::string ClientId() {
    // Two first requests at once must not make two identities.
    static std::mutex making;
    // The lock covers the lookup and the store together, so a second caller waits and then finds
    // the stored ID.
    std::lock_guard<std::mutex> hold(making);
    char id[64] = {};
    if (RegGetString("ClientID", id, sizeof id) && id[0] != '\0') return id;
    uint8_t b[16] = {};
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        LogSystemError("getrandom", static_cast<uint32_t>(errno));
        // Nothing is stored on failure, so the next call tries again, and this request goes out
        // with an empty User-ID.
        return {};
    }
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Hex groups of 8, 4, 4, 4 and 12 digits give 36 characters, within the 64-byte buffer a later
    // read uses.
    std::string made =
        StrFormat("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  (unsigned)b[0] << 24 | (unsigned)b[1] << 16 | (unsigned)b[2] << 8 | b[3],
                  (unsigned)b[4] << 8 | b[5], (unsigned)b[6] << 8 | b[7], b[8], b[9], b[10], b[11],
                  b[12], b[13], b[14], b[15]);
    // A failed store is only logged: this call still returns the new ID, but the next call finds
    // none stored and makes another.
    if (!RegSetString(true, "ClientID", made.c_str()))
        LogSystemError("store ClientID", static_cast<uint32_t>(errno));
    return made;
}

std::string OsUser() {
    char sam[300] = {};
    if (!HostAndUserName(sam, sizeof sam)) return {};
    return sam;
}

RequestSettings LoadRequestSettings() {
    RequestSettings s;
    char buf[256] = {};
    if (RegGetString("FaxServerUser", buf, 64)) s.user = buf;
    RegGetPassword("FaxServerPass", s.password);
    if (RegGetString("FaxCopyMail", buf, sizeof buf)) s.copyMail = buf;
    // A zero here becomes the defaults 15 and 5 in BuildRequestLines, not in this function.
    s.repeatTimeout = RegGetNumber("FaxRepeatTimeout");
    s.repeatMax = RegGetNumber("FaxRepeatMax");
    s.userAgent = UserAgent();
    s.clientId = ClientId();
    s.osUser = OsUser();
    return s;
}
