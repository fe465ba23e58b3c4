/*
 * Finds the fax device providers registered under the machine hive, checks each library file's
 * path, type, owner and permissions, loads it with dlopen, resolves its FaxDev entry points,
 * initialises it, and asks it for its virtual devices. Refresh is called again whenever the queue
 * has due jobs, so it keeps loaded providers and refused "guid|image" pairs and attempts each load
 * only once. Device hands out the first registered provider that has devices, and Shutdown calls
 * each provider's shutdown hook. All three take the same mutex, so the list can be read and grown
 * from different threads.
 */
#include "platform/faxservice/providers.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text/utf.h"
#include "platform/faxservice/faxd_log.h"
#include "platform/registry/registry.h"

namespace kd::faxd {

namespace {

// Providers may report events through it; this service polls their status instead.
BOOL ServiceCallback(HANDLE, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) {
    // Returns TRUE for every event and keeps nothing.
    return TRUE;
}

std::string StringValue(const std::string& key, const char* name) {
    kd::reg::Value v;
    // A missing value, or a value of another type, gives an empty string; an empty ImageName is
    // then refused by Trusted as not absolute.
    if (!kd::reg::GetValue(kd::reg::Root::LocalMachine, key, name, v)) return {};
    if (v.type != kd::reg::kTypeString && v.type != kd::reg::kTypeExpandString) return {};
    return v.data;
}

// The service runs provider code as its own user: only a library that nobody else may change
// is loaded.
bool Trusted(const std::string& path, std::string* why) {
    if (path.empty() || path[0] != '/') {
        *why = "not an absolute path";
        return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *why = "not found";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    // Only root or the service's own effective user may own the file, and group or other write
    // permission refuses it even then. stat follows symbolic links, so these checks apply to the
    // file a link points to.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "writable by other users";
        return false;
    }
    return true;
}

template <typename F>
F Symbol(void* module, const char* name) {
    // dlsym gives null for a symbol the library lacks; Load checks the results.
    return reinterpret_cast<F>(dlsym(module, name));
}

}  // namespace

bool Providers::Load(Provider& p) {
    std::string why;
    if (!Trusted(p.imageName, &why)) {
        Log("provider <%s>: %s refused: %s", Shown(p.guid).c_str(), Shown(p.imageName).c_str(),
            why.c_str());
        return false;
    }
    // RTLD_NOW resolves all undefined symbols at load time, so a missing dependency fails here and
    // not during a job. RTLD_LOCAL keeps the library's symbols out of the lookup for libraries
    // loaded later.
    p.module = dlopen(p.imageName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (p.module == nullptr) {
        const char* e = dlerror();
        Log("provider <%s>: cannot load %s: %s", Shown(p.guid).c_str(), Shown(p.imageName).c_str(),
            e ? Shown(e).c_str() : "?");
        return false;
    }
    p.initialize = Symbol<PFAXDEVINITIALIZE>(p.module, "FaxDevInitialize");
    p.createDevices = Symbol<PFAXDEVVIRTUALDEVICECREATION>(p.module, "FaxDevVirtualDeviceCreation");
    p.startJob = Symbol<PFAXDEVSTARTJOB>(p.module, "FaxDevStartJob");
    p.endJob = Symbol<PFAXDEVENDJOB>(p.module, "FaxDevEndJob");
    p.send = Symbol<PFAXDEVSEND>(p.module, "FaxDevSend");
    p.reportStatus = Symbol<PFAXDEVREPORTSTATUS>(p.module, "FaxDevReportStatus");
    // abort and shutdown may stay null: the check below requires only the other six entry points,
    // and Shutdown skips a provider with no shutdown hook.
    p.abort = Symbol<PFAXDEVABORTOPERATION>(p.module, "FaxDevAbortOperation");
    p.shutdown = Symbol<PFAXDEVSHUTDOWN>(p.module, "FaxDevShutdown");
    if (!p.initialize || !p.createDevices || !p.startJob || !p.endJob || !p.send ||
        !p.reportStatus) {
        Log("provider <%s>: %s lacks a FaxDev entry point", Shown(p.guid).c_str(),
            Shown(p.imageName).c_str());
        return false;
    }
    PFAX_LINECALLBACK providerCallback = nullptr;
    // The provider's own line callback is received but not kept.
    if (!p.initialize(0, nullptr, &providerCallback, ServiceCallback)) {
        Log("provider <%s>: FaxDevInitialize failed (%d)", Shown(p.guid).c_str(), errno);
        return false;
    }
    char16_t prefix[FAXDEV_NAME_PREFIX_CHARS] = {};
    DWORD count = 0, idPrefix = 0;
    // Fills the device count, the id prefix later passed to startJob, and the device name prefix.
    if (!p.createDevices(&count, prefix, &idPrefix, nullptr, 0)) {
        Log("provider <%s>: FaxDevVirtualDeviceCreation failed (%d)", Shown(p.guid).c_str(), errno);
        return false;
    }
    // The last character is forced to zero so the conversion stops inside the buffer even when the
    // provider filled every slot.
    prefix[FAXDEV_NAME_PREFIX_CHARS - 1] = 0;
    p.deviceCount = count;
    p.deviceIdPrefix = idPrefix;
    p.deviceName = kd::text::Utf16ZToUtf8(prefix, FAXDEV_NAME_PREFIX_CHARS);
    Log("provider <%s> (%s) loaded from %s: %u device(s) <%s>", Shown(p.guid).c_str(),
        Shown(p.friendlyName).c_str(), Shown(p.imageName).c_str(), count,
        Shown(p.deviceName).c_str());
    return true;
}

void Providers::Refresh() {
    std::vector<std::string> keys;
    kd::reg::EnumKey(kd::reg::Root::LocalMachine, FAX_DEVICE_PROVIDERS_KEY, &keys, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    // Every loaded provider is first marked unregistered, and only those whose key name and image
    // still appear are marked again. Device therefore stops offering a provider whose registration
    // was removed or whose ImageName changed.
    for (auto& p : loaded_) p->registered = false;
    for (const std::string& guid : keys) {
        const std::string key = std::string(FAX_DEVICE_PROVIDERS_KEY) + "\\" + guid;
        const std::string image = StringValue(key, "ImageName");
        // A provider counts as the same only when the key name matches under NameEquals and the
        // image path matches exactly. A changed ImageName is loaded as a separate provider.
        auto same = std::find_if(loaded_.begin(), loaded_.end(), [&](const auto& p) {
            return kd::reg::NameEquals(p->guid, guid) && p->imageName == image;
        });
        if (same != loaded_.end()) {
            (*same)->registered = true;
            continue;
        }
        const std::string mark = guid + "|" + image;
        // A pair that failed once is skipped on every later Refresh, so a broken library is
        // neither reloaded nor logged again on each pass.
        if (std::find(refused_.begin(), refused_.end(), mark) != refused_.end()) continue;
        auto p = std::make_unique<Provider>();
        p->guid = guid;
        p->imageName = image;
        p->friendlyName = StringValue(key, "FriendlyName");
        if (!Load(*p)) {
            refused_.push_back(mark);
            continue;  // a half-loaded library stays mapped: its code may have started threads
        }
        loaded_.push_back(std::move(p));
    }
}

Provider* Providers::Device() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& p : loaded_)
        if (p->registered && p->deviceCount > 0) return p.get();
    return nullptr;
}

void Providers::Shutdown() {
    std::lock_guard<std::mutex> guard(lock_);
    // shutdown is null when the library has no FaxDevShutdown.
    for (auto& p : loaded_)
        if (p->shutdown) p->shutdown();
}

}  // namespace kd::faxd
