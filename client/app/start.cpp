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
#include <string>

#include "client/app/app_icons.h"
#include "client/app/client_state.h"
#include "client/app/command_line.h"
#include "client/app/display.h"
#include "client/app/install_telephony.h"
#include "client/app/instance.h"
#include "client/app/printer_driver.h"
#include "client/app/tray.h"
#include "client/app/url_handoff.h"
#include "client/faxdoc/loaders.h"
#include "client/protocol/server_test.h"
#include "client/ui/ask_number.h"
#include "client/ui/message_box.h"
#include "common/cpp/display.h"
#include "common/cpp/ini.h"
#include "common/cpp/log.h"
#include "common/cpp/phone_numbers.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "net/net.h"
#include "net/tls.h"
#include "platform/ipc/ipc.h"
#include "platform/system/folders.h"
#include "platform/system/session_lock.h"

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
    "<protocol>:<protocol-data>\n zorvclient -i\n zorvclient -u\n zorvclient -e\n zorvclient "
    "-addtsp\n zorvclient -remtsp\n zorvclient -spool\n";
const char kUsageShort[] =
    "Aufrufparameter:\n  zorvclient <Dateiname> [<Zielrufnummer>]\n zorvclient -url "
    "<protocol>:<protocol-data>\n";
const char kNotStarted[] =
    "ZORV-Client ist nicht gestartet.  \nBitte starten Sie das Programm und  \nversuchen Sie es "
    "noch einmal.  ";
const char kNoTapi[] = "Die Systemkomponenten für TAPI  \nsind nicht installiert.";
const char kNotRunningWindow[] = "Das Programm ZORV-Client ist nicht gestartet  ";
const char kBusy[] = "Eine Serververbindung ist gerade aktiv.  \nBitte warten Sie einen Moment.  ";
const char kErrorTitle[] = "ZORV-Client Fehler";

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

bool HaveDisplay() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

bool EnsureApplication(char* programName) {
    App& a = TheApp();
    if (a.app) return true;
    if (!HaveDisplay()) return false;
    a.argv[0] = programName;
    a.app = std::make_unique<QApplication>(a.argc, a.argv);
    QApplication::setApplicationName("zorvclient");
    // The tray client has no main window: closing the settings or a message box must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    return true;
}

// A message box where there is a display; the log and standard error otherwise.
void Message(char* programName, const char* text, const char* title, uint32_t type) {
    if (EnsureApplication(programName)) {
        ShowMessageBox(nullptr, text, title, type);
        return;
    }
    LogPrintf("no display for the message \"%s\": %s", title, text);
    std::fprintf(stderr, "%s: %s\n", title, text);
}

void ReadInstalledFlags() {
    ClientState& st = State();
    st.faxProviderInstalled = RegGetNumber("FSP_Installed") != 0;
    st.tapiProviderInstalled = RegGetNumber("TSP_Installed") != 0;
}

// Commands whose work belongs to parts that this build does not have yet.
int NotAvailable(const char* what) {
    LogPrintf("%s: not available in this build", what);
    std::fprintf(stderr, "zorvclient: %s is not available in this build\n", what);
    return 1;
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
        Message(programName, kNoTapi, "TAPI-Fehler", BoxOk | BoxIconError);
        return 0;
    }
    PercentDecode(number);
    LogPrintf("tel: link for %s", LoggableNumber(number).c_str());
    char buf[256];
    StrCopy(buf, sizeof buf, number);
    if (!EnsureApplication(programName)) {
        LogPrintf("no display for the number entry window");
        std::fprintf(stderr, "zorvclient: no display for the number entry window\n");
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

// Steps 5 to 24 of the start: everything after the command line asked for a normal start.
int NormalStart(char* programName) {
    ClientState& st = State();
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

    auto lock = kd::sys::SessionLock::Acquire(kProviderMutex);
    if (!lock) {
        if (errno != EWOULDBLOCK) {
            LogSystemError("CreateMutex(zorv_provider_mutex)", static_cast<uint32_t>(errno));
            return 1;
        }
        LogPrintf("someone tried to start me again, opening config instead");
        OpenConfigOfRunningInstance();
        return 0;
    }
    // Held until the process ends; the other tools and the providers look for it.
    lock->HoldForProcessLifetime();

    st.shutdownPending = 0;
    // Preparing the fax service account of this user goes here.
    ClientBridge().OpenAtStart();
    PrivateSlots();
    // Cleaning old crash files and installing the crash handler go here.

    char server[128];
    if (RegGetString("FaxServerName", server, sizeof server) && server[0])
        LogPrintf("Server: %s", server);

    // The HTTP session goes here. The socket layer and the TLS client context: a layer that does
    // not start leaves every request unreachable, which the requests themselves report.
    if (!NetInit()) LogPrintf("error: the socket layer did not start");
    if (TlsClientContext() == nullptr) LogPrintf("error: no TLS client context");
    InstallFaxDocumentLoader();
    // The server test waits for the tray before its first probe.
    static std::atomic<bool> trayUp{false};
    SetServerTestReadyCheck([] { return trayUp.load(); });
    if (ThreadHandle* probe = StartThread(TestServerThread, nullptr))
        CloseThread(probe);
    else
        LogSystemError("ThreadStart(TestServerThread):", static_cast<uint32_t>(errno));
    // Clearing the dial prefix goes here.
    // The contacts library is initialised here.
    // The fax spooler starts here when the printer driver is present.
    // SSDP discovery starts here in search mode.

    int code = 0;
    if (!EnsureApplication(programName)) {
        LogPrintf("error: no display for the notification icon");
        code = 1;
    } else {
        TrayWindow tray;
        if (tray.Create()) {
            trayUp = true;
            TrayDisplay display(&tray);
            InstallDisplay(&display);
            QApplication::exec();
            InstallDisplay(nullptr);
        }
    }

    // SSDP discovery stops here.
    StopServerTest();
    // The HTTP session closes and the TLS client context is freed here.
    SetShutdownBlockReason(nullptr);
    LogPrintf("stop ZORV-Client");
    return code;
}

int Run(int argc, char** argv) {
    // 1. The per-user log; the program's folder as the current directory. The system log needs
    //    no message library here.
    SetLogMode(LogUser);
    std::string folder = kd::sys::ProgramFolder();
    if (!folder.empty() && chdir(folder.c_str()) != 0) {
        // Relative paths are not used for anything that matters; go on from where we are.
    }
    // 2. The settings file. Binding the local fax service goes here.
    IniSetFileName("zorvclient.ini");
    IniLocate(nullptr);
    // 3. What is installed, and the client options (3 unless set).
    ReadInstalledFlags();
    uint32_t options = RegGetNumber("ClientOptions");
    if (options == 0) {
        options = 3;
        RegSetNumber(true, "ClientOptions", options);
    }
    State().clientOptions = options;

    // 4. The command line.
    std::string args = JoinArguments(argc, argv);
    char* programName = argc > 0 ? argv[0] : const_cast<char*>("zorvclient");
    switch (ClassifyCommandLine(args)) {
        case CommandAction::Url:
            return UrlHandoff(programName, args);
        case CommandAction::Stop:
            StopRunningInstance();
            return 0;
        case CommandAction::Install:
            BeginProviderInstall();
            InstallTelephony();
            LogPrintf("Install FSP");
            NotAvailable("installing the fax service provider");
            break;  // the normal start goes on
        case CommandAction::Uninstall:
            BeginProviderRemoval();
            RemoveTelephony();
            NotAvailable("removing the fax service provider");
            return 0;
        case CommandAction::AddTsp:
            return AddTelephonyProvider();
        case CommandAction::RemTsp:
            return RemoveTelephonyProvider();
        case CommandAction::Spool:
            return NotAvailable("the fax administration");
        case CommandAction::FileSend:
            return NotAvailable("sending a file through the fax service");
        case CommandAction::Normal:
            break;
    }
    return NormalStart(programName);
}

}  // namespace

int RunZorvClient(int argc, char** argv) {
    int code = Run(argc, argv);
    // The application object goes before the exit handlers take Qt's own statics down.
    TheApp().app.reset();
    return code;
}

}  // namespace kd::client
