// The shared library `contacts`: its exports, and the settings migration done when it is loaded.
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "common/cpp/log.h"
#include "common/cpp/phone_numbers.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "contacts/core/background.h"
#include "contacts/core/contacts_ui.h"
#include "contacts/core/item_types.h"
#include "contacts/core/rebuild.h"
#include "contacts/lib/contacts_api.h"

namespace {

using namespace kd::contacts;

std::atomic<bool> gUpdateStarted{false};

void UpdateThread(void*) {
    try {
        UpdateHooks hooks;
        hooks.now = ContactsNow;
        hooks.sleep = [](unsigned seconds) {
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            return true;
        };
        hooks.rebuild = [] { RebuildContacts(nullptr, kRebuildReadFully); };
        RunUpdateLoop(hooks);
    } catch (...) {
        LogPrintf("Contacts update thread ended by an exception");
    }
}

// The library's start: settings to the current layout and the telephone location's defaults.
// It runs on the first call of any export rather than from a load-time constructor: the base
// library linked in here keeps its state in globals of its own, and the loader constructs those
// only after the constructors of this library's own objects. (The import error record is
// thread-local storage, which needs no start.)
std::once_flag gReady;

void EnsureReady() {
    std::call_once(gReady, [] {
        try {
            MigrateContactsSettings();
            InitLocation();
        } catch (...) {
            LogPrintf("Contacts library: settings migration failed");
        }
    });
}

}  // namespace

extern "C" {

int32_t InitContacts(void) {
    EnsureReady();
    // A second update thread would only double every rebuild.
    if (gUpdateStarted.exchange(true)) return 1;
    ThreadHandle* thread = StartThread(UpdateThread, nullptr);
    if (!thread) {
        LogSystemError("StartThread contacts update", static_cast<uint32_t>(errno));
        gUpdateStarted = false;
        return 1;
    }
    CloseThread(thread);
    return 1;
}

int32_t UpdateContacts(void* owner, uint32_t flags) {
    EnsureReady();
    try {
        return RebuildContacts(owner, flags) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

uint32_t GetContactsLastSyncInfo(void) {
    EnsureReady();
    return RegGetNumber(kSettingLastUpdate);
}

int32_t CreateTestDatabase(int32_t count) {
    EnsureReady();
    try {
        return kd::contacts::CreateTestDatabase(count) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
