#include "client/app/fax_admin.h"

#include <QApplication>
#include <QPointer>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "client/app/instance.h"
#include "client/app/window_end.h"
#include "client/spool/spool_watch.h"
#include "client/ui/destination_dialog.h"
#include "client/ui/fax_admin_window.h"
#include "client/ui/mail_handoff.h"
#include "common/cpp/display.h"
#include "common/cpp/log.h"
#include "common/cpp/sysutil.h"
#include "platform/ipc/ipc.h"
#include "platform/system/session_lock.h"
#include "toolkit/message_box.h"
#include "toolkit/placement.h"

namespace kd::client {
namespace {

// How long a second start waits for the first one's endpoint: the first may hold the lock and
// still be building its window.
constexpr int kRaiseTries = 100;
constexpr auto kRaiseStep = std::chrono::milliseconds(50);

// This process has no tray: what the spool code reports goes into a message box.
class AdminDisplay final : public DisplaySurface {
  public:
    void SetStatusField(const std::string&) override {}
    void SetTooltip(const std::string&) override {}
    void SetIcon(int) override {}
    void ShowBalloon(const std::string& title, const std::string& text, bool error) override {
        if (error) ShowMessageBox(nullptr, text.c_str(), title.c_str(), BoxOk | BoxIconError);
    }
};

// Asks the open administration to come to the front. True once it took the request.
bool RaiseOpenWindow() {
    for (int i = 0; i < kRaiseTries; ++i) {
        if (kd::ipc::PostCommand(kFaxAdminClass, kFaxAdminRaise)) return true;
        // The holder went away meanwhile: nobody is there to raise.
        if (!kd::sys::SessionLock::IsHeld(kFaxAdminClass)) return false;
        std::this_thread::sleep_for(kRaiseStep);
    }
    return false;
}

kd::ui::FaxAdminEnvironment Environment() {
    kd::ui::FaxAdminEnvironment env;
    kd::spool::JobList* list = kd::spool::ProcessJobList();
    env.list = list;
    env.openFile = [](const std::string& path) {
        // The viewer gets the path as its one argument; no shell sees it.
        if (StartProgram({"xdg-open", path})) return true;
        LogSystemError("xdg-open:", static_cast<uint32_t>(errno));
        return false;
    };
    env.openSettings = [] {
        return kd::ipc::PostRegistered(kd::ipc::kClientWindowClass, kOpenConfigMessage);
    };
    if (list == nullptr) return env;
    env.askDestination = [list](QWidget* owner, kd::spool::SpoolJob& job) {
        DestinationQuestion question = kd::ui::QuestionForJob(job);
        // Only "Senden" changes the job; cancelled, or closed by the program ending, leaves it.
        if (kd::ui::RunDestinationDialog(owner, question, *list, job) != 1) return false;
        job.nmbr = question.number;
        job.name = question.name;
        job.mail = question.mail;
        job.send = question.sendTime;
        return true;
    };
    env.mailDocument = [list](QWidget* owner, const kd::spool::SpoolJob& job,
                              const std::string& address, const std::string& name) {
        // The hand-off reports its own failures, in the log and to the user.
        kd::ui::MailFaxDocument(owner, *list, job, address.empty() ? nullptr : address.c_str(),
                                name.c_str());
    };
    return env;
}

}  // namespace

bool RunFaxAdministration() {
    std::string lockCall;
    auto lock = kd::sys::SessionLock::Acquire(kFaxAdminClass, &lockCall);
    if (!lock) {
        if (errno != EWOULDBLOCK) {
            LogSystemError(("error: fax administration lock: " + lockCall).c_str(),
                           static_cast<uint32_t>(errno));
            return false;
        }
        if (RaiseOpenWindow()) {
            LogPrintf("fax administration is open already, brought to the front");
            return true;
        }
        LogPrintf("error: the open fax administration does not answer");
        return false;
    }

    QPointer<kd::ui::FaxAdminWindow> window;
    auto server = kd::ipc::Server::Start(
        kFaxAdminClass,
        [&window](const kd::ipc::Message& m) -> uint32_t {
            if (m.kind == kd::ipc::MessageKind::Command && m.argument == kFaxAdminRaise)
                QMetaObject::invokeMethod(
                    qApp,
                    [&window] {
                        if (window) window->BringToFront();
                    },
                    Qt::QueuedConnection);
            return 0;
        },
        [](const std::string& line) { LogPrintf("%s", line.c_str()); });
    if (!server) {
        LogSystemError("error: can't register window class", static_cast<uint32_t>(errno));
        return false;
    }

    AdminDisplay display;
    InstallDisplay(&display);
    const bool watching = kd::spool::StartSpoolWatch(
        [&window] {
            // From the watch thread: the window is reached on its own thread.
            QMetaObject::invokeMethod(
                qApp,
                [&window] {
                    if (window) window->Refresh();
                },
                Qt::QueuedConnection);
        },
        kd::spool::kOptionSort | kd::spool::kOptionCompact);
    bool ran = false;
    if (watching) {
        LogPrintf("fax administration started");
        auto admin = std::make_unique<kd::ui::FaxAdminWindow>(Environment());
        window = admin.get();
        kd::ui::RestoreWindowPlacement(admin.get(), kd::ui::kFaxAdminPlacement, false);
        admin->show();
        admin->BringToFront();
        QApplication::setQuitOnLastWindowClosed(true);
        // At a lost display the process ends inside the loop: the watch thread is stopped there
        // before anything of the window goes.
        SetWindowedEndWork([](bool) {
            kd::spool::StopSpoolWatch();
            LogPrintf("fax administration stopped");
        });
        ExecUntilWindowedEnd();
        SetWindowedEndWork(nullptr);
        // No notification may reach the window from here on.
        kd::spool::StopSpoolWatch();
        window = nullptr;
        admin.reset();
        LogPrintf("fax administration stopped");
        ran = true;
    }
    server.reset();
    InstallDisplay(nullptr);
    return ran;
}

}  // namespace kd::client
