// Keeping in touch with the server: a background probe (an options request) whenever the server
// has not been contacted for the probe period, or soon after the network changed while no server
// is configured; and the handling of the options answer, which may ask the client to open a web
// page.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "client/protocol/transmit.h"
#include "common/cpp/sysutil.h"
#include "common/fax/transfer_request.h"

// KXTPTimeout in seconds: 0 gives 600, below 60 gives 60, above 1680 gives 1680.
uint32_t ProbePeriodSeconds(uint32_t kxtpTimeout);

// No forced probe time.
inline constexpr time_t kNoForcedProbe = static_cast<time_t>(~static_cast<uint64_t>(0) >> 1);

// The probe's decisions, with the clock and the probe itself injected so tests need no waiting.
class ServerProbe {
  public:
    using Clock = std::function<time_t()>;
    // Runs one options probe and returns the finished record's status (0: no server answered).
    using Probe = std::function<uint32_t()>;
    ServerProbe(Clock now, Probe probe) : now_(std::move(now)), probe_(std::move(probe)) {}

    // Reads the period from KXTPTimeout.
    void Start();
    // One pass of the loop: probes when the period has passed since the last contact or the
    // forced time has passed. True when it probed.
    bool Tick();
    // The network changed: with no FaxServerName, probe `delaySeconds` from now.
    void NetworkUpdate(int delaySeconds);
    time_t forcedTime() const { return forced_.load(); }
    uint32_t period() const { return period_; }

  private:
    Clock now_;
    Probe probe_;
    uint32_t period_ = 600;
    std::atomic<time_t> forced_{kNoForcedProbe};
};

// One options request on a thread of its own, waited for every 100 ms for at most `timeoutMs`.
// Returns the record once done (the caller frees it with FreeOptionsProbe), else null (the record
// then stays with its thread). Logs "ThreadStart(TransmitFileThread):" when no thread starts.
// `keepWaiting` is asked every 100 ms; false stops the wait (for the interactive probe).
TransferRequest* RunOptionsProbe(const Transmitter& transmit,
                                 const std::function<bool()>& keepWaiting);
void FreeOptionsProbe(TransferRequest* record);
// The pieces of RunOptionsProbe for callers that wait their own way (the interactive probe):
// starts the request (null and the log line when no thread starts) ...
TransferRequest* StartOptionsProbe(const Transmitter& transmit, ThreadHandle** thread);
// ... and, when the caller gives up waiting, leaves the record to its transfer, which frees it
// once it has ended.
void AbandonOptionsProbe(TransferRequest* record, ThreadHandle* thread);

// Starts the background probe loop on a thread of its own, probing with `transmit`: the handle,
// or null (errno set) when no thread starts. The loop runs until StopServerTest.
ThreadHandle* StartServerTest(const Transmitter& transmit);
// Clears the running flag; the loop notices within a second.
void StopServerTest();
bool ServerTestRunning();
// Until this returns true (or 5 seconds passed) the loop waits before its first probe: the
// program installs a check for its tray window.
void SetServerTestReadyCheck(std::function<bool()> ready);

// The handler discovery calls when the network changed: with no FaxServerName, a probe follows
// in 0 to 4 seconds. Logs "SSDP network update".
void OnNetworkUpdate();

// For a finished options record with status 200 and a body: writes the body to
// "options-response.txt" in the current folder, parses it as JSON and opens "OPENLINK"."URL".
// 1 when the body was parsed, 0 otherwise.
int HandleOptionsResponse(const TransferRequest& record);

// Opens a web page with the desktop's opener: xdg-open started with the URL as its only
// argument, without a shell. Only http and https addresses are opened (the address comes from
// the server). True when the opener was started.
bool OpenUrlWithDesktop(const std::string& url);
