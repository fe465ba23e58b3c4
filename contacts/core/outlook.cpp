// Outlook's automation interface and the Windows address book do not exist on this system. The
// readers keep their checks and tell the user, in the words of a missing program, that the source
// is not installed; the rebuild then carries the source's previous contacts over.
#include <cerrno>
#include <cstdlib>

#include "contacts/core/import_error.h"
#include "contacts/core/sources.h"
#include "platform/registry/registry.h"

namespace kd::contacts {
namespace {

constexpr const char kNotInstalled[] =
    "Microsoft Outlook ist entweder nicht installiert oder die installierte Version wird nicht "
    "unterstützt.";
constexpr const char kUnsupported[] =
    "Die installierte Version von Microsoft Outlook wird nicht unterstützt.";
constexpr const char kAddressBookMissing[] =
    "Das Windows-Adressbuch ist auf diesem System nicht installiert.";

// The major version registered for the automation class, 0 when none.
unsigned RegisteredOutlookVersion() {
    kd::reg::Value value;
    if (!kd::reg::GetValue(kd::reg::Root::ClassesRoot, "Outlook.Application\\CurVer", "", value)) {
        return 0;
    }
    std::string text = value.data.substr(0, 32);
    constexpr std::string_view kPrefix = "Outlook.Application.";
    if (text.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
    return static_cast<unsigned>(std::strtoul(text.c_str() + kPrefix.size(), nullptr, 10));
}

}  // namespace

bool ReadOutlookContacts(ContactCallback, ImportTarget&) {
    unsigned version = RegisteredOutlookVersion();
    if (version == 0) {
        SetImportError(1, kNotInstalled);
        return false;
    }
    if (version < 11) {
        SetImportError(1, kUnsupported);
        return false;
    }
    // A registration without the program behind it: the automation server cannot be started.
    ResetImportError();
    SetImportError(kServerExecFailed);
    return false;
}

bool ReadAddressBook(ContactCallback, ImportTarget&) {
    ResetImportError();
    SetImportError(ENOENT, kAddressBookMissing);
    return false;
}

}  // namespace kd::contacts
