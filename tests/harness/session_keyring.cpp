/*
 * Runs a private session bus under dbus-run-session, listening at the sandbox's run/bus socket
 * with a configuration written into the sandbox, and carrying either the keyring daemon or a
 * placeholder sleep. Each start first stops any earlier session and rewrites the configuration,
 * then polls the bus with dbus-send until it answers. Stop signals the whole process group and
 * removes the socket. Helper calls such as SecretTool point their clients at Address explicitly.
 */
#include "tests/harness/session_keyring.h"

#include <signal.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace kd::test {

bool SessionKeyring::Installed() {
    return access(kDaemon, X_OK) == 0;
}

SessionKeyring::SessionKeyring(const Sandbox& sandbox) : sandbox_(sandbox) {}

SessionKeyring::~SessionKeyring() {
    Stop();
}

std::string SessionKeyring::Address() const {
    // The same socket the Sandbox puts into DBUS_SESSION_BUS_ADDRESS, since runtimeDir() is
    // path("run").
    return "unix:path=" + sandbox_.path("run/bus");
}

// No service directory is listed, so nothing on the bus is activated on demand.
std::string SessionBusConfig(const std::string& address) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
           "  <type>session</type>\n  <listen>" +
           address +
           "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
           "</busconfig>\n";
}

void SessionKeyring::WriteConfig() {
    WriteFile(sandbox_.path("session.conf"), SessionBusConfig(Address()));
}

RunResult SessionKeyring::BusCall(const std::string& method, const std::string& arg) const {
    std::vector<std::string> args = {
        "--session",     "--dest=org.freedesktop.DBus", "--type=method_call",
        "--print-reply", "/org/freedesktop/DBus",       "org.freedesktop.DBus." + method};
    // An empty `arg` is left out, as methods such as ListNames take none.
    if (!arg.empty()) args.push_back(arg);
    return Run("/usr/bin/dbus-send", args, 10s, {{"DBUS_SESSION_BUS_ADDRESS", Address()}});
}

bool SessionKeyring::StartKeyring(bool unlocked) {
    Stop();
    WriteConfig();
    std::vector<std::string> args = {"--config-file=" + sandbox_.path("session.conf"), "--",
                                     kDaemon, "--foreground", "--components=secrets"};
    // With --unlock the daemon reads the password from standard input, which ChildProcess feeds
    // from a file.
    const std::string password = "test-keyring-password";
    if (unlocked) args.push_back("--unlock");
    session_ = std::make_unique<ChildProcess>("/usr/bin/dbus-run-session", args,
                                              std::map<std::string, std::string>{},
                                              unlocked ? &password : nullptr);
    // Ready once the secrets name has an owner: the reply holds "boolean true". Polls every 100
    // ms, up to 20 s.
    return session_->started() &&
           WaitFor(
               [&] {
                   return BusCall("NameHasOwner", "string:org.freedesktop.secrets")
                              .out.find("boolean true") != std::string::npos;
               },
               20s, 100ms);
}

bool SessionKeyring::StartBusAlone() {
    Stop();
    WriteConfig();
    // The sleep keeps the session up: dbus-run-session ends the bus when its child exits, so this
    // bus lasts at most 300 seconds.
    session_ = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-run-session",
        std::vector<std::string>{"--config-file=" + sandbox_.path("session.conf"), "--",
                                 "/bin/sleep", "300"});
    return session_->started() &&
           WaitFor([&] { return BusCall("ListNames").exitCode == 0; }, 20s, 100ms);
}

// dbus-run-session, the bus and the daemon share the child's process group.
void SessionKeyring::Stop() {
    // The process group id equals the child's pid, because ChildProcess starts it in its own
    // group.
    if (!session_) return;
    if (session_->started()) {
        // SIGCONT first, so a stopped process can act on the SIGTERM.
        killpg(session_->pid(), SIGCONT);
        killpg(session_->pid(), SIGTERM);
        if (!session_->Wait(10s)) killpg(session_->pid(), SIGKILL);
        session_->Wait(5s);
    }
    session_.reset();
    // Without this the stale socket file would remain at run/bus after the bus is gone.
    unlink(sandbox_.path("run/bus").c_str());
}

pid_t SessionKeyring::DaemonPid() const {
    RunResult r = BusCall("GetConnectionUnixProcessID", "string:org.freedesktop.secrets");
    // The reply carries the pid as "uint32 <n>"; parsing begins right after that 7-character tag.
    size_t at = r.out.find("uint32 ");
    return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(r.out.substr(at + 7)));
}

RunResult SessionKeyring::SecretTool(const std::vector<std::string>& args) const {
    return Run("/usr/bin/secret-tool", args, 20s, {{"DBUS_SESSION_BUS_ADDRESS", Address()}});
}

std::string SessionKeyring::Items(const std::string& setting) const {
    RunResult r = SecretTool({"search", "--all", "setting", setting});
    // Both streams are joined because secret-tool writes the attributes to stderr.
    return r.out + r.err;
}

std::string SessionKeyring::Output() const {
    return session_ ? session_->Stdout() + session_->Stderr() : std::string();
}

}  // namespace kd::test
