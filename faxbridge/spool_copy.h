// The copy of a fax image that the client reads: in the machine's spool folder
// (<public documents>/faxspool), under a name no other job has, created without following a
// link, owned by the fax's user (the owner the fax service gave the queued file: the submitter)
// and readable by that user only, and removed when the object ends, so it never outlives
// FaxDevSend.
#pragma once

#include <sys/types.h>

#include <string>

namespace faxbridge {

class SpoolCopy {
  public:
    SpoolCopy() = default;
    ~SpoolCopy();  // removes the copy
    SpoolCopy(const SpoolCopy&) = delete;
    SpoolCopy& operator=(const SpoolCopy&) = delete;

    // Copies `source` (the fax service's file) under a unique name derived from `fileName`.
    // False with the reason for the log. `maxPath` is the longest path the request can carry.
    bool Make(const std::string& source, const std::string& fileName, size_t maxPath,
              std::string* why);
    const std::string& path() const { return path_; }
    // The fax's user, known once Make succeeded.
    uid_t owner() const { return owner_; }
    void Remove();

  private:
    int dir_ = -1;
    std::string name_, path_;
    uid_t owner_ = 0;
};

}  // namespace faxbridge
