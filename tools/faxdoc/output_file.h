// Outputs of faxdoc are written under a temporary name beside the target and renamed into place
// only when complete: a failed or interrupted run never leaves half a file under the target's
// name, and an existing target stays as it was.
#pragma once

#include <string>

// For output that is built in memory.
bool WriteOutput(const std::string& path, const std::string& data);

// For writers that need a path of their own (libtiff, libpng): write to temp(), then Commit().
class OutputFile {
  public:
    explicit OutputFile(const std::string& target);  // creates the temporary file
    ~OutputFile();                                   // removes it unless committed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool ok() const { return !temp_.empty(); }
    const std::string& temp() const { return temp_; }
    // Flushes the temporary file to disk and renames it over the target. False with errno.
    bool Commit();

  private:
    std::string target_, temp_;
    bool committed_ = false;
};
