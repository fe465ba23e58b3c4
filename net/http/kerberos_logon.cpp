#include "net/http/kerberos_logon.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

#include "base/text/control.h"
#include "common/cpp/textutil.h"

namespace kd::http {
namespace {

// Tickets closer than this to their end are fetched anew: a request must not start with a
// ticket that runs out on its way.
constexpr time_t kRenewBeforeSeconds = 300;

struct KeptTickets {
    std::string ccache;
    std::string passwordDigest;  // SHA-256 of the password: tells a changed one, holds none
    time_t endTime = 0;
};

struct TicketStore {
    std::mutex lock;
    std::map<std::string, KeptTickets> byPrincipal;
    unsigned next = 0;
};

TicketStore& Store() {
    static auto* store = new TicketStore;  // kept for the life of the process, like its caches
    return *store;
}

std::string Digest(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE] = {};
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

std::string Krb5Error(krb5_context ctx, krb5_error_code code) {
    const char* text = krb5_get_error_message(ctx, code);
    std::string out = text != nullptr ? text : StrFormat("error %d", static_cast<int>(code));
    krb5_free_error_message(ctx, text);
    return out;
}

std::string GssStatusText(OM_uint32 major, OM_uint32 minor) {
    std::string out;
    for (int pass = 0; pass < 2; ++pass) {
        const OM_uint32 code = pass == 0 ? major : minor;
        const int type = pass == 0 ? GSS_C_GSS_CODE : GSS_C_MECH_CODE;
        if (pass == 1 && minor == 0) break;
        OM_uint32 context = 0;
        for (int i = 0; i < 8; ++i) {  // a message comes in a few parts at most
            OM_uint32 status = 0;
            gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
            if (gss_display_status(&status, code, type, GSS_C_NO_OID, &context, &text) !=
                GSS_S_COMPLETE)
                break;
            if (!out.empty()) out += ": ";
            out.append(static_cast<const char*>(text.value), text.length);
            gss_release_buffer(&status, &text);
            if (context == 0) break;
        }
    }
    return out;
}

// Gets the tickets into the cache `name`, replacing what it held. 0 or a krb5 error code.
// *fullName gets the principal with its realm, for the log.
krb5_error_code Fetch(krb5_context ctx, const std::string& principalName,
                      const std::string& password, const std::string& name, time_t* endTime,
                      std::string* fullName) {
    krb5_principal principal = nullptr;
    krb5_error_code rc = krb5_parse_name(ctx, principalName.c_str(), &principal);
    if (rc != 0) return rc;
    char* unparsed = nullptr;
    if (krb5_unparse_name(ctx, principal, &unparsed) == 0) {
        *fullName = unparsed;
        krb5_free_unparsed_name(ctx, unparsed);
    }
    krb5_creds creds;
    std::memset(&creds, 0, sizeof creds);
    krb5_get_init_creds_opt* opts = nullptr;
    rc = krb5_get_init_creds_opt_alloc(ctx, &opts);
    if (rc == 0) {
        rc = krb5_get_init_creds_password(ctx, &creds, principal, password.c_str(), nullptr,
                                          nullptr, 0, nullptr, opts);
        krb5_get_init_creds_opt_free(ctx, opts);
    }
    if (rc == 0) {
        krb5_ccache cache = nullptr;
        rc = krb5_cc_resolve(ctx, name.c_str(), &cache);
        if (rc == 0) {
            rc = krb5_cc_initialize(ctx, cache, principal);
            if (rc == 0) rc = krb5_cc_store_cred(ctx, cache, &creds);
            // A memory cache lives on after it is closed, until it is destroyed.
            krb5_cc_close(ctx, cache);
        }
        *endTime = static_cast<time_t>(creds.times.endtime);
        krb5_free_cred_contents(ctx, &creds);
    }
    krb5_free_principal(ctx, principal);
    return rc;
}

}  // namespace

std::string PrincipalName(const std::string& user) {
    const size_t slash = user.find('\\');
    if (slash == std::string::npos || slash == 0 || slash + 1 == user.size()) return user;
    std::string realm = user.substr(0, slash);
    for (char& c : realm)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return user.substr(slash + 1) + "@" + realm;
}

std::string TicketsFor(const std::string& user, const std::string& password, std::string* error) {
    error->clear();
    const std::string principal = PrincipalName(user);
    if (principal.empty() || kd::text::HasControlCharacter(principal) || principal.size() > 255) {
        *error = "the account name cannot be a Kerberos principal";
        return {};
    }
    TicketStore& store = Store();
    // One logon at a time: two requests at once must not both ask the KDC.
    std::lock_guard<std::mutex> hold(store.lock);
    KeptTickets& kept = store.byPrincipal[principal];
    const std::string digest = Digest(password);
    if (!kept.ccache.empty() && kept.passwordDigest == digest &&
        kept.endTime > time(nullptr) + kRenewBeforeSeconds)
        return kept.ccache;
    if (kept.ccache.empty()) kept.ccache = StrFormat("MEMORY:keldora-logon-%u", ++store.next);

    krb5_context ctx = nullptr;
    krb5_error_code rc = krb5_init_context(&ctx);
    if (rc != 0) {
        *error = StrFormat("krb5_init_context: error %d", static_cast<int>(rc));
        return {};
    }
    time_t endTime = 0;
    std::string fullName = principal;
    rc = Fetch(ctx, principal, password, kept.ccache, &endTime, &fullName);
    if (rc != 0) {
        *error =
            StrFormat("Kerberos logon of %s: %s", fullName.c_str(), Krb5Error(ctx, rc).c_str());
        // Tickets of the old password must not stand in for a new one that was refused.
        krb5_ccache cache = nullptr;
        if (krb5_cc_resolve(ctx, kept.ccache.c_str(), &cache) == 0) krb5_cc_destroy(ctx, cache);
        kept.passwordDigest.clear();
        kept.endTime = 0;
        krb5_free_context(ctx);
        return {};
    }
    krb5_free_context(ctx);
    kept.passwordDigest = digest;
    kept.endTime = endTime;
    return kept.ccache;
}

ThreadCredentialsCache::ThreadCredentialsCache(const std::string& name) {
    if (name.empty()) return;
    OM_uint32 minor = 0;
    const char* old = nullptr;
    if (gss_krb5_ccache_name(&minor, name.c_str(), &old) == GSS_S_COMPLETE) {
        set_ = true;
        hadOld_ = old != nullptr;
        if (old != nullptr) old_ = old;
    }
}

ThreadCredentialsCache::~ThreadCredentialsCache() {
    if (!set_) return;
    OM_uint32 minor = 0;
    gss_krb5_ccache_name(&minor, hadOld_ ? old_.c_str() : nullptr, nullptr);
}

std::string KerberosCredentialProblem() {
    OM_uint32 minor = 0;
    gss_OID_set_desc mechs = {1, const_cast<gss_OID>(gss_mech_krb5)};
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                       GSS_C_INITIATE, &cred, nullptr, nullptr);
    if (GSS_ERROR(major)) return GssStatusText(major, minor);
    OM_uint32 lifetime = 0;
    major = gss_inquire_cred(&minor, cred, nullptr, &lifetime, nullptr, nullptr);
    gss_release_cred(&minor, &cred);
    if (GSS_ERROR(major)) return GssStatusText(major, minor);
    return lifetime == 0 ? "the Kerberos tickets have expired" : "";
}

std::string NegotiateMechanism(const std::string& base64Token) {
    // Tokens of a few kilobytes at most; a longer one is not looked into.
    if (base64Token.empty() || base64Token.size() > 65536) return {};
    std::string raw(base64Token.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                  reinterpret_cast<const unsigned char*>(base64Token.data()),
                                  static_cast<int>(base64Token.size()));
    if (n <= 0) return {};
    raw.resize(static_cast<size_t>(n));
    if (raw.compare(0, 8, std::string("NTLMSSP\0", 8)) == 0) return "NTLM";
    // In an SPNEGO token the offered mechanisms come first, best first, and the token the client
    // sends along belongs to the first: so the first known identifier names the mechanism.
    static const struct {
        std::string_view oid;
        const char* name;
    } kMechs[] = {
        {std::string_view("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02", 9), "Kerberos"},
        {std::string_view("\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 9), "Kerberos"},
        {std::string_view("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a", 10), "NTLM"},
    };
    size_t best = std::string::npos;
    const char* name = "";
    for (const auto& m : kMechs) {
        const size_t at = raw.find(m.oid);
        if (at < best) {
            best = at;
            name = m.name;
        }
    }
    return name;
}

}  // namespace kd::http
