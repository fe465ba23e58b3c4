// One HTTP request to the server over libcurl, with what an office network expects of a desktop
// program: the proxy from the environment, the server's certificate checked as the TLS streams
// of the socket layer check it, integrated logon (Negotiate through GSS-API: Kerberos, and NTLM
// where the GSS-API mechanism for it is installed), and connections kept for the next request.
//
// Knows nothing of KXTP: the caller maps its request onto headers and a body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/tls.h"

namespace kd::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Whose logon answers the server's challenge.
struct Logon {
    enum class Kind {
        None,         // no challenge is answered
        TicketCache,  // the user's own Kerberos tickets (KRB5CCNAME or the system's default)
        Password,     // a named account and its password: tickets of our own, NTLM with them
    };
    Kind kind = Kind::None;
    std::string user;      // Password: "anna", "anna@REALM" or "DOMAIN\anna"
    std::string password;  // never logged
    // NTLM answers are made from the password and can be attacked offline by whoever reads them;
    // the caller allows them only where the password may go.
    bool allowNtlm = false;
};

struct Request {
    std::string method;  // "OPTIONS", "PUT"
    std::string host;    // the server name as the user gave it (checked against its certificate)
    uint16_t port = 0;
    bool secure = false;  // HTTPS
    std::string target;   // "*" or a path starting with "/"
    Headers headers;      // sent in this order; an empty value is sent as an empty header
    const std::string* body = nullptr;  // the request body; null: none
    std::string userAgent;
    Logon logon;
    uint32_t timeLimitSeconds = 0;  // the whole request; 0: no limit of our own
    size_t maxResponseBody = 1u << 20;
};

enum class Failure {
    None,
    BadInput,      // a value we will not send (control characters, a host that is no host name)
    Unreachable,   // name not resolved, no connection, or the time ran out before an answer
    VerifyFailed,  // the server's certificate was rejected (details in Response::tls)
    Proxy,         // the proxy of the environment could not be used
    Transport,     // anything else between connecting and the answer
};

struct Response {
    Failure failure = Failure::None;
    std::string error;  // English, for the log
    int status = 0;     // the final HTTP status
    Headers headers;    // of the final answer, names as the server wrote them
    std::string body;
    bool bodyCut = false;      // longer than maxResponseBody: the rest was dropped
    std::string offered;       // logon schemes the server offered: "Negotiate, NTLM"
    std::string logon;         // the scheme our last request answered with: "Negotiate (Kerberos)"
    std::string logonProblem;  // why a challenge went unanswered, for the log
    std::string proxy;         // the proxy used (without any credentials in it); empty: direct
    bool reused = false;       // the request went over a connection kept from an earlier one
    TlsConnectInfo tls;        // for VerifyFailed

    // The value of the first header of this name (any case), or null.
    const std::string* Header(const std::string& name) const;
};

// Carries out the request on the calling thread. Never throws.
Response Perform(const Request& request);

// The proxy the environment names for a request, as programs on Linux take it: https_proxy (or
// HTTPS_PROXY) for HTTPS, http_proxy for HTTP (not HTTP_PROXY, which a web server may set from a
// request's "Proxy:" header), unless no_proxy (or NO_PROXY) lists the host: "*", a name, or a
// domain whose subdomains it covers (with or without a leading dot), separated by commas or
// blanks. Empty for a direct connection. *error is set, and the result empty, when the value
// cannot be used.
std::string ProxyFor(bool secure, const std::string& host, std::string* error);

// How many idle handles (each with its kept connections) wait for the next request.
constexpr size_t kKeptHandles = 4;

}  // namespace kd::http
