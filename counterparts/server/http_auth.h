// The logon an HTTP request must bring when the server asks for one: Negotiate, checked with
// GSS-API against the keytab of the server's HTTP service, or Basic against the users file.
// NTLM can be offered (to see which scheme a client picks) but is never accepted.
#pragma once

#include <gssapi/gssapi.h>

#include <string>
#include <vector>

#include "counterparts/server/auth.h"

namespace ksim {

struct HttpAuthConfig {
    bool negotiate = false;
    bool basic = false;
    bool ntlm = false;
    std::string keytab;  // the HTTP service's keys; empty: KRB5_KTNAME or the system's
    bool required() const { return negotiate || basic || ntlm; }
};

// "negotiate,basic" and the like, or "none". False for anything else.
bool ParseHttpAuth(const std::string& text, HttpAuthConfig* out);

struct HttpAuthResult {
    bool ok = false;
    std::string scheme;  // of the Authorization header, empty without one
    std::string user;    // the authenticated principal or user
    std::string error;   // why not, for the journal
    // "WWW-Authenticate" values for the answer: the challenges of a 401, or the last Negotiate
    // token of an accepted logon (mutual authentication).
    std::vector<std::string> answer;
};

// The state of a Negotiate logon that takes more than one round on a connection.
class NegotiateState {
  public:
    NegotiateState() = default;
    ~NegotiateState();
    NegotiateState(const NegotiateState&) = delete;
    NegotiateState& operator=(const NegotiateState&) = delete;
    gss_ctx_id_t* context() { return &ctx_; }
    void Reset();

  private:
    gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
};

// Checks the "Authorization" value of a request (null: none).
HttpAuthResult CheckHttpAuth(const HttpAuthConfig& config, const Users& users,
                             const std::string* authorization, NegotiateState* state);

}  // namespace ksim
