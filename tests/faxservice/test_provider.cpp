// A device provider for the fax service's tests: one device that "sends" a job by appending its
// receiver number as a line to the file $KELDORA_TEST_PROVIDER_LOG after
// $KELDORA_TEST_PROVIDER_SEND_MS milliseconds, so a test counts what went out without a client
// or server behind it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/faxservice/fax_interface.h"

namespace {

// Each job returned by FaxDevStartJob is one of these. The state is atomic because
// FaxDevReportStatus reads it while FaxDevSend may be changing it.
struct TestJob {
    std::atomic<DWORD> state{FS_INITIALIZING};
};

// Keeps code units below 0x80 as they are and turns every other unit into '?'. A null pointer
// gives an empty string.
std::string Narrow(LPCWSTR s) {
    std::string out;
    for (; s != nullptr && *s != 0; ++s) out += static_cast<char>(*s < 0x80 ? *s : '?');
    return out;
}

}  // namespace

extern "C" {

FAX_EXPORT BOOL FaxDevInitialize(HLINEAPP, HANDLE, PFAX_LINECALLBACK* lineCallback,
                                 PFAX_SERVICE_CALLBACK) {
    // The provider offers no line callback, so it hands back null when the caller asks for one.
    if (lineCallback != nullptr) *lineCallback = nullptr;
    return TRUE;
}

FAX_EXPORT BOOL FaxDevVirtualDeviceCreation(LPDWORD count, LPWSTR prefix, LPDWORD idPrefix, HANDLE,
                                            ULONG_PTR) {
    const char16_t name[] = u"TestFax";
    // The loop copies all 8 units of "TestFax", including its terminating zero, so `prefix` must
    // have room for 8 units.
    for (size_t i = 0; i < sizeof name / sizeof name[0]; ++i) prefix[i] = name[i];
    *count = 1;
    *idPrefix = 1000;
    return TRUE;
}

// The job lives on the heap until FaxDevEndJob deletes it.
FAX_EXPORT BOOL FaxDevStartJob(HLINE, DWORD, PHANDLE handle, HANDLE, ULONG_PTR) {
    *handle = new TestJob;
    return TRUE;
}

FAX_EXPORT BOOL FaxDevEndJob(HANDLE handle) {
    delete static_cast<TestJob*>(handle);
    return TRUE;
}

FAX_EXPORT BOOL FaxDevSend(HANDLE handle, PFAX_SEND send, PFAX_SEND_CALLBACK) {
    auto* job = static_cast<TestJob*>(handle);
    job->state = FS_TRANSMITTING;
    const char* ms = std::getenv("KELDORA_TEST_PROVIDER_SEND_MS");
    // atol reads a value that is not a number as 0. When the variable is unset, the send does not
    // wait.
    if (ms != nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
    const char* log = std::getenv("KELDORA_TEST_PROVIDER_LOG");
    const std::string line = Narrow(send->ReceiverNumber) + "\n";
    // With no log variable, fd stays -1 and the send ends as FS_FATAL_ERROR.
    int fd = log ? open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    // A short write counts as a failure too, so the log only ever gets whole lines from successful
    // sends.
    const bool written =
        fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) close(fd);
    job->state = written ? FS_COMPLETED : FS_FATAL_ERROR;
    return written ? TRUE : FALSE;
}

FAX_EXPORT BOOL FaxDevReportStatus(HANDLE handle, PFAX_DEV_STATUS status, DWORD size,
                                   LPDWORD required) {
    // `required` is filled before the size check, so a caller can pass a null or short buffer to
    // learn the size it needs.
    if (required != nullptr) *required = sizeof(FAX_DEV_STATUS);
    if (status == nullptr || size < sizeof(FAX_DEV_STATUS)) {
        errno = ERANGE;
        return FALSE;
    }
    *status = FAX_DEV_STATUS{};
    status->SizeOfStruct = sizeof(FAX_DEV_STATUS);
    status->StatusId = static_cast<TestJob*>(handle)->state.load();
    return TRUE;
}

FAX_EXPORT BOOL FaxDevAbortOperation(HANDLE) {
    return TRUE;
}

FAX_EXPORT HRESULT FaxDevShutdown() {
    return S_OK;
}
}
