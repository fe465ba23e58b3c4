// The texts of the contacts window's status line.
#pragma once

#include <cstdint>
#include <string>

namespace kd::contacts {

constexpr const char kStatusUpdating[] = "Aktualisiere Kontakte ...";
constexpr const char kStatusReading[] = "Lese Kontakte ...";

// How long ago `then` was, seen at `now` (Unix seconds): "nie" for 0, "gerade eben" within a
// minute, "vor 5 Minuten", "vor 1 Stunde", "vor 3 Tagen" within a week, else the local date and
// time ("05.03.2024 07:08:09"); a time in the future also gets the date.
std::string RelativeTimeText(int64_t then, int64_t now);
// "Aktualisiert: <relative time>".
std::string UpdateTimeStatus(int64_t lastUpdate, int64_t now);
// "Gefundene Kontakte: <count>".
std::string FoundContactsStatus(size_t count);

}  // namespace kd::contacts
