#include "tests/harness/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/system/folders.h"

namespace kd::test {
namespace {

const char* const kVars[] = {"HOME",
                             "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME",
                             "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR",
                             "TMPDIR",
                             "XDG_CACHE_HOME",
                             "KELDORA_MACHINE_ROOT",
                             "KELDORA_OBJECT_PREFIX",
                             "DBUS_SESSION_BUS_ADDRESS"};

}  // namespace

Sandbox::Sandbox() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/keldora-test.XXXXXX";
    // The parent's TMPDIR may itself be a sandbox of an outer test; fall back to /tmp.
    if (!mkdtemp(tmpl.data())) {
        tmpl = "/tmp/keldora-test.XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            ADD_FAILURE() << "cannot create the sandbox";
            return;
        }
    }
    root_ = tmpl;
    static int counter = 0;
    prefix_ = "kt" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_";

    for (const char* v : kVars) {
        const char* old = std::getenv(v);
        saved_[v] = old ? std::string("=") + old : std::string();  // "" means unset
    }
    std::map<std::string, std::string> env = {
        {"HOME", home()},
        {"XDG_CONFIG_HOME", configHome()},
        {"XDG_DATA_HOME", dataHome()},
        {"XDG_STATE_HOME", stateHome()},
        {"XDG_CACHE_HOME", path("home/.cache")},
        {"XDG_RUNTIME_DIR", runtimeDir()},
        {"TMPDIR", tempDir()},
        {"KELDORA_MACHINE_ROOT", machineRoot()},
        {"KELDORA_OBJECT_PREFIX", prefix_},
        // The session bus where a desktop session has it. None runs there unless a test starts
        // one: the programs under test never reach the bus of the session running the tests,
        // whose notifications and keyring are the developer's.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtimeDir() + "/bus"},
    };
    for (auto& [k, v] : env) {
        if (k != "KELDORA_OBJECT_PREFIX" && k != "DBUS_SESSION_BUS_ADDRESS")
            kd::sys::MakeDirs(v, 0755);
        setenv(k.c_str(), v.c_str(), 1);
    }
    chmod(runtimeDir().c_str(), 0700);
    // A client started by a test must not search the machine's real networks for servers: its
    // profile (found in the temporary folder) switches discovery off. Discovery's own tests
    // switch it on in networks of their own.
    std::ofstream(path("tmp/zorvclient.ini")) << "[ssdp]\ndisable=yes\n";
}

Sandbox::~Sandbox() {
    for (auto& [k, v] : saved_) {
        if (v.empty())
            unsetenv(k.c_str());
        else
            setenv(k.c_str(), v.c_str() + 1, 1);
    }
    if (!root_.empty() && !std::getenv("KELDORA_KEEP_SANDBOX")) {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
}

std::string Sandbox::path(const std::string& relative) const {
    return kd::sys::JoinPath(root_, relative);
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
             std::chrono::milliseconds interval) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(interval);
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) kd::sys::MakeDirs(path.substr(0, slash));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

bool WaitForLine(const std::string& path, const std::string& needle,
                 std::chrono::milliseconds timeout) {
    return WaitFor(
        [&] {
            std::ifstream in(path, std::ios::binary);
            std::string line;
            while (std::getline(in, line))
                if (line.find(needle) != std::string::npos) return true;
            return false;
        },
        timeout, std::chrono::milliseconds(20));
}

std::string BuildPath(const std::string& relative) {
    return kd::sys::JoinPath(KELDORA_BUILD_DIR, relative);
}

std::string SourcePath(const std::string& relative) {
    return kd::sys::JoinPath(KELDORA_SOURCE_DIR, relative);
}

bool ReachableByOthers(const std::string& path) {
    std::string p = path;
    // Bounded by the path's own length: each round drops one component.
    for (size_t round = 0; round <= path.size() && !p.empty(); ++round) {
        size_t slash = p.find_last_of('/');
        p = slash == std::string::npos || slash == 0 ? "/" : p.substr(0, slash);
        struct stat st {};
        if (stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
        if (p == "/") return true;
    }
    return true;
}

}  // namespace kd::test
