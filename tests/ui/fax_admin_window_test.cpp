// The fax administration window on a real spool folder: its rows, the keyboard, and every action
// as the change of job files the tray process's scheduler then acts on.
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "client/spool/job_list.h"
#include "client/spool/spool_watch.h"
#include "client/spool/trash.h"
#include "client/ui/fax_admin_window.h"
#include "common/cpp/settings.h"
#include "platform/system/folders.h"
#include "tests/counterparts/server/fixtures.h"
#include "tests/harness/process.h"
#include "tests/spool/spool_fixture.h"
#include "tests/toolkit/ui_test_util.h"

namespace kd::ui {
namespace {

using namespace std::chrono_literals;
using kd::spool::SpoolJob;
using kd::test::ModalDriver;
using kd::test::PumpUntil;

// Each test writes job files into a real spool folder, scans them into a JobList, and drives a
// FaxAdminWindow built on that list with the keyboard.
class FaxAdminWindowTest : public spooltest::SpoolTest {
  protected:
    void SetUp() override {
        spooltest::SpoolTest::SetUp();
        list = std::make_unique<kd::spool::JobList>(folder);
        // Sorting and compact options set on the list as the tray process's watch uses them.
        list->SetOptions(kd::spool::kOptionSort | kd::spool::kOptionCompact);
    }
    void TearDown() override {
        // The window is destroyed before the list, because it holds the list's raw pointer
        // (env.list = list.get()).
        window.reset();
        list.reset();
    }
    // A full A4 page, so the page picture has something to show.
    void WritePage(const std::string& name) {
        kd::test::WriteFile(Path(name), simtest::MakeTiff(sandbox.root(), 1, 1728, 2338));
    }
    // The list is scanned before the window is built, so the window starts with the current jobs.
    // Unless a test gives its own, openFile records the paths into `opened` and reports success
    // instead of launching a viewer.
    void Open(FaxAdminEnvironment env = {}) {
        list->Scan();
        env.list = list.get();
        if (!env.openFile)
            env.openFile = [this](const std::string& p) {
                opened.push_back(p);
                return true;
            };
        window = std::make_unique<FaxAdminWindow>(std::move(env));
        window->show();
        // The list gets the focus so that keyboard navigation starts there.
        window->jobList()->setFocus();
    }
    // The tray's scan, then the window's refresh: what the watch's notification brings.
    void Rescan() {
        list->Scan();
        window->Refresh();
    }
    QTreeWidget& Jobs() { return *window->jobList(); }
    std::string Cell(int row, int column) {
        return Jobs().topLevelItem(row)->text(column).toStdString();
    }
    // Rows are looked up in the window's display order; -1 means the job is not listed.
    int RowOf(const std::string& jobFile) {
        for (size_t i = 0; i < window->rows().size(); ++i)
            if (window->rows()[i].jobFile == jobFile) return static_cast<int>(i);
        return -1;
    }
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        QTest::keyClick(window->jobList(), key, mods);
    }
    // Selects the row of that job alone with the keyboard: Home, then Down to it.
    void SelectWithKeys(const std::string& jobFile) {
        const int row = RowOf(jobFile);
        ASSERT_GE(row, 0) << jobFile;
        Key(Qt::Key_Home);
        for (int i = 0; i < row; ++i) Key(Qt::Key_Down);
        // Already the list's current row (the rows changed under it): the space bar selects it.
        if (Jobs().selectedItems().size() != 1) Key(Qt::Key_Space);
        ASSERT_EQ(window->currentJobFile(), jobFile);
    }
    // Presses a toolbar button as a keyboard user does: focus on it, then the space bar.
    void Press(int command) {
        // The button is found through the command's action. The ASSERTs stop only this helper, so
        // callers wrap it in ASSERT_NO_FATAL_FAILURE. A button without tab focus could not be
        // reached from the keyboard, so that is checked too.
        auto* button = qobject_cast<QToolButton*>(
            window->toolbar()->widgetForAction(window->commandAction(command)));
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled()) << command;
        ASSERT_EQ(button->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
        QTest::keyClick(button, Qt::Key_Space);
    }
    bool Exists(const std::string& name) const { return kd::test::FileExists(Path(name)); }
    bool Trashed(const std::string& name) const {
        // Trashed files are looked for under "files/" in the home trash.
        return kd::test::FileExists(kd::sys::JoinPath(kd::spool::HomeTrash(), "files/" + name));
    }

    std::unique_ptr<kd::spool::JobList> list;
    std::unique_ptr<FaxAdminWindow> window;
    std::vector<std::string> opened;
};

TEST_F(FaxAdminWindowTest, ListsJobsOfEveryStateNewestFirstWithTheirTexts) {
    WritePage("fax.tif");
    struct Row {
        const char* file;
        const char* lines;
        int icon;
        const char* state;
    };
    // DATE decides the order here (newest first); the waiting one's SEND puts it on top.
    const Row rows[] = {
        {"waiting.kdj", "DATE: 1700000010\r\nSEND: 1700009999\r\nSTAT: 602\r\nTCNT: 1\r\n", 2,
         "Gegenstelle besetzt, wird wiederholt"},
        {"new.kdj", "DATE: 1700000090\r\n", 0, ""},
        {"active.kdj", "DATE: 1700000080\r\nSTAT: 103\r\n", 1, "Daten werden übertragen"},
        {"server.kdj", "DATE: 1700000070\r\nSTAT: 120\r\nASYN: 1\r\nTCNT: 1\r\n", 6,
         "Wird versandt"},
        {"held.kdj", "DATE: 1700000060\r\nSTAT: 202\r\n", 2, "Im Wartezustand"},
        {"sent.kdj", "DATE: 1700000050\r\nSTAT: 200\r\nTCNT: 268435457\r\nDCNM: Angebot Mai\r\n", 4,
         "Versand erfolgreich"},
        {"cancelled.kdj", "DATE: 1700000040\r\nSTAT: 201\r\nTCNT: 268435456\r\n", 3,
         "Versand abgebrochen"},
        {"asked.kdj", "DATE: 1700000030\r\nSTAT: 212\r\nASYN: 1\r\n", 6, "Abbruch angefordert"},
        {"failed.kdj", "DATE: 1700000020\r\nSTAT: 404\r\nTCNT: 268435457\r\n", 5,
         "Funktion nicht verfügbar"},
    };
    // n numbers the jobs, so each one gets its own GUID and its own number 04099n.
    int n = 0;
    for (const Row& r : rows) {
        ++n;
        WriteJob(r.file, "g-" + std::to_string(n), "fax.tif",
                 std::string("NMBR: 04099") + std::to_string(n) + "\r\n" + r.lines);
    }
    Open();
    ASSERT_EQ(Jobs().topLevelItemCount(), static_cast<int>(std::size(rows)));
    for (int i = 0; i < static_cast<int>(std::size(rows)); ++i) {
        SCOPED_TRACE(rows[i].file);
        EXPECT_EQ(window->rows()[static_cast<size_t>(i)].jobFile, rows[i].file);
        EXPECT_EQ(Cell(i, kColumnState), rows[i].state);
        // The icon is stored as item data one above the rule's icon index, so new.kdj, with index
        // 0, stores 1.
        EXPECT_EQ(Jobs().topLevelItem(i)->data(kColumnIcon, Qt::UserRole + 1).toInt(),
                  rows[i].icon + 1);
        EXPECT_FALSE(Jobs().topLevelItem(i)->icon(kColumnIcon).isNull());
    }
    EXPECT_EQ(Cell(5, kColumnAttempts), "1") << "TCNT without its closed bit";
    EXPECT_EQ(Cell(5, kColumnPages), "1");
    EXPECT_EQ(Cell(5, kColumnDocument), "Angebot Mai") << "the document's title";
    QStringList headers;
    for (int c = 0; c < Jobs().columnCount(); ++c) headers << Jobs().headerItem()->text(c);
    EXPECT_EQ(headers, QStringList({"", "Datum", "Rufnummer", "Name", "Dokument", "Seiten",
                                    "Versuche", "Status"}));
    // The counts follow from the table: five pending (waiting, new, server, held, asked), one
    // active, one sent, and two not sent (cancelled and failed).
    EXPECT_EQ(window->statusText().toStdString(),
              " 9 Faxdokumente (5 ausstehend, 1 aktiv, 1 versandt, 2 nicht versandt)");
    // Every column shows its widest text whole, the state column too.
    const QFontMetrics fm(Jobs().font());
    // Every column from Datum to Status must be at least as wide as each row's text in it.
    for (int c = kColumnDate; c <= kColumnState; ++c)
        for (int r = 0; r < Jobs().topLevelItemCount(); ++r)
            EXPECT_GE(Jobs().columnWidth(c), fm.horizontalAdvance(Jobs().topLevelItem(r)->text(c)))
                << "column " << c << " row " << r;
}

TEST_F(FaxAdminWindowTest, EmptyFolderAndVanishedJobs) {
    Open();
    EXPECT_EQ(window->statusText().toStdString(), "0 Faxdokumente");
    WriteImage("a.tif");
    WriteJob("a.kdj", "g-a", "a.tif");
    Rescan();
    EXPECT_EQ(window->statusText().toStdString(), " 1 Faxdokumente (1 ausstehend)");
    SelectWithKeys("a.kdj");
    // Another process removed the job: the row goes, and with it the current job.
    ASSERT_EQ(unlink(Path("a.kdj").c_str()), 0);
    Rescan();
    EXPECT_EQ(Jobs().topLevelItemCount(), 0);
    EXPECT_EQ(window->currentJobFile(), "");
    EXPECT_EQ(window->detailList()->topLevelItemCount(), 0);
    EXPECT_TRUE(window->thumbnail().isNull());
    EXPECT_EQ(window->statusText().toStdString(), "0 Faxdokumente");
}

TEST_F(FaxAdminWindowTest, TheKeyboardSelectsJobsAndTheToolbarDetailsAndPictureFollow) {
    WritePage("fax.tif");
    WriteJob("sent.kdj", "g-sent", "fax.tif",
             "NMBR: 0409999\r\nDATE: 1700000090\r\nSTAT: 200\r\nTCNT: 268435457\r\n");
    WriteJob("new.kdj", "g-new", "fax.tif", "NMBR: 0401111\r\nDATE: 1700000010\r\n");
    // The TSID setting stands in for the job's own TSID, so it appears as the fourth detail row.
    ASSERT_TRUE(RegSetString(true, "TSID", "+49 30 1111"));
    Open();
    // With nothing selected, only the settings command is enabled.
    EXPECT_FALSE(window->CommandEnabled(kCmdShowDocument));
    EXPECT_TRUE(window->CommandEnabled(kCmdAdminSettings));

    SelectWithKeys("sent.kdj");
    EXPECT_TRUE(window->CommandEnabled(kCmdShowDocument));
    EXPECT_TRUE(window->CommandEnabled(kCmdSaveDocument));
    EXPECT_TRUE(window->CommandEnabled(kCmdDeleteJobs));
    EXPECT_FALSE(window->CommandEnabled(kCmdCancelJobs));
    // Offered only once the destination dialog and the mail hand-off are given to the window.
    EXPECT_FALSE(window->CommandEnabled(kCmdResendJob));
    EXPECT_FALSE(window->CommandEnabled(kCmdMailDocument));
    ASSERT_FALSE(window->thumbnail().isNull());
    // The page picture measures 216 by 292 in device-independent pixels, whatever the screen's
    // scale.
    EXPECT_EQ(window->thumbnail().deviceIndependentSize().toSize(), QSize(216, 292));
    QTreeWidget& details = *window->detailList();
    ASSERT_GE(details.topLevelItemCount(), 4);
    EXPECT_EQ(details.topLevelItem(0)->text(1).toStdString(), "0409999");
    EXPECT_EQ(details.topLevelItem(3)->text(0).toStdString(), "TSID");
    EXPECT_EQ(details.topLevelItem(3)->text(1).toStdString(), "+49 30 1111");

    // Return shows the document.
    Key(Qt::Key_Return);
    // openFile receives the path of the job's image inside the spool folder.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], Path("fax.tif"));

    // Down moves to the new job, which is open: cancel is enabled and remove is not.
    Key(Qt::Key_Down);
    EXPECT_EQ(window->currentJobFile(), "new.kdj");
    EXPECT_TRUE(window->CommandEnabled(kCmdCancelJobs));
    EXPECT_FALSE(window->CommandEnabled(kCmdDeleteJobs));

    // Two rows: no current job, no picture, no details, only what applies to both.
    Key(Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(Jobs().selectedItems().size(), 2);
    EXPECT_EQ(window->currentJobFile(), "");
    EXPECT_TRUE(window->thumbnail().isNull());
    EXPECT_EQ(details.topLevelItemCount(), 0);
    EXPECT_FALSE(window->CommandEnabled(kCmdShowDocument));
    EXPECT_FALSE(window->CommandEnabled(kCmdSaveDocument));
    EXPECT_FALSE(window->CommandEnabled(kCmdCancelJobs));
    EXPECT_FALSE(window->CommandEnabled(kCmdDeleteJobs));
    // The selection survives a refresh.
    Rescan();
    EXPECT_EQ(Jobs().selectedItems().size(), 2);
}

TEST_F(FaxAdminWindowTest, CancelChangesTheJobFilesOfEverySelectedOpenJob) {
    WriteImage("fax.tif");
    WriteJob("own.kdj", "g-own", "fax.tif",
             "DATE: 1700000030\r\nSTAT: 602\r\nTCNT: 2\r\nSEND: 1700009999\r\n");
    WriteJob("srv.kdj", "g-srv", "fax.tif",
             "DATE: 1700000020\r\nSTAT: 120\r\nTCNT: 3\r\nASYN: 1\r\n");
    WriteJob("new.kdj", "g-new", "fax.tif", "DATE: 1700000010\r\n");
    Open();
    SelectWithKeys("own.kdj");
    // The server's job is busy (120): cancelling the selection is not offered with it in.
    Key(Qt::Key_Down, Qt::ShiftModifier);
    EXPECT_FALSE(window->CommandEnabled(kCmdCancelJobs));
    // The new job and the one waiting for a repeat.
    SelectWithKeys("new.kdj");
    // Ctrl+Home moves the current row to the top without changing the selection, and Ctrl+Space
    // adds that row to it. This selects own and new while leaving the server's job between them
    // out.
    QTest::keyClick(window->jobList(), Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(window->jobList(), Qt::Key_Space, Qt::ControlModifier);
    ASSERT_EQ(Jobs().selectedItems().size(), 2);
    ASSERT_NO_FATAL_FAILURE(Press(kCmdCancelJobs));
    SpoolJob own = ReadBack("own.kdj"), fresh = ReadBack("new.kdj"), srv = ReadBack("srv.kdj");
    EXPECT_EQ(own.stat, 201u);
    // Cancelling closes the job: STAT becomes 201, TCNT gains the closed bit but keeps its 2
    // attempts, and SEND is cleared. The new job gets the same bit on top of 0.
    EXPECT_EQ(own.tcnt, 0x10000002u);
    EXPECT_EQ(own.send, 0u);
    EXPECT_EQ(fresh.stat, 201u);
    EXPECT_EQ(fresh.tcnt, 0x10000000u);
    EXPECT_EQ(srv.stat, 120u) << "not selected, not touched";
    EXPECT_EQ(Cell(RowOf("new.kdj"), kColumnState), "Versand abgebrochen");

    // The server's job alone is cancelled by asking the server: 212, attempts kept.
    SelectWithKeys("srv.kdj");
    // 120 is "in progress": only once the server reports a final-for-now state may it be asked.
    EXPECT_FALSE(window->CommandEnabled(kCmdCancelJobs));
    // The server is made to report 210 by writing through the list. Refresh then shows the change
    // without a rescan, and cancelling becomes possible.
    srv.stat = 210;
    ASSERT_TRUE(list->Write(srv));
    window->Refresh();
    ASSERT_NO_FATAL_FAILURE(Press(kCmdCancelJobs));
    srv = ReadBack("srv.kdj");
    // Asking the server to cancel does not close the job: STAT becomes 212, while TCNT and SEND
    // stay as they were.
    EXPECT_EQ(srv.stat, 212u);
    EXPECT_EQ(srv.tcnt, 3u);
    EXPECT_NE(srv.send, 0u);
}

TEST_F(FaxAdminWindowTest, DeleteKeepsAnImageWhileAnotherJobUsesIt) {
    WriteImage("shared.tif");
    WriteJob("a.kdj", "g-a", "shared.tif", "DATE: 1700000020\r\nSTAT: 200\r\nTCNT: 268435457\r\n");
    WriteJob("b.kdj", "g-b", "shared.tif", "DATE: 1700000010\r\nSTAT: 201\r\nTCNT: 268435456\r\n");
    // A companion file with the job's base name is removed together with the job.
    kd::test::WriteFile(Path("a.log"), "companion\n");
    Open();
    SelectWithKeys("a.kdj");
    Key(Qt::Key_Delete);
    EXPECT_FALSE(Exists("a.kdj"));
    EXPECT_FALSE(Exists("a.log"));
    EXPECT_TRUE(Trashed("a.kdj"));
    EXPECT_TRUE(Exists("shared.tif")) << "b.kdj still uses it";
    ASSERT_EQ(Jobs().topLevelItemCount(), 1);
    EXPECT_EQ(window->statusText().toStdString(), " 1 Faxdokumente (1 nicht versandt)");

    SelectWithKeys("b.kdj");
    ASSERT_NO_FATAL_FAILURE(Press(kCmdDeleteJobs));
    EXPECT_FALSE(Exists("b.kdj"));
    // Once no job uses the image any more, it goes to the trash along with the last job.
    EXPECT_FALSE(Exists("shared.tif"));
    EXPECT_TRUE(Trashed("shared.tif"));
    EXPECT_EQ(Jobs().topLevelItemCount(), 0);
}

// The destination dialog's part, as a test gives it: it answers with `number` or cancels.
std::function<bool(QWidget*, SpoolJob&)> Answer(const char* number, int* asked) {
    return [number, asked](QWidget*, SpoolJob& job) {
        ++*asked;
        EXPECT_EQ(job.send, 0u) << "the dialog starts without a sending time";
        if (number == nullptr) return false;
        job.nmbr = number;
        return true;
    };
}

TEST_F(FaxAdminWindowTest, ResendMakesACopyOrResetsTheJobAsTheRulesSay) {
    WriteImage("fax.tif");
    WriteJob("sent.kdj", "g-sent", "fax.tif",
             "NMBR: 0409999\r\nDATE: 1700000030\r\nSTAT: 200\r\nTCNT: 268435457\r\n");
    WriteJob("failed.kdj", "g-failed", "fax.tif",
             "NMBR: 0409999\r\nDATE: 1700000020\r\nSTAT: 404\r\nTCNT: 268435457\r\nSEND: 99\r\n");
    WriteJob("other.kdj", "g-other", "fax.tif",
             "NMBR: 0408888\r\nDATE: 1700000010\r\nSTAT: 404\r\nTCNT: 268435457\r\n");
    // The name sent.000.kdj is already taken, so the first copy has to go to sent.001.kdj.
    kd::test::WriteFile(Path("sent.000.kdj"), "not a job, but its name is taken\n");
    int asked = 0;
    const char* answer = "0409999";
    FaxAdminEnvironment env;
    // The lambda reads `answer` by reference at each call, so changing `answer` later in the test
    // changes what the dialog replies.
    env.askDestination = [&](QWidget* w, SpoolJob& j) { return Answer(answer, &asked)(w, j); };
    Open(env);

    // A sent job with its number unchanged: the next free numbered copy with a new GUID.
    SelectWithKeys("sent.kdj");
    ASSERT_NO_FATAL_FAILURE(Press(kCmdResendJob));
    SpoolJob copy = ReadBack("sent.001.kdj");
    EXPECT_NE(copy.guid, "g-sent");
    // A new GUID in the usual 36-character text form.
    EXPECT_EQ(copy.guid.size(), 36u);
    EXPECT_EQ(copy.stat, 0u);
    EXPECT_EQ(copy.tcnt, 0u);
    EXPECT_EQ(copy.file, "fax.tif");
    EXPECT_EQ(ReadBack("sent.kdj").stat, 200u) << "the sent job stays as it was";

    // A failed job with its number unchanged: reset in place.
    SelectWithKeys("failed.kdj");
    ASSERT_NO_FATAL_FAILURE(Press(kCmdResendJob));
    SpoolJob reset = ReadBack("failed.kdj");
    EXPECT_EQ(reset.guid, "g-failed");
    EXPECT_EQ(reset.stat, 0u);
    EXPECT_EQ(reset.tcnt, 0u);
    EXPECT_EQ(reset.send, 0u);
    EXPECT_FALSE(Exists("failed.000.kdj"));

    // A failed job sent to another number: a copy; the failed one stays for the record.
    answer = "0407777";
    SelectWithKeys("other.kdj");
    ASSERT_NO_FATAL_FAILURE(Press(kCmdResendJob));
    EXPECT_EQ(ReadBack("other.000.kdj").nmbr, "0407777");
    EXPECT_EQ(ReadBack("other.kdj").stat, 404u);

    // The dialog cancelled: nothing changes.
    answer = nullptr;
    const std::string before = kd::test::ReadFile(Path("sent.kdj"));
    SelectWithKeys("sent.kdj");
    ASSERT_NO_FATAL_FAILURE(Press(kCmdResendJob));
    EXPECT_EQ(kd::test::ReadFile(Path("sent.kdj")), before);
    // The dialog was asked on all four presses, the cancelled one included.
    EXPECT_EQ(asked, 4);
}

TEST_F(FaxAdminWindowTest, SaveWritesThePdfOrTiffTheUserNames) {
    WriteImage("fax.tif", 2);
    WriteJob("a.kdj", "g-a", "fax.tif", "NMBR: 0409999\r\nDATE: 1700000000\r\n");
    Open();
    SelectWithKeys("a.kdj");
    // `tiff`: the user picks the TIFF kind in the dialog's list and types a name without
    // extension.
    auto saveAs = [&](const std::string& path, bool tiff) {
        // The fileTypeCombo and fileNameEdit children belong to Qt's widget-based file dialog; the
        // ASSERTs end the script if they are not found.
        ModalDriver driver([] { return kd::test::TopLevelNamed("saveFaxDocument"); },
                           [&](QWidget* w) {
                               auto* d = qobject_cast<QFileDialog*>(w);
                               EXPECT_EQ(d->windowTitle().toStdString(), "Faxdokument speichern");
                               if (tiff) {
                                   auto* kinds = d->findChild<QComboBox*>("fileTypeCombo");
                                   ASSERT_NE(kinds, nullptr);
                                   // Down moves the type list from its first entry to the TIFF
                                   // entry.
                                   QTest::keyClick(kinds, Qt::Key_Down);
                                   EXPECT_EQ(kinds->currentText().toStdString(),
                                             "Tagged Image File Format (*.tif)");
                               }
                               d->selectFile(QString::fromStdString(path));
                               auto* name = d->findChild<QLineEdit*>("fileNameEdit");
                               ASSERT_NE(name, nullptr);
                               QTest::keyClick(name, Qt::Key_Return);
                           });
        // Press blocks in the dialog's modal loop, and the driver works inside that loop.
        Press(kCmdSaveDocument);
        EXPECT_TRUE(driver.ran());
    };
    ASSERT_TRUE(kd::sys::MakeDirs(sandbox.path("out")));
    saveAs(sandbox.path("out/kopie.pdf"), false);
    saveAs(sandbox.path("out/kopie"), true);
    ASSERT_TRUE(kd::test::FileExists(sandbox.path("out/kopie.pdf")));
    // The PDF is checked only by its header. The TIFF must be a byte-for-byte copy of the spool
    // image.
    EXPECT_EQ(kd::test::ReadFile(sandbox.path("out/kopie.pdf")).substr(0, 5), "%PDF-");
    ASSERT_TRUE(kd::test::FileExists(sandbox.path("out/kopie.tif")));
    EXPECT_EQ(kd::test::ReadFile(sandbox.path("out/kopie.tif")),
              kd::test::ReadFile(Path("fax.tif")));
}

TEST_F(FaxAdminWindowTest, TheWatchsNotificationBringsAnotherProcesssChange) {
    WriteImage("fax.tif");
    WriteJob("a.kdj", "g-a", "fax.tif", "NMBR: 0409999\r\n");
    // The fixture's own window and list are dropped; this test uses the process-wide list that the
    // watch keeps.
    window.reset();
    list.reset();
    FaxAdminWindow* shown = nullptr;
    int notified = 0;
    ASSERT_TRUE(kd::spool::StartSpoolWatch(
        [&] {
            // The watch's callback only posts a queued call on qApp, so the counting and the
            // Refresh run in the GUI thread when PumpUntil processes events.
            QMetaObject::invokeMethod(
                qApp,
                [&] {
                    ++notified;
                    if (shown) shown->Refresh();
                },
                Qt::QueuedConnection);
        },
        kd::spool::kOptionSort | kd::spool::kOptionCompact));
    FaxAdminEnvironment env;
    env.list = kd::spool::ProcessJobList();
    auto w = std::make_unique<FaxAdminWindow>(env);
    shown = w.get();
    // The window is never shown, but its rows still fill from the process list. PumpUntil is
    // needed because the notification only arrives through the event queue.
    EXPECT_TRUE(PumpUntil([&] { return w->jobList()->topLevelItemCount() == 1; }, 10s));
    // The tray process records the sent job.
    WriteJob("a.kdj", "g-a", "fax.tif", "NMBR: 0409999\r\nSTAT: 200\r\nTCNT: 268435457\r\n");
    EXPECT_TRUE(PumpUntil(
        [&] { return w->jobList()->topLevelItem(0)->text(kColumnState) == "Versand erfolgreich"; },
        10s));
    // After stopping the watch, the queue is drained once and `shown` is cleared, so any later
    // queued call no longer reaches the window that is about to be destroyed.
    EXPECT_TRUE(kd::spool::StopSpoolWatch());
    QApplication::processEvents();
    shown = nullptr;
    // At least two notifications: one for the first state and one for the rewritten job.
    EXPECT_GE(notified, 2);
}

TEST_F(FaxAdminWindowTest, Screenshots) {
    WritePage("fax.tif");
    ASSERT_TRUE(RegSetString(true, "TSID", "+49 30 1234567"));
    ASSERT_TRUE(RegSetString(true, "FaxCopyMail", "anna@example.org"));
    WriteJob("a.kdj", "g-a", "fax.tif",
             "NMBR: +49 40 9999-123\r\nNAME: Erika Mustermann GmbH & Co. KG\r\nDCNM: Angebot "
             "Wartungsvertrag 2024 mit Anlagen.pdf\r\nMAIL: "
             "erika@example.org\r\nDATE: 1700000090\r\nUPDT: 1700000190\r\nSTAT: 200\r\nTCNT: "
             "268435457\r\n");
    WriteJob("b.kdj", "g-b", "fax.tif",
             "NMBR: 0401111\r\nNAME: Max Mustermann\r\nDATE: 1700000080\r\nSTAT: 602\r\nTCNT: "
             "2\r\nSEND: 1700000990\r\n");
    WriteJob("c.kdj", "g-c", "fax.tif", "NMBR: 0402222\r\nDATE: 1700000070\r\nSTAT: 103\r\n");
    WriteJob("d.kdj", "g-d", "fax.tif",
             "NMBR: 0403333\r\nNAME: Hans Müller\r\nDATE: 1700000060\r\nSTAT: 201\r\nTCNT: "
             "268435456\r\n");
    WriteJob("e.kdj", "g-e", "fax.tif",
             "NMBR: 0404444\r\nDATE: 1700000050\r\nSTAT: 408\r\nTCNT: 268435461\r\n");
    FaxAdminEnvironment env;
    // Giving both hand-offs enables the resend and mail buttons, so the screenshot shows the full
    // toolbar.
    env.askDestination = [](QWidget*, SpoolJob&) { return false; };
    env.mailDocument = [](QWidget*, const SpoolJob&, const std::string&, const std::string&) {};
    Open(env);
    SelectWithKeys("a.kdj");
    // The pointer rests on the page picture, not on a toolbar button it would light up (near the
    // top left: the offscreen screen is small at 200 %, a point off it would not be taken).
    QCursor::setPos(window->mapToGlobal(QPoint(kThumbWidth / 2, 150)));
    QApplication::processEvents();
    const qreal scale = window->devicePixelRatioF();
    const std::string path = kd::test::SaveScreenshot(
        window.get(), "fax_admin_" + std::to_string(std::lround(scale * 100)) + ".png");
    ASSERT_FALSE(path.empty());
    QImage image(QString::fromStdString(path));
    EXPECT_EQ(image.width(), std::lround(kFaxAdminWidth * scale));

    // Nothing is cut: every toolbar button has room for its label and picture, the toolbar for
    // all of them, the detail captions and the header texts for themselves.
    QToolBar& bar = *window->toolbar();
    int needed = 0;
    // Separators and actions without a widget are skipped. The widths the buttons need must add up
    // to no more than the bar's width.
    for (QAction* a : bar.actions()) {
        QWidget* b = bar.widgetForAction(a);
        if (!b || a->isSeparator()) continue;
        EXPECT_GE(b->width(), b->sizeHint().width()) << a->text().toStdString();
        EXPECT_GE(b->height(), b->sizeHint().height()) << a->text().toStdString();
        EXPECT_TRUE(b->isVisible()) << a->text().toStdString() << " pushed out of the toolbar";
        needed += b->sizeHint().width();
    }
    EXPECT_LE(needed, bar.width());
    const QFontMetrics fm(window->detailList()->font());
    for (int r = 0; r < window->detailList()->topLevelItemCount(); ++r) {
        QTreeWidgetItem* item = window->detailList()->topLevelItem(r);
        EXPECT_GE(window->detailList()->columnWidth(0), fm.horizontalAdvance(item->text(0)))
            << item->text(0).toStdString();
    }
    const QFontMetrics hfm(Jobs().header()->font());
    // Every header up to, but not including, the state column must fit its text; the state column
    // is checked against its cell text below.
    for (int c = kColumnDate; c < kColumnState; ++c)
        EXPECT_GE(Jobs().columnWidth(c),
                  hfm.horizontalAdvance(QString::fromUtf8(JobColumnHeader(c))))
            << JobColumnHeader(c);
    // A long name and a long title give way to the state, which is whole without scrolling.
    const int state = RowOf("a.kdj");
    EXPECT_GE(Jobs().columnWidth(kColumnState),
              QFontMetrics(Jobs().font())
                  .horizontalAdvance(Jobs().topLevelItem(state)->text(kColumnState)));
    int total = 0;
    for (int c = 0; c < kJobColumnCount; ++c) total += Jobs().columnWidth(c);
    // The column widths add up to no more than the viewport's width, so no horizontal scrolling is
    // needed.
    EXPECT_LE(total, Jobs().viewport()->width());
    // The details list holds all its rows without a scroll bar at the first size.
    EXPECT_FALSE(window->detailList()->verticalScrollBar()->isVisible());
}

}  // namespace
}  // namespace kd::ui

int main(int argc, char** argv) {
    // The platform is set before QApplication exists, because Qt picks its platform plugin while
    // constructing it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // QApplication is created after InitGoogleTest, which has already removed the gtest flags from
    // argc and argv.
    QApplication app(argc, argv);
    // Tests close and delete windows all the time; without this, closing the last one would quit
    // the application.
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
