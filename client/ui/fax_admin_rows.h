// What the fax administration window shows of the jobs, as pure functions of the job records and
// the settings: the row texts and state icon of each job, the detail rows of the selected one,
// the status bar line, which toolbar commands apply to a selection, and whether a resent job
// becomes a copy. Nothing here touches a widget, so every rule is tested on its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/spool/spool_job.h"

namespace kd::ui {

// How a job is counted in the status bar.
enum class JobClass { Pending, Active, Sent, NotSent };

// The state icon (0 to 6) and the counting class of a job: the first rule that applies.
struct JobKind {
    int icon = 0;
    JobClass counted = JobClass::Pending;
    bool operator==(const JobKind&) const = default;
};
JobKind ClassifyJob(const kd::spool::SpoolJob& job);

// True while the job may still be sent (TCNT without its closed bit).
bool JobIsOpen(const kd::spool::SpoolJob& job);
// TCNT without the closed bit: the attempts shown in the list.
uint32_t JobAttempts(const kd::spool::SpoolJob& job);

// The state column: the scheduler's text of the state, else the server status text; a failed
// open job that will be tried again gets ", wird wiederholt". STAT 0 shows "Initialisierung"
// while a transfer runs for the job, otherwise nothing.
std::string JobStateText(const kd::spool::SpoolJob& job, bool transferRunning = false);

// The time the "Datum" column shows: the latest of DATE, UPDT and, unless the server owns the
// job, SEND.
uint32_t JobListTime(const kd::spool::SpoolJob& job);

// Columns of the job list.
enum JobColumn : int {
    kColumnIcon = 0,
    kColumnDate,
    kColumnNumber,
    kColumnName,
    kColumnDocument,
    kColumnPages,
    kColumnAttempts,
    kColumnState,
    kJobColumnCount
};
// A size as the user reads it: "999 Byte", "2,1 kB", "3,4 MB" (1 kB = 1024 bytes).
std::string SizeText(int64_t bytes);

// The header texts, column by column.
const char* JobColumnHeader(int column);
// The texts of a job's row (the icon column is empty).
std::array<std::string, kJobColumnCount> JobRowTexts(const kd::spool::SpoolJob& job);

// The settings the detail rows fall back on.
struct DetailSettings {
    std::string tsid;        // TSID
    std::string clip;        // CLIP
    std::string copyMail;    // FaxCopyMail
    uint32_t repeatMax = 5;  // FaxRepeatMax (5 when not set)
};
DetailSettings ReadDetailSettings();

// The detail rows of the selected job, in their order, as (caption, value). `imageBytes` is the
// size of the job's image, negative when it cannot be had (the row then reads "---").
std::vector<std::pair<std::string, std::string>> JobDetailRows(const kd::spool::SpoolJob& job,
                                                               const DetailSettings& settings,
                                                               int64_t imageBytes);

// The jobs of the list counted by class.
struct JobCounts {
    int pending = 0;
    int active = 0;
    int sent = 0;
    int notSent = 0;
    int total() const { return pending + active + sent + notSent; }
    void Add(const kd::spool::SpoolJob& job);
};
// "0 Faxdokumente", or " <n> Faxdokumente (<the counts that are not 0>)".
std::string StatusBarText(const JobCounts& counts);

// The toolbar's commands.
enum AdminCommand : int {
    kCmdShowDocument = 103,   // "Anzeigen"
    kCmdSaveDocument = 104,   // "Speichern"
    kCmdMailDocument = 105,   // "E-Mail"
    kCmdDeleteJobs = 106,     // "Löschen"
    kCmdResendJob = 107,      // "Wiederholen"
    kCmdAdminSettings = 108,  // "Einstellungen"
    kCmdCancelJobs = 109,     // "Abbrechen"
};

// Which commands apply: `selected` are the jobs of the selected rows, `haveCurrent` whether a
// current job is shown (exactly one row selected).
struct ToolbarState {
    bool show = false;
    bool save = false;
    bool mail = false;
    bool resend = false;
    bool cancel = false;
    bool remove = false;
    bool settings = true;
    bool operator==(const ToolbarState&) const = default;
};
ToolbarState ToolbarFor(const std::vector<kd::spool::SpoolJob>& selected, bool haveCurrent);

// Whether a job the user sends again becomes a new job (copy) rather than being reset in place:
// when the number was not empty and the user changed it (compared without case), or when the
// server takes jobs over (asynchronous mode). A sent job is always copied by the restart itself.
bool ResendAsCopy(const std::string& numberBefore, const std::string& numberAfter,
                  bool asynchronousMode);
// KXTPAsyncOperation not 0 or KXTPAuthType 2.
bool AsynchronousModeSet();

}  // namespace kd::ui
