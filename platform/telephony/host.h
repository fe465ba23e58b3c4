// The telephony service's side of its providers: loads the registered provider libraries, calls
// their TSPI_ entry points in the order the interface prescribes (version negotiation, device
// enumeration, provider init, per-line negotiation and capabilities), and offers the lines to
// the applications: open and close, make call, dial, drop, call information. Completions and
// line events come back through the procedures the host hands to its providers.
//
// One host per process: the procedures of the interface carry no context pointer, so they reach
// the host through a process-wide pointer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/telephony/provider_library.h"
#include "platform/telephony/tapi.h"

namespace kd::tel {

// The versions this host speaks: the structures of tapi.h are those of 2.2, and nothing older
// than 2.0 knows the fields it reads.
inline constexpr DWORD kHostLowVersion = TAPI_VERSION2_0;
inline constexpr DWORD kHostHighVersion = TAPI_CURRENT_VERSION;

struct HostLine {
    DWORD deviceId = 0;
    DWORD providerId = 0;
    DWORD version = 0;     // negotiated for this line
    std::string name;      // from the line's capabilities (UTF-8)
    std::string provider;  // file name of its provider
};

struct ProviderToLoad {
    DWORD id = 0;      // permanent provider identifier
    std::string path;  // the library
};

class Host {
  public:
    // A line event of a provider, for the line's TAPI handle (HostLine index + 1) and call.
    using EventSink = std::function<void(HTAPILINE htLine, HTAPICALL htCall, DWORD msg,
                                         DWORD_PTR p1, DWORD_PTR p2, DWORD_PTR p3)>;
    // A line for the log: what failed while loading.
    using Reporter = std::function<void(const std::string&)>;

    // The host of this process; null until one is made. Making a second one fails.
    static Host* Instance();
    static std::unique_ptr<Host> Create(EventSink sink, Reporter reporter = {});
    ~Host();  // shuts the providers down
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Loads and initialises each provider; one that fails is reported and left out. The lines
    // of all that came up, numbered from 0 across providers.
    void Load(const std::vector<ProviderToLoad>& providers);
    // The registered providers of the machine.
    void LoadRegistered();
    const std::vector<HostLine>& lines() const { return lines_; }

    // Opens the line for one more user (the provider sees only the first open); the TAPI line
    // handle is the line's index + 1.
    LONG OpenLine(DWORD deviceId);
    LONG CloseLine(DWORD deviceId);
    // Places a call on an open line: `dest` null means "dial later". The host's handle of the
    // call (HTAPICALL) is `htCall`; the provider's comes back in `*hdCall`.
    LONG MakeCall(DWORD deviceId, HTAPICALL htCall, HDRVCALL* hdCall, const char16_t* dest,
                  DWORD countryCode);
    LONG Dial(DWORD deviceId, HDRVCALL hdCall, const char16_t* dest, DWORD countryCode);
    LONG Drop(DWORD deviceId, HDRVCALL hdCall);
    // Fills `info` (its dwTotalSize set by the caller).
    LONG GetCallInfo(DWORD deviceId, HDRVCALL hdCall, LINECALLINFO* info);

    // How long an asynchronous request may take before the host gives up on its completion.
    void SetCompletionTimeoutMs(int ms) { completionTimeoutMs_ = ms; }

  private:
    struct Provider {
        DWORD id = 0;
        DWORD version = 0;
        std::string file;
        std::unique_ptr<ProviderLibrary> lib;
        bool initialised = false;
    };
    struct Line {
        Provider* provider = nullptr;
        HDRVLINE hdLine = 0;
        int opens = 0;
    };

    Host() = default;
    static void Completion(DRV_REQUESTID id, LONG result);
    static void LineEvent(HTAPILINE htLine, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                          DWORD_PTR p3);
    static void PhoneEvent(HTAPIPHONE, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR) {}
    // Runs an entry point that may answer asynchronously: it gets a fresh request identifier;
    // a return of that identifier means "wait for the completion".
    LONG Request(const std::function<LONG(DRV_REQUESTID)>& call);
    Line* OpenedLine(DWORD deviceId);
    void Report(const std::string& line);

    EventSink sink_;
    Reporter reporter_;
    std::vector<std::unique_ptr<Provider>> providers_;
    std::vector<HostLine> lines_;
    std::vector<Line> lineState_;
    std::mutex lineLock_;  // lineState_ opens

    std::mutex requestLock_;
    std::condition_variable requestDone_;
    DRV_REQUESTID nextRequest_ = 1;
    std::map<DRV_REQUESTID, std::pair<bool, LONG>> requests_;  // completed?, result
    int completionTimeoutMs_ = 60000;
};

}  // namespace kd::tel
