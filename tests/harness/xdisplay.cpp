#include "tests/harness/xdisplay.h"

#include <thread>

#include "tests/harness/sandbox.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

std::string TrimOutput(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

VirtualDisplay::VirtualDisplay(bool withTray) {
    ok_ = StartServer() && (!withTray || StartTray());
}

VirtualDisplay::~VirtualDisplay() {
    if (tray_) tray_->Kill(15);
    if (server_) server_->Kill(15);
}

void VirtualDisplay::StopServer() {
    if (server_) server_->Kill(15);
    if (tray_) tray_->Kill(9);
}

std::map<std::string, std::string> VirtualDisplay::env() const {
    // A fixed, always present UTF-8 locale: with a locale that is named but not installed, window
    // titles with umlauts would not reach the X server as UTF-8 and no search would find them.
    return {{"DISPLAY", name_}, {"QT_QPA_PLATFORM", "xcb"}, {"LC_ALL", "C.UTF-8"}};
}

bool VirtualDisplay::StartServer() {
    // Xvfb picks a free display number itself and writes it to standard output (-displayfd), so
    // parallel tests never race for a number. -noreset: without a tray host the client's own
    // probe of the display is the only connection, and a server that reset when it closed would
    // turn the toolkit's connection right after it away, as a desktop's server never does.
    for (int attempt = 0; attempt < 3; ++attempt) {
        server_ = std::make_unique<ChildProcess>(
            "/usr/bin/Xvfb",
            std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten",
                                     "tcp", "-noreset"});
        std::string number;
        bool announced = WaitFor(
            [&] {
                std::string out = server_->Stdout();
                if (out.find('\n') == std::string::npos) return server_->Wait(0ms);
                number = TrimOutput(out);
                return true;
            },
            20s, 20ms);
        if (announced && !number.empty() && !server_->Wait(0ms)) {
            name_ = ":" + number;
            if (WaitFor([&] { return Xdotool({"getdisplaygeometry"}) == "1280 800"; }, 10s, 50ms))
                return true;
        }
        why_ = "Xvfb did not come up: " + server_->Stderr();
        server_.reset();
    }
    return false;
}

bool VirtualDisplay::StartTray() {
    // On a loaded machine trayer now and then dies or comes up late; a few bounded tries keep the
    // window tests from failing for a reason that has nothing to do with the client.
    for (int attempt = 0; attempt < 3; ++attempt) {
        tray_ = std::make_unique<ChildProcess>(
            "/usr/bin/trayer",
            std::vector<std::string>{"--edge", "top", "--align", "left", "--widthtype", "request",
                                     "--height", "32", "--transparent", "false", "--tint",
                                     "0xd8d8d8", "--SetDockType", "true"},
            env());
        if (!WaitForWindow("^panel$", 20s).empty()) return true;
        why_ = "trayer did not come up: " + tray_->Stderr();
        tray_->Kill(9);
    }
    return false;
}

std::string VirtualDisplay::Xdotool(const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) const {
    RunResult r = Run("/usr/bin/xdotool", args, timeout, env());
    return TrimOutput(r.out);
}

std::string VirtualDisplay::WaitForWindow(const std::string& titleRegex,
                                          std::chrono::milliseconds timeout) const {
    std::string id;
    WaitFor(
        [&] {
            id = Xdotool({"search", "--onlyvisible", "--name", titleRegex});
            id = id.substr(0, id.find('\n'));
            return !id.empty();
        },
        timeout, 100ms);
    return id;
}

bool VirtualDisplay::WaitForWindowGone(const std::string& titleRegex,
                                       std::chrono::milliseconds timeout) const {
    return WaitFor(
        [&] {
            return Xdotool({"search", "--onlyvisible", "--name", titleRegex}).empty();
        },
        timeout, 100ms);
}

}  // namespace kd::test
