// Kerberos for integrated logon: tickets of an explicitly named account in a private credentials
// cache of this process, the credentials cache a thread's GSS-API calls use, and why the user's
// own cache yields no credentials.
#pragma once

#include <string>

namespace kd::http {

// Tickets for `user` ("anna", "anna@REALM", "DOMAIN\anna") got with `password`, kept in an
// in-memory credentials cache of this process (never written to disk, never the user's own
// cache) and fetched again only when the password changed or the tickets are about to expire.
// The cache's name ("MEMORY:...") or empty with the reason in *error (English, for the log;
// it never holds the password).
std::string TicketsFor(const std::string& user, const std::string& password, std::string* error);

// "DOMAIN\anna" as the principal "anna@DOMAIN" (the realm in upper case); other names unchanged.
std::string PrincipalName(const std::string& user);

// Makes the GSS-API calls of the calling thread (libcurl's Negotiate among them) use the
// credentials cache `name` until the object goes; an empty name changes nothing.
class ThreadCredentialsCache {
  public:
    explicit ThreadCredentialsCache(const std::string& name);
    ~ThreadCredentialsCache();
    ThreadCredentialsCache(const ThreadCredentialsCache&) = delete;
    ThreadCredentialsCache& operator=(const ThreadCredentialsCache&) = delete;

  private:
    bool set_ = false;
    bool hadOld_ = false;
    std::string old_;
};

// Why the calling thread has no Kerberos credentials to start a logon with (the GSS-API's own
// words); empty when it has some.
std::string KerberosCredentialProblem();

// The mechanism inside a Negotiate token (base64 as sent in the header): "Kerberos", "NTLM", or
// empty when it cannot be told.
std::string NegotiateMechanism(const std::string& base64Token);

}  // namespace kd::http
