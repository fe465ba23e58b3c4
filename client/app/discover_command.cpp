/*
 * Runs the "-discover" command. It checks the optional listening time and reads the configured
 * FaxServerName and the ssdp "disable" switch from the profile. It then starts the discovery
 * listener without its setting check and without logs, waits the chosen seconds, and snapshots the
 * local addresses, the server choice, the datagrams heard and the device tables before stopping
 * it. The report is printed in sections and ends with the server the client would use. The
 * decision follows a fixed order: a configured name first, then the switch, then discovery's
 * choice. Each outcome maps to one of the exit codes the usage text lists.
 */
#include "client/app/discover_command.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "common/cpp/ini.h"
#include "common/cpp/ini_file.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "net/net.h"
#include "net/ssdp/ssdp.h"
#include "platform/system/files.h"

namespace kd::client {
namespace {

const char kUsage[] =
    "usage: zorvclient -discover [seconds]\n"
    "  listens for KELDORA servers on the local network (default 5 s, at most 60 s) and tells\n"
    "  which server the client would use and why. Exit: 0 a server would be used, 1 none,\n"
    "  2 bad arguments, 3 nothing could be listened on.\n";

// Local wall-clock time such as "14:03:09"; when localtime_r fails the text stays "?".
std::string Clock(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char text[16] = "?";
    if (localtime_r(&t, &tm) != nullptr) strftime(text, sizeof text, "%H:%M:%S", &tm);
    return text;
}

// Bit 0 of the state alone decides whether the device is printed as available.
std::string DeviceLine(const kd::ssdp::Device& d) {
    char address[64];
    std::string line =
        StrFormat("%s at %s, state %u (%s), last seen %s", d.usn.c_str(),
                  AddressText(address, sizeof address, d.address), d.state,
                  (d.state & 1u) != 0 ? "available" : "not available", Clock(d.lastSeen).c_str());
    if (!d.server.empty()) line += ", \"" + d.server + "\"";
    return line;
}

// "disable" of section "ssdp", read without the profile's write-back.
bool DiscoverySwitchedOff(std::string* where) {
    // A missing profile, or one ReadWholeFile cannot read within 1u << 20 = 1048576 bytes, counts
    // as not switched off.
    const char* path = IniLocate(nullptr);
    std::string text;
    if (path == nullptr || !kd::sys::ReadWholeFile(path, text, 1u << 20)) return false;
    *where = path;
    auto value = kd::ini::IniDocument::Parse(text).Get("ssdp", "disable");
    // Only "yes" in any case switches discovery off; "1" or "true" do not.
    return value && EqualsNoCase(*value, "yes");
}

}  // namespace

int RunDiscoverCommand(const std::string& args, FILE* out, FILE* err) {
    // words[0] is the command word itself, so at most one more word, the seconds, is allowed.
    std::vector<std::string> words = Tokenize(args, " \t");
    int seconds = kDiscoverDefaultSeconds;
    if (words.size() > 2) {
        std::fputs(kUsage, err);
        return kDiscoverUsage;
    }
    if (words.size() == 2) {
        size_t used = 0;
        long n = ParseDecimalPrefix(words[1], &used);
        // The whole word must be digits: "5s" stops the parse early and is refused, and "0" falls
        // below the lower bound.
        if (used != words[1].size() || n < 1 || n > kDiscoverMaxSeconds) {
            std::fputs(kUsage, err);
            return kDiscoverUsage;
        }
        seconds = static_cast<int>(n);
    }
    // Only reading: nothing of this run goes to the client's log.
    SetLogMode(LogOff);

    char configured[256] = {};
    // configured starts zeroed, so a missing FaxServerName leaves an empty name and discovery
    // decides.
    RegGetString("FaxServerName", configured, sizeof configured);
    const std::string server(Trim(configured));
    std::string iniPath;
    const bool off = DiscoverySwitchedOff(&iniPath);

    kd::ssdp::StartOptions options;
    options.honourSetting = false;  // show the network even when the client would not look
    options.writeLogs = false;
    // Either failure ends the run with the cannot-listen code before anything is written to out.
    if (!NetInit() || !kd::ssdp::Start(options, nullptr)) {
        std::fprintf(err, "zorvclient -discover: discovery could not start\n");
        return kDiscoverCannotListen;
    }
    std::fprintf(out, "Listening for %d s on the discovery group %s:%u ...\n", seconds,
                 kd::ssdp::kGroupAddress, kd::ssdp::kGroupPort);
    std::fflush(out);
    // Results are read only after the full wait; nothing is printed while listening.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The snapshot is taken before SsdpStop, so it reflects what the listener held at the end of
    // the wait.
    const std::vector<std::string> listening = kd::ssdp::ListeningOn();
    const kd::ssdp::Choice c = kd::ssdp::ChooseServer();
    SsdpStop();

    std::fprintf(out, "\nListened on:\n");
    for (const std::string& l : listening) std::fprintf(out, "  %s\n", l.c_str());
    if (listening.empty()) std::fprintf(out, "  nothing\n");

    const uint64_t count = kd::ssdp::HeardCount();
    const std::vector<kd::ssdp::Heard> heard = kd::ssdp::RecentlyHeard();
    std::fprintf(
        out, "\nHeard (%llu datagram%s%s):\n", static_cast<unsigned long long>(count),
        count == 1 ? "" : "s",
        count > heard.size() ? StrFormat(", the last %zu shown", heard.size()).c_str() : "");
    for (const kd::ssdp::Heard& h : heard) {
        char address[64];
        std::fprintf(out, "  %s from %s:%u: %s\n    -> %s\n", Clock(h.time).c_str(),
                     AddressText(address, sizeof address, h.from), h.port, h.what.c_str(),
                     h.outcome.c_str());
    }
    if (heard.empty()) std::fprintf(out, "  nothing\n");

    std::fprintf(out, "\nServers in the table:\n");
    const std::vector<kd::ssdp::Device> devices = kd::ssdp::Devices();
    for (const kd::ssdp::Device& d : devices) std::fprintf(out, "  %s\n", DeviceLine(d).c_str());
    if (devices.empty()) std::fprintf(out, "  none\n");

    std::fprintf(out, "\nExpired while listening (not heard of for %lld s):\n",
                 static_cast<long long>(kd::ssdp::DeviceTable::kMaxAge));
    const std::vector<kd::ssdp::Device> expired = kd::ssdp::Expired();
    for (const kd::ssdp::Device& d : expired) std::fprintf(out, "  %s\n", DeviceLine(d).c_str());
    if (expired.empty()) std::fprintf(out, "  none\n");

    std::fprintf(out, "\nServer:\n");
    if (listening.empty())
        std::fprintf(out, "  no local address could be listened on (see the lines above)\n");
    // A configured name wins even when discovery is off or heard nothing, and the run counts as a
    // server found.
    if (!server.empty()) {
        std::fprintf(out,
                     "  FaxServerName is \"%s\": the client uses that server; discovery is "
                     "consulted only when FaxServerName is empty.\n",
                     kd::ssdp::Printable(server, 255).c_str());
        return kDiscoverServerFound;
    }
    if (off) {
        std::fprintf(out,
                     "  FaxServerName is empty and discovery is switched off (\"disable=yes\" in "
                     "section [ssdp] of %s): the client uses no server.\n",
                     iniPath.c_str());
        return kDiscoverNoServer;
    }
    if (!c.found) {
        std::fprintf(out, "  FaxServerName is empty and no server can be used: %s.\n",
                     c.why.c_str());
        // With no address listened on, "no server" is reported as the cannot-listen code instead,
        // so the exit tells a deaf listener from a quiet network.
        return listening.empty() ? kDiscoverCannotListen : kDiscoverNoServer;
    }
    char address[64];
    std::fprintf(out,
                 "  FaxServerName is empty: the client would use %s (%s), %s.\n"
                 "  It was not named by you: it gets the user name and password only over a TLS\n"
                 "  connection whose certificate is trusted (KXTPCAFile, KXTPServerCertSHA256).\n",
                 AddressText(address, sizeof address, c.device.address), c.device.usn.c_str(),
                 c.why.c_str());
    // Reached only with an empty FaxServerName, discovery switched on and a server chosen from the
    // table.
    return kDiscoverServerFound;
}

}  // namespace kd::client
