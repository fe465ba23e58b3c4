#include "client/protocol/tls_servers.h"

#include <cerrno>
#include <ctime>

#include "base/text/control.h"
#include "client/protocol/kxtp_request.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"

namespace {

// The value name for a server: the name as given, in lower case (host names compare without
// case, and so do value names). Empty when the name cannot serve as a value name.
std::string ValueName(const std::string& host) {
    if (host.empty() || host.size() > 255 || host.find('\\') != std::string::npos ||
        kd::text::HasControlCharacter(host))
        return {};
    std::string name = std::string(kSettingTlsServers) + "\\";
    for (char c : host) name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return name;
}

}  // namespace

bool ServerKnownForTls(const std::string& host) {
    std::string name = ValueName(host);
    return !name.empty() && RegGetNumber(name.c_str()) != 0;
}

void RememberTlsServer(const std::string& host) {
    std::string name = ValueName(host);
    if (name.empty() || RegGetNumber(name.c_str()) != 0) return;
    const time_t now = time(nullptr);
    const uint32_t stamp = now > 0 ? static_cast<uint32_t>(now) : 1u;
    if (RegSetNumber(true, name.c_str(), stamp))
        LogPrintf("server %s reached over verified TLS: no plain connection to it from now on",
                  host.c_str());
    else
        LogSystemError("store KXTPTlsServers", static_cast<uint32_t>(errno));
}
