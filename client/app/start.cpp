#include "client/app/start.h"

#include "client/app/bridge_poll.h"

#include <QApplication>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "client/app/app_icons.h"
#include "client/app/client_state.h"
#include "client/app/command_line.h"
#include "client/app/discover_command.h"
#include "client/app/display.h"
#include "client/app/display_check.h"
#include "client/app/fax_admin.h"
#include "client/app/fax_service_path.h"
#include "client/app/install_fax.h"
#include "client/app/install_telephony.h"
#include "client/app/install_unattended.h"
#include "client/app/instance.h"
#include "client/app/printer_driver.h"
#include "client/app/session_end.h"
#include "client/app/tray.h"
#include "client/app/url_handoff.h"
#include "client/app/window_end.h"
#include "client/faxdoc/headline.h"
#include "client/faxdoc/loaders.h"
#include "client/protocol/server_test.h"
#include "client/protocol/transmit.h"
#include "client/spool/send_scheduler.h"
#include "client/ui/ask_number.h"
#include "common/cpp/crash.h"
#include "common/cpp/display.h"
#include "common/cpp/ini.h"
#include "common/cpp/log.h"
#include "common/cpp/phone_numbers.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "common/secrets/keyring.h"
#include "contacts/lib/contacts_api.h"
#include "net/net.h"
#include "net/ssdp/ssdp.h"
#include "net/tls.h"
#include "platform/ipc/ipc.h"
#include "platform/system/folders.h"
#include "platform/system/session_lock.h"
#include "toolkit/message_box.h"

namespace kd::client {
namespace {

// The architecture this build runs on, for the start line.
#if defined(__x86_64__)
constexpr const char kArch[] = "x86_64";
#elif defined(__aarch64__)
constexpr const char kArch[] = "aarch64";
#elif defined(__i386__)
constexpr const char kArch[] = "x86";
#else
constexpr const char kArch[] = "unknown";
#endif

const char kUsageFull[] =
    "Aufrufparameter:\n zorvclient <Dateiname> [<Zielrufnummer>]\n zorvclient -url "
    "tel:<Rufnummer>\n zorvclient -i [--unattended]\n zorvclient -u [--unattended]\n zorvclient "
    "-e\n zorvclient -addtsp\n zorvclient -remtsp\n zorvclient -spool\n zorvclient -discover "
    "[<Sekunden>]\n zorvclient --help\n";
const char kUsageShort[] =
    "Aufrufparameter:\n  zorvclient <Dateiname> [<Zielrufnummer>]\n zorvclient -url "
    "<protocol>:<protocol-data>\n";
const char kNotStarted[] =
    "ZORV-Client ist nicht gestartet.  \nBitte starten Sie das Programm und  \nversuchen Sie es "
    "noch einmal.  ";
const char kNoTelephony[] =
    "Der Telefonietreiber von ZORV-Client ist beim Telefoniedienst keldora-telephony nicht "
    "eingetragen.  \nBitte installieren Sie das Paket keldora-client oder tragen Sie den Treiber "
    "als root mit „zorvclient -i“ ein.  ";
const char kTelephonyErrorTitle[] = "Telefonie-Fehler";
const char kNotRunningWindow[] = "Das Programm ZORV-Client ist nicht gestartet  ";
const char kBusy[] = "Eine Serververbindung ist gerade aktiv.  \nBitte warten Sie einen Moment.  ";
const char kErrorTitle[] = "ZORV-Client Fehler";
// The exit code of a start that found no display to put its icon on.
constexpr int kExitNoDisplay = 1;

// The application object, made only by the paths that show something: "-e" and a second start
// need no display.
struct App {
    int argc = 1;
    char* argv[2] = {nullptr, nullptr};
    std::unique_ptr<QApplication> app;
};

App& TheApp() {
    static App a;
    return a;
}

// Why the last EnsureApplication found no usable display.
std::string& NoDisplayReason() {
    static auto& reason = *new std::string;
    return reason;
}

bool EnsureApplication(char* programName) {
    App& a = TheApp();
    if (a.app) return true;
    // The toolkit aborts the process when its platform cannot connect: ask first.
    if (!CanOpenDisplay(&NoDisplayReason())) return false;
    a.argv[0] = programName;
    a.app = std::make_unique<QApplication>(a.argc, a.argv);
    QApplication::setApplicationName("zorvclient");
    // The tray client has no main window: closing the settings or a message box must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    // Whatever window this mode shows, the end of the session or of the display ends it in order.
    WatchWindowedEnd();
    return true;
}

// A message box where there is a display; the log and standard error otherwise.
void Message(char* programName, const char* text, const char* title, uint32_t type) {
    if (EnsureApplication(programName)) {
        ShowMessageBox(nullptr, text, title, type);
        return;
    }
    LogPrintf("no display for the message \"%s\" (%s): %s", title, NoDisplayReason().c_str(), text);
    std::fprintf(stderr, "%s: %s\n", title, text);
}

// "--help" and its usual spellings, as the only word.
bool IsHelpRequest(const std::string& args) {
    for (const char* word : {"--help", "-help", "-h", "-?", "/?"})
        if (EqualsNoCase(args, word)) return true;
    return false;
}

// The usage text on standard output where someone reads it there (a terminal, or no display to
// show a window on); a box otherwise, as when started from the desktop's launcher.
int ShowUsage(char* programName) {
    if (isatty(STDOUT_FILENO) || !CanOpenDisplay(nullptr)) {
        std::fputs(kUsageFull, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    Message(programName, kUsageFull, "ZORV-Client", BoxOk | BoxIconInformation);
    return 0;
}

void ReadInstalledFlags() {
    ClientState& st = State();
    st.faxProviderInstalled = RegGetNumber("FSP_Installed") != 0;
    st.tapiProviderInstalled = RegGetNumber("TSP_Installed") != 0;
}

int UrlHandoff(char* programName, const std::string& args) {
    if (!ClientRunning()) {
        Message(programName, kNotStarted, kErrorTitle, BoxOk | BoxIconError);
        return 0;
    }
    std::string number;
    if (!ParseUrlArguments(args, number)) {
        Message(programName, kUsageShort, "ZORV-Client", BoxOk | BoxIconInformation);
        return 0;
    }
    if (!State().tapiProviderInstalled) {
        Message(programName, kNoTelephony, kTelephonyErrorTitle, BoxOk | BoxIconError);
        return 0;
    }
    PercentDecode(number);
    LogPrintf("tel: link for %s", LoggableNumber(number).c_str());
    char buf[256];
    StrCopy(buf, sizeof buf, number);
    if (!EnsureApplication(programName)) {
        LogPrintf("no display for the number entry window: %s", NoDisplayReason().c_str());
        std::fprintf(stderr, "zorvclient: no display for the number entry window: %s\n",
                     NoDisplayReason().c_str());
        return 1;
    }
    if (AskNumber("Anruf ausführen", nullptr, buf, sizeof buf) != 1) return 0;
    RegSetString(true, "MRUPhone", buf);
    if (!kd::ipc::EndpointExists(kd::ipc::kClientWindowClass)) {
        Message(programName, kNotRunningWindow, kErrorTitle, BoxOk | BoxIconError);
        return 0;
    }
    uint32_t reply = 0;
    kd::ipc::SendCopyData(kd::ipc::kClientWindowClass, 2, buf, std::strlen(buf) + 1, &reply);
    if (reply == 0) Message(programName, kBusy, kErrorTitle, BoxOk | BoxIconError);
    return 0;
}

// ---- The end ------------------------------------------------------------------------------------

// How long running transfers get to finish when the client ends.
constexpr auto kEndWait = std::chrono::seconds(5);

// What the end of the client must reach while the tray runs.
struct RunningClient {
    TrayWindow* tray = nullptr;
    ThreadHandle* serverTest = nullptr;
};

RunningClient& Running() {
    static auto& running = *new RunningClient;
    return running;
}

// Ends the client's work: no new requests, the server test stopped, the running transfers given
// a little time, the display surface removed, the shutdown block released, the stop line. True
// when nothing of ours runs any more; false when a transfer or the server test still does.
bool EndWork() {
    RunningClient& rc = Running();
    State().ending = true;
    if (rc.tray) rc.tray->StopServing();
    // The scheduler takes no new job from here; a fax on the wire finishes below with the others.
    kd::spool::SetFaxSpoolerEndOfSession();
    kd::spool::StopFaxSpooler();
    StopServerTest();
    bool settled = WaitForTransfers(kEndWait, rc.serverTest);
    if (settled && rc.serverTest) {
        CloseThread(rc.serverTest);
        rc.serverTest = nullptr;
    }
    InstallDisplay(nullptr);
    // The HTTP session closes and the TLS client context is freed here.
    SetShutdownBlockReason(nullptr);
    LogPrintf("stop ZORV-Client");
    return settled;
}

// The boxes and the number entry of the fax service path.
FaxUi FaxDialogs(char* programName) {
    FaxUi ui;
    ui.message = [programName](const std::string& text, const char* title, bool error) {
        Message(programName, text.c_str(), title,
                BoxOk | (error ? BoxIconError : BoxIconInformation));
    };
    ui.askNumber = [programName](const char* title, char* buf, size_t size) {
        if (!EnsureApplication(programName)) {
            LogPrintf("no display for the number entry window");
            std::fprintf(stderr, "zorvclient: no display for the number entry window\n");
            return 0;
        }
        const QIcon icon = MenuImageIcon(MenuImage::FaxAdmin);
        return AskNumber(title, &icon, buf, size);
    };
    return ui;
}

// Steps 5 to 24 of the start: everything after the command line asked for a normal start.
int NormalStart(char* programName) {
    ClientState& st = State();
    // From here on the session's end arrives as a signal the loop handles, not as sudden death.
    if (!SessionSignals::Install())
        LogSystemError("error: session end signals not handled:", static_cast<uint32_t>(errno));
    LogPrintf("---");
    LogPrintf("start ZORV-Client %d.%d.%d (%d) %s", kVersionMajor, kVersionMinor, kVersionPatch,
              kVersionBuild, kArch);
    LogOsLine();
    RegSetString(true, "", "ZORV Client");
    InitLocation();

    ReadInstalledFlags();
    int driverVersion = GetPrinterDriverVersion();
    st.printerDriverPresent = driverVersion != 0;
    LogPrintf("fax API driver %s", st.faxProviderInstalled ? "installed" : "not installed");
    LogPrintf("TAPI driver %s", st.tapiProviderInstalled ? "installed" : "not installed");
    if (st.printerDriverPresent)
        LogPrintf("printer driver version %u", static_cast<unsigned>(driverVersion));
    else
        LogPrintf("printer driver not installed");

    std::string lockCall;
    auto lock = kd::sys::SessionLock::Acquire(kProviderMutex, &lockCall);
    if (!lock) {
        if (errno != EWOULDBLOCK) {
            LogSystemError(("error: single-instance lock: " + lockCall).c_str(),
                           static_cast<uint32_t>(errno));
            return 1;
        }
        LogPrintf("someone tried to start me again, opening config instead");
        OpenConfigOfRunningInstance();
        return 0;
    }
    // Held until the process ends; the other tools and the providers look for it.
    lock->HoldForProcessLifetime();

    // Without a display there is no tray to run: end before any thread or connection is made.
    if (!EnsureApplication(programName)) {
        LogPrintf("error: can't open the display: %s", NoDisplayReason().c_str());
        std::fprintf(stderr, "zorvclient: can't open the display: %s\n", NoDisplayReason().c_str());
        LogPrintf("stop ZORV-Client");
        return kExitNoDisplay;
    }

    // The transfers' parts, made once here and handed to everything that starts a transfer: the
    // document intake of the fax documents library, and discovery (in search mode, a client
    // without FaxServerName uses what it finds).
    std::string partsError;
    const std::optional<Transmitter> transmit =
        Transmitter::Make({.loadDocument = LoadFaxDocument,
                           .discoveredServer = [] { return kd::ssdp::ChosenServerText(); }},
                          &partsError);
    if (!transmit) {
        LogPrintf("error: %s", partsError.c_str());
        LogPrintf("stop ZORV-Client");
        return 1;
    }

    st.shutdownPending = 0;
    if (st.faxProviderInstalled) PrepareFaxAccount();
    BridgePoller bridge(*transmit);
    bridge.OpenAtStart();
    PrivateSlots();
    PruneCrashFiles(14, 16);
    InstallCrashHandler();

    char server[128];
    if (RegGetString("FaxServerName", server, sizeof server) && server[0])
        LogPrintf("Server: %s", server);
    // The user's passwords: the desktop's keyring when the session has one (those still in the
    // user hive move over), else the user hive. Every step on the bus has a short limit, so a
    // session without one starts as quickly as before.
    kd::secrets::UseDesktopKeyring();

    // The HTTP session goes here. The socket layer and the TLS client context: a layer that does
    // not start leaves every request unreachable, which the requests themselves report.
    if (!NetInit()) LogPrintf("error: the socket layer did not start");
    if (TlsClientContext() == nullptr) LogPrintf("error: no TLS client context");
    // The server test waits for the tray before its first probe.
    static std::atomic<bool> trayUp{false};
    SetServerTestReadyCheck([] { return trayUp.load(); });
    RunningClient& running = Running();
    running.serverTest = StartServerTest(*transmit);
    if (running.serverTest == nullptr)
        LogSystemError("pthread_create(TestServerThread):", static_cast<uint32_t>(errno));
    // Clearing the dial prefix goes here.
    InitContacts();
    // The fax spooler: only with the fax printer there is anything to spool.
    if (st.printerDriverPresent)
        kd::spool::StartFaxSpooler(
            {.transmit = *transmit, .copyWithHeadline = CopyTIFFWithHeadline});
    // Discovery, in search mode.
    SsdpStart(kSsdpRoleDiscover, [](uint32_t) { OnNetworkUpdate(); });

    bool settled;
    {
        TrayWindow tray(*transmit, bridge);
        TrayDisplay display(&tray);
        running.tray = &tray;
        // Registered after everything the client made above, so that the end at a lost display
        // still finds it whole.
        SetWindowedEndWork([](bool onGuiThread) {
            // The window belongs to the GUI thread; from another one only the ending flag keeps
            // new work out.
            if (!onGuiThread) Running().tray = nullptr;
            EndWork();
        });
        if (tray.Create()) {
            trayUp = true;
            InstallDisplay(&display);
            // A signal may have come while the tray was being made.
            ExecUntilWindowedEnd();
        }
        DisarmWindowedEnd();
        settled = EndWork();
        running.tray = nullptr;
    }
    SsdpStop();
    if (!settled) {
        // A transfer runs on past the limit: the exit handlers would destroy what it still uses.
        // Its state is in the log; end here.
        _exit(0);
    }
    return 0;
}

int Run(int argc, char** argv) {
    // 1. The per-user log; the program's folder as the current directory. The system log needs
    //    no message library here.
    SetLogMode(LogUser);
    std::string folder = kd::sys::ProgramFolder();
    if (!folder.empty() && chdir(folder.c_str()) != 0) {
        // Relative paths are not used for anything that matters; go on from where we are.
    }
    // 2. The settings file and the local fax service.
    IniSetFileName("zorvclient.ini");
    IniLocate(nullptr);
    BindFaxService();
    // "-discover" only reads: it goes before the first setting is written.
    std::string args = JoinArguments(argc, argv);
    char* programName = argc > 0 ? argv[0] : const_cast<char*>("zorvclient");
    if (IsHelpRequest(args)) return ShowUsage(programName);
    const CommandAction action = ClassifyCommandLine(args);
    if (action == CommandAction::Discover) return RunDiscoverCommand(args, stdout, stderr);
    if (action == CommandAction::Refused) {
        // A longer word for a command that changes the machine: nothing is done, nothing written.
        LogPrintf("refused command line <%s>: install and remove take their exact word only",
                  args.c_str());
        Message(programName, kUsageFull, "ZORV-Client", BoxOk | BoxIconError);
        return 1;
    }
    // 3. What is installed, and the client options (3 unless set). An unattended installation
    //    runs for the machine: it writes nothing into the hive of the user who runs it.
    const bool unattended =
        (action == CommandAction::Install || action == CommandAction::Uninstall) &&
        IsUnattended(args);
    ReadInstalledFlags();
    uint32_t options = RegGetNumber("ClientOptions");
    if (options == 0) {
        options = 3;
        if (!unattended) RegSetNumber(true, "ClientOptions", options);
    }
    State().clientOptions = options;

    // 4. The command line.
    if (unattended)
        return action == CommandAction::Install ? InstallProvidersUnattended()
                                                : RemoveProvidersUnattended();
    switch (action) {
        case CommandAction::Url:
            return UrlHandoff(programName, args);
        case CommandAction::Stop:
            StopRunningInstance();
            return 0;
        case CommandAction::Install:
            BeginProviderInstall();
            InstallTelephony();
            LogPrintf("Install FSP");
            if (InstallFaxProvider(FaxBridgeLibraryPath(), FaxDialogs(programName)) ==
                FaxInstallOutcome::End)
                return 0;
            ReadInstalledFlags();
            break;  // the normal start goes on
        case CommandAction::Uninstall:
            BeginProviderRemoval();
            RemoveTelephony();
            if (State().faxProviderInstalled) RemoveFaxProvider();
            return 0;
        case CommandAction::AddTsp:
            return AddTelephonyProvider();
        case CommandAction::RemTsp:
            return RemoveTelephonyProvider();
        case CommandAction::Spool:
            if (!EnsureApplication(programName)) {
                LogPrintf("error: can't open the display: %s", NoDisplayReason().c_str());
                std::fprintf(stderr, "zorvclient: can't open the display: %s\n",
                             NoDisplayReason().c_str());
                return kExitNoDisplay;
            }
            // The administration asks the server about jobs with the user's password.
            kd::secrets::UseDesktopKeyring();
            return RunFaxAdministration() ? 0 : 1;
        case CommandAction::FileSend:
            return SendFileToFaxService(args, kUsageFull, FaxDialogs(programName));
        case CommandAction::Discover:  // handled above
        case CommandAction::Refused:
        case CommandAction::Normal:
            break;
    }
    return NormalStart(programName);
}

}  // namespace

int RunZorvClient(int argc, char** argv) {
    int code = Run(argc, argv);
    DisarmWindowedEnd();
    // The application object goes before the exit handlers take Qt's own statics down.
    TheApp().app.reset();
    return code;
}

}  // namespace kd::client
