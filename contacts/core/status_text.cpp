/*
 * Turns timestamps and counts into the German texts of the contacts window's status line.
 */
#include "contacts/core/status_text.h"

#include "common/cpp/textutil.h"
#include "common/cpp/timetext.h"

namespace kd::contacts {

namespace {

std::string Ago(int64_t count, const char* one, const char* many) {
    return count == 1 ? StrFormat("vor 1 %s", one)
                      : StrFormat("vor %lld %s", static_cast<long long>(count), many);
}

}  // namespace

std::string RelativeTimeText(int64_t then, int64_t now) {
    if (then == 0) return "nie";
    int64_t age = now - then;
    // The checks run from the shortest span up, and each needs a non-negative age. An age of 90
    // gives Ago(1, ...), "vor 1 Minute"; 7199 gives "vor 1 Stunde"; a negative age falls through
    // to the date.
    if (age >= 0 && age < 60) return "gerade eben";
    if (age >= 0 && age < 3600) return Ago(age / 60, "Minute", "Minuten");
    if (age >= 0 && age < 86400) return Ago(age / 3600, "Stunde", "Stunden");
    if (age >= 0 && age < 7 * 86400) return Ago(age / 86400, "Tag", "Tagen");
    char buf[64];
    return DateTimeText(static_cast<TimeValue>(then), buf, sizeof buf);
}

std::string UpdateTimeStatus(int64_t lastUpdate, int64_t now) {
    return "Aktualisiert: " + RelativeTimeText(lastUpdate, now);
}

std::string FoundContactsStatus(size_t count) {
    return StrFormat("Gefundene Kontakte: %zu", count);
}

}  // namespace kd::contacts
