// "Speichern" of the destination dialog and the administration window: the save dialog for a
// job's document, as PDF or as the TIFF image itself.
#pragma once

#include "client/spool/job_list.h"
#include "client/spool/spool_job.h"

class QWidget;

namespace kd::ui {

constexpr const char kSaveDocumentTitle[] = "Faxdokument speichern";

// Asks for a file name ("Fax_<date>_<number>.pdf" proposed; PDF or TIFF, by the chosen
// extension) and writes the job's document there. 1 when a file was written, 0 when the user
// cancelled or writing failed (the failure is told in a message box). GUI thread only.
int SaveFaxDocument(QWidget* owner, kd::spool::JobList& list, const kd::spool::SpoolJob& job);

}  // namespace kd::ui
