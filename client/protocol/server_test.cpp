/*
 * Runs the client's background contact with the server and handles the options answer. A thread
 * started by StartServerTest owns a copy of the Transmitter. It builds a ServerProbe whose probe
 * runs RunOptionsProbe, waits for the installed ready check, then ticks about once a second until
 * StopServerTest clears g_running. ServerProbe::Tick decides from LastContact, the period and a
 * forced time, which OnNetworkUpdate may set through g_probe. A finished options record goes to
 * HandleOptionsResponse, which stores the body, parses it as JSON and may pass an http or https
 * address to OpenUrlWithDesktop.
 */
#include "client/protocol/server_test.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/text/control.h"
#include "client/protocol/protocol_state.h"
#include "client/protocol/transmit.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/system/files.h"

extern char** environ;

namespace {

std::atomic<bool> g_running{false};
// Points at the ServerProbe on the loop thread's stack while the loop runs, null otherwise;
// OnNetworkUpdate reads it to force a probe.
std::atomic<ServerProbe*> g_probe{nullptr};
std::mutex g_readyLock;
// Set by SetServerTestReadyCheck; g_readyLock guards it because the loop thread copies it while
// another thread may replace it.
std::function<bool()> g_ready;

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Frees a record whose waiter gave up, once its transfer has ended.
struct Abandoned {
    TransferRequest* record;
    ThreadHandle* thread;
};
// Runs on its own thread: it blocks until the abandoned transfer thread returns and only then
// frees the record, so the transfer never writes into freed memory.
void ReapAbandoned(void* parameter) {
    std::unique_ptr<Abandoned> a(static_cast<Abandoned*>(parameter));
    WaitThread(a->thread, kWaitForever);
    CloseThread(a->thread);
    FreeOptionsProbe(a->record);
}

}  // namespace

// Clamps the setting to 60..1680 seconds, with 0 giving the 600-second default: 30 gives 60, 900
// stays 900 and 3000 gives 1680.
uint32_t ProbePeriodSeconds(uint32_t kxtpTimeout) {
    if (kxtpTimeout == 0) return 600;
    if (kxtpTimeout < 60) return 60;
    if (kxtpTimeout > 1680) return 1680;
    return kxtpTimeout;
}

void ServerProbe::Start() {
    period_ = ProbePeriodSeconds(RegGetNumber("KXTPTimeout"));
    forced_.store(kNoForcedProbe);
}

// Example with a period of 600: a last contact at 1000 and now at 1500 give 500 < 600, so with no
// forced time nothing happens. A forced time of 1502 makes the tick at 1503 probe.
bool ServerProbe::Tick() {
    time_t now = now_();
    time_t forced = forced_.load();
    if (now - LastContact() < static_cast<time_t>(period_) &&
        (forced == kNoForcedProbe || now <= forced))
        return false;
    // Cleared before the probe runs, so a NetworkUpdate that arrives during the probe keeps its
    // new forced time for a later tick.
    forced_.store(kNoForcedProbe);
    probe_();
    // Read after the probe returns, which may take a while, so the next period counts from the end
    // of the probe.
    SetLastContact(now_());
    return true;
}

void ServerProbe::NetworkUpdate(int delaySeconds) {
    char server[256] = {};
    RegGetString("FaxServerName", server, sizeof server);
    // Only a client without a configured server is forced to probe; with a server set, the normal
    // period applies.
    if (Trim(server).empty()) forced_.store(now_() + delaySeconds);
    LogPrintf("SSDP network update");
}

TransferRequest* StartOptionsProbe(const Transmitter& transmit, ThreadHandle** thread) {
    auto* record = new TransferRequest{};
    record->kind = kKindOptions;
    // A nonzero value marks the transfer as running; Transfer::Finish stores 0 and then sets done.
    record->thread = 1;  // running; the transfer clears it
    *thread = transmit.Start(record);
    if (*thread == nullptr) {
        LogSystemError("pthread_create(TransmitFileThread):", static_cast<uint32_t>(errno));
        // When no thread started, nothing else holds the record, so it is freed here.
        delete record;
        return nullptr;
    }
    return record;
}

void AbandonOptionsProbe(TransferRequest* record, ThreadHandle* thread) {
    auto* job = new Abandoned{record, thread};
    if (ThreadHandle* reaper = StartThread(ReapAbandoned, job)) {
        CloseThread(reaper);
    } else {
        // Without a reaper the record must stay alive for its transfer: leave it.
        LogSystemError("pthread_create(ReapAbandoned):", static_cast<uint32_t>(errno));
        delete job;
    }
}

TransferRequest* RunOptionsProbe(const Transmitter& transmit,
                                 const std::function<bool()>& keepWaiting) {
    ThreadHandle* thread = nullptr;
    TransferRequest* record = StartOptionsProbe(transmit, &thread);
    if (record == nullptr) return nullptr;
    for (;;) {
        // The transfer stores done last, just before it may lower the connection count, so the
        // join below returns promptly.
        if (LoadField(record->done) != 0) {
            WaitThread(thread, kWaitForever);  // it only returns now
            CloseThread(thread);
            return record;
        }
        // done is read again after the thread is seen to end, so a thread that set done between
        // the two checks still hands its record back. Otherwise the thread ended without
        // finishing, and the record is freed here.
        if (WaitThread(thread, 0) && LoadField(record->done) == 0) {
            CloseThread(thread);
            FreeOptionsProbe(record);
            return nullptr;
        }
        // An empty keepWaiting never stops the wait, so the background probe waits until its
        // transfer ends.
        if (keepWaiting && !keepWaiting()) break;
        SleepMs(100);
    }
    AbandonOptionsProbe(record, thread);
    return nullptr;
}

void FreeOptionsProbe(TransferRequest* record) {
    if (record == nullptr) return;
    FreeTransferBody(*record);
    delete record;
}

void SetServerTestReadyCheck(std::function<bool()> ready) {
    std::lock_guard<std::mutex> hold(g_readyLock);
    g_ready = std::move(ready);
}

namespace {

void TestServerThread(void* parameter) {
    // Owns the heap copy made by StartServerTest; the probe lambda refers to it for the lifetime
    // of this function.
    const std::unique_ptr<const Transmitter> transmit(static_cast<const Transmitter*>(parameter));
    g_running.store(true);
    ServerProbe probe([] { return time(nullptr); },
                      [&transmit] {
                          uint32_t status = 0;
                          if (TransferRequest* r = RunOptionsProbe(*transmit, {})) {
                              status = r->status;
                              HandleOptionsResponse(*r);
                              FreeOptionsProbe(r);
                              LogPrintf("connect to server, status %d", static_cast<int>(status));
                          } else {
                              LogPrintf("TestServer() timeout");
                          }
                          return status;
                      });
    probe.Start();
    g_probe.store(&probe);
    std::function<bool()> ready;
    {
        std::lock_guard<std::mutex> hold(g_readyLock);
        ready = g_ready;
    }
    // Waits up to 50 × 100 ms = 5 seconds for the ready check. It does not wait at all when no
    // check is installed, and it stops early when the loop is stopped.
    for (int i = 0; ready && i < 50 && !ready() && g_running.load(); ++i) SleepMs(100);
    // LastContact starts at 0, so the first tick usually probes at once.
    while (g_running.load()) {
        probe.Tick();
        // Sleeps one second in 100 ms steps, so a stop ends the sleep early instead of after the
        // full second.
        for (int i = 0; i < 10 && g_running.load(); ++i) SleepMs(100);
    }
    g_probe.store(nullptr);
    g_running.store(false);
}

}  // namespace

ThreadHandle* StartServerTest(const Transmitter& transmit) {
    // The thread owns this copy and deletes it. On a failed start it is deleted here, and errno is
    // kept for the caller.
    auto* copy = new Transmitter(transmit);
    ThreadHandle* thread = StartThread(TestServerThread, copy);
    if (thread == nullptr) {
        const int saved = errno;
        delete copy;
        errno = saved;
    }
    return thread;
}

void StopServerTest() {
    g_running.store(false);
}
bool ServerTestRunning() {
    return g_running.load();
}

void OnNetworkUpdate() {
    // Seeded once from the steady clock and shared by all callers, hence the lock around each
    // draw.
    static std::minstd_rand random(
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    static std::mutex randomLock;
    int delay;
    {
        std::lock_guard<std::mutex> hold(randomLock);
        // random() % 5 gives a delay of 0 to 4 seconds.
        delay = static_cast<int>(random() % 5);
    }
    if (ServerProbe* probe = g_probe.load())
        probe->NetworkUpdate(delay);
    else
        LogPrintf("SSDP network update");
}

int HandleOptionsResponse(const TransferRequest& record) {
    const char* body = TransferBody(record);
    if (record.status != 200 || body == nullptr) return 0;
    // A bodyLength of 0 means the body is measured as a C string.
    std::string text(body, record.bodyLength != 0 ? record.bodyLength : std::strlen(body));
    // The answer is kept for administrators; a folder we may not write to is no error.
    kd::sys::WriteFileAtomic("options-response.txt", text);
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        LogPrintf("error parsing json options response: %s", e.what());
        return 0;
    }
    // A body that parses but has no OPENLINK object, or whose URL is not a string, still returns
    // 1.
    if (root.is_object()) {
        auto link = root.find("OPENLINK");
        if (link != root.end() && link->is_object()) {
            auto url = link->find("URL");
            if (url != link->end() && url->is_string()) OpenUrlWithDesktop(url->get<std::string>());
        }
    }
    return 1;
}

bool OpenUrlWithDesktop(const std::string& url) {
    // The address comes from the server: only web pages, and nothing that the opener could take
    // for an option or another kind of target.
    bool web = StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
    // Any control character rules the address out, even when it has a web scheme.
    if (kd::text::HasControlCharacter(url)) web = false;
    if (!web || url.size() > 2048) {
        LogPrintf("options response: not opening \"%s\" (only http and https addresses)",
                  url.substr(0, Utf8PrefixLength(url, 200)).c_str());
        return false;
    }
    // argv needs writable char pointers, so the URL is copied.
    std::string arg = url;
    char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
    pid_t pid = -1;
    // posix_spawnp searches PATH and returns the error number instead of setting errno.
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    if (rc != 0) {
        LogSystemError("xdg-open", static_cast<uint32_t>(rc));
        return false;
    }
    LogPrintf("open %s", url.c_str());
    // Reap the opener so it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        // Retries only when a signal interrupts the wait.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}
