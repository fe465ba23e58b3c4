// The fax service as tests meet it: keldora-faxd started in the sandbox, the client library
// loaded by name from the build tree, faxbridge registered, and documents to fax.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "platform/faxservice/fax_interface.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace faxtest {

inline constexpr const char16_t kFaxBridgeGuid[] = u"{3F74CF44-3122-49f0-A9BF-B37D9003EAD0}";

// The folder of the client library in the build tree, for LD_LIBRARY_PATH.
std::string ClientLibraryFolder();
std::string FaxBridgePath();

// The client library's functions, bound once per process.
struct FaxApi {
    PFAXCONNECTFAXSERVERA connect;
    PFAXCLOSE close;
    PFAXFREEBUFFER freeBuffer;
    PFAXSENDDOCUMENTA send;
    PFAXCOMPLETEJOBPARAMSA complete;
    PFAXENUMJOBSA enumJobs;
    PFAXENUMJOBSW enumJobsW;
    PFAXREGISTERSERVICEPROVIDERW registerProvider;
    PFAXUNREGISTERSERVICEPROVIDERW unregisterProvider;
};
const FaxApi& Api();

struct QueuedJob {
    uint32_t id, queueStatus, status;
    std::string user, to;
};
// The queue as FaxEnumJobsA shows it; false with errno when the call failed.
bool ListQueue(std::vector<QueuedJob>* jobs);
// Submits `file` for `number`; the job id, or 0 with errno.
uint32_t Submit(const std::string& file, const char* number);

// A fax image of one small black-and-white page, whole and readable.
std::string MinimalTiff();
// A PDF of `pages` pages with a line of text on each, as a program would write it.
std::string MinimalPdf(int pages);

class FaxService {
  public:
    // Starts the daemon and waits until it listens.
    explicit FaxService(const std::map<std::string, std::string>& env = {});
    ~FaxService();
    bool ok() const { return ok_; }
    std::string Log() const { return proc_ ? proc_->Stderr() : std::string(); }
    bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
        return proc_ && proc_->WaitForOutput(needle, timeout);
    }
    kd::test::ChildProcess& process() { return *proc_; }

  private:
    std::unique_ptr<kd::test::ChildProcess> proc_;
    bool ok_ = false;
};

// A small file system mounted on `folder` (made when missing) while it lives, so a test can fill
// the disk under the service. Needs root.
class SmallDisk {
  public:
    SmallDisk(const std::string& folder, const char* size);
    ~SmallDisk();
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    // Takes all of it but about `left` bytes with a filler file; false when that failed.
    bool Fill(size_t left);
    void Empty();

  private:
    std::string folder_, why_;
    bool mounted_ = false;
};

// Registers faxbridge from the build tree with the fax service (as root).
bool RegisterFaxBridge();

}  // namespace faxtest
