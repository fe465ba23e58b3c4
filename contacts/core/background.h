// What runs around the database: the settings migration done when the library is loaded, and the
// background update that keeps the database current. Time is injected, so tests never wait.
#pragma once

#include <cstdint>
#include <functional>

namespace kd::contacts {

constexpr uint32_t kSettingsLayoutVersion = 5;
constexpr uint32_t kDefaultUpdatePeriod = 3600;

// Brings the settings to the current layout: a first load asks for surname-first names and a
// one-hour period; every source gets its type and stays off until the user chooses it. Settings
// of earlier versions that switch on a source this system does not have (a mail program's
// automation interface, the system address book) are switched off, with one line in the log
// each; everything else of them stays.
void MigrateContactsSettings();

struct UpdateHooks {
    std::function<int64_t()> now;                 // Unix seconds
    std::function<bool(unsigned seconds)> sleep;  // false: stop the loop
    std::function<void()> rebuild;                // no owner, every source read fully
};

// The update thread's work: a rebuild at the start when "Contacts\Options" asks for it, the start
// time as "Contacts\LastUpdate", then once a minute a rebuild when periodic updates are on and the
// period since the last update has passed. Settings are read anew on every pass.
void RunUpdateLoop(const UpdateHooks& hooks);

}  // namespace kd::contacts
