// Registering device providers with the fax service: the machine hive's key of the service, one
// subkey per provider. Only root may change it; the service takes a new registration into use
// with its next job.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text/control.h"
#include "base/text/utf.h"
#include "platform/faxservice/fax_interface.h"
#include "platform/registry/registry.h"

namespace {

BOOL Fail(int e) {
    errno = e;
    return FALSE;
}

bool ValidGuid(const std::string& g) {
    return !g.empty() && g.find('\\') == std::string::npos && kd::reg::IsValidKeyName(g) &&
           !kd::text::HasControlCharacter(g);
}

std::string KeyOf(const std::string& guid) {
    return std::string(FAX_DEVICE_PROVIDERS_KEY) + "\\" + guid;
}

}  // namespace

extern "C" {

FAX_EXPORT BOOL FaxRegisterServiceProviderW(LPCWSTR DeviceProvider, LPCWSTR FriendlyName,
                                            LPCWSTR ImageName, LPCWSTR TspName) {
    if (geteuid() != 0) return Fail(FAX_ERROR_ACCESS_DENIED);
    const std::string guid = kd::text::Utf16ZToUtf8(DeviceProvider);
    const std::string friendly = kd::text::Utf16ZToUtf8(FriendlyName);
    const std::string image = kd::text::Utf16ZToUtf8(ImageName);
    const std::string tsp = kd::text::Utf16ZToUtf8(TspName);
    if (!ValidGuid(guid) || friendly.empty() || image.empty() || image[0] != '/' ||
        kd::text::HasControlCharacter(friendly) || kd::text::HasControlCharacter(image) ||
        kd::text::HasControlCharacter(tsp))
        return Fail(FAX_ERROR_INVALID_PARAMETER);
    if (access(image.c_str(), R_OK) != 0) return Fail(FAX_ERROR_FILE_NOT_FOUND);
    const std::string key = KeyOf(guid);
    // One locked change of the hive: the service never reads a half-written registration.
    const bool ok = kd::reg::ModifyHive(kd::reg::Root::LocalMachine, [&](kd::reg::Hive& hive) {
        kd::reg::Key* k = hive.Create(kd::reg::HiveKeyPath(kd::reg::Root::LocalMachine, key));
        if (k == nullptr) return EINVAL;
        k->SetValue(kd::reg::StringValue("FriendlyName", friendly));
        k->SetValue(kd::reg::StringValue("ImageName", image));
        k->SetValue(kd::reg::StringValue("ProviderName", tsp));
        return 0;
    });
    return ok ? TRUE : FALSE;
}

FAX_EXPORT BOOL FaxUnregisterServiceProviderW(LPCWSTR DeviceProvider) {
    if (geteuid() != 0) return Fail(FAX_ERROR_ACCESS_DENIED);
    const std::string guid = kd::text::Utf16ZToUtf8(DeviceProvider);
    if (!ValidGuid(guid)) return Fail(FAX_ERROR_INVALID_PARAMETER);
    return kd::reg::DeleteTree(kd::reg::Root::LocalMachine, KeyOf(guid)) ? TRUE : FALSE;
}

}  // extern "C"
