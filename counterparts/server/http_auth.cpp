/*
 * Checks the Authorization header of HTTP requests against the schemes that ParseHttpAuth enabled.
 * CheckHttpAuth splits off the scheme. Basic decodes "user:password" and checks it through Users
 * with PassDigest. Negotiate runs one GSS-API acceptor round on the connection's NegotiateState,
 * which stays open across 401 rounds until the round completes or fails. NTLM and schemes not
 * enabled are refused. Every refusal carries the challenges of all enabled schemes, for the
 * WWW-Authenticate headers of the 401.
 */
#include "counterparts/server/http_auth.h"

#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <openssl/evp.h>

#include <sstream>

#include "counterparts/server/util.h"

namespace ksim {
namespace {

// Tokens and credentials are a few kilobytes at most.
constexpr size_t kMaxToken = 64 * 1024;

bool Base64Decode(std::string_view text, std::string* out) {
    // Text must be non-empty, at most kMaxToken long, and a multiple of 4 characters.
    if (text.empty() || text.size() > kMaxToken || text.size() % 4 != 0) return false;
    std::string raw(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return false;
    // EVP_DecodeBlock counts the bytes that stand for '=' padding, so they are cut off here:
    // "QUI=" decodes to 3 bytes, less 1 pad, leaving 2.
    size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    raw.resize(static_cast<size_t>(n) - pad);
    *out = std::move(raw);
    return true;
}

std::string Base64Encode(const void* data, size_t size) {
    // One extra byte for the terminating NUL that EVP_EncodeBlock writes; resizing to its count
    // then drops it.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            static_cast<const unsigned char*>(data), static_cast<int>(size));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Collects the GSS major messages, then the minor ones unless minor is 0, joined by ": ". Each
// code yields at most 8 messages, stopping once the message context returns to 0.
std::string GssText(OM_uint32 major, OM_uint32 minor) {
    std::string out;
    for (int pass = 0; pass < 2; ++pass) {
        OM_uint32 code = pass == 0 ? major : minor;
        if (pass == 1 && minor == 0) break;
        OM_uint32 context = 0;
        for (int i = 0; i < 8; ++i) {
            OM_uint32 status = 0;
            gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
            if (gss_display_status(&status, code, pass == 0 ? GSS_C_GSS_CODE : GSS_C_MECH_CODE,
                                   GSS_C_NO_OID, &context, &text) != GSS_S_COMPLETE)
                break;
            if (!out.empty()) out += ": ";
            out.append(static_cast<const char*>(text.value), text.length);
            gss_release_buffer(&status, &text);
            if (context == 0) break;
        }
    }
    return out;
}

// Order here is the order of the WWW-Authenticate headers in a 401.
std::vector<std::string> Challenges(const HttpAuthConfig& c) {
    std::vector<std::string> out;
    if (c.negotiate) out.emplace_back("Negotiate");
    if (c.ntlm) out.emplace_back("NTLM");
    if (c.basic) out.emplace_back("Basic realm=\"KELDORA\"");
    return out;
}

HttpAuthResult Refused(const HttpAuthConfig& c, std::string scheme, std::string error) {
    HttpAuthResult r;
    r.scheme = std::move(scheme);
    r.error = std::move(error);
    r.answer = Challenges(c);
    return r;
}

// The token is decoded and the acceptor credentials are acquired anew on every call, from the
// configured keytab or the default store when none is set. Any GSS error resets the connection's
// context, so the next request starts a fresh logon.
HttpAuthResult Negotiate(const HttpAuthConfig& c, std::string_view token, NegotiateState* state) {
    std::string raw;
    if (!Base64Decode(token, &raw)) return Refused(c, "Negotiate", "token is not base64");
    OM_uint32 minor = 0;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_key_value_element_desc element = {"keytab", c.keytab.c_str()};
    gss_key_value_set_desc store = {1, &element};
    OM_uint32 major = gss_acquire_cred_from(
        &minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_ACCEPT,
        c.keytab.empty() ? GSS_C_NO_CRED_STORE : &store, &cred, nullptr, nullptr);
    if (GSS_ERROR(major)) {
        state->Reset();
        return Refused(c, "Negotiate", "no acceptor credentials: " + GssText(major, minor));
    }
    gss_buffer_desc in = {raw.size(), raw.data()};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    gss_name_t source = GSS_C_NO_NAME;
    gss_OID mech = GSS_C_NO_OID;
    major = gss_accept_sec_context(&minor, state->context(), cred, &in, GSS_C_NO_CHANNEL_BINDINGS,
                                   &source, &mech, &out, nullptr, nullptr, nullptr);
    OM_uint32 ignored = 0;
    gss_release_cred(&ignored, &cred);
    std::string reply =
        out.length > 0 ? "Negotiate " + Base64Encode(out.value, out.length) : std::string();
    gss_release_buffer(&ignored, &out);
    HttpAuthResult r;
    r.scheme = "Negotiate";
    if (GSS_ERROR(major)) {
        state->Reset();
        gss_release_name(&ignored, &source);
        return Refused(c, "Negotiate", "gss_accept_sec_context: " + GssText(major, minor));
    }
    // The context stays in state for the client's next request; a bare "Negotiate" goes out when
    // there is no token to return.
    if (major & GSS_S_CONTINUE_NEEDED) {
        // Another round: a 401 carrying our token, the context stays with the connection.
        r.error = "logon continues";
        r.answer.push_back(reply.empty() ? "Negotiate" : reply);
        gss_release_name(&ignored, &source);
        return r;
    }
    // On completion the user is the client's name as GSS displays it; an empty name leaves
    // Dispatch to check User and Pass instead. The context is reset, and a final token, if any,
    // goes out with the answer.
    gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
    if (gss_display_name(&minor, source, &name, nullptr) == GSS_S_COMPLETE)
        r.user.assign(static_cast<const char*>(name.value), name.length);
    gss_release_buffer(&ignored, &name);
    gss_release_name(&ignored, &source);
    state->Reset();
    r.ok = true;
    if (!reply.empty()) r.answer.push_back(reply);
    return r;
}

}  // namespace

// "none" enables nothing and succeeds. Otherwise the text is a comma list of "negotiate", "basic"
// and "ntlm", without blanks: "basic,ntlm" works, while "basic, ntlm", an empty item or empty text
// fails.
bool ParseHttpAuth(const std::string& text, HttpAuthConfig* out) {
    out->negotiate = out->basic = out->ntlm = false;
    if (text == "none") return true;
    std::stringstream in(text);
    std::string item;
    int count = 0;
    while (std::getline(in, item, ',')) {
        ++count;
        if (item == "negotiate")
            out->negotiate = true;
        else if (item == "basic")
            out->basic = true;
        else if (item == "ntlm")
            out->ntlm = true;
        else
            return false;
    }
    return count > 0;
}

NegotiateState::~NegotiateState() {
    Reset();
}

// Deleting the context also sets it back to GSS_C_NO_CONTEXT, so calling Reset twice is harmless.
void NegotiateState::Reset() {
    if (ctx_ == GSS_C_NO_CONTEXT) return;
    OM_uint32 minor = 0;
    gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    ctx_ = GSS_C_NO_CONTEXT;
}

HttpAuthResult CheckHttpAuth(const HttpAuthConfig& c, const Users& users,
                             const std::string* authorization, NegotiateState* state) {
    // When no logon is required, every request passes, without a scheme or user.
    if (!c.required()) {
        HttpAuthResult r;
        r.ok = true;
        return r;
    }
    if (authorization == nullptr) return Refused(c, "", "no Authorization header");
    std::string_view value(*authorization);
    // The scheme runs up to the first blank; the rest, trimmed, is the token or the credentials. A
    // value with no blank has empty credentials, which Base64Decode refuses.
    size_t blank = value.find(' ');
    std::string scheme(value.substr(0, blank));
    std::string_view rest =
        blank == std::string_view::npos ? std::string_view() : TrimBlanks(value.substr(blank + 1));
    if (EqualsNoCase(scheme, "Negotiate") && c.negotiate) return Negotiate(c, rest, state);
    if (EqualsNoCase(scheme, "Basic") && c.basic) {
        std::string pair;
        if (!Base64Decode(rest, &pair)) return Refused(c, "Basic", "credentials are not base64");
        // Split at the first colon, so the password may itself contain colons.
        size_t colon = pair.find(':');
        if (colon == std::string::npos) return Refused(c, "Basic", "credentials without a colon");
        std::string user = pair.substr(0, colon);
        std::string digest = PassDigest(pair.substr(colon + 1));
        // Basic fails whenever the user list is not enabled, whatever the credentials.
        if (!users.enabled() || !users.Check(&user, &digest))
            return Refused(c, "Basic", "user or password wrong");
        HttpAuthResult r;
        r.ok = true;
        r.scheme = "Basic";
        r.user = user;
        return r;
    }
    if (EqualsNoCase(scheme, "NTLM") && c.ntlm)
        return Refused(c, "NTLM", "NTLM is offered but not checked here");
    return Refused(c, scheme, "scheme " + scheme + " not offered");
}

}  // namespace ksim
