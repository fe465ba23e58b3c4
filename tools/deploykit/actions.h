// The actions of deploykit behind the exports.
#pragma once

#include <string>

namespace kd::deploykit {

// The version this setup installs: an update information line announces a newer one above it.
inline constexpr int kThisMajor = 3, kThisMinor = 0, kThisBuild = 22;

// What an update information file says for `productKey`: whether a newer version is announced
// and the message of the first line that announces one ("~" already turned into line breaks).
struct UpdateInfo {
    bool opened = false;
    bool newer = false;
    std::string message;
};
UpdateInfo ReadUpdateInfo(const std::string& path, const std::string& productKey);
// "Newer Version Available": shows what the file says; 0 when it cannot be read.
int NewerVersionAvailable(const char* path, const char* productKey, const char* mode);

// The firewall exception (firewall.cpp). Both return 1 on success.
int AddFirewallException(const char* program, const char* name);
int RemoveFirewallException(const char* program, const char* name);

// "KillProcess" (kill_process.cpp).
int KillProcess(const char* executable, const char* waitMs);

}  // namespace kd::deploykit
