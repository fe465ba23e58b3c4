// An output file that appears under its name only when it is complete: the writer fills a
// temporary file in the same folder, and Commit() flushes it to disk and renames it into place.
// A reader (the spool scan, a mail program, the user) never sees half a document, and a failed
// write leaves whatever was there before.
#pragma once

#include <string>

namespace kd::faxdoc {

class StagedFile {
  public:
    StagedFile() = default;
    ~StagedFile();  // removes the temporary file unless it was committed
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Creates the temporary file beside `path` (mode 0666 less the umask, like any new file).
    // False with errno set when the folder does not take it.
    bool Create(const std::string& path);
    // Where the writer writes until Commit().
    const std::string& tempPath() const { return temp_; }
    // fsync and rename onto the final name. False with errno set; the temporary file is then
    // removed.
    bool Commit();
    // Removes the temporary file now.
    void Discard();
    // The writer is done: commits when everything was written, discards otherwise, and logs
    // what went wrong under the final name `path`. True when the file is in place.
    bool Finish(bool written, const std::string& path);

  private:
    std::string final_;
    std::string temp_;
};

}  // namespace kd::faxdoc
