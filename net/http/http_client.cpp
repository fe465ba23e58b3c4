#include "net/http/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/text/control.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "net/http/kerberos_logon.h"
#include "net/net.h"

namespace kd::http {
namespace {

bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A name as DNS writes one: letters, digits, '-', '_' and dots. Anything else (a '/', '@', '?',
// '#', a blank) would change what the URL means.
bool IsHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.';
    });
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) LogPrintf("curl_global_init failed");
    });
}

// ---- Kept handles: each holds the connections of its last requests ----------------------------

struct KeptHandle {
    CURL* handle;
    std::string stamp;
};

struct HandlePool {
    std::mutex lock;
    std::vector<KeptHandle> idle;
};

HandlePool& Pool() {
    static auto* pool = new HandlePool;  // kept for the life of the process
    return *pool;
}

// A handle whose kept connections were made under `stamp` (the same trust settings, proxy and
// logon), or a new one. A handle is used by one thread at a time.
CURL* Checkout(const std::string& stamp) {
    HandlePool& p = Pool();
    std::lock_guard<std::mutex> hold(p.lock);
    for (auto it = p.idle.begin(); it != p.idle.end(); ++it) {
        if (it->stamp != stamp) continue;
        CURL* h = it->handle;
        p.idle.erase(it);
        return h;
    }
    return curl_easy_init();
}

void Return(CURL* handle, const std::string& stamp) {
    curl_easy_reset(handle);  // keeps its connections, drops every option of the last request
    CURL* drop = nullptr;
    {
        HandlePool& p = Pool();
        std::lock_guard<std::mutex> hold(p.lock);
        p.idle.push_back({handle, stamp});
        if (p.idle.size() > kKeptHandles) {
            drop = p.idle.front().handle;
            p.idle.erase(p.idle.begin());
        }
    }
    if (drop != nullptr) curl_easy_cleanup(drop);
}

// ---- The server's certificate, checked as the TLS streams check it ------------------------------

struct VerifyResult {
    std::vector<Sha256> pins;
    bool pinUsed = false;
    bool rejected = false;
    long firstError = 0;
    std::string peerSha256, peerSubject;
    int64_t notBefore = 0, notAfter = 0;
};

struct TlsCheck {
    std::string host;
    std::string caFile;
    std::shared_ptr<VerifyResult> result = std::make_shared<VerifyResult>();
    bool armed = false;  // the context callback ran and set up the check
    std::string problem;
};

int CtxIndex() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::shared_ptr<VerifyResult>*>(ptr);
        });
    return index;
}

int64_t SecondsOf(const ASN1_TIME* t) {
    struct tm tm {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
    return static_cast<int64_t>(timegm(&tm));
}

std::string SubjectOf(X509* cert) {
    char line[512] = {};
    X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
    return line;
}

int VerifyPeer(int preverifyOk, X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* holder = ssl != nullptr ? static_cast<std::shared_ptr<VerifyResult>*>(
                                        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxIndex()))
                                  : nullptr;
    if (holder == nullptr) return 0;  // no check of ours: nothing is trusted
    VerifyResult& r = **holder;
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    Sha256 digest{};
    unsigned int len = 0;
    const bool haveLeaf = leaf != nullptr &&
                          X509_digest(leaf, EVP_sha256(), digest.data(), &len) == 1 &&
                          len == digest.size();
    if (haveLeaf && r.peerSha256.empty()) {
        r.peerSha256 = FingerprintText(digest);
        r.peerSubject = SubjectOf(leaf);
        r.notBefore = SecondsOf(X509_get0_notBefore(leaf));
        r.notAfter = SecondsOf(X509_get0_notAfter(leaf));
    }
    if (preverifyOk) return 1;
    // A pinned certificate is trusted as it is, whatever its chain or names say. The error is
    // cleared too, so that libcurl's own look at the outcome agrees.
    if (haveLeaf && std::find(r.pins.begin(), r.pins.end(), digest) != r.pins.end()) {
        r.pinUsed = true;
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    if (!r.rejected) {
        r.rejected = true;
        r.firstError = X509_STORE_CTX_get_error(store);
    }
    return 0;
}

// libcurl hands us each new TLS context before its handshake.
CURLcode ArmContext(CURL*, void* sslctx, void* userptr) {
    auto* check = static_cast<TlsCheck*>(userptr);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        LogPrintf("SSL error: the system's certificate authorities cannot be loaded");
        ERR_clear_error();
    }
    if (!check->caFile.empty()) {
        ERR_clear_error();
        if (X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), check->caFile.c_str()) != 1) {
            LogPrintf("SSL error: cannot load the authorities of %s %s", kSettingTlsCAFile,
                      check->caFile.c_str());
            ERR_clear_error();
        }
    }
    // The certificate must name the server as the user gave it: a numeric address as an IP
    // entry, anything else as a DNS name.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    NetAddress numeric;
    int named;
    if (ParseAddress(check->host.c_str(), &numeric)) {
        char text[64];
        std::string ip = AddressText(text, sizeof text, numeric);
        if (ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
        if (auto pct = ip.find('%'); pct != std::string::npos) ip.erase(pct);
        named = X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
    } else {
        named = X509_VERIFY_PARAM_set1_host(param, check->host.c_str(), 0);
    }
    if (named != 1) {
        check->problem = "the server name cannot be checked";
        return CURLE_SSL_CERTPROBLEM;
    }
    auto* holder = new std::shared_ptr<VerifyResult>(check->result);
    if (SSL_CTX_set_ex_data(ctx, CtxIndex(), holder) != 1) {
        delete holder;
        check->problem = "SSL_CTX_set_ex_data failed";
        return CURLE_SSL_CERTPROBLEM;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyPeer);
    check->armed = true;
    return CURLE_OK;
}

// What the trust settings are now: a change of them must not find connections (or TLS
// sessions) that were checked under the old ones.
std::string TrustStamp(const std::string& pins, const std::string& caFile) {
    std::string stamp = pins + "|" + caFile;
    struct stat st {};
    if (!caFile.empty() && stat(caFile.c_str(), &st) == 0)
        stamp +=
            StrFormat("|%ld.%ld|%lld", static_cast<long>(st.st_mtim.tv_sec),
                      static_cast<long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_size));
    return stamp;
}

// ---- Proxy --------------------------------------------------------------------------------------

std::string Env(const char* name) {
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

bool NoProxyCovers(const std::string& list, const std::string& host) {
    for (const std::string& raw : Tokenize(list, ", \t")) {
        std::string_view entry(raw);
        if (entry == "*") return true;
        while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        if (entry.empty()) continue;
        if (EqualsNoCase(host, entry)) return true;
        if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
            EndsWithNoCase(host, entry))
            return true;
    }
    return false;
}

// The proxy without a user name or password in it, for the log.
std::string WithoutCredentials(const std::string& proxy) {
    const size_t scheme = proxy.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t at = proxy.find('@', start);
    const size_t slash = proxy.find('/', start);
    if (at == std::string::npos || (slash != std::string::npos && at > slash)) return proxy;
    return proxy.substr(0, start) + proxy.substr(at + 1);
}

// ---- Reading the answer -------------------------------------------------------------------------

struct Reading {
    Response* response = nullptr;
    size_t maxBody = 0;
    int status = 0;                    // of the answer whose headers come in
    std::vector<std::string> offered;  // schemes of the server's challenges
    bool inHeaders = false;
    std::string lastScheme;  // of the Authorization header our last request carried
    std::string lastMechanism;
};

size_t OnHeader(char* data, size_t size, size_t count, void* userptr) {
    auto* r = static_cast<Reading*>(userptr);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (StartsWithNoCase(line, "HTTP/")) {
        // A new answer (after a 100, a 401 that is answered, or a proxy's CONNECT reply): only
        // the last one counts.
        r->response->headers.clear();
        r->response->body.clear();
        r->response->bodyCut = false;
        const size_t blank = line.find(' ');
        r->status = blank == std::string_view::npos
                        ? 0
                        : static_cast<int>(ParseDecimalPrefix(line.substr(blank + 1)));
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    if (r->status == 401 && EqualsNoCase(Trim(line.substr(0, colon)), "WWW-Authenticate")) {
        std::string_view value = Trim(line.substr(colon + 1));
        std::string scheme(value.substr(0, std::min(value.find(' '), size_t{32})));
        if (!scheme.empty() && std::all_of(scheme.begin(), scheme.end(), IsTokenChar) &&
            r->offered.size() < 8 &&
            std::none_of(r->offered.begin(), r->offered.end(),
                         [&](const std::string& o) { return EqualsNoCase(o, scheme); }))
            r->offered.push_back(scheme);
    }
    if (r->response->headers.size() < 200)
        r->response->headers.emplace_back(std::string(line.substr(0, colon)),
                                          std::string(Trim(line.substr(colon + 1))));
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* userptr) {
    auto* r = static_cast<Reading*>(userptr);
    const size_t n = size * count;
    std::string& body = r->response->body;
    const size_t room = r->maxBody > body.size() ? r->maxBody - body.size() : 0;
    if (n > room) r->response->bodyCut = true;
    body.append(data, std::min(n, room));
    return n;
}

// Sees the request heads as they go out, for the scheme of the logon we answered with. The
// header's value (a token or a password) is never kept.
int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userptr) {
    if (type != CURLINFO_HEADER_OUT) return 0;
    auto* r = static_cast<Reading*>(userptr);
    std::string_view head(data, size);
    r->lastScheme.clear();
    r->lastMechanism.clear();
    size_t pos = 0;
    while (pos < head.size()) {
        size_t end = head.find('\n', pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        pos = end + 1;
        if (!StartsWithNoCase(line, "Authorization:")) continue;
        std::string_view value = Trim(line.substr(14));
        const size_t blank = value.find(' ');
        r->lastScheme = std::string(value.substr(0, blank));
        if (EqualsNoCase(r->lastScheme, "Negotiate") && blank != std::string_view::npos)
            r->lastMechanism = NegotiateMechanism(std::string(Trim(value.substr(blank + 1))));
    }
    return 0;
}

struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
    bool Add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) return false;
        list = next;
        return true;
    }
};

Response Fail(Failure failure, std::string error) {
    Response r;
    r.failure = failure;
    r.error = std::move(error);
    return r;
}

}  // namespace

const std::string* Response::Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (EqualsNoCase(n, name)) return &v;
    return nullptr;
}

std::string ProxyFor(bool secure, const std::string& host, std::string* error) {
    error->clear();
    std::string proxy = secure ? Env("https_proxy") : Env("http_proxy");
    if (proxy.empty() && secure) proxy = Env("HTTPS_PROXY");
    proxy = std::string(Trim(proxy));
    if (proxy.empty()) return {};
    std::string noProxy = Env("no_proxy");
    if (noProxy.empty()) noProxy = Env("NO_PROXY");
    if (NoProxyCovers(noProxy, host)) return {};
    if (kd::text::HasControlCharacter(proxy) || proxy.size() > 1024) {
        *error = StrFormat("the proxy setting %s of the environment is unusable",
                           secure ? "https_proxy" : "http_proxy");
        return {};
    }
    return proxy;
}

Response Perform(const Request& q) {
    GlobalInit();
    if (!IsTokenChar(q.method.empty() ? ' ' : q.method[0]) ||
        kd::text::HasControlCharacter(q.method))
        return Fail(Failure::BadInput, "bad method");
    NetAddress numeric;
    const bool isAddress = ParseAddress(q.host.c_str(), &numeric) == 1;
    if (!isAddress && !IsHostName(q.host))
        return Fail(Failure::BadInput, "the server name is not a host name");
    if (q.target != "*" &&
        (q.target.empty() || q.target[0] != '/' || kd::text::HasControlCharacter(q.target) ||
         q.target.find_first_of(" #?") != std::string::npos))
        return Fail(Failure::BadInput, "bad request target");

    Slist headers;
    bool haveType = false;
    for (const auto& [name, value] : q.headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar) ||
            kd::text::HasControlCharacter(value))
            return Fail(Failure::BadInput,
                        "a header holds a character that cannot be sent: " +
                            (kd::text::HasControlCharacter(name) ? std::string("?") : name));
        if (EqualsNoCase(name, "Content-Type")) haveType = true;
        // libcurl drops a header written "Name:" with nothing after it; "Name;" sends it empty.
        if (!headers.Add(value.empty() ? name + ";" : name + ": " + value))
            return Fail(Failure::Transport, "out of memory");
    }
    // None of libcurl's own extras: no "Accept", no waiting for "100 Continue" (the answer comes
    // after the whole body anyway), no form content type on a body of ours.
    headers.Add("Accept:");
    headers.Add("Expect:");
    if (!haveType) headers.Add("Content-Type:");

    std::string proxyProblem;
    const std::string proxy = ProxyFor(q.secure, q.host, &proxyProblem);
    if (!proxyProblem.empty()) return Fail(Failure::Proxy, proxyProblem);

    char addrText[64] = {};
    std::string hostPart = q.host;
    if (isAddress) {
        hostPart = AddressText(addrText, sizeof addrText, numeric);  // IPv6 in brackets
        if (auto pct = hostPart.find('%'); pct != std::string::npos)
            hostPart = hostPart.substr(0, pct) + "%25" + hostPart.substr(pct + 1);
    }
    // Straight to the server, the name goes through our own resolver, so the private hosts file
    // counts as it does for the other transports. A proxy resolves the name itself.
    Slist resolve;
    if (proxy.empty() && !isAddress) {
        NetAddress found;
        if (!ResolveHost(&found, kResolveAny, q.host.c_str()))
            return Fail(Failure::Unreachable, "the name " + q.host + " is not resolved");
        std::string addr = AddressText(addrText, sizeof addrText, found);
        resolve.Add(StrFormat("%s:%u:%s", q.host.c_str(), q.port, addr.c_str()));
    }
    const bool starTarget = q.target == "*";
    // A proxy that relays plain HTTP needs the whole address; "OPTIONS *" then becomes the
    // server's root, which the proxy passes on as "/".
    const bool relayed = !proxy.empty() && !q.secure;
    const std::string url = StrFormat("%s://%s:%u%s", q.secure ? "https" : "http", hostPart.c_str(),
                                      q.port, starTarget ? "/" : q.target.c_str());

    std::string pins, caFile;
    RegGetString(kSettingTlsServerCertSHA256, pins);
    RegGetString(kSettingTlsCAFile, caFile);
    TlsCheck check;
    check.host = q.host;
    check.caFile = caFile;
    if (!ParseCertFingerprints(pins.c_str(), &check.result->pins))
        LogPrintf("SSL warning: %s is not a list of SHA-256 fingerprints, ignored",
                  kSettingTlsServerCertSHA256);

    // Whose tickets answer a Negotiate challenge.
    std::string ccache;
    std::string logonProblem;
    if (q.logon.kind == Logon::Kind::Password) {
        ccache = TicketsFor(q.logon.user, q.logon.password, &logonProblem);
        if (ccache.empty()) {
            LogPrintf("%s", logonProblem.c_str());
            // Never the user's own tickets in place of the account that was named.
            ccache = "MEMORY:keldora-logon-none";
        }
    }
    ThreadCredentialsCache useCache(ccache);

    const std::string stamp = TrustStamp(pins, caFile) + "|" + WithoutCredentials(proxy) + "|" +
                              std::to_string(static_cast<int>(q.logon.kind)) + "|" + q.logon.user;
    CURL* h = Checkout(stamp);
    if (h == nullptr) return Fail(Failure::Transport, "curl_easy_init failed");

    Response response;
    Reading reading;
    reading.response = &response;
    reading.maxBody = q.maxResponseBody;
    CURLcode set = CURLE_OK;
    auto opt = [&](CURLoption o, auto value) {
        if (set == CURLE_OK) set = curl_easy_setopt(h, o, value);
    };
    opt(CURLOPT_NOSIGNAL, 1L);  // many threads: no alarm signals for name lookups
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    opt(CURLOPT_FOLLOWLOCATION, 0L);  // a redirect must not take the request somewhere else
    opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    opt(CURLOPT_CUSTOMREQUEST, q.method.c_str());
    if (starTarget && !relayed) opt(CURLOPT_REQUEST_TARGET, "*");
    opt(CURLOPT_HTTPHEADER, headers.list);
    opt(CURLOPT_USERAGENT, q.userAgent.c_str());
    opt(CURLOPT_PROXY, proxy.c_str());  // "" keeps libcurl from reading the environment itself
    if (resolve.list != nullptr) opt(CURLOPT_RESOLVE, resolve.list);
    if (q.body != nullptr) {
        opt(CURLOPT_POSTFIELDS, q.body->data());
        opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(q.body->size()));
    }
    opt(CURLOPT_CONNECTTIMEOUT, 60L);
    if (q.timeLimitSeconds != 0) opt(CURLOPT_TIMEOUT, static_cast<long>(q.timeLimitSeconds));
    // A server that goes quiet for 100 seconds has stopped answering, as on the TCP transport.
    opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    opt(CURLOPT_LOW_SPEED_TIME, 100L);
    opt(CURLOPT_HEADERFUNCTION, OnHeader);
    opt(CURLOPT_HEADERDATA, &reading);
    opt(CURLOPT_WRITEFUNCTION, OnBody);
    opt(CURLOPT_WRITEDATA, &reading);
    opt(CURLOPT_DEBUGFUNCTION, OnDebug);
    opt(CURLOPT_DEBUGDATA, &reading);
    opt(CURLOPT_VERBOSE, 1L);  // feeds OnDebug only; nothing is printed
    opt(CURLOPT_GSSAPI_DELEGATION, static_cast<long>(CURLGSSAPI_DELEGATION_NONE));
    switch (q.logon.kind) {
        case Logon::Kind::None:
            break;
        case Logon::Kind::TicketCache:
            // Negotiate takes its credentials from the tickets; libcurl answers a challenge only
            // with some user name set, so the empty one.
            opt(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NEGOTIATE));
            opt(CURLOPT_USERPWD, ":");
            break;
        case Logon::Kind::Password:
            if (q.logon.allowNtlm) {
                opt(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
                opt(CURLOPT_USERNAME, q.logon.user.c_str());
                opt(CURLOPT_PASSWORD, q.logon.password.c_str());
            } else {
                opt(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NEGOTIATE));
                opt(CURLOPT_USERPWD, ":");
            }
            break;
    }
    if (q.secure) {
        opt(CURLOPT_SSL_VERIFYPEER, 1L);
        opt(CURLOPT_SSL_VERIFYHOST, 0L);  // the name is checked in our verification, pins aside
        // The system's authorities are loaded below as the TLS streams load them; libcurl's own
        // default file would fail every request on a machine without it, pinned ones too.
        opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        opt(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&check));
        opt(CURLOPT_SSL_CTX_FUNCTION, ArmContext);
    }
    if (set != CURLE_OK) {
        // A libcurl that cannot check certificates our way gets no HTTPS request at all.
        std::string why = curl_easy_strerror(set);
        curl_easy_cleanup(h);
        return Fail(Failure::Transport, "libcurl setup: " + why);
    }

    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode rc = curl_easy_perform(h);

    long status = 0, connects = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    response.status = static_cast<int>(status);
    bool negotiateOffered = false;
    for (const std::string& scheme : reading.offered) {
        response.offered += (response.offered.empty() ? "" : ", ") + scheme;
        negotiateOffered = negotiateOffered || EqualsNoCase(scheme, "Negotiate");
    }
    response.proxy = WithoutCredentials(proxy);
    response.reused = rc == CURLE_OK && connects == 0;
    if (!reading.lastScheme.empty())
        response.logon = reading.lastMechanism.empty()
                             ? reading.lastScheme
                             : reading.lastScheme + " (" + reading.lastMechanism + ")";
    if (response.status == 401 && reading.lastScheme.empty() && negotiateOffered &&
        q.logon.kind != Logon::Kind::None) {
        response.logonProblem = logonProblem.empty() ? KerberosCredentialProblem() : logonProblem;
        if (response.logonProblem.empty()) response.logonProblem = "no Negotiate token was made";
    }

    const VerifyResult& verify = *check.result;
    if (rc != CURLE_OK) {
        response.error =
            StrFormat("%s%s%s", curl_easy_strerror(rc), errorText[0] ? ": " : "", errorText);
        if (q.secure && verify.rejected) {
            response.failure = Failure::VerifyFailed;
            TlsConnectInfo& info = response.tls;
            info.outcome = TlsOutcome::VerifyFailed;
            info.verifyCode = verify.firstError;
            info.reason = X509_verify_cert_error_string(verify.firstError);
            info.userText = TlsVerifyUserText(q.host.c_str(), verify.firstError);
            info.peerSha256 = verify.peerSha256;
            info.peerSubject = verify.peerSubject;
            info.peerNotBefore = verify.notBefore;
            info.peerNotAfter = verify.notAfter;
            LogPrintf("SSL_connect(): certificate of %s rejected: %ld %s (SHA-256 %s)",
                      q.host.c_str(), verify.firstError, info.reason.c_str(),
                      verify.peerSha256.empty() ? "unknown" : verify.peerSha256.c_str());
        } else if (q.secure && !check.armed && !check.problem.empty()) {
            response.failure = Failure::Transport;
            response.error += " (" + check.problem + ")";
        } else {
            switch (rc) {
                case CURLE_COULDNT_RESOLVE_HOST:
                case CURLE_COULDNT_RESOLVE_PROXY:
                case CURLE_COULDNT_CONNECT:
                case CURLE_OPERATION_TIMEDOUT:
                    response.failure = Failure::Unreachable;
                    break;
                default:
                    response.failure = Failure::Transport;
                    break;
            }
        }
        // A connection that failed half way is of no use to the next request.
        curl_easy_cleanup(h);
        return response;
    }
    if (verify.pinUsed)
        LogPrintf("TLS: certificate of %s accepted by its pinned fingerprint", q.host.c_str());
    Return(h, stamp);
    return response;
}

}  // namespace kd::http
