// The destination dialog "ZORV-Client Versand": where a spooled fax goes and when. The send
// scheduler asks through the display interface for every new job without a number; the
// administration window opens it to edit and resend a job. Besides the number it offers the
// recent numbers and addresses, the contacts picker, contact cards dropped onto it, a sending
// time, and buttons to view, save or e-mail the document instead of faxing it.
#pragma once

#include "client/spool/job_list.h"
#include "client/spool/spool_job.h"
#include "common/cpp/display.h"

class QWidget;

namespace kd::ui {

constexpr const char kDestinationWindowName[] = "hv_faxdest_class";
constexpr const char kDestinationTitle[] = "ZORV-Client Versand";
// Control identifiers.
constexpr int kDestSendId = 1;
constexpr int kDestCancelId = 2;
constexpr int kDestDateId = 100;
constexpr int kDestTimeId = 101;
constexpr int kDestNowId = 102;  // "Sofort versenden"
constexpr int kDestNumberId = 103;
constexpr int kDestNameId = 104;
constexpr int kDestMailId = 105;
constexpr int kDestContactId = 106;
constexpr int kDestPreviewId = 107;
constexpr int kDestSaveId = 108;
constexpr int kDestMailButtonId = 109;
constexpr int kDestClientWidth = 480;
constexpr int kDestClientHeight = 430;
// The settings behind the window.
constexpr const char kRecentNumbersSetting[] = "MRUFax";
constexpr const char kRecentMailSetting[] = "MRUEMail";
constexpr const char kDestPlacementSetting[] = "WindowDataDest";

// The question for a job as it stands: its document name, subject, number, name, address and
// sending time, and its job file.
DestinationQuestion QuestionForJob(const kd::spool::SpoolJob& job);

// Shows the dialog for `job` (its document is looked up in `list`'s folder) and waits for the
// user, on the GUI thread, owned by `parent` when given. 1 after "Senden": the question holds the
// trimmed number (or its old one when the field was empty), address, name and the sending time
// (0: at once), and the number and address lead their recent lists. 0 after "Abbrechen", Escape or
// the close box. -1 when the dialog could not be shown (no application object, not the GUI
// thread) or was closed by the program ending, not by the user: nobody answered.
// Nothing of the job file is written here; the caller writes the answer.
int RunDestinationDialog(QWidget* parent, DestinationQuestion& question, kd::spool::JobList& list,
                         const kd::spool::SpoolJob& job);

}  // namespace kd::ui
