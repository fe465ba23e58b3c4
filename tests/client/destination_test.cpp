// The destination dialog as the tray process shows it: on a virtual X display with a tray host,
// asked by the send scheduler's pass on its own thread through the client's display surface,
// answered with keys and the toolkit's own calls, and the job then sent to the server simulator.
// The mail hand-off runs a stand-in xdg-email that records its arguments.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>
#include <QTreeWidget>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/app/client_state.h"
#include "client/app/display.h"
#include "client/app/tray.h"
#include "client/faxdoc/loaders.h"
#include "client/protocol/protocol_state.h"
#include "client/spool/send_scheduler.h"
#include "client/ui/contact_chooser.h"
#include "client/ui/destination_dialog.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "platform/system/folders.h"
#include "tests/client/mail_standin.h"
#include "tests/counterparts/server/fixtures.h"
#include "tests/harness/client_parts.h"
#include "tests/harness/process.h"
#include "tests/harness/xdisplay.h"
#include "tests/protocol/transfer_fixture.h"
#include "tests/spool/spool_fixture.h"
#include "tests/toolkit/ui_test_util.h"
#include "toolkit/controls.h"

// fontconfig loses a buffer while it reads its configuration, once per process: not ours.
extern "C" const char* __lsan_default_suppressions() {
    // The returned text holds one suppression pattern per line, and LeakSanitizer ignores leaks
    // whose stacks pass through any of the listed X11, xcb, dbus or fontconfig libraries.
    return "leak:libfontconfig.so\nleak:libX11.so\nleak:libxcb\nleak:libdbus\n";
}

namespace {

using namespace std::chrono_literals;
using kd::test::ModalDriver;
using kd::test::PumpUntil;
using namespace kd::ui;

// Looks the destination dialog up among the top-level windows by its window name, so it yields
// null while no question is open; the ending test relies on that.
QWidget* Dialog() {
    return kd::test::TopLevelNamed(QString::fromLatin1(kDestinationWindowName));
}

// A control that is missing or of another type records a non-fatal failure naming the id, and null
// is still returned to the caller.
template <class T>
T* Control(QWidget* w, int id) {
    T* c = FindControlAs<T>(w, id);
    EXPECT_NE(c, nullptr) << "control " << id;
    return c;
}

// The number is an editable combo box whose list holds the recent numbers; typing, selection and
// Return all go to its line edit.
QLineEdit* NumberField(QWidget* w) {
    return Control<QComboBox>(w, kDestNumberId)->lineEdit();
}

// Waits until the dialog has come to the front and has the keyboard, as a user meets it.
QWidget* Ready(QWidget* w) {
    // Keeps the event loop running until the window is active and some widget holds focus, so key
    // clicks sent to QApplication::focusWidget() reach the dialog and not the window that was
    // active before.
    EXPECT_TRUE(PumpUntil([&] { return w->isActiveWindow() && QApplication::focusWidget(); }))
        << "the dialog did not come to the front";
    return w;
}

// Each test gets a sandbox with a spool folder, a job list and send scheduler driven by a test
// clock, and the tray's display installed as the process display surface through which the
// scheduler asks its question.
class DestinationTest : public prototest::TransferTest, public spooltest::SpoolFolder {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        InitSpool(sandbox.root());
        SetServerProtocolVersion(0x20);
        // The job list reads the folder that InitSpool prepared and takes its time from `clock`,
        // so setting clock.now later moves the time that scheduler passes see.
        list = std::make_unique<kd::spool::JobList>(folder, clock);
        // Registered for the whole process; TearDown unregisters it before resetting the list, so
        // the global never points at a freed list.
        kd::spool::SetProcessJobList(list.get());
        parts.loadDocument = LoadFaxDocument;
        std::string error;
        // Make reports failure through `error`, and the assertion shows that text.
        sched = kd::spool::SendScheduler::Make(
            *list, {.transmit = MakeTransmitter(), .copyWithHeadline = CopyTIFFWithHeadline},
            &error, clock);
        ASSERT_TRUE(sched) << error;
        display = std::make_unique<kd::client::TrayDisplay>(&tray);
        // From here on, the scheduler's question reaches the user through the tray display.
        InstallDisplay(display.get());
    }
    void TearDown() override {
        // Teardown runs in reverse: the surface is removed first, then the scheduler, then the job
        // list is unregistered before it is freed.
        InstallDisplay(nullptr);
        sched.reset();
        kd::spool::SetProcessJobList(nullptr);
        list.reset();
        TransferTest::TearDown();
    }
    void Serve() {
        // The simulator stores what it receives under the sandbox; the scheduler then re-reads its
        // limits once the client points at that server.
        PointAt(StartServer({"--delay-ms", "0", "--store", sandbox.path("received")}), 2);
        sched->ReadLimits();
    }
    // A job in the folder as the printer leaves it, taken in and settled.
    void PrintJob(const std::string& name, const std::string& extra = "") {
        // `extra` is appended to the job description as raw "KEY: value\r\n" header lines.
        WriteImage(name + ".tif");
        WriteJob(name + ".kdj", "g-" + name, name + ".tif", extra);
        list->Scan();
        // The clock moves three seconds on, so the next pass runs at a later time than the scan.
        clock.now += 3;
    }
    // One scheduler pass on a thread of its own, as the scheduler thread runs it, while `script`
    // answers the dialog from inside the dialog's own event loop.
    void PassAnswering(const std::function<void(QWidget*)>& script) {
        // Atomic because the pass thread writes it while the main thread polls it.
        std::atomic<bool> passed{false};
        // The pass blocks until the question is answered, while the dialog needs the main thread's
        // event loop, so the pass runs on a thread of its own.
        std::thread pass([&] {
            sched->Pass();
            passed = true;
        });
        // The driver waits for Dialog() to return a window within its limit of 20000 and runs the
        // script once that window is Ready.
        ModalDriver driver(
            Dialog, [&](QWidget* w) { script(Ready(w)); }, 20000);
        // The main thread keeps pumping events while the pass runs. Joining before this would
        // stall the loop the dialog depends on.
        EXPECT_TRUE(PumpUntil([&] { return passed.load(); }, 30s));
        pass.join();
        // Together these show that the question was asked and answered within the driver's limit.
        EXPECT_TRUE(driver.ran()) << "no destination dialog";
        EXPECT_FALSE(driver.timedOut());
    }
    // The faxes the simulator has taken.
    std::vector<nlohmann::json> Faxes() {
        // Only PUT requests for fax_send.kdd count as faxes; without a started server the list is
        // empty.
        std::vector<nlohmann::json> out;
        if (!server) return out;
        for (const nlohmann::json& line : server->JournalLines())
            if (line["request"] == "PUT fax_send.kdd KXTP/2.0") out.push_back(line);
        return out;
    }
    static std::string Header(const nlohmann::json& line, const std::string& name) {
        for (const auto& h : line["headers"])
            if (h[0].get<std::string>() == name) return h[1].get<std::string>();
        return "<none>";
    }
    bool SentOnce() {
        // True only when exactly one fax arrives within 30 s; a second fax also makes it false.
        return kd::test::WaitFor([&] { return Faxes().size() == 1; }, 30s);
    }

    spooltest::TestClock clock;
    std::unique_ptr<kd::spool::JobList> list;
    std::unique_ptr<kd::spool::SendScheduler> sched;
    // The bridge is declared before the tray because the tray takes it by reference, and members
    // are built in declaration order.
    kd::client::BridgePoller bridge{kd::test::ClientTransmitter()};
    kd::client::TrayWindow tray{kd::test::ClientTransmitter(), bridge};
    // Declared last so it is destroyed first, while the tray it points at still exists.
    std::unique_ptr<kd::client::TrayDisplay> display;
};

TEST_F(DestinationTest, ATypedNumberAndReturnSendTheJobThere) {
    Serve();
    // Seeds the recent-number list with one entry, which the combo must show first.
    ASSERT_TRUE(RegSetList(true, "MRUFax", std::vector<std::string>{"0401111"}));
    PrintJob("a");
    // The user works in another window when the question comes.
    QWidget other;
    other.setWindowTitle("Textverarbeitung");
    other.resize(300, 200);
    other.show();
    // Another window holds the front, so the test can check that the dialog comes forward on its
    // own.
    other.activateWindow();
    ASSERT_TRUE(PumpUntil([&] { return other.isActiveWindow(); }));

    PassAnswering([&](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), "ZORV-Client Versand");
        EXPECT_TRUE(w->isActiveWindow());
        EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
        EXPECT_EQ(Control<QComboBox>(w, kDestNumberId)->itemText(0), "0401111");
        // Typed into whatever has focus, which proves the number field gets focus when the dialog
        // opens.
        QTest::keyClicks(QApplication::focusWidget(), "0409999");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    // Return sent the job at once: the number is stored, with send and odlg both zero.
    kd::spool::SpoolJob job = ReadBack("a.kdj");
    EXPECT_EQ(job.nmbr, "0409999");
    EXPECT_EQ(job.send, 0u);
    EXPECT_EQ(job.odlg, 0u);
    std::vector<std::string> recent;
    ASSERT_TRUE(RegGetList("MRUFax", recent));
    // The new number is placed in front of the older one.
    EXPECT_EQ(recent, (std::vector<std::string>{"0409999", "0401111"}));
    // Where the window stood, for the next question.
    std::string placement;
    // The window placement is saved as a 16-byte binary setting.
    ASSERT_TRUE(RegGetBinary(kDestPlacementSetting, placement));
    EXPECT_EQ(placement.size(), 16u);
    // The same pass started the fax to the number typed.
    ASSERT_TRUE(SentOnce()) << LogText();
    // The header sent to the server carries the number the user typed.
    EXPECT_EQ(Header(Faxes()[0], "To"), "0409999");
}

TEST_F(DestinationTest, EscapeCancelsAndClosesTheJob) {
    Serve();
    ASSERT_TRUE(RegSetList(true, "MRUFax", std::vector<std::string>{"0401111"}));
    // The job already carries a number with ODLG set, so the question is asked with the number
    // filled in.
    PrintJob("b", "NMBR: 0409999\r\nODLG: 1\r\n");
    PassAnswering([](QWidget* w) {
        EXPECT_EQ(NumberField(w)->text(), "0409999");
        // The whole prefilled number is selected, so typing replaces it.
        EXPECT_EQ(NumberField(w)->selectedText(), "0409999") << "all of it selected";
        // Escape in the open list of recent numbers closes the list, not the question.
        QTest::keyClick(w->windowHandle(), Qt::Key_Down, Qt::AltModifier);
        ASSERT_TRUE(PumpUntil([] { return QApplication::activePopupWidget() != nullptr; }));
        // The first Escape closes only the popup; the dialog stays visible and keeps its number.
        QTest::keyClick(w->windowHandle(), Qt::Key_Escape);
        EXPECT_TRUE(PumpUntil([] { return QApplication::activePopupWidget() == nullptr; }));
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(NumberField(w)->text(), "0409999");
        // The second Escape cancels the question.
        QTest::keyClick(w->windowHandle(), Qt::Key_Escape);
    });
    kd::spool::SpoolJob job = ReadBack("b.kdj");
    // Cancelling leaves these stat and tcnt values in the job file.
    EXPECT_EQ(job.stat, 201u);
    EXPECT_EQ(job.tcnt, 0x10000000u);
    // A later pass sends nothing for the cancelled job.
    sched->Pass();
    EXPECT_TRUE(Faxes().empty());
}

TEST_F(DestinationTest, ALaterSendingTimeIsStoredAndWaitedFor) {
    Serve();
    PrintJob("c");
    // A local time tomorrow at 08:30, so it always lies in the future.
    const QDateTime at(QDate::currentDate().addDays(1), QTime(8, 30, 0));
    PassAnswering([&](QWidget* w) {
        auto* now = Control<QCheckBox>(w, kDestNowId);
        auto* date = Control<QDateEdit>(w, kDestDateId);
        auto* time = Control<QTimeEdit>(w, kDestTimeId);
        EXPECT_TRUE(now->isChecked());
        EXPECT_FALSE(date->isEnabled());
        EXPECT_FALSE(time->isEnabled());
        now->setFocus();
        // Space clears "now" and enables the date and time pickers.
        QTest::keyClick(now, Qt::Key_Space);
        EXPECT_TRUE(date->isEnabled());
        EXPECT_TRUE(time->isEnabled());
        date->setDate(at.date());
        time->setTime(at.time());
        QTest::keyClicks(NumberField(w), "0409999");
        Control<QPushButton>(w, kDestSendId)->click();
    });
    // The job stores the send time as epoch seconds of that local moment.
    const uint32_t send = static_cast<uint32_t>(at.toSecsSinceEpoch());
    kd::spool::SpoolJob job = ReadBack("c.kdj");
    EXPECT_EQ(job.send, send);
    EXPECT_EQ(job.stat, 0u);
    // Passes before that moment leave it alone.
    clock.now = send - 1;
    sched->Pass();
    EXPECT_TRUE(Faxes().empty());
    EXPECT_EQ(ReadBack("c.kdj").lcon, 0u);
    // At exactly the stored second, the job goes out.
    clock.now = send;
    sched->Pass();
    ASSERT_TRUE(SentOnce()) << LogText();
    EXPECT_EQ(Header(Faxes()[0], "To"), "0409999");
}

TEST_F(DestinationTest, SendWaitsForANumberAndTheKeyboardWalksTheFields) {
    PrintJob("d");
    PassAnswering([](QWidget* w) {
        auto* send = Control<QPushButton>(w, kDestSendId);
        QLineEdit* number = NumberField(w);
        // Without a number, Send stays disabled, and Return does nothing either.
        EXPECT_FALSE(send->isEnabled());
        QTest::keyClick(number, Qt::Key_Return);
        EXPECT_TRUE(w->isVisible()) << "Return without a number sends nothing";
        // A number made only of blanks keeps Send disabled.
        QTest::keyClicks(number, " ");
        EXPECT_FALSE(send->isEnabled()) << "a blank is no number";
        QTest::keyClicks(number, "7");
        EXPECT_TRUE(send->isEnabled());
        // Two backspaces remove the "7" and the blank, which disables Send again.
        QTest::keyClick(number, Qt::Key_Backspace);
        QTest::keyClick(number, Qt::Key_Backspace);
        EXPECT_FALSE(send->isEnabled());

        // Tab goes through the fields from the top, then the buttons from the left (the
        // pickers are off while "Sofort versenden" is checked).
        const std::vector<int> expected = {kDestContactId,    kDestMailId,    kDestNameId,
                                           kDestNowId,        kDestPreviewId, kDestSaveId,
                                           kDestMailButtonId, kDestCancelId,  kDestNumberId};
        std::vector<int> seen;
        for (size_t i = 0; i < expected.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget* f = QApplication::focusWidget();
            while (f && ControlId(f) < 0) f = f->parentWidget();
            seen.push_back(f ? ControlId(f) : -1);
        }
        EXPECT_EQ(seen, expected) << "Senden is skipped while it is off";
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    });
    // Cancelling with Escape gives the same stat as in the Escape test.
    EXPECT_EQ(ReadBack("d.kdj").stat, 201u);
}

TEST_F(DestinationTest, AClientThatEndsLeavesTheQuestionOpenInsteadOfCancelling) {
    PrintJob("q");
    // The client state is global, so the flag is set only around this one pass and cleared before
    // any assertion can stop the test.
    kd::client::State().ending = true;
    sched->Pass();
    kd::client::State().ending = false;
    EXPECT_EQ(Dialog(), nullptr);
    kd::spool::SpoolJob job = ReadBack("q.kdj");
    EXPECT_EQ(job.stat, 0u);
    EXPECT_EQ(job.tcnt, 0u);
    // No dialog opened and the job kept stat and tcnt at zero, so a later pass can still ask.
    EXPECT_TRUE(Logged("SendFax(q.tif): no destination and nobody to ask for one")) << LogText();
}

// Drops as desktop address books and file managers make them.
QMimeData* CardData(const char* format, const std::string& card) {
    // The caller gets ownership; Drop deletes it after the events.
    auto* m = new QMimeData;
    m->setData(QString::fromLatin1(format), QByteArray::fromStdString(card));
    return m;
}

void Drop(QWidget* w, QMimeData* mime) {
    // The drop point is centred horizontally and 40 px down inside the widget.
    const QPointF at(w->width() / 2.0, 40);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    // The enter must be accepted first, or the toolkit would not deliver the drop to a real drag;
    // both events are sent synchronously.
    QApplication::sendEvent(w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &drop);
    EXPECT_TRUE(drop.isAccepted());
    // The events do not own the data, so it is freed only after both are handled.
    delete mime;
}

TEST_F(DestinationTest, DroppedCardsAndTextFillNumberAndName) {
    Serve();
    // The job's prefilled name is replaced by the names that dropped cards bring.
    PrintJob("e", "NAME: Alt\r\n");
    const std::string vcf = sandbox.path("erika.vcf");
    // A 2.1 card with one fax number and two voice numbers; only the fax number may be taken, and
    // the name is built from N as given name, then family name.
    kd::test::WriteFile(vcf,
                        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Mustermann;Erika\r\nTEL;WORK;FAX:040 1\r\n"
                        "TEL;VOICE:040 2\r\nTEL;HOME;VOICE:040 3\r\nEND:VCARD\r\n");
    PassAnswering([&](QWidget* w) {
        QLineEdit* number = NumberField(w);
        auto* name = Control<QLineEdit>(w, kDestNameId);
        auto fields = [&] {
            return number->text().toStdString() + "|" + name->text().toStdString();
        };

        // A card file from the file manager: its one fax number, without asking.
        auto* files = new QMimeData;
        files->setUrls({QUrl::fromLocalFile(QString::fromStdString(vcf))});
        files->setText(QString::fromStdString("file://" + vcf));
        Drop(w, files);
        EXPECT_TRUE(PumpUntil([&] { return fields() == "040 1|Erika Mustermann"; })) << fields();

        // A 4.0 card with two fax numbers: the chooser offers both, the second is clicked.
        ModalDriver chooser([] { return kd::test::TopLevelNamed(kChooserWindowName); },
                            [](QWidget* c) {
                                EXPECT_EQ(c->windowTitle(), "Kontaktinformation auswählen");
                                auto* rows = FindControlAs<QTreeWidget>(c, kChooserListId);
                                ASSERT_NE(rows, nullptr);
                                ASSERT_EQ(rows->topLevelItemCount(), 2);
                                EXPECT_EQ(rows->topLevelItem(1)->text(0), "Fax, Privat");
                                QTest::mouseClick(
                                    rows->viewport(), Qt::LeftButton, {},
                                    rows->visualItemRect(rows->topLevelItem(1)).center());
                            });
        // A 4.0 card takes its name from FN as it stands.
        Drop(w, CardData("text/vcard",
                         "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Muster GmbH\r\n"
                         "TEL;TYPE=work,fax:030 11\r\nTEL;TYPE=home,fax:030 22\r\n"
                         "END:VCARD\r\n"));
        EXPECT_TRUE(PumpUntil([&] { return fields() == "030 22|Muster GmbH"; })) << fields();
        EXPECT_TRUE(chooser.ran());

        // A card without any number: the chooser says so; cancelling it changes nothing.
        ModalDriver empty([] { return kd::test::TopLevelNamed(kChooserWindowName); },
                          [](QWidget* c) {
                              auto* rows = FindControlAs<QTreeWidget>(c, kChooserListId);
                              ASSERT_NE(rows, nullptr);
                              EXPECT_EQ(rows->topLevelItem(0)->text(0).toStdString(),
                                        "Kontaktinformation enthält keine geeigneten "
                                        "Telefonnummern");
                              QTest::keyClick(c, Qt::Key_Escape);
                          });
        Drop(w,
             CardData("text/x-vcard", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Niemand\r\nEND:VCARD\r\n"));
        // Waits until the driver has run and the chooser is gone before comparing, so the fields
        // are checked after the chooser ends.
        EXPECT_TRUE(
            PumpUntil([&] { return empty.ran() && !kd::test::TopLevelNamed(kChooserWindowName); }));
        EXPECT_EQ(fields(), "030 22|Muster GmbH");

        // A number as text from another program: the number, and no name.
        auto* text = new QMimeData;
        // Surrounding blanks and the line ending are trimmed, and the name field is cleared.
        text->setText("  0221 555\r\n");
        Drop(w, text);
        EXPECT_TRUE(PumpUntil([&] { return fields() == "0221 555|"; })) << fields();

        // A card file of another kind is no number, whatever its name says.
        kd::test::WriteFile(sandbox.path("0800.txt"), "0800 1\n");
        auto* other = new QMimeData;
        other->setUrls({QUrl::fromLocalFile(QString::fromStdString(sandbox.path("0800.txt")))});
        other->setText("0800 1");
        Drop(w, other);
        // The events are pumped once so that any late change would show before the check.
        QApplication::processEvents();
        EXPECT_EQ(fields(), "0221 555|");

        // N with a prefix gives prefix, given name, then family name.
        Drop(w, CardData("text/vcard",
                         "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Meier;Anna;;Dr.;\r\n"
                         "TEL;TYPE=FAX:0211 9\r\nEND:VCARD\r\n"));
        EXPECT_TRUE(PumpUntil([&] { return fields() == "0211 9|Dr. Anna Meier"; })) << fields();
        QTest::keyClick(number, Qt::Key_Return);
    });
    // The job keeps the values of the last drop.
    kd::spool::SpoolJob job = ReadBack("e.kdj");
    EXPECT_EQ(job.nmbr, "0211 9");
    EXPECT_EQ(job.name, "Dr. Anna Meier");
}

// ---- E-Mail
// --------------------------------------------------------------------------------------

class MailTest : public DestinationTest {
  protected:
    void SetUp() override {
        DestinationTest::SetUp();
        // Saved for TearDown; an unset PATH is saved as empty.
        const char* path = std::getenv("PATH");
        oldPath = path ? path : "";
        mail = std::make_unique<kd::test::MailStandIn>(sandbox.path("mail"));
        setenv("PATH", mail->PathWithStandIn(oldPath).c_str(), 1);
        // The machine's own mail program stays out of it.
        setenv("XDG_CONFIG_DIRS", sandbox.path("etc-xdg").c_str(), 1);
        setenv("XDG_DATA_DIRS", sandbox.path("usr-share").c_str(), 1);
    }
    void TearDown() override {
        // PATH returns to the saved value, and the XDG variables are unset.
        setenv("PATH", oldPath.c_str(), 1);
        unsetenv("XDG_CONFIG_DIRS");
        unsetenv("XDG_DATA_DIRS");
        DestinationTest::TearDown();
    }
    // xdg-email as a stand-in that records its arguments and ends with `code`.
    void StandIn(int code) { ASSERT_TRUE(mail->Install(code)); }
    std::vector<std::string> Recorded() { return mail->Recorded(); }
    // The dialog for job `name`, straight from the window code (as the administration window
    // opens it), with `script` answering it.
    int Ask(const std::string& name, const std::function<void(QWidget*)>& script) {
        // The job file name is set by hand before the question is built from the job read back.
        kd::spool::SpoolJob job = ReadBack(name + ".kdj");
        job.jobFile = name + ".kdj";
        DestinationQuestion q = QuestionForJob(job);
        ModalDriver driver(
            Dialog, [&](QWidget* w) { script(Ready(w)); }, 20000);
        // Runs the dialog modally on the main thread with no parent; the driver answers from
        // inside its loop, and the dialog's result is returned.
        int r = RunDestinationDialog(nullptr, q, *list, job);
        EXPECT_TRUE(driver.ran());
        return r;
    }
    void Fill(QWidget* w, const std::string& address, const std::string& name) {
        // Sets the texts directly without typing, so no key handling gets involved.
        Control<QComboBox>(w, kDestMailId)->setEditText(QString::fromStdString(address));
        Control<QLineEdit>(w, kDestNameId)->setText(QString::fromStdString(name));
    }

    std::unique_ptr<kd::test::MailStandIn> mail;
    std::string oldPath;
};

TEST_F(MailTest, EMailHandsThePdfSubjectAndRecipientToTheMailProgram) {
    // SUBJ becomes the mail subject, and the document name gives the attachment name with a .pdf
    // ending.
    PrintJob("m", "SUBJ: Rechnung Mai\r\nDCNM: Rechnung.docx\r\n");
    // Snapshot used to prove the mail hand-off leaves the job file untouched.
    const std::string before = kd::test::ReadFile(Path("m.kdj"));
    struct Row {
        const char* what;
        std::string address, name;
        bool thunderbird;
        std::string recipient;  // "" for none
    };
    // The rows check that shell characters and a leading dash reach the program as one plain
    // argument after --to, that no "@" means no --to, and that with the mailto handler set in
    // mimeapps.list the name goes inside quotes with its own quotes dropped.
    const Row rows[] = {
        {"a plain address", "erika@example.org", "Erika", false, "erika@example.org"},
        {"shell words stay one argument", "\"; rm -rf ~ #@example.org", "", false,
         "\"; rm -rf ~ #@example.org"},
        {"a leading dash is no option", "--help@example.org", "", false, "--help@example.org"},
        {"no at sign, no recipient", "0409999", "Erika", false, ""},
        {"Thunderbird keeps the name", "erika@example.org", "Erika \"E.\" Mustermann", true,
         "\"Erika E. Mustermann\" <erika@example.org>"},
    };
    StandIn(0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Clears what the previous row recorded.
        mail->Forget();
        if (r.thunderbird) {
            // The handler file stays in place, but this is the last row.
            kd::test::WriteFile(
                kd::sys::JoinPath(kd::sys::UserConfigHome(), "mimeapps.list"),
                "[Default Applications]\nx-scheme-handler/mailto=thunderbird.desktop\n");
        }
        EXPECT_EQ(Ask("m",
                      [&](QWidget* w) {
                          Fill(w, r.address, r.name);
                          Control<QPushButton>(w, kDestMailButtonId)->click();
                          // The mail button leaves the dialog open; Escape then closes it with
                          // result 0.
                          EXPECT_TRUE(w->isVisible()) << "the dialog stays open";
                          QTest::keyClick(w, Qt::Key_Escape);
                      }),
                  0);
        std::vector<std::string> args = Recorded();
        ASSERT_GE(args.size(), 5u) << LogText();
        EXPECT_EQ(args[0], "--utf8");
        EXPECT_EQ(args[1], "--subject");
        EXPECT_EQ(args[2], "Rechnung Mai");
        EXPECT_EQ(args[3], "--attach");
        const std::string pdf = args[4];
        // Only the file name of the attachment is fixed; its folder is temporary.
        EXPECT_EQ(pdf.substr(pdf.rfind('/') + 1), "Rechnung.pdf");
        // The PDF waits for the mail program in a folder nobody else can enter.
        struct stat st {};
        ASSERT_EQ(stat(pdf.substr(0, pdf.rfind('/')).c_str(), &st), 0);
        // The folder holding the PDF is open to its owner only.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        kd::test::RunResult check = kd::test::CheckPdf(pdf);
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        if (r.recipient.empty()) {
            // Without a recipient, no --to pair follows the attachment.
            EXPECT_EQ(args.size(), 5u);
        } else {
            EXPECT_EQ(args, (std::vector<std::string>{"--utf8", "--subject", "Rechnung Mai",
                                                      "--attach", pdf, "--to", r.recipient}));
        }
        EXPECT_TRUE(Logged("MAPI Send Mail: OK"));
    }
    // Nothing of the job changed; the address typed leads the recent list.
    EXPECT_EQ(kd::test::ReadFile(Path("m.kdj")), before);
    std::vector<std::string> recent;
    ASSERT_TRUE(RegGetList("MRUEMail", recent));
    // The last row typed this address, so it leads the recent list.
    EXPECT_EQ(recent.front(), "erika@example.org");
}

TEST_F(MailTest, NoMailProgramIsLoggedAndTold) {
    PrintJob("n");
    StandIn(3);
    // The message box is taken as the active modal widget while the dialog is still open.
    ModalDriver box([] { return QApplication::activeModalWidget(); },
                    [](QWidget* b) {
                        auto* m = qobject_cast<QMessageBox*>(b);
                        ASSERT_NE(m, nullptr);
                        EXPECT_NE(m->text().indexOf("kein E-Mail-Programm"), -1);
                        m->accept();
                    });
    EXPECT_EQ(Ask("n",
                  [&](QWidget* w) {
                      Fill(w, "erika@example.org", "");
                      Control<QPushButton>(w, kDestMailButtonId)->click();
                      QTest::keyClick(w, Qt::Key_Escape);
                  }),
              0);
    EXPECT_TRUE(box.ran());
    EXPECT_TRUE(Logged("MAPI Send Mail: Error #3")) << LogText();
}

TEST_F(MailTest, SaveWritesThePdfOrTheImageWhereTheUserSays) {
    PrintJob("v", "NMBR: 0409999\r\n");
    // One name ends in .pdf and one in an upper-case .TIF; the ending decides between PDF and
    // image.
    for (const std::string name : {"kopie.pdf", "kopie.TIF"}) {
        SCOPED_TRACE(name);
        const std::string target = sandbox.path(name);
        ModalDriver save([] { return QApplication::activeModalWidget(); },
                         [&](QWidget* d) {
                             auto* files = qobject_cast<QFileDialog*>(d);
                             ASSERT_NE(files, nullptr);
                             EXPECT_EQ(files->windowTitle(), "Faxdokument speichern");
                             // The suggested file name ends with the job's number.
                             EXPECT_TRUE(files->selectedFiles().value(0).endsWith("_0409999.pdf"))
                                 << files->selectedFiles().value(0).toStdString();
                             files->selectFile(QString::fromStdString(target));
                             static_cast<QDialog*>(files)->accept();  // as "Speichern" does
                         });
        Ask("v", [&](QWidget* w) {
            Control<QPushButton>(w, kDestSaveId)->click();
            EXPECT_TRUE(w->isVisible());
            QTest::keyClick(w, Qt::Key_Escape);
        });
        EXPECT_TRUE(save.ran());
        ASSERT_TRUE(kd::test::FileExists(target));
        if (name == "kopie.pdf") {
            kd::test::RunResult check = kd::test::CheckPdf(target);
            EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
        } else {
            // The image is written as an exact copy of the job's TIFF.
            EXPECT_EQ(kd::test::ReadFile(target), kd::test::ReadFile(Path("v.tif")));
        }
    }
}

// The pictures of the dialog, at 100 % and (run again with QT_SCALE_FACTOR=2) at 200 %.
TEST_F(MailTest, Screenshots) {
    kd::test::WriteFile(Path("s.tif"), simtest::MakeTiff(sandbox.root(), 1, 1728, 2200));
    // All fields are set so that every control shows content in the picture.
    WriteJob("s.kdj", "g-s", "s.tif",
             "NMBR: 030 1234567\r\nNAME: Erika Mustermann\r\nMAIL: erika.mustermann@example.org\r\n"
             "DCNM: Angebot Büromöbel Mai.pdf\r\nSUBJ: Angebot Nr. 4711\r\n");
    ASSERT_TRUE(RegSetList(true, "MRUFax", std::vector<std::string>{"030 1234567", "0401111"}));
    const char* scale = std::getenv("QT_SCALE_FACTOR");
    // Picks the file suffix from QT_SCALE_FACTOR: "2" gives _200, anything else or unset gives
    // _100.
    const std::string suffix = scale && std::string(scale) == "2" ? "_200" : "_100";
    Ask("s", [&](QWidget* w) {
        // Clears "now" so the pickers appear enabled in the picture.
        Control<QCheckBox>(w, kDestNowId)->setChecked(false);
        QApplication::processEvents();
        EXPECT_FALSE(kd::test::SaveScreenshot(w, "destination_dialog" + suffix + ".png").empty());
        // Every text fits its control.
        for (QPushButton* b : w->findChildren<QPushButton*>()) {
            if (b->text().isEmpty()) continue;
            // The mnemonic's "&" is not drawn.
            const QString drawn = QString(b->text()).remove(QLatin1Char('&'));
            // Each labelled button must be at least 8 px wider than its drawn text.
            EXPECT_LE(b->fontMetrics().horizontalAdvance(drawn) + 8, b->width())
                << b->text().toStdString();
        }
        auto* now = Control<QCheckBox>(w, kDestNowId);
        // The checkbox must be as wide as its size hint, so its label is not cut.
        EXPECT_LE(now->sizeHint().width(), now->width());
        w->close();
    });
    DroppedCard card = ReadDroppedCard(
        "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Muster GmbH Vertrieb\r\nTEL;TYPE=work,fax:030 11\r\n"
        "TEL;TYPE=home,fax:030 22\r\nEND:VCARD\r\n");
    ModalDriver chooser(
        [] { return kd::test::TopLevelNamed(kChooserWindowName); },
        [&](QWidget* c) {
            EXPECT_FALSE(kd::test::SaveScreenshot(c, "contact_chooser" + suffix + ".png").empty());
            c->close();
        });
    std::string chosen;
    // Closing the chooser without a choice makes ChooseCardNumber return false.
    EXPECT_FALSE(ChooseCardNumber(nullptr, card, chosen));
    EXPECT_TRUE(chooser.ran());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing tests needs no display, so it returns before one is started.
    if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // A real X display with a tray host: activation and stacking are the X server's here.
    kd::test::VirtualDisplay display(true);
    if (!display.ok()) {
        std::fprintf(stderr, "no virtual display: %s\n", display.why().c_str());
        return 1;
    }
    // The display's variables are exported before QApplication is built, so the application
    // connects to the virtual display.
    for (const auto& [k, v] : display.env()) setenv(k.c_str(), v.c_str(), 1);
    QApplication app(argc, argv);
    // Closing a test's dialog must not end the application that the later tests share.
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
