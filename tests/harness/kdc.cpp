/*
 * Runs a private Kerberos KDC for tests. The constructor writes a krb5.conf and a kdc.conf that
 * point at a free loopback port and at files in the sandbox's kdc folder, creates the realm
 * database with kdb5_util and starts krb5kdc as a child. ok_ is set only after all of these steps
 * succeed, and otherwise error_ holds the reason. Admin, AddUser, AddService and Kinit run the
 * Kerberos tools with Env(), so those tools use the private files without changing this process's
 * environment. SetEnvironment changes this process's environment, and the destructor undoes that
 * change.
 */
#include "tests/harness/kdc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace kd::test {
namespace {

// Returns the first executable found in the listed folders, or an empty string if none is found.
std::string Program(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// A port that is free now on 127.0.0.1 for TCP.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    // Binding to port 0 makes the kernel pick a port, and getsockname reads it. The socket is
    // closed at once, so 0 is returned only when a step fails.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

bool Listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful TCP connect is taken to mean that krb5kdc has started listening.
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

}  // namespace

std::string PrivateKdc::Missing() {
    // Returns the name of the first required tool that cannot be found, or an empty string when
    // all of them are present.
    for (const char* name : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"})
        if (Program(name).empty()) return name;
    return {};
}

PrivateKdc::PrivateKdc(const Sandbox& sandbox) {
    // Each failure below sets error_ and returns early, which leaves ok_ false.
    if (std::string missing = Missing(); !missing.empty()) {
        error_ = missing + " is not installed";
        return;
    }
    dir_ = sandbox.path("kdc");
    mkdir(dir_.c_str(), 0700);
    config_ = dir_ + "/krb5.conf";
    profile_ = dir_ + "/kdc.conf";
    port_ = FreePort();
    const std::string at = "127.0.0.1:" + std::to_string(port_);
    // Name lookups through DNS are turned off, so the realm and its KDC come only from this file.
    // udp_preference_limit = 1 sends requests over TCP, which matches the TCP check that Listening
    // makes.
    WriteFile(config_, std::string("[libdefaults]\n"
                                   "    default_realm = ") +
                           kRealm +
                           "\n"
                           "    dns_lookup_kdc = false\n"
                           "    dns_lookup_realm = false\n"
                           "    dns_canonicalize_hostname = false\n"
                           "    rdns = false\n"
                           "    udp_preference_limit = 1\n"
                           "[realms]\n    " +
                           kRealm + " = {\n        kdc = " + at +
                           "\n    }\n"
                           "[domain_realm]\n"
                           "    127.0.0.1 = " +
                           kRealm + "\n    localhost = " + kRealm + "\n");
    WriteFile(profile_, "[kdcdefaults]\n    kdc_listen = " + at + "\n    kdc_tcp_listen = " + at +
                            "\n[realms]\n    " + kRealm + " = {\n        database_name = " + dir_ +
                            "/principal\n        key_stash_file = " + dir_ +
                            "/stash\n        acl_file = " + dir_ + "/kadm5.acl\n" +
                            "        kdc_listen = " + at + "\n        kdc_tcp_listen = " + at +
                            "\n    }\n[logging]\n    kdc = FILE:" + dir_ +
                            "/kdc.log\n    default = FILE:" + dir_ + "/kdc.log\n");
    WriteFile(dir_ + "/kadm5.acl", "");
    // With "-s", the master key is stashed in a file, so krb5kdc can start without asking for it.
    RunResult made =
        Run(Program("kdb5_util"), {"create", "-s", "-r", kRealm, "-P", "master-key-of-the-test"},
            std::chrono::seconds(60), Env());
    if (made.exitCode != 0) {
        error_ = "kdb5_util create: " + made.err;
        return;
    }
    // "-n" keeps krb5kdc in the foreground, so ChildProcess can watch it and stop it.
    kdc_ = std::make_unique<ChildProcess>(Program("krb5kdc"),
                                          std::vector<std::string>{"-n", "-r", kRealm}, Env());
    if (!kdc_->started() || !WaitFor([&] { return Listening(port_); }, std::chrono::seconds(20))) {
        error_ = "krb5kdc did not start: " + kdc_->Stderr();
        return;
    }
    ok_ = true;
}

PrivateKdc::~PrivateKdc() {
    if (kdc_) kdc_->Kill(15);
    // The variables are unset only if SetEnvironment was called on this object.
    if (envSet_) {
        unsetenv("KRB5_CONFIG");
        unsetenv("KRB5CCNAME");
    }
}

std::map<std::string, std::string> PrivateKdc::Env() const {
    return {{"KRB5_CONFIG", config_}, {"KRB5_KDC_PROFILE", profile_}};
}

void PrivateKdc::SetEnvironment(const std::string& ccache) {
    setenv("KRB5_CONFIG", config_.c_str(), 1);
    // An empty ccache leaves KRB5CCNAME as it was.
    if (!ccache.empty()) setenv("KRB5CCNAME", ccache.c_str(), 1);
    envSet_ = true;
}

bool PrivateKdc::Admin(const std::string& query) {
    RunResult r =
        Run(Program("kadmin.local"), {"-r", kRealm, "-q", query}, std::chrono::seconds(60), Env());
    // Any stderr text containing "rror" is treated as a failure, even when the exit code is 0.
    if (r.exitCode != 0 || r.err.find("rror") != std::string::npos) {
        error_ = "kadmin.local " + query + ": " + r.err;
        return false;
    }
    return true;
}

bool PrivateKdc::AddUser(const std::string& name, const std::string& password,
                         const std::string& keytab) {
    if (!Admin("addprinc -pw " + password + " " + name)) return false;
    // "-norandkey" keeps the key derived from the password, so the user can log in with either the
    // password or the keytab.
    return keytab.empty() || Admin("ktadd -k " + keytab + " -norandkey " + name);
}

bool PrivateKdc::AddService(const std::string& principal, const std::string& keytab) {
    // The service gets a random key, and ktadd writes that key into the keytab.
    return Admin("addprinc -randkey " + principal) && Admin("ktadd -k " + keytab + " " + principal);
}

bool PrivateKdc::Kinit(const std::string& name, const std::string& keytab,
                       const std::string& ccache) {
    auto env = Env();
    // The cache is set only in the child's environment, so kinit stores its ticket in `ccache`
    // without changing this process's environment.
    env["KRB5CCNAME"] = ccache;
    RunResult r = Run(Program("kinit"), {"-k", "-t", keytab, name}, std::chrono::seconds(60), env);
    if (r.exitCode != 0) {
        error_ = "kinit " + name + ": " + r.err;
        return false;
    }
    return true;
}

}  // namespace kd::test
