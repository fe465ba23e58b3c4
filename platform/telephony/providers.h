// The telephony providers of this machine: where their libraries live, the list of registered
// providers in the machine hive, and their registration with permanent identifiers.
//
// The list is the key "SOFTWARE\KELDORA\Telephony\Providers" of the machine hive: the value
// "NextProviderID" (the identifier the next registration gets; identifiers are never given
// twice) and one subkey per provider, named by its identifier in decimal, with the string value
// "ProviderFileName". Only plain file names are registered: every provider library lies in the
// provider folder, which only the machine's administrator can write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/telephony/tapi.h"

namespace kd::tel {

inline constexpr const char kProvidersKey[] = "SOFTWARE\\KELDORA\\Telephony\\Providers";

// <machine root>/usr/lib/keldora/telephony: the folder of the provider libraries.
std::string ProviderFolder();
// The full path of a registered file name.
std::string ProviderPath(const std::string& fileName);

struct RegisteredProvider {
    uint32_t id = 0;
    std::string fileName;
};
// The registered providers in the order of their identifiers. Entries whose file name is not a
// plain name are left out (an administrator's typing error must not load some other file).
std::vector<RegisteredProvider> ListProviders();

// True for a file name that may be registered: not empty, at most 255 bytes, no slash, not "."
// or "..", no control characters.
bool IsProviderFileName(const std::string& fileName);

// Registers the provider library `lpszProviderFilename` (a plain name in the provider folder):
// loads it, gives it the next permanent identifier, runs its TUISPI_providerInstall (when it
// has one) with that identifier, and adds it to the list. 0 and the identifier, or a LINEERR_
// value: INVALPOINTER (no out pointer), INVALPARAM (not a plain name), NODRIVER (no such file,
// or not a provider library), NOMULTIPLEINSTANCE (the name is registered already),
// OPERATIONFAILED (the machine hive cannot be written; errno tells why), or what the provider's
// install entry point returned. `hwndOwner` is passed on to the provider.
LONG lineAddProvider(LPCSTR lpszProviderFilename, HWND hwndOwner, LPDWORD lpdwPermanentProviderID);
// Runs the provider's TUISPI_providerRemove and takes it off the list. 0, or LINEERR_INVALPARAM
// for an identifier that is not registered, OPERATIONFAILED when the hive cannot be written.
// A provider whose library has gone is still taken off the list.
LONG lineRemoveProvider(DWORD dwPermanentProviderID, HWND hwndOwner);

}  // namespace kd::tel
