#include "client/ui/mail_handoff.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QWidget>

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "client/faxdoc/pdf_writer.h"
#include "client/ui/mail_message.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "platform/system/folders.h"
#include "toolkit/message_box.h"

namespace kd::ui {
namespace {

// xdg-email normally ends as soon as the mail program has the message; one that starts the mail
// program in the foreground is not waited for beyond this.
constexpr int kMailWaitMs = 15000;

const char kTitle[] = "ZORV-Client";
const char kNoMailProgram[] =
    "Es ist kein E-Mail-Programm eingerichtet.\nBitte legen Sie ein Standardprogramm für E-Mail "
    "fest und versuchen Sie es noch einmal.";
const char kNoPdf[] = "Das Faxdokument konnte nicht für den E-Mail-Versand umgewandelt werden.";

}  // namespace

int MailFaxDocument(QWidget* owner, kd::spool::JobList& list, const kd::spool::SpoolJob& job,
                    const char* address, const char* name) {
    // The PDFs of earlier hand-offs that every mail program has long read.
    PruneHandOffFolders(static_cast<int64_t>(std::time(nullptr)));
    const MailHandler handler = DefaultMailHandler();
    LogPrintf("MAPI Mailer = %s", handler.name.c_str());
    if (!kd::spool::IsPlainFileName(job.file)) {
        LogPrintf("MAPI Send Mail: job %s has no document", job.jobFile.c_str());
        return 0;
    }
    const std::string attachment = AttachmentName(job.dcnm);
    const std::string folder = MakeHandOffFolder();
    if (folder.empty()) {
        LogSystemError("mail hand-off: mkdtemp", static_cast<uint32_t>(errno));
        ShowMessageBox(owner, kNoPdf, "ZORV-Client Fehler", BoxOk | BoxIconError);
        return 0;
    }
    const std::string pdf = kd::sys::JoinPath(folder, attachment);
    if (TIFFToPDF(list.PathOf(job.file).c_str(), pdf.c_str()) != 1) {
        // A mail without its document would go out unnoticed: the user hears of it instead.
        LogPrintf("MAPI Send Mail: no PDF of %s", job.file.c_str());
        rmdir(folder.c_str());
        ShowMessageBox(owner, kNoPdf, "ZORV-Client Fehler", BoxOk | BoxIconError);
        return 0;
    }
    const std::vector<std::string> argv = XdgEmailArguments(
        MailSubject(job.subj, attachment), pdf,
        MailRecipient(address ? address : "", name ? name : "", IsThunderbird(handler)));
    // The window keeps painting while xdg-email runs, but takes no input meanwhile.
    const bool wasEnabled = owner != nullptr && owner->isEnabled();
    if (wasEnabled) owner->setEnabled(false);
    const int rc = RunAndWait(argv, kMailWaitMs, [] {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    });
    const int startError = errno;
    if (wasEnabled) owner->setEnabled(true);
    if (rc == 0 || rc == -2) {
        if (rc == -2)
            LogPrintf("xdg-email still runs after %d ms, left to the mail program", kMailWaitMs);
        LogPrintf("MAPI Send Mail: OK");
        return 1;
    }
    if (rc == -1) {
        LogSystemError("MAPI Send Mail: xdg-email", static_cast<uint32_t>(startError));
    } else {
        LogPrintf("MAPI Send Mail: Error #%d", rc);
    }
    if (rc == kXdgNoMethod || (rc == -1 && startError == ENOENT) || rc == 127)
        ShowMessageBox(owner, kNoMailProgram, kTitle, BoxOk | BoxIconWarning);
    return 0;
}

}  // namespace kd::ui
