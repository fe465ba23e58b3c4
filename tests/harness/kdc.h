// A private Kerberos KDC for tests: its own realm, database, configuration and ports on
// 127.0.0.1, all inside the test's sandbox. Programs use it through KRB5_CONFIG (Env()); the test
// process itself through SetEnvironment().
#pragma once

#include <map>
#include <memory>
#include <string>

#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace kd::test {

class PrivateKdc {
  public:
    static constexpr char kRealm[] = "KELDORA.TEST";

    // Empty when the KDC programs are installed, else which one is missing.
    static std::string Missing();

    explicit PrivateKdc(const Sandbox& sandbox);
    ~PrivateKdc();
    PrivateKdc(const PrivateKdc&) = delete;
    PrivateKdc& operator=(const PrivateKdc&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }

    // A principal with a password ("anna"); its keys also go to `keytab` when one is named.
    bool AddUser(const std::string& name, const std::string& password,
                 const std::string& keytab = "");
    // A service principal ("HTTP/127.0.0.1") with a random key, written to `keytab`.
    bool AddService(const std::string& principal, const std::string& keytab);
    // Tickets for `name` from its keytab into `ccache` ("FILE:/...").
    bool Kinit(const std::string& name, const std::string& keytab, const std::string& ccache);

    // KRB5_CONFIG and KRB5_KDC_PROFILE for programs.
    std::map<std::string, std::string> Env() const;
    // Sets KRB5_CONFIG (and KRB5CCNAME when given) in this process; the object's end unsets them.
    void SetEnvironment(const std::string& ccache);

  private:
    bool Admin(const std::string& query);

    std::string dir_, config_, profile_;
    int port_ = 0;
    bool ok_ = false;
    bool envSet_ = false;
    std::string error_;
    std::unique_ptr<ChildProcess> kdc_;
};

}  // namespace kd::test
