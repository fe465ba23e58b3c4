/*
 * Runs the provider side of the telephony service. Load takes each provider library through
 * version negotiation, device enumeration and init, numbers its lines after those of earlier
 * providers, and records each line's negotiated version and name. OpenLine and CloseLine count
 * users per line under lineLock_, calling the provider only on the first open and the last close.
 * MakeCall, Dial and Drop go through Request, which hands out request identifiers and waits under
 * requestLock_ for the matching Completion. Completion and LineEvent are static and reach the
 * single host through gHost, so they act only between Create and the host's destruction.
 */
#include "platform/telephony/host.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/telephony/providers.h"
#include "platform/telephony/var_text.h"

namespace kd::tel {
namespace {

// Set by Create and cleared by the destructor; the static procedures the providers call read it to
// find the host.
std::atomic<Host*> gHost{nullptr};

// Only negative returns count as failure; zero and positive values pass.
bool Failed(LONG r) {
    return r < 0;
}

// Eight hex digits of the code's bits for the log; for example, -1 gives "ffffffff".
std::string Hex(LONG r) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(r));
    return buf;
}

// Room for the capabilities of any reasonable line: the fixed part and its texts.
constexpr DWORD kCapsBytes = 4096;

}  // namespace

Host* Host::Instance() {
    return gHost.load();
}

std::unique_ptr<Host> Host::Create(EventSink sink, Reporter reporter) {
    std::unique_ptr<Host> host(new Host());
    Host* expected = nullptr;
    // The exchange succeeds only while no host is registered, so a second Create returns null.
    if (!gHost.compare_exchange_strong(expected, host.get())) return nullptr;
    host->sink_ = std::move(sink);
    host->reporter_ = std::move(reporter);
    return host;
}

// Lines still open are closed before their providers are shut down. gHost is cleared last, so
// completions and events arriving during shutdown still reach this host.
Host::~Host() {
    for (size_t i = 0; i < lineState_.size(); ++i) {
        Line& l = lineState_[i];
        if (l.opens > 0 && l.provider->lib->tspi().lineClose)
            l.provider->lib->tspi().lineClose(l.hdLine);
    }
    for (auto& p : providers_)
        if (p->initialised) p->lib->tspi().providerShutdown(p->version, p->id);
    gHost.store(nullptr);
}

void Host::Report(const std::string& line) {
    if (reporter_) reporter_(line);
}

void Host::LoadRegistered() {
    std::vector<ProviderToLoad> list;
    for (const RegisteredProvider& p : ListProviders())
        list.push_back({p.id, ProviderPath(p.fileName)});
    Load(list);
}

void Host::Load(const std::vector<ProviderToLoad>& list) {
    // Device identifiers continue after the lines already loaded, so a second Load numbers its
    // lines after those of the first.
    DWORD lineBase = static_cast<DWORD>(lines_.size());
    for (const ProviderToLoad& entry : list) {
        std::string why;
        auto lib = ProviderLibrary::Load(entry.path, &why);
        if (!lib) {
            Report("provider " + std::to_string(entry.id) + " not loaded: " + why);
            continue;
        }
        auto p = std::make_unique<Provider>();
        p->id = entry.id;
        p->file = entry.path.substr(entry.path.rfind('/') + 1);
        const TspiEntryPoints& t = lib->tspi();
        DWORD version = 0;
        // INITIALIZE_NEGOTIATION asks for the provider-wide version; one outside the host's range
        // counts as a failure.
        LONG r = t.lineNegotiateTSPIVersion(INITIALIZE_NEGOTIATION, kHostLowVersion,
                                            kHostHighVersion, &version);
        if (Failed(r) || version < kHostLowVersion || version > kHostHighVersion) {
            Report(p->file + ": no common interface version (" + Hex(r) + ")");
            continue;
        }
        DWORD numLines = 0, numPhones = 0;
        // Provider handles count from 1 over the providers that came up. A provider that fails
        // later in this pass is not pushed, so the next one gets the same handle.
        const HPROVIDER hProvider = providers_.size() + 1;
        r = t.providerEnumDevices(entry.id, &numLines, &numPhones, hProvider, LineEvent,
                                  PhoneEvent);
        if (Failed(r)) {
            Report(p->file + ": TSPI_providerEnumDevices failed: " + Hex(r));
            continue;
        }
        // A provider cannot make the service hold an absurd number of lines.
        if (numLines > 64) numLines = 64;
        DWORD options = 0;
        // The provider is told its lines start at lineBase. It is marked initialised, and so shut
        // down later, only if this call succeeds.
        r = t.providerInit(version, entry.id, lineBase, 0, numLines, 0, Completion, &options);
        if (Failed(r)) {
            Report(p->file + ": TSPI_providerInit failed: " + Hex(r));
            continue;
        }
        p->version = version;
        p->initialised = true;
        p->lib = std::move(lib);
        for (DWORD i = 0; i < numLines; ++i) {
            HostLine line;
            line.deviceId = lineBase + i;
            line.providerId = entry.id;
            line.provider = p->file;
            r = t.lineNegotiateTSPIVersion(line.deviceId, kHostLowVersion, kHostHighVersion,
                                           &line.version);
            if (Failed(r)) {
                Report(p->file + ": line " + std::to_string(line.deviceId) +
                       " refused every version: " + Hex(r));
                // The line is still listed, with version 0, which OpenLine refuses; this keeps
                // device identifiers contiguous.
                line.version = 0;
            } else if (t.lineGetDevCaps) {
                // The capabilities go into a zeroed 4096-byte buffer whose total size the provider
                // is told. The used size it reports is clamped to the buffer before the name is
                // read from it.
                std::vector<uint8_t> buf(kCapsBytes, 0);
                auto* caps = reinterpret_cast<LINEDEVCAPS*>(buf.data());
                caps->dwTotalSize = kCapsBytes;
                caps->dwUsedSize = sizeof(LINEDEVCAPS);
                if (!Failed(t.lineGetDevCaps(line.deviceId, line.version, 0, caps))) {
                    DWORD used = caps->dwUsedSize > kCapsBytes ? kCapsBytes : caps->dwUsedSize;
                    line.name = VariableText(buf.data(), used, caps->dwLineNameOffset,
                                             caps->dwLineNameSize, caps->dwStringFormat);
                }
            }
            lines_.push_back(line);
            lineState_.push_back(Line{p.get(), 0, 0});
        }
        lineBase += numLines;
        providers_.push_back(std::move(p));
    }
}

// Returns the line only while it is open. The lock covers just this lookup, and the caller uses
// the line after it is released.
Host::Line* Host::OpenedLine(DWORD deviceId) {
    std::lock_guard<std::mutex> g(lineLock_);
    if (deviceId >= lineState_.size() || lineState_[deviceId].opens == 0) return nullptr;
    return &lineState_[deviceId];
}

LONG Host::OpenLine(DWORD deviceId) {
    std::lock_guard<std::mutex> g(lineLock_);
    if (deviceId >= lineState_.size()) return static_cast<LONG>(LINEERR_BADDEVICEID);
    Line& l = lineState_[deviceId];
    // Checked before any open, so a line whose version negotiation failed never reaches its
    // provider.
    if (lines_[deviceId].version == 0) return static_cast<LONG>(LINEERR_INCOMPATIBLEAPIVERSION);
    if (l.opens == 0) {
        HDRVLINE hd = 0;
        // The provider gets the device identifier and, as the TAPI handle, that identifier plus 1.
        // A failure leaves opens at 0.
        LONG r = l.provider->lib->tspi().lineOpen(deviceId, deviceId + 1, &hd,
                                                  lines_[deviceId].version, LineEvent);
        if (r != 0) return r;
        l.hdLine = hd;
    }
    ++l.opens;
    return 0;
}

LONG Host::CloseLine(DWORD deviceId) {
    std::lock_guard<std::mutex> g(lineLock_);
    if (deviceId >= lineState_.size() || lineState_[deviceId].opens == 0)
        return static_cast<LONG>(LINEERR_INVALLINEHANDLE);
    Line& l = lineState_[deviceId];
    // Example: after two opens, the first close only lowers the count to 1. The second close calls
    // the provider's lineClose and returns its result.
    if (--l.opens > 0) return 0;
    return l.provider->lib->tspi().lineClose(l.hdLine);
}

LONG Host::MakeCall(DWORD deviceId, HTAPICALL htCall, HDRVCALL* hdCall, const char16_t* dest,
                    DWORD countryCode) {
    Line* l = OpenedLine(deviceId);
    if (l == nullptr) return static_cast<LONG>(LINEERR_INVALLINEHANDLE);
    auto fn = l->provider->lib->tspi().lineMakeCall;
    if (!fn) return static_cast<LONG>(LINEERR_OPERATIONUNAVAIL);
    const HDRVLINE hd = l->hdLine;
    // The provider's line handle is copied while the line is known to be open. The lambda runs
    // inside Request with the identifier Request assigns.
    return Request(
        [&](DRV_REQUESTID id) { return fn(id, hd, htCall, hdCall, dest, countryCode, nullptr); });
}

LONG Host::Dial(DWORD deviceId, HDRVCALL hdCall, const char16_t* dest, DWORD countryCode) {
    Line* l = OpenedLine(deviceId);
    if (l == nullptr) return static_cast<LONG>(LINEERR_INVALLINEHANDLE);
    auto fn = l->provider->lib->tspi().lineDial;
    if (!fn) return static_cast<LONG>(LINEERR_OPERATIONUNAVAIL);
    return Request([&](DRV_REQUESTID id) { return fn(id, hdCall, dest, countryCode); });
}

LONG Host::Drop(DWORD deviceId, HDRVCALL hdCall) {
    Line* l = OpenedLine(deviceId);
    if (l == nullptr) return static_cast<LONG>(LINEERR_INVALLINEHANDLE);
    auto fn = l->provider->lib->tspi().lineDrop;
    if (!fn) return static_cast<LONG>(LINEERR_OPERATIONUNAVAIL);
    return Request([&](DRV_REQUESTID id) { return fn(id, hdCall, nullptr, 0); });
}

LONG Host::GetCallInfo(DWORD deviceId, HDRVCALL hdCall, LINECALLINFO* info) {
    Line* l = OpenedLine(deviceId);
    if (l == nullptr) return static_cast<LONG>(LINEERR_INVALLINEHANDLE);
    auto fn = l->provider->lib->tspi().lineGetCallInfo;
    if (!fn) return static_cast<LONG>(LINEERR_OPERATIONUNAVAIL);
    // Synchronous: the provider's result comes straight back, without a request identifier.
    return fn(hdCall, info);
}

LONG Host::Request(const std::function<LONG(DRV_REQUESTID)>& call) {
    DRV_REQUESTID id;
    {
        std::lock_guard<std::mutex> g(requestLock_);
        id = nextRequest_;
        // Request identifiers are positive LONGs: an answer of the identifier itself means
        // "pending", a negative one is an error.
        nextRequest_ = nextRequest_ >= 0x7FFFFFFF ? 1 : nextRequest_ + 1;
        // The entry is made before the provider is called. A completion that arrives before the
        // call returns is therefore recorded, not dropped.
        requests_[id] = {false, 0};
    }
    const LONG r = call(id);
    std::unique_lock<std::mutex> g(requestLock_);
    LONG result = r;
    // Positive means pending and must equal the identifier given; zero and negative results are
    // returned as they are.
    if (r > 0) {
        // Any other positive value is a failure. For the right one, the wait ends when Completion
        // marks the entry done or completionTimeoutMs_ passes. A timed-out entry is still erased
        // below, so a late completion finds nothing.
        if (static_cast<DRV_REQUESTID>(r) != id) {
            result = static_cast<LONG>(LINEERR_OPERATIONFAILED);
        } else if (!requestDone_.wait_for(g, std::chrono::milliseconds(completionTimeoutMs_),
                                          [&] { return requests_[id].first; })) {
            Report("request " + std::to_string(id) + " was never completed");
            result = static_cast<LONG>(LINEERR_OPERATIONFAILED);
        } else {
            result = requests_[id].second;
        }
    }
    requests_.erase(id);
    return result;
}

// Records the result under requestLock_ and wakes every waiter; each waiter checks only its own
// entry.
void Host::Completion(DRV_REQUESTID id, LONG result) {
    Host* h = gHost.load();
    if (h == nullptr) return;
    std::lock_guard<std::mutex> g(h->requestLock_);
    auto it = h->requests_.find(id);
    if (it == h->requests_.end()) return;  // unknown or given up: nobody waits for it
    it->second = {true, result};
    h->requestDone_.notify_all();
}

// Forwards every line event unchanged to the sink. Events that come before a sink is set, or after
// the host is gone, are dropped.
void Host::LineEvent(HTAPILINE htLine, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                     DWORD_PTR p3) {
    Host* h = gHost.load();
    if (h == nullptr || !h->sink_) return;
    h->sink_(htLine, htCall, msg, p1, p2, p3);
}

}  // namespace kd::tel
