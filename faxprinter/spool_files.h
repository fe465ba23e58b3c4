// File steps for dropping a job into the spool folder without ever showing a half-written file:
// everything is written under a temporary name the client's scan ignores, flushed to the disk,
// and only then given its real name.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

namespace kd::faxprinter {

// Temporary files start with this and end in ".part": the client only picks up "*.kdj".
constexpr const char* kTempPrefix = ".zorvfax-";

// Creates `path` and its missing parents with `mode`. False with a message.
bool MakeSpoolDirs(const std::string& path, unsigned mode, std::string& error);

// Creates a new empty temporary file in `dir`; its name is returned in `path`, its descriptor
// is the result (-1 with a message on failure).
int CreateTemp(const std::string& dir, std::string& path, std::string& error);

// Copies the rest of `in` into `out`, refusing more than `maxBytes`. Stops early when `cancel`
// becomes non-zero.
bool CopyStream(int in, int out, uint64_t maxBytes, const volatile sig_atomic_t* cancel,
                std::string& error);

bool WriteAll(int fd, const std::string& data, std::string& error);
bool SyncPath(const std::string& path, std::string& error);

// Gives `temp` (in `dir`) the name `name` unless a file of that name exists. Returns 1 when
// done, 0 when the name is taken (the temporary file stays), -1 with a message on failure.
// The folder is synced afterwards so the new name survives a crash.
int PlaceFile(const std::string& temp, const std::string& dir, const std::string& name,
              std::string& error);

std::string SystemError(const std::string& what, int err);

}  // namespace kd::faxprinter
