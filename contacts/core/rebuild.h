// Building the contacts database anew: a complete database in a temporary file beside the live
// one, from every enabled source, which then replaces the live file in one rename. A rebuild that
// fails or is killed leaves the old database whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contacts/core/sources.h"

namespace kd::contacts {

// What one source gave in a rebuild.
struct SourceOutcome {
    std::string name;
    bool enabled = false;
    bool ok = false;
    size_t offered = 0;  // contacts the source found
    size_t stored = 0;   // of them admitted
    std::string error;   // the import error text when it failed
};

struct RebuildReport {
    std::vector<SourceOutcome> sources;
    bool installed = false;  // the new file replaced the live one
    std::string error;       // when it did not: why, in German, for the user
};

// Rebuilds from `sources` (null: the default sources). `owner` owns the message boxes of
// kRebuildShowMessages. Nonzero when the new file was put in place: every statement succeeded,
// the file was synced and renamed over the live one. Otherwise the live file stays as it was,
// the reason is logged and (with kRebuildShowMessages) shown, and no "LastUpdate" changes.
int RebuildContacts(void* owner, uint32_t flags, RebuildReport* report = nullptr,
                    const std::vector<ContactSource*>* sources = nullptr);

// Replaces the database with `count` generated contacts of the test tag.
int CreateTestDatabase(int count);

}  // namespace kd::contacts
