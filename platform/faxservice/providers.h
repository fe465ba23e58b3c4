// The device providers of the fax service: registered in the machine hive under the fax
// service's key (one subkey per provider with ImageName and FriendlyName), loaded with dlopen,
// initialised once, and asked for their virtual devices.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/faxservice/fax_interface.h"

namespace kd::faxd {

struct Provider {
    std::string guid;          // the registration's key name
    std::string friendlyName;  // FriendlyName
    std::string imageName;     // ImageName: the library's absolute path
    void* module = nullptr;
    PFAXDEVINITIALIZE initialize = nullptr;
    PFAXDEVVIRTUALDEVICECREATION createDevices = nullptr;
    PFAXDEVSTARTJOB startJob = nullptr;
    PFAXDEVENDJOB endJob = nullptr;
    PFAXDEVSEND send = nullptr;
    PFAXDEVREPORTSTATUS reportStatus = nullptr;
    PFAXDEVABORTOPERATION abort = nullptr;
    PFAXDEVSHUTDOWN shutdown = nullptr;
    DWORD deviceCount = 0;
    DWORD deviceIdPrefix = 0;
    std::string deviceName;  // the name prefix the provider gave its devices
    bool registered = true;  // false once its registration has gone: no new jobs
};

class Providers {
  public:
    // Reads the registrations again and loads those not loaded yet (a library that fails to load
    // is tried again on a later call only when its registration changes). Logs what it does.
    void Refresh();
    // The provider with a device to run a job on (the first registered one), or null.
    Provider* Device();
    // Calls every loaded provider's FaxDevShutdown. The libraries stay loaded.
    void Shutdown();

  private:
    bool Load(Provider& p);
    std::mutex lock_;
    // Never shrinks: a provider's functions may still run on a job thread.
    std::vector<std::unique_ptr<Provider>> loaded_;
    std::vector<std::string> refused_;  // "guid|image" of registrations that did not load
};

}  // namespace kd::faxd
