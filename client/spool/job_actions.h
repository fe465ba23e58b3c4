// What a user does to one job (administration window, destination dialog): cancel, restart,
// delete, open the document, save a copy. Each change is written to the job file, which is how
// the other process learns of it.
#pragma once

#include <cstdint>
#include <string>

#include "client/spool/document_parts.h"
#include "client/spool/job_list.h"

namespace kd::spool {

// A job the server owns gets "cancel requested" (212) and is polled at once; any other job is
// cancelled (201) and closed. Returns the result of the write.
bool CancelFaxJob(JobList& list, SpoolJob& job);

// Sets the job back to new. A sent job (200), or any job with `asCopy`, becomes a new job in a
// new file "<base>.NNN.kdj" with a new GUID, sharing the image. Returns the result of the write.
bool RestartFaxJob(JobList& list, SpoolJob& job, bool asCopy);
// The name a copy of `jobFile` gets: the name without its last two extensions, then ".000.kdj"
// to ".999.kdj", the first that is not in `folder` (".999.kdj" when all are).
std::string CopyJobFileName(const std::string& folder, const std::string& jobFile);

// Unlists the job and moves its files to the trash: the image only when no other job uses it,
// the job file and its ".log" companion. Always true; a failed move is logged and the file stays.
bool DeleteFaxJob(JobList& list, const SpoolJob& job);

// Starts the desktop's viewer for the job's image ("xdg-open" with the path as its one argument,
// no shell). True when the opener ran and reported success.
bool OpenFaxDocument(JobList& list, const SpoolJob& job);

// "Fax_<date>" and "_<number>" when the job has one: the name the save dialog proposes.
std::string ProposedSaveName(const SpoolJob& job);
// Writes the job's document to `path`: ".pdf" as a PDF made by `toPdf`, ".tif" as a copy of the
// image (any case of the extension); the target appears whole or not at all. Any other
// extension, or ".pdf" without a converter: false.
bool SaveFaxDocumentAs(JobList& list, const SpoolJob& job, const std::string& path,
                       const PdfConverter& toPdf);

}  // namespace kd::spool
