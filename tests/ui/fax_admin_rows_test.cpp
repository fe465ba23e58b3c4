// The rules of the fax administration's rows, details, status line and toolbar, without a window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ui/fax_admin_rows.h"

namespace kd::ui {
namespace {

using kd::spool::SpoolJob;

// Builds a job from the four fields the rules look at. pgnm is 1, which is why the details report
// "Seiten=1".
SpoolJob Job(uint32_t stat, uint32_t tcnt, uint32_t send = 0, uint32_t asyn = 0) {
    SpoolJob j;
    j.stat = stat;
    j.tcnt = tcnt;
    j.send = send;
    j.asyn = asyn;
    j.pgnm = 1;
    return j;
}

// One expected outcome per job: the icon index, the class the status line counts the job in, and
// the state text.
struct KindRow {
    const char* what;
    SpoolJob job;
    int icon;
    JobClass counted;
    const char* text;
};

// The order of the rules matters. STAT 602 with one attempt and a SEND time waits for a repeat,
// while the same STAT with the closed bit set counts as not sent even though a SEND is left over.
// With no attempt counted yet, the text drops ", wird wiederholt".
TEST(FaxAdminRows, EveryJobGetsTheIconClassAndTextOfTheFirstRuleThatApplies) {
    const uint32_t closed = kd::spool::kJobClosed;
    const KindRow rows[] = {
        {"new", Job(0, 0), 0, JobClass::Pending, ""},
        {"server owns it, open", Job(120, 1, 0, 1), 6, JobClass::Pending, "Wird versandt"},
        {"server owns it, closed", Job(400, closed | 1, 0, 1), 5, JobClass::NotSent,
         "Fehlerhafte Anfrage"},
        {"cancel requested", Job(212, 0, 1700000000, 1), 6, JobClass::Pending,
         "Abbruch angefordert"},
        {"waits for a repeat", Job(602, 1, 1700000900), 2, JobClass::Pending,
         "Gegenstelle besetzt, wird wiederholt"},
        {"waits for its sending time", Job(0, 0, 1700000900), 2, JobClass::Pending, ""},
        {"failed before any attempt counted", Job(602, 0, 1700000900), 2, JobClass::Pending,
         "Gegenstelle besetzt"},
        {"being sent", Job(103, 0), 1, JobClass::Active, "Daten werden übertragen"},
        {"running without a code", Job(108, 0), 1, JobClass::Active, "Verbindung wird aufgebaut"},
        {"sent", Job(200, closed | 1), 4, JobClass::Sent, "Versand erfolgreich"},
        {"passed on", Job(220, closed | 1), 4, JobClass::Sent, "Der Auftrag wurde weitergereicht"},
        {"cancelled", Job(201, closed), 3, JobClass::NotSent, "Versand abgebrochen"},
        {"held", Job(202, 0), 2, JobClass::Pending, "Im Wartezustand"},
        {"taken by the server, between polls", Job(210, 0), 0, JobClass::Pending,
         "Auftrag in Warteschlange übernommen"},
        {"failed for good", Job(404, closed | 1), 5, JobClass::NotSent, "Funktion nicht verfügbar"},
        {"time-out", Job(408, closed | 5), 5, JobClass::NotSent, "Zeitüberschreitung"},
        {"failed, closed, SEND left over", Job(602, closed | 5, 1700000900), 5, JobClass::NotSent,
         "Gegenstelle besetzt"},
    };
    for (const KindRow& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ClassifyJob(r.job), (JobKind{r.icon, r.counted}));
        EXPECT_EQ(JobStateText(r.job), r.text);
    }
    // The second argument turns a new job's empty state text into "Initialisierung".
    EXPECT_EQ(JobStateText(Job(0, 0), true), "Initialisierung");
}

TEST(FaxAdminRows, RowTextsShowTheLatestTimeAndAttemptsWithoutTheClosedBit) {
    SpoolJob j = Job(200, kd::spool::kJobClosed | 3);
    j.nmbr = "0409999";
    j.name = "Erika Mustermann";
    j.pgnm = 12;
    j.dcnm = "Angebot Mai.pdf";
    j.date = 1700000000;
    j.updt = 1700000100;
    j.send = 1700000200;
    // With no ASYN, the latest of DATE, UPDT and SEND is listed, here SEND.
    EXPECT_EQ(JobListTime(j), 1700000200u);
    j.asyn = 1;  // the server's job: its SEND is only the next poll
    EXPECT_EQ(JobListTime(j), 1700000100u);
    const auto row = JobRowTexts(j);
    EXPECT_EQ(row[kColumnIcon], "");
    EXPECT_EQ(row[kColumnDate].size(), 19u) << row[kColumnDate];  // dd.mm.yyyy hh:mm:ss
    EXPECT_EQ(row[kColumnNumber], "0409999");
    EXPECT_EQ(row[kColumnName], "Erika Mustermann");
    EXPECT_EQ(row[kColumnDocument], "Angebot Mai.pdf");
    EXPECT_EQ(row[kColumnPages], "12");
    // TCNT carries the closed bit, yet the attempts column shows only the count, 3.
    EXPECT_EQ(row[kColumnAttempts], "3");
    EXPECT_EQ(row[kColumnState], "Versand erfolgreich");
    // A job without any time shows no date (0 would read as now).
    EXPECT_EQ(JobRowTexts(Job(0, 0))[kColumnDate], "");
}

std::vector<std::string> Captions(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<std::string> c;
    for (const auto& r : rows) c.push_back(r.first + "=" + r.second);
    return c;
}

TEST(FaxAdminRows, DetailsFallBackOnTheSettingsAndLeaveOutWhatIsNotSet) {
    // As used below, the first setting stands in for the job's TSID, the third for its
    // confirmation address, and the fourth is the maximum number of attempts shown after the
    // slash.
    DetailSettings settings{"+49 30 1111", "", "", 5};
    SpoolJob j = Job(602, 2, 1700000900);
    j.nmbr = "0409999";
    j.date = 1700000000;
    // The last argument is the size in bytes: 2560 / 1024 gives "2,5 kB". Further down, -1 shows
    // as "---".
    auto rows = Captions(JobDetailRows(j, settings, 2560));
    // Eight rows: the fields that are not set (mail, name, document, CLIP) are left out.
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0], "Rufnummer=0409999");
    EXPECT_EQ(rows[1], "Seiten=1");
    EXPECT_EQ(rows[2], "Größe=2,5 kB");
    EXPECT_EQ(rows[3], "TSID=+49 30 1111");
    EXPECT_EQ(rows[4], "Versuche=2/5");
    EXPECT_EQ(rows[5], "Bestätigung=keine");
    EXPECT_EQ(rows[6].substr(0, 8), "Erzeugt=");
    EXPECT_EQ(rows[7].substr(0, 10), "Senden um=");

    // Everything set on the job itself; the server's job has no "Senden um".
    j.mail = "erika@example.org";
    j.name = "Erika";
    j.dcnm = "Angebot";
    j.tsid = "JOB-TSID";
    j.clip = "0301234";
    j.conf = "chef@example.org";
    j.updt = 1700000050;
    j.asyn = 1;
    j.tcnt = kd::spool::kJobClosed | 4;
    // This is the server's job, so there is no "Senden um" row. Its UPDT adds a "Geändert" row as
    // the last one.
    rows = Captions(JobDetailRows(j, {"", "", "kopie@example.org", 9}, -1));
    const std::vector<std::string> want = {"Rufnummer=0409999", "E-Mail=erika@example.org",
                                           "Empfänger=Erika",   "Dokument=Angebot",
                                           "Seiten=1",          "Größe=---",
                                           "TSID=JOB-TSID",     "CLIP=0301234",
                                           "Versuche=4/9",      "Bestätigung=chef@example.org"};
    ASSERT_EQ(rows.size(), want.size() + 2);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[i], want[i]);
    EXPECT_EQ(rows[want.size()].substr(0, 8), "Erzeugt=");
    EXPECT_EQ(rows[want.size() + 1].rfind("Geändert=", 0), 0u);
    // The settings' confirmation address stands in for a job without one.
    j.conf.clear();
    // Row 9 is the confirmation row of the ten fixed rows; with the job's own address cleared, the
    // settings' address fills it.
    EXPECT_EQ(Captions(JobDetailRows(j, {"", "", "kopie@example.org", 9}, 0))[9],
              "Bestätigung=kopie@example.org");
}

TEST(FaxAdminRows, SizesUseTheDecimalCommaAndTheFittingUnit) {
    // The unit switches once the rounded value would reach 1024. 1048524 / 1024 = 1023.95 shows as
    // "1023,9 kB", but 1048575 / 1024 would round to 1024,0, so it shows as "1,0 MB" instead. 2100
    // / 1024 = 2.05 shows as "2,1 kB", and 3565158 bytes shows as "3,4 MB". Megabytes are the
    // largest unit, so 5 << 30 bytes shows as "5120,0 MB".
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 Byte"},       {999, "999 Byte"},   {1023, "1023 Byte"},
        {1024, "1,0 kB"},    {2100, "2,1 kB"},    {1048524, "1023,9 kB"},
        {1048575, "1,0 MB"}, {3565158, "3,4 MB"}, {int64_t{5} << 30, "5120,0 MB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
}

TEST(FaxAdminRows, StatusLineCountsOnlyTheClassesThatOccur) {
    // With no jobs, the line has neither a leading space nor parentheses. With jobs, it starts
    // with a space and names only the classes whose count is not zero.
    EXPECT_EQ(StatusBarText({}), "0 Faxdokumente");
    JobCounts c;
    c.Add(Job(200, kd::spool::kJobClosed | 1));
    c.Add(Job(0, 0));
    c.Add(Job(0, 0));
    EXPECT_EQ(StatusBarText(c), " 3 Faxdokumente (2 ausstehend, 1 versandt)");
    c.Add(Job(103, 0));
    c.Add(Job(201, kd::spool::kJobClosed));
    EXPECT_EQ(StatusBarText(c),
              " 5 Faxdokumente (2 ausstehend, 1 aktiv, 1 versandt, 1 nicht versandt)");
}

struct ToolbarRow {
    const char* what;
    std::vector<SpoolJob> selected;
    bool current;
    ToolbarState want;
};

// For a single job the caller passes `current` true, which enables show, save and mail. Several
// jobs turn on remove only when all of them are closed, and cancel only when all are open and
// cancellable. Settings is enabled in every row.
TEST(FaxAdminRows, ToolbarFollowsTheSelectedJobs) {
    const uint32_t closed = kd::spool::kJobClosed;
    const SpoolJob sent = Job(200, closed | 1), fresh = Job(0, 0), held = Job(202, 0),
                   running = Job(103, 0), cancelAsked = Job(212, 0, 0, 1),
                   failed = Job(404, closed | 1), repeat = Job(602, 1, 1700000900);
    // show, save, mail, resend, cancel, remove, settings
    const ToolbarRow rows[] = {
        {"nothing", {}, false, {false, false, false, false, false, false, true}},
        {"one sent job", {sent}, true, {true, true, true, true, false, true, true}},
        {"one new job", {fresh}, true, {true, true, true, false, true, false, true}},
        {"a held job", {held}, true, {true, true, true, true, true, false, true}},
        {"a job on the wire", {running}, true, {true, true, true, false, false, false, true}},
        {"cancel already asked",
         {cancelAsked},
         true,
         {true, true, true, false, false, false, true}},
        {"waiting for a repeat", {repeat}, true, {true, true, true, false, true, false, true}},
        {"two closed jobs", {sent, failed}, false, {false, false, false, false, false, true, true}},
        {"two open jobs", {fresh, repeat}, false, {false, false, false, false, true, false, true}},
        {"open and closed", {fresh, sent}, false, {false, false, false, false, false, false, true}},
    };
    for (const ToolbarRow& r : rows) {
        SCOPED_TRACE(r.what);
        const ToolbarState t = ToolbarFor(r.selected, r.current);
        EXPECT_EQ(t.show, r.want.show);
        EXPECT_EQ(t.save, r.want.save);
        EXPECT_EQ(t.mail, r.want.mail);
        EXPECT_EQ(t.resend, r.want.resend);
        EXPECT_EQ(t.cancel, r.want.cancel);
        EXPECT_EQ(t.remove, r.want.remove);
        EXPECT_EQ(t.settings, r.want.settings);
    }
}

// A copy is made when the number changed or the job is the server's. The comparison ignores case
// ("ABC" and "abc" count as the same), and a job that had no number before does not count as
// changed.
TEST(FaxAdminRows, AResentJobIsACopyWhenItsNumberChangedOrTheServerTakesJobsOver) {
    struct {
        const char* before;
        const char* after;
        bool async;
        bool copy;
    } rows[] = {
        {"0409999", "0409999", false, false}, {"0409999", "0401111", false, true},
        {"ABC", "abc", false, false},         {"", "0401111", false, false},
        {"0409999", "0409999", true, true},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ResendAsCopy(r.before, r.after, r.async), r.copy)
            << r.before << " -> " << r.after << (r.async ? " async" : "");
}

}  // namespace
}  // namespace kd::ui
