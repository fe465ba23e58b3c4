/*
 * Binds the fax client library once, by name, into a process-wide table of function pointers, and
 * drives the command-line file send through that table. BindFaxService fills the table under
 * call_once. FaxService hands it out and logs once when nothing was bound. SendFileToFaxService
 * checks, in order, the installed flag, the needed entries, the arguments, the file and the
 * number, before it connects, completes the job parameters, submits and frees. Error numbers from
 * errno become German texts through ErrorText.
 */
#include "client/app/fax_service_path.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "client/app/command_line.h"
#include "common/cpp/log.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_number.h"
#include "platform/system/folders.h"
#include "platform/system/german_errors.h"

namespace kd::client {

namespace {

// These are written only inside the call_once below. gBound turns true once dlopen succeeded, even
// when single functions are missing.
FaxServiceFunctions gFunctions;
std::once_flag gBindOnce;
bool gBound = false;

const char kNoComponents[] =
    "Der Faxtreiber von ZORV-Client ist beim Faxdienst keldora-faxd nicht eingetragen.  \nBitte "
    "installieren Sie das Paket keldora-client oder tragen Sie den Treiber als root mit "
    "„zorvclient -i“ ein.  ";
// The library name is joined into the text at compile time by literal concatenation.
const char kNoLibrary[] = "Die Datei '" FAX_CLIENT_LIBRARY "' konnte nicht geladen werden.";
const char kFileNotFound[] = "Die angegebene Datei konnte nicht gefunden werden.";
const char kFileUnreadable[] = "Die angegebene Datei kann nicht gelesen werden.";
const char kUnsupportedType[] =
    "Versand fehlgeschlagen. Für den angegebenen Dokumententyp  \nist kein geeignetes "
    "Anzeigeprogramm installiert.";
const char kQuotaExceeded[] =
    "Versand fehlgeschlagen. Ihre Faxe in der Warteschlange haben die erlaubte Anzahl oder "
    "Größe erreicht. Bitte warten Sie, bis Ihre Faxe versendet sind.";
const char kDiskFull[] =
    "Versand fehlgeschlagen. Die Festplatte des Faxdienstes ist voll; das Dokument konnte "
    "nicht\nabgelegt werden. Bitte geben Sie Speicherplatz frei und senden Sie es erneut.";
const char kTooLarge[] =
    "Versand fehlgeschlagen. Das Dokument ist zu groß für den Faxversand (höchstens 2000 "
    "Seiten\nund 256 MB).";
const char kBusy[] =
    "Versand fehlgeschlagen. Es werden bereits zwei Ihrer Dokumente für den Faxversand "
    "umgewandelt.\nBitte senden Sie dieses Dokument, wenn diese fertig sind.";

// F is the function pointer type of the entry. A missing symbol is logged and leaves the entry
// null, which callers test before use.
template <typename F>
void BindOne(void* lib, const char* name, F* entry) {
    *entry = reinterpret_cast<F>(dlsym(lib, name));
    if (*entry == nullptr) LogPrintf("%s: function <%s> not found", FAX_CLIENT_LIBRARY, name);
}

// "%s\n%s (Fehler %u)"; the errors the service gives for a document have texts of their own.
std::string ErrorText(const char* lead, int error) {
    // These error numbers replace the lead sentence with a text of their own. Any other error
    // gives the lead, a line break, the German system error text and the number, such as
    // "...\n<text> (Fehler 13)".
    if (error == FAX_ERROR_INVALID_DATA) return kUnsupportedType;
    if (error == EDQUOT) return kQuotaExceeded;
    if (error == ENOSPC) return kDiskFull;
    if (error == EFBIG) return kTooLarge;
    if (error == EBUSY) return kBusy;
    return std::string(lead) + "\n" + GermanSystemError(error) + " (Fehler " +
           std::to_string(error) + ")";
}

}  // namespace

int BindFaxService() {
    std::call_once(gBindOnce, [] {
        // RTLD_NOW resolves every symbol while loading. RTLD_LOCAL keeps the library's symbols out
        // of the global namespace.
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
    // Later calls skip the lambda and give the same answer without loading again.
    return gBound ? 1 : 0;
}

const FaxServiceFunctions& FaxService() {
    static std::once_flag said;
    // The note is logged once per process, by whichever caller first finds the library unbound.
    if (!gBound) std::call_once(said, [] { LogPrintf("%s not found", FAX_CLIENT_LIBRARY); });
    return gFunctions;
}

int SendFileToFaxService(const std::string& args, const char* usage, const FaxUi& ui) {
    const FaxServiceFunctions& f = FaxService();
    // FSP_Installed is the flag the installation writes. While it is 0 the driver is not
    // registered, and nothing else is tried.
    if (RegGetNumber("FSP_Installed") == 0) {
        ui.message(kNoComponents, kFaxSendErrorTitle, true);
        return 1;
    }
    // All five entries used below must be there, or the send stops before touching the service.
    if (!gBound || !f.connectFaxServerA || !f.completeJobParamsA || !f.sendDocumentA || !f.close ||
        !f.freeBuffer) {
        ui.message(kNoLibrary, kFaxSendErrorTitle, true);
        return 1;
    }
    std::string file, number, why;
    switch (ParseFileSendArguments(args, file, number, &why)) {
        // Asking for the usage shows it without the error icon and ends with exit code 0.
        case FileSendWords::Usage:
            ui.message(usage, "ZORV-Client", false);
            return 0;
        case FileSendWords::Invalid:
            ui.message(why, kFaxSendErrorTitle, true);
            return 1;
        case FileSendWords::Ok:
            break;
    }
    // The program works in its own folder; a relative name means the caller's.
    if (!file.empty() && file[0] != '/') {
        // The relative name is joined to PWD only when PWD is absolute. Otherwise it stays
        // relative. The path check applies to relative names only.
        const char* pwd = std::getenv("PWD");
        if (pwd != nullptr && pwd[0] == '/') file = kd::sys::JoinPath(pwd, file);
        if (std::string problem = FileSendPathProblem(file); !problem.empty()) {
            ui.message(problem, kFaxSendErrorTitle, true);
            return 1;
        }
    }
    struct stat st {};
    // A missing file has its own text. Any other stat failure shows the unreadable text with the
    // system error and its number.
    if (stat(file.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT)
            ui.message(kFileNotFound, kFaxSendErrorTitle, true);
        else
            ui.message(std::string(kFileUnreadable) + "\n" + GermanSystemError(e) + " (Fehler " +
                           std::to_string(e) + ")",
                       kFaxSendErrorTitle, true);
        return 1;
    }
    if (number.empty()) {
        // With no number given, the window is prefilled with the last used one from MRUFax. A
        // cancel ends with 0 and sends nothing.
        char buf[128] = {};
        RegGetString("MRUFax", buf, sizeof buf);
        if (ui.askNumber("Fax versenden", buf, sizeof buf) != 1) return 0;
        number = buf;
    }
    // The number window takes what the command line does; a pasted line break or an old
    // MRUFax value is refused the same way.
    kd::fax::NumberProblem refused = kd::fax::NumberProblem::None;
    // On success the check yields the number in its checked form. On refusal, `refused` names the
    // reason for the German message.
    const std::optional<kd::fax::FaxNumber> recipient = kd::fax::FaxNumber::Check(number, &refused);
    if (!recipient) {
        ui.message(kd::fax::GermanNumberProblem(refused, number), kFaxSendErrorTitle, true);
        return 1;
    }
    // The checked form is stored before the send, so the next prefill also passes the check.
    RegSetString(true, "MRUFax", recipient->c_str());

    HANDLE fax = nullptr;
    if (!f.connectFaxServerA(nullptr, &fax)) {
        ui.message(ErrorText("Verbindung zu Faxdienst fehlgeschlagen.", errno), kFaxSendErrorTitle,
                   true);
        return 1;
    }
    PFAX_JOB_PARAMA params = nullptr;
    PFAX_COVERPAGE_INFOA cover = nullptr;
    if (!f.completeJobParamsA(&params, &cover)) {
        // errno is saved before LogPrintf, which may change it.
        const int e = errno;
        LogPrintf("Faxparameterabfrage fehlgeschlagen");
        ui.message(ErrorText("Faxparameterabfrage fehlgeschlagen.", e), kFaxSendErrorTitle, true);
    } else {
        // The number's text stays owned by `recipient`, which lives until after the send call.
        params->RecipientNumber = recipient->c_str();
        params->ScheduleAction = JSA_NOW;
        DWORD id = 0;
        if (!f.sendDocumentA(fax, file.c_str(), params, nullptr, &id)) {
            const int e = errno;
            LogPrintf("Versand fehlgeschlagen");
            ui.message(ErrorText("Versand fehlgeschlagen:", e), kFaxSendErrorTitle, true);
        } else {
            LogPrintf("fax job %u submitted to the fax service for <%s>", id, recipient->c_str());
        }
    }
    // The buffers are freed and the connection closed on every path past the connect. Once
    // connected, the exit code is 0 and failures are reported only by message and log.
    if (params) f.freeBuffer(params);
    if (cover) f.freeBuffer(cover);
    f.close(fax);
    return 0;
}

// The account name only goes into the log. The connection is opened and closed at once, to show
// the service answers for this user.
void PrepareFaxAccount() {
    const FaxServiceFunctions& f = FaxService();
    if (!f.connectFaxServerA || !f.close) return;
    char account[128] = {};
    HostAndUserName(account, sizeof account);
    HANDLE fax = nullptr;
    if (!f.connectFaxServerA(nullptr, &fax)) {
        LogSystemError("fax service not reachable for this user:", static_cast<uint32_t>(errno));
        return;
    }
    f.close(fax);
    LogPrintf("fax service reachable, faxes are queued as <%s>", account);
}

// True only when FaxCfgApp could be read and is not empty.
bool FaxConsoleConfigured() {
    char app[260] = {};
    return RegGetString("FaxCfgApp", app, sizeof app) && app[0] != '\0';
}

}  // namespace kd::client
