// Number hand-over files: another program names the destination of the next print job by
// leaving a one-line text file; the next new job without a number takes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/spool/spool_job.h"

namespace kd::spool {

// Client option bits (setting ClientOptions).
enum : uint32_t {
    kClientNumberFiles = 1,   // "nummer.txt" and "number.txt" in the data folder
    kClientQuestionMark = 2,  // the other program's file; a "?" asks for the destination
};

// The number at the start of a hand-over line: leading blanks dropped, then every character of
// "0123456789 +-#*()[]/?" up to the first other one, at most 31 bytes.
std::string HandOverNumber(std::string_view line);

// Looks for the hand-over files the options name, in their order. The first one that can be
// taken is claimed (renamed away, so two processes never both use it), its first line read and
// the file deleted. True when a file was taken; `number` may still be empty.
bool TakeHandOverNumber(uint32_t clientOptions, std::string& number);

// The rules for a new job: a missing number from a hand-over file; with kClientQuestionMark a
// number holding "?" is cut there and the destination dialog asked for. True when the job changed.
bool ApplyNewJobNumberRules(uint32_t clientOptions, SpoolJob& job);

}  // namespace kd::spool
