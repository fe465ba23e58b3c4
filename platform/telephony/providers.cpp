/*
 * Keeps the machine hive's list of telephony providers and registers providers in it or removes
 * them. ListProviders reads the subkeys of kProvidersKey and keeps only those with a decimal
 * identifier and a plain file name. lineAddProvider and lineRemoveProvider both consult that list
 * before changing anything. Adding a provider loads its library to check it, reserves an
 * identifier inside one hive modification, runs the provider's install entry point and only then
 * writes the file name. Removing a provider runs its remove entry point before deleting the
 * subkey.
 */
#include "platform/telephony/providers.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/text/control.h"
#include "platform/registry/registry.h"
#include "platform/system/folders.h"
#include "platform/telephony/provider_library.h"

namespace kd::tel {
namespace {

constexpr const char kNextId[] = "NextProviderID";
constexpr const char kFileName[] = "ProviderFileName";

// The user-interface callback handed to install and remove: this service has no dialogs for a
// provider to talk to.
LONG NoUiCallback(DWORD_PTR, DWORD, LPVOID, DWORD) {
    return static_cast<LONG>(LINEERR_OPERATIONUNAVAIL);
}

// Accepts only a decimal number of 1 to 10 digits that is not zero and fits in 32 bits. For
// example, "42" gives 42, while "0" and "4294967296" are refused. The 64-bit accumulator lets a
// ten-digit value above 0xFFFFFFFF be detected instead of wrapping.
bool ParseId(const std::string& name, uint32_t* id) {
    if (name.empty() || name.size() > 10) return false;
    uint64_t v = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v == 0 || v > 0xFFFFFFFFull) return false;
    *id = static_cast<uint32_t>(v);
    return true;
}

LONG Err(uint32_t code) {
    return static_cast<LONG>(code);
}

}  // namespace

std::string ProviderFolder() {
    return kd::sys::MachinePath("/usr/lib/keldora/telephony");
}

std::string ProviderPath(const std::string& fileName) {
    return kd::sys::JoinPath(ProviderFolder(), fileName);
}

bool IsProviderFileName(const std::string& name) {
    // The 255-byte limit and the ban on '/', "." and ".." keep the name a single entry of the
    // provider folder when ProviderPath joins it.
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && !kd::text::HasControlCharacter(name);
}

std::vector<RegisteredProvider> ListProviders() {
    std::vector<RegisteredProvider> out;
    std::vector<std::string> subkeys;
    // A providers key that is missing or cannot be read yields an empty list, not an error.
    if (!kd::reg::EnumKey(kd::reg::Root::LocalMachine, kProvidersKey, &subkeys, nullptr))
        return out;
    for (const std::string& k : subkeys) {
        RegisteredProvider p;
        kd::reg::Value v;
        // Subkeys whose names are not identifiers, or that lack a string file name, are skipped
        // without a message.
        if (!ParseId(k, &p.id)) continue;
        if (!kd::reg::GetValue(kd::reg::Root::LocalMachine, std::string(kProvidersKey) + "\\" + k,
                               kFileName, v))
            continue;
        if (v.type != kd::reg::kTypeString || !IsProviderFileName(v.data)) continue;
        p.fileName = v.data;
        out.push_back(p);
    }
    // The list is sorted by identifier, whatever order EnumKey returned the subkeys in.
    std::sort(out.begin(), out.end(),
              [](const RegisteredProvider& a, const RegisteredProvider& b) { return a.id < b.id; });
    return out;
}

LONG lineAddProvider(LPCSTR lpszProviderFilename, HWND hwndOwner, LPDWORD lpdwPermanentProviderID) {
    if (lpdwPermanentProviderID == nullptr || lpszProviderFilename == nullptr)
        return Err(LINEERR_INVALPOINTER);
    const std::string name = lpszProviderFilename;
    if (!IsProviderFileName(name)) return Err(LINEERR_INVALPARAM);
    const std::string path = ProviderPath(name);
    struct stat st {};
    // The file must exist and be a regular file before it is loaded; a missing file or a directory
    // gives NODRIVER.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err(LINEERR_NODRIVER);
    // Duplicates are judged by file name, so one library cannot be registered under two
    // identifiers.
    for (const RegisteredProvider& p : ListProviders())
        if (p.fileName == name) return Err(LINEERR_NOMULTIPLEINSTANCE);
    std::string why;
    auto lib = ProviderLibrary::Load(path, &why);
    if (!lib) return Err(LINEERR_NODRIVER);

    // The identifier is taken before the provider hears of it, so a failed install never gives
    // the same number to the next provider.
    uint32_t id = 0;
    bool taken = kd::reg::ModifyHive(kd::reg::Root::LocalMachine, [&](kd::reg::Hive& hive) {
        kd::reg::Key* key = hive.Create(kProvidersKey);
        if (key == nullptr) return EINVAL;
        uint32_t next = 0;
        const kd::reg::Value* v = key->FindValue(kNextId);
        // A counter that is missing, is not a DWORD or is zero starts at 1, because 0 is never an
        // identifier.
        if (v == nullptr || !kd::reg::DwordOf(*v, next) || next == 0) next = 1;
        // Never below an identifier in use, whatever an administrator did to the counter.
        for (const kd::reg::Key& sub : key->subkeys) {
            uint32_t used = 0;
            // The result is at least one above the highest identifier in use. For example, a
            // counter of 5 with subkeys 3 and 7 gives 8, in either subkey order.
            if (ParseId(sub.name, &used) && used >= next) next = used + 1;
        }
        // 0xFFFFFFFF is never handed out, so storing next + 1 cannot wrap the counter to 0.
        if (next == 0xFFFFFFFFu) return ENOSPC;
        id = next;
        key->SetValue(kd::reg::DwordValue(kNextId, next + 1));
        return 0;
    });
    if (!taken) return Err(LINEERR_OPERATIONFAILED);

    const TspiEntryPoints& t = lib->tspi();
    if (t.uiProviderInstall) {
        LONG r = t.uiProviderInstall(NoUiCallback, hwndOwner, id);
        // A failing install passes its own code back. The reserved identifier stays used, because
        // the counter was already written.
        if (r != 0) return r;
    }
    const std::string subkey = std::string(kProvidersKey) + "\\" + std::to_string(id);
    if (!kd::reg::SetValue(kd::reg::Root::LocalMachine, subkey,
                           kd::reg::StringValue(kFileName, name))) {
        // errno from the failed hive write is saved across the provider's remove call, so the
        // caller still sees why the write failed.
        const int saved = errno;
        if (t.uiProviderRemove) t.uiProviderRemove(NoUiCallback, hwndOwner, id);
        errno = saved;
        return Err(LINEERR_OPERATIONFAILED);
    }
    *lpdwPermanentProviderID = id;
    return 0;
}

LONG lineRemoveProvider(DWORD dwPermanentProviderID, HWND hwndOwner) {
    std::string fileName;
    for (const RegisteredProvider& p : ListProviders())
        if (p.id == dwPermanentProviderID) fileName = p.fileName;
    // Only entries that ListProviders accepts can be removed; an unknown identifier is refused
    // before any provider code runs.
    if (fileName.empty()) return Err(LINEERR_INVALPARAM);
    std::string why;
    // When the library no longer loads, its remove entry point is skipped and removal goes on to
    // delete the subkey.
    if (auto lib = ProviderLibrary::Load(ProviderPath(fileName), &why)) {
        if (lib->tspi().uiProviderRemove) {
            LONG r = lib->tspi().uiProviderRemove(NoUiCallback, hwndOwner, dwPermanentProviderID);
            if (r != 0) return r;
        }
    }
    const std::string subkey =
        std::string(kProvidersKey) + "\\" + std::to_string(dwPermanentProviderID);
    // A subkey that is already gone (ENOENT) counts as removed.
    if (!kd::reg::DeleteTree(kd::reg::Root::LocalMachine, subkey) && errno != ENOENT)
        return Err(LINEERR_OPERATIONFAILED);
    return 0;
}

}  // namespace kd::tel
