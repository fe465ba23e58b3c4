// The copy of a fax image that the client reads: in the machine's spool folder
// (<public documents>/faxspool), under a name no other job has, created without following a
// link, readable by as few users as the fax service lets us tell, and removed when the object
// ends, so it never outlives FaxDevSend.
#pragma once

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
    void Remove();

  private:
    int dir_ = -1;
    std::string name_, path_;
};

}  // namespace faxbridge
