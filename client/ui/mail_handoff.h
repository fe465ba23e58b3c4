// Sending a fax document by e-mail instead: the job's image as a PDF in a private temporary
// folder, handed to the user's mail program through xdg-email with subject, recipient and
// attachment, so that its compose window opens filled in. Nothing of the job changes.
#pragma once

#include "client/spool/job_list.h"
#include "client/spool/spool_job.h"

class QWidget;

namespace kd::ui {

// Hands `job` (its image in `list`'s folder) to the mail program. `address` may be null or
// without an at sign: the mail then has no recipient. `name` (may be null) is the recipient's
// display name. 1 when the mail program took the hand-off, 0 on an error (logged; a missing
// mail program is also told in a message box owned by `owner`). GUI thread only.
int MailFaxDocument(QWidget* owner, kd::spool::JobList& list, const kd::spool::SpoolJob& job,
                    const char* address, const char* name);

}  // namespace kd::ui
