#include "client/app/fax_service_path.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/cpp/display.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"

namespace kd::client {

namespace {

FaxServiceFunctions gFunctions;
std::once_flag gBindOnce;
bool gBound = false;
std::atomic<bool> gQueueDeniedShown{false};

const char kNoComponents[] = "Die Systemkomponenten für Faxversand  \nsind nicht installiert.";
const char kNoLibrary[] = "Die Datei '" FAX_CLIENT_LIBRARY "' konnte nicht geladen werden.";
const char kFileNotFound[] = "Die angegebene Datei konnte nicht gefunden werden.";
const char kUnsupportedType[] =
    "Versand fehlgeschlagen. Für den angegebenen Dokumententyp  \nist kein geeignetes "
    "Anzeigeprogramm installiert.";
const char kDiskFull[] =
    "Versand fehlgeschlagen. Die Festplatte des Faxdienstes ist voll; das Dokument konnte "
    "nicht\nabgelegt werden. Bitte geben Sie Speicherplatz frei und senden Sie es erneut.";
const char kTooLarge[] =
    "Versand fehlgeschlagen. Das Dokument ist zu groß für den Faxversand (höchstens 2000 "
    "Seiten\nund 256 MB).";
const char kBusy[] =
    "Versand fehlgeschlagen. Es werden bereits zwei Ihrer Dokumente für den Faxversand "
    "umgewandelt.\nBitte senden Sie dieses Dokument, wenn diese fertig sind.";
const char kQueueDenied[] =
    "Betrieb in Multiuserumgebung, aber Zugriff auf Faxwarteschlange verweigert.";

template <typename F>
void BindOne(void* lib, const char* name, F* entry) {
    *entry = reinterpret_cast<F>(dlsym(lib, name));
    if (*entry == nullptr) LogPrintf("%s: function <%s> not found", FAX_CLIENT_LIBRARY, name);
}

// "%s\n%s (Fehler %u)"; the errors the service gives for a document have texts of their own.
std::string ErrorText(const char* lead, int error) {
    if (error == FAX_ERROR_INVALID_DATA) return kUnsupportedType;
    if (error == ENOSPC) return kDiskFull;
    if (error == EFBIG) return kTooLarge;
    if (error == EBUSY) return kBusy;
    char system[256];
    FormatSystemError(static_cast<uint32_t>(error), system, sizeof system);
    return std::string(lead) + "\n" + system + " (Fehler " + std::to_string(error) + ")";
}

// Digits and '+' only.
std::string DialDigits(std::string_view s) {
    std::string out;
    for (char c : s)
        if ((c >= '0' && c <= '9') || c == '+') out += c;
    return out;
}

}  // namespace

int BindFaxService() {
    std::call_once(gBindOnce, [] {
        void* lib = dlopen(FAX_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        // Said when a path needs the service, not here: every start binds, "-e" included,
        // which must write nothing when no client runs.
        if (lib == nullptr) return;
        gBound = true;
        FaxServiceFunctions& f = gFunctions;
        BindOne(lib, "FaxRegisterServiceProviderW", &f.registerServiceProviderW);
        BindOne(lib, "FaxUnregisterServiceProviderW", &f.unregisterServiceProviderW);
        BindOne(lib, "FaxConnectFaxServerA", &f.connectFaxServerA);
        BindOne(lib, "FaxConnectFaxServerW", &f.connectFaxServerW);
        BindOne(lib, "FaxSendDocumentA", &f.sendDocumentA);
        BindOne(lib, "FaxSendDocumentW", &f.sendDocumentW);
        BindOne(lib, "FaxCompleteJobParamsA", &f.completeJobParamsA);
        BindOne(lib, "FaxCompleteJobParamsW", &f.completeJobParamsW);
        BindOne(lib, "FaxEnumJobsA", &f.enumJobsA);
        BindOne(lib, "FaxEnumJobsW", &f.enumJobsW);
        BindOne(lib, "FaxClose", &f.close);
        BindOne(lib, "FaxFreeBuffer", &f.freeBuffer);
    });
    return gBound ? 1 : 0;
}

const FaxServiceFunctions& FaxService() {
    static std::once_flag said;
    if (!gBound) std::call_once(said, [] { LogPrintf("%s not found", FAX_CLIENT_LIBRARY); });
    return gFunctions;
}

int SendFileToFaxService(const std::string& args, const char* usage, const FaxUi& ui) {
    const FaxServiceFunctions& f = FaxService();
    if (RegGetNumber("FSP_Installed") == 0) {
        ui.message(kNoComponents, kFaxSendErrorTitle, true);
        return 1;
    }
    if (!gBound || !f.connectFaxServerA || !f.completeJobParamsA || !f.sendDocumentA || !f.close ||
        !f.freeBuffer) {
        ui.message(kNoLibrary, kFaxSendErrorTitle, true);
        return 1;
    }
    std::string file, number;
    for (const std::string& word : Tokenize(args, " ")) {
        // Options start with '-' or '/'; here a file's path starts with '/' too, so a slash
        // word is an option only when it holds no further slash (as the command line reads it).
        if (word[0] == '-' || (word[0] == '/' && word.find('/', 1) == std::string::npos)) continue;
        if (file.empty())
            file = word.substr(0, 259);
        else if (number.empty())
            number = word.substr(0, 127);
    }
    if (file.empty()) {
        ui.message(usage, "ZORV-Client", false);
        return 0;
    }
    // The program works in its own folder; a relative name means the caller's.
    if (file[0] != '/') {
        const char* pwd = std::getenv("PWD");
        if (pwd != nullptr && pwd[0] == '/') file = kd::sys::JoinPath(pwd, file);
    }
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        ui.message(kFileNotFound, kFaxSendErrorTitle, true);
        return 1;
    }
    if (number.empty()) {
        char buf[128] = {};
        RegGetString("MRUFax", buf, sizeof buf);
        if (ui.askNumber("Fax versenden", buf, sizeof buf) != 1) return 0;
        number = buf;
    }
    RegSetString(true, "MRUFax", number.c_str());

    HANDLE fax = nullptr;
    if (!f.connectFaxServerA(nullptr, &fax)) {
        ui.message(ErrorText("Verbindung zu Faxdienst fehlgeschlagen.", errno), kFaxSendErrorTitle,
                   true);
        return 1;
    }
    PFAX_JOB_PARAMA params = nullptr;
    PFAX_COVERPAGE_INFOA cover = nullptr;
    if (!f.completeJobParamsA(&params, &cover)) {
        const int e = errno;
        LogPrintf("Faxparameterabfrage fehlgeschlagen");
        ui.message(ErrorText("Faxparameterabfrage fehlgeschlagen.", e), kFaxSendErrorTitle, true);
    } else {
        params->RecipientNumber = number.c_str();
        params->ScheduleAction = JSA_NOW;
        DWORD id = 0;
        if (!f.sendDocumentA(fax, file.c_str(), params, nullptr, &id)) {
            const int e = errno;
            LogPrintf("Versand fehlgeschlagen");
            ui.message(ErrorText("Versand fehlgeschlagen:", e), kFaxSendErrorTitle, true);
        } else {
            LogPrintf("fax job %u submitted to the fax service for <%s>", id, number.c_str());
        }
    }
    if (params) f.freeBuffer(params);
    if (cover) f.freeBuffer(cover);
    f.close(fax);
    return 0;
}

void ResetFaxQueueReport() {
    gQueueDeniedShown = false;
}

int CheckFaxQueue(TransferRequest& slot) {
    const FaxServiceFunctions& f = FaxService();
    if (!f.connectFaxServerA || !f.enumJobsA || !f.close || !f.freeBuffer) return 0;
    char account[128];
    if (!GetUserNameSam(account, sizeof account)) return 0;
    std::string_view to(slot.to, strnlen(slot.to, sizeof slot.to));
    if (!to.empty() && to[0] == 'T') to.remove_prefix(1);
    std::string dest = DialDigits(to);

    auto denied = [](int e) {
        if (e == FAX_ERROR_ACCESS_DENIED && !gQueueDeniedShown.exchange(true))
            ShowError(kQueueDenied);
    };
    HANDLE fax = nullptr;
    if (!f.connectFaxServerA(nullptr, &fax)) {
        const int e = errno;
        LogSystemError("CheckFaxQueue: FaxConnectFaxServer():", static_cast<uint32_t>(e));
        denied(e);
        return 0;
    }
    PFAX_JOB_ENTRYA jobs = nullptr;
    DWORD count = 0;
    if (!f.enumJobsA(fax, &jobs, &count)) {
        const int e = errno;
        LogSystemError("CheckFaxQueue: FaxEnumJobs():", static_cast<uint32_t>(e));
        // Here the service lets every user connect and decides who may list the queue.
        denied(e);
        f.close(fax);
        return 0;
    }
    LogPrintf("check fax jobs: user=<%s>, dest=<%s>", account, dest.c_str());
    int matches = 0;
    int zerosRemoved = 0;
    for (DWORD i = 0; i < count; ++i) {
        const FAX_JOB_ENTRYA& j = jobs[i];
        if (j.JobType != JT_SEND) continue;
        const char* user = j.UserName ? j.UserName : "";
        const char* number = j.RecipientNumber ? j.RecipientNumber : "";
        LogPrintf(" id=%08x queue=%08x status=%08x user=<%s> dest=<%s>", j.JobId, j.QueueStatus,
                  j.Status, user, number);
        if ((j.QueueStatus != JS_PENDING && j.QueueStatus != JS_INPROGRESS) ||
            j.Status != FPS_INITIALIZING || !EqualsNoCase(user, account))
            continue;
        // A number dialled with its trunk prefix matches one stored without it.
        while (zerosRemoved < 2 && !dest.empty() && dest[0] == '0') {
            dest.erase(0, 1);
            ++zerosRemoved;
        }
        if (dest.empty() || !EndsWithNoCase(DialDigits(number), dest)) continue;
        uint32_t crc = Crc32Update(j.JobId, user, std::strlen(user) + 1);
        crc = Crc32Update(crc, number, std::strlen(number) + 1);
        StoreField(slot.tag, crc);
        ++matches;
    }
    if (count > 0)
        LogPrintf("%d job%s matching", matches, matches == 1 ? "" : "s");
    else
        LogPrintf("no fax jobs in queue");
    if (jobs) f.freeBuffer(jobs);
    f.close(fax);
    return matches > 0 ? 1 : 0;
}

void PrepareFaxAccount() {
    const FaxServiceFunctions& f = FaxService();
    if (!f.connectFaxServerA || !f.close) return;
    char account[128] = {};
    GetUserNameSam(account, sizeof account);
    HANDLE fax = nullptr;
    if (!f.connectFaxServerA(nullptr, &fax)) {
        LogSystemError("fax service not reachable for this user:", static_cast<uint32_t>(errno));
        return;
    }
    f.close(fax);
    LogPrintf("fax service reachable, faxes are queued as <%s>", account);
}

bool FaxConsoleConfigured() {
    char app[260] = {};
    return RegGetString("FaxCfgApp", app, sizeof app) && app[0] != '\0';
}

}  // namespace kd::client
