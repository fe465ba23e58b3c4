/*
 * Turns spool job records and stored settings into what the fax administration window shows: row
 * texts, state icons, detail rows, status-bar counts and which toolbar commands apply. ClassifyJob
 * yields both the icon and the counting class, so JobCounts::Add and the icon column agree.
 * JobIsOpen and JobAttempts split TCNT into its closed bit and its attempt count, and the state
 * text, toolbar and detail rules build on them. Texts fall back from job fields to the settings
 * read by ReadDetailSettings.
 */
#include "client/ui/fax_admin_rows.h"

#include <algorithm>
#include <cstdio>

#include "client/protocol/status_texts.h"
#include "client/spool/send_scheduler.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "common/cpp/timetext.h"

namespace kd::ui {

using kd::spool::SpoolJob;

namespace {

// A time field as a date text; a field that is not set stays empty (0 would read as "now").
std::string DateText(uint32_t t) {
    if (t == 0) return {};
    char buf[64];
    return DateTimeText(static_cast<TimeValue>(t), buf, sizeof buf);
}

std::string Decimal(uint32_t n) {
    return std::to_string(n);
}

// A setting that cannot be read gives an empty text, which the detail rows then treat as not set.
std::string SettingText(const char* name) {
    std::string value;
    if (!RegGetString(name, value)) return {};
    return value;
}

}  // namespace

bool JobIsOpen(const SpoolJob& job) {
    return (job.tcnt & kd::spool::kJobClosed) == 0;
}

uint32_t JobAttempts(const SpoolJob& job) {
    return job.tcnt & ~kd::spool::kJobClosed;
}

// The rules are checked in order and the first match wins. An open job with ASYN set gets icon 6
// whatever its STAT is. A job with STAT 0 and neither ASYN nor SEND set falls through to {0,
// Pending}, as does STAT 300. STAT 400 and above gives {5, NotSent}.
JobKind ClassifyJob(const SpoolJob& job) {
    const bool open = JobIsOpen(job);
    if (job.asyn && open) return {6, JobClass::Pending};
    if (job.send && open) return {2, JobClass::Pending};
    if (job.stat >= 1 && job.stat <= 199) return {1, JobClass::Active};
    if (job.stat == 200 || job.stat == 220) return {4, JobClass::Sent};
    if (job.stat == 201) return {3, JobClass::NotSent};
    if (job.stat == 202) return {2, JobClass::Pending};
    if (job.stat < 400) return {0, JobClass::Pending};
    return {5, JobClass::NotSent};
}

std::string JobStateText(const SpoolJob& job, bool transferRunning) {
    if (job.stat == 0) return transferRunning ? "Initialisierung" : "";
    const char* own = kd::spool::GetJobStateText(job.stat);
    std::string text = own ? own : StatusText(static_cast<int>(job.stat));
    // The retry note needs all four conditions. For example, an open job with 2 attempts, STAT 400
    // and SEND set reads "<text>, wird wiederholt". The same job with SEND 0 gets no note.
    if (JobIsOpen(job) && JobAttempts(job) >= 1 && job.stat >= 400 && job.send != 0)
        text += ", wird wiederholt";
    return text;
}

// With DATE 100, UPDT 150 and SEND 300, a job gives 300. If ASYN is set, SEND is ignored and it
// gives 150.
uint32_t JobListTime(const SpoolJob& job) {
    uint32_t t = std::max(job.date, job.updt);
    if (!job.asyn) t = std::max(t, job.send);
    return t;
}

std::string SizeText(int64_t bytes) {
    // Negative sizes are clamped to "0 Byte".
    if (bytes < 1024) return Decimal(static_cast<uint32_t>(std::max<int64_t>(bytes, 0))) + " Byte";
    // A size that would round up to "1024,0 kB" is shown in MB.
    const bool mega = static_cast<double>(bytes) >= 1023.95 * 1024.0;
    const double value = static_cast<double>(bytes) / (mega ? 1024.0 * 1024.0 : 1024.0);
    // One decimal place, written with the German decimal comma.
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string out = text;
    if (size_t dot = out.find('.'); dot != std::string::npos) out[dot] = ',';
    return out + (mega ? " MB" : " kB");
}

const char* JobColumnHeader(int column) {
    static const char* const kHeaders[kJobColumnCount] = {
        "", "Datum", "Rufnummer", "Name", "Dokument", "Seiten", "Versuche", "Status"};
    // An index outside 0..kJobColumnCount-1 gets an empty header instead of reading past the
    // table.
    return column >= 0 && column < kJobColumnCount ? kHeaders[column] : "";
}

std::array<std::string, kJobColumnCount> JobRowTexts(const SpoolJob& job) {
    std::array<std::string, kJobColumnCount> row;
    // The icon column stays an empty string. DateText leaves the date empty when all times are 0.
    row[kColumnDate] = DateText(JobListTime(job));
    row[kColumnNumber] = job.nmbr;
    row[kColumnName] = job.name;
    row[kColumnDocument] = job.dcnm;
    row[kColumnPages] = Decimal(job.pgnm);
    row[kColumnAttempts] = Decimal(JobAttempts(job));
    row[kColumnState] = JobStateText(job);
    return row;
}

DetailSettings ReadDetailSettings() {
    DetailSettings s;
    s.tsid = SettingText("TSID");
    s.clip = SettingText("CLIP");
    s.copyMail = SettingText("FaxCopyMail");
    uint32_t max = RegGetNumber("FaxRepeatMax");
    // A stored 0, or a value that reads as 0, is shown as the default of 5 attempts.
    s.repeatMax = max == 0 ? 5 : max;
    return s;
}

std::vector<std::pair<std::string, std::string>> JobDetailRows(const SpoolJob& job,
                                                               const DetailSettings& settings,
                                                               int64_t imageBytes) {
    std::vector<std::pair<std::string, std::string>> rows;
    // Rufnummer, Seiten, Größe, TSID, Versuche, Bestätigung and Erzeugt always appear. The other
    // rows appear only when their value is present.
    rows.emplace_back("Rufnummer", job.nmbr);
    if (!job.mail.empty()) rows.emplace_back("E-Mail", job.mail);
    if (!job.name.empty()) rows.emplace_back("Empfänger", job.name);
    if (!job.dcnm.empty()) rows.emplace_back("Dokument", job.dcnm);
    rows.emplace_back("Seiten", Decimal(job.pgnm));
    if (imageBytes >= 0) {
        rows.emplace_back("Größe", SizeText(imageBytes));
    } else {
        rows.emplace_back("Größe", "---");
    }
    // A job's own TSID, CLIP and confirmation address take precedence; the setting is used only
    // when the job field is empty.
    const std::string& tsid = !job.tsid.empty() ? job.tsid : settings.tsid;
    rows.emplace_back("TSID", tsid.empty() ? "---" : tsid);
    const std::string& clip = !job.clip.empty() ? job.clip : settings.clip;
    if (!clip.empty()) rows.emplace_back("CLIP", clip);
    rows.emplace_back("Versuche", Decimal(JobAttempts(job)) + "/" + Decimal(settings.repeatMax));
    const std::string& conf = !job.conf.empty() ? job.conf : settings.copyMail;
    rows.emplace_back("Bestätigung", conf.empty() ? "keine" : conf);
    rows.emplace_back("Erzeugt", DateText(job.date));
    if (job.updt) rows.emplace_back("Geändert", DateText(job.updt));
    // Like JobListTime, a server-owned (ASYN) job does not show its SEND time.
    if (job.send && !job.asyn) rows.emplace_back("Senden um", DateText(job.send));
    return rows;
}

void JobCounts::Add(const SpoolJob& job) {
    switch (ClassifyJob(job).counted) {
        case JobClass::Pending:
            ++pending;
            break;
        case JobClass::Active:
            ++active;
            break;
        case JobClass::Sent:
            ++sent;
            break;
        case JobClass::NotSent:
            ++notSent;
            break;
    }
}

std::string StatusBarText(const JobCounts& counts) {
    // For example, 2 pending and 3 sent jobs give " 5 Faxdokumente (2 ausstehend, 3 versandt)".
    // Classes with 0 jobs are left out.
    if (counts.total() == 0) return "0 Faxdokumente";
    std::string parts;
    auto add = [&parts](int n, const char* what) {
        if (n == 0) return;
        if (!parts.empty()) parts += ", ";
        parts += std::to_string(n) + " " + what;
    };
    add(counts.pending, "ausstehend");
    add(counts.active, "aktiv");
    add(counts.sent, "versandt");
    add(counts.notSent, "nicht versandt");
    return " " + std::to_string(counts.total()) + " Faxdokumente (" + parts + ")";
}

ToolbarState ToolbarFor(const std::vector<SpoolJob>& selected, bool haveCurrent) {
    ToolbarState t;
    // Show, save and mail need exactly one selected job and a current job.
    const bool one = selected.size() == 1 && haveCurrent;
    t.show = t.save = t.mail = one;
    // Resend needs exactly one job that is either closed or in the held state.
    t.resend = selected.size() == 1 &&
               (!JobIsOpen(selected[0]) || selected[0].stat == kd::spool::kStateHeld);
    // With nothing selected, cancel and remove keep their false defaults. std::all_of would give
    // true on an empty range.
    if (!selected.empty()) {
        t.cancel = std::all_of(selected.begin(), selected.end(), [](const SpoolJob& j) {
            return JobIsOpen(j) && (j.stat == 0 || j.stat >= 200) &&
                   j.stat != kd::spool::kStateCancelRequested;
        });
        t.remove = std::none_of(selected.begin(), selected.end(),
                                [](const SpoolJob& j) { return JobIsOpen(j); });
    }
    return t;
}

bool ResendAsCopy(const std::string& numberBefore, const std::string& numberAfter,
                  bool asynchronousMode) {
    // In asynchronous mode every resend is a copy. Otherwise, an empty old number never makes a
    // copy, and "ABC" changed to "abc" counts as unchanged.
    if (asynchronousMode) return true;
    return !numberBefore.empty() && !EqualsNoCase(numberBefore, numberAfter);
}

bool AsynchronousModeSet() {
    return RegGetNumber("KXTPAsyncOperation") != 0 || RegGetNumber("KXTPAuthType") == 2;
}

}  // namespace kd::ui
