/*
 * Decides, before the window toolkit starts, whether any platform it would try can reach its
 * window server. Platforms() builds the list the toolkit would use, in its order, and
 * CanOpenDisplay probes each entry in turn, stopping at the first that answers. X is probed with a
 * real connection through libxcb, loaded at run time. Wayland is probed by connecting to its Unix
 * socket. The reasons from failed probes are joined with "; " for the caller.
 */
#include "client/app/display_check.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/cpp/optional_symbol.h"
#include "common/cpp/textutil.h"

namespace kd::client {
namespace {

// The X client library the toolkit's X platform itself uses; without it that platform cannot
// start either.
OptionalSymbol gXcbConnect("libxcb.so.1", "xcb_connect");
OptionalSymbol gXcbHasError("libxcb.so.1", "xcb_connection_has_error");
OptionalSymbol gXcbDisconnect("libxcb.so.1", "xcb_disconnect");

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The platforms the toolkit will try, in its order: QT_QPA_PLATFORM when set, else what the
// session type suggests.
std::vector<std::string> Platforms() {
    std::string asked = Env("QT_QPA_PLATFORM");
    if (asked.empty()) {
        // A Wayland session tries X after Wayland. Any other or unset session type tries X alone.
        if (Env("XDG_SESSION_TYPE") == "wayland") return {"wayland", "xcb"};
        return {"xcb"};
    }
    std::vector<std::string> out;
    // Options after ':' are dropped from each entry, so "xcb;vnc:size=800x600" gives {"xcb",
    // "vnc"}.
    for (std::string& p : Tokenize(asked, ";")) out.push_back(p.substr(0, p.find(':')));
    return out;
}

bool XServerAnswers(std::string& why) {
    std::string name = Env("DISPLAY");
    if (name.empty()) {
        why = "DISPLAY is not set";
        return false;
    }
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = gXcbConnect.As<Connect>();
    auto hasError = gXcbHasError.As<HasError>();
    auto disconnect = gXcbDisconnect.As<Disconnect>();
    if (!connect || !hasError || !disconnect) {
        why = "the X client library libxcb.so.1 is missing";
        return false;
    }
    void* c = connect(name.c_str(), nullptr);
    // A null connection counts as error 1, so it reaches the failure reason like any broken
    // connection.
    int error = c ? hasError(c) : 1;
    if (c) disconnect(c);  // also frees a connection that failed
    if (error == 0) return true;
    why = "cannot connect to the X server " + name;
    return false;
}

bool WaylandSocketAnswers(std::string& why) {
    std::string name = Env("WAYLAND_DISPLAY");
    // An unset WAYLAND_DISPLAY means "wayland-0". A relative name is taken under XDG_RUNTIME_DIR,
    // and an absolute one is used as it stands.
    if (name.empty()) name = "wayland-0";
    std::string path = name[0] == '/' ? name : Env("XDG_RUNTIME_DIR") + "/" + name;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The test uses >= because the terminating zero must fit as well: the memcpy below copies size
    // + 1 bytes.
    if (path.size() >= sizeof addr.sun_path) {
        why = "the Wayland socket path is too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // connect is only tried on a valid socket. The descriptor is closed either way, since the
    // probe only checks that something listens.
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (!ok) why = "cannot connect to the Wayland display " + path;
    return ok;
}

}  // namespace

int XConnectionError(void* connection) {
    using HasError = int (*)(void*);
    auto hasError = gXcbHasError.As<HasError>();
    // Without the library, or for a null connection, this answers 0.
    return connection && hasError ? hasError(connection) : 0;
}

bool CanOpenDisplay(std::string* why) {
    std::string reason;
    for (const std::string& platform : Platforms()) {
        std::string r;
        bool ok;
        if (platform == "xcb")
            ok = XServerAnswers(r);
        else if (platform.rfind("wayland", 0) == 0)
            ok = WaylandSocketAnswers(r);
        else
            return true;  // a platform without a server to reach
        if (ok) return true;
        if (!reason.empty()) reason += "; ";
        reason += r;
    }
    // The reason is still empty only when the list held no platform at all.
    if (why) *why = reason.empty() ? std::string("no window system platform") : reason;
    return false;
}

}  // namespace kd::client
