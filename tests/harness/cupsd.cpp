/*
 * Builds a private cupsd inside a sandbox folder and then starts it. WriteConfiguration creates
 * the folder tree, links the system's CUPS program folders into ServerBin and writes cupsd.conf
 * and cups-files.conf, with every path pointing inside the folder. Start runs cupsd in the
 * foreground as a ChildProcess and polls until lpstat answers through the socket. Client and
 * Lpadmin run the CUPS tools with "-h" set to that socket, and LogTail adds the end of error_log
 * to any failure message.
 */
#include "tests/harness/cupsd.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "tests/harness/sandbox.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

// The system's server programs that the private server runs from its own ServerBin.
const char* const kLinkedBinFolders[] = {"cgi-bin", "daemon",  "driver",
                                         "filter",  "monitor", "notifier"};

// Looks in /usr/bin first and then /usr/sbin. If the program is in neither, the /usr/bin path is
// still returned, so Run fails on it and reports that.
std::string ProgramPath(const std::string& program) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/"})
        if (FileExists(dir + program)) return dir + program;
    return "/usr/bin/" + program;
}

// The accounts the server runs its helpers as: lp as root does; any other user can only run
// them as itself.
std::string RunAsLines() {
    // As root, cupsd can run its helpers as lp. Any other user gets its own user and group names
    // written instead.
    if (geteuid() == 0) return "User lp\nGroup lp\nSystemGroup root\n";
    // The numeric ids are the fallback used when the passwd or group lookup fails.
    std::string user = std::to_string(geteuid()), groupName = std::to_string(getegid());
    char buf[4096];
    passwd pw{};
    passwd* pwp = nullptr;
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &pwp) == 0 && pwp) user = pwp->pw_name;
    struct group gr {};
    struct group* grp = nullptr;
    // `buf` can be reused here because the user name has already been copied into a std::string.
    if (getgrgid_r(getegid(), &gr, buf, sizeof buf, &grp) == 0 && grp) groupName = grp->gr_name;
    return "User " + user + "\nGroup " + groupName + "\nSystemGroup " + groupName + "\n";
}

}  // namespace

PrivateCupsd::PrivateCupsd(std::string dir) : dir_(std::move(dir)), socket_(dir_ + "/cups.sock") {}

PrivateCupsd::~PrivateCupsd() {
    Stop();
}

bool PrivateCupsd::WriteConfiguration(const Options& options) {
    // Start fails before anything is written when the socket path is longer than 100 bytes.
    if (socket_.size() > 100) {
        error_ = "socket path too long for a Unix socket: " + socket_;
        return false;
    }
    // Each folder gets an empty .keep file.
    for (const char* d : {"conf", "spool/tmp", "cache", "state", "log", "bin/backend"})
        WriteFile(dir_ + "/" + d + "/.keep", "");
    // The .keep file in bin/backend is removed again, so that folder starts empty for the backends
    // that tests install.
    unlink((dir_ + "/bin/backend/.keep").c_str());
    for (const char* d : kLinkedBinFolders) {
        std::string target = std::string("/usr/lib/cups/") + d, link = serverBin() + "/" + d;
        // A link that already exists is accepted, so a folder that was configured before can be
        // configured again.
        if (symlink(target.c_str(), link.c_str()) != 0 && errno != EEXIST) {
            error_ = "cannot link " + link + ": " + std::strerror(errno);
            return false;
        }
    }
    WriteFile(dir_ + "/conf/cupsd.conf",
              "Listen " + socket_ +
                  "\n"
                  "LogLevel debug\n"
                  "Browsing Off\n"
                  "WebInterface No\n"
                  "DefaultAuthType None\n"
                  "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                  "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                  "  </Limit>\n</Policy>\n");
    WriteFile(dir_ + "/conf/cups-files.conf",
              "ServerRoot " + dir_ + "/conf\n" +               //
                  "RequestRoot " + dir_ + "/spool\n" +         //
                  "TempDir " + dir_ + "/spool/tmp\n" +         //
                  "CacheDir " + dir_ + "/cache\n" +            //
                  "StateDir " + dir_ + "/state\n" +            //
                  "ServerBin " + serverBin() + "\n" +          //
                  "ErrorLog " + errorLog() + "\n" +            //
                  "AccessLog " + dir_ + "/log/access_log\n" +  //
                  "PageLog " + dir_ + "/log/page_log\n" +      //
                  "Printcap " + dir_ + "/printcap\n" +         //
                  RunAsLines() +                               //
                  "FileDevice " + (options.fileDevice ? "Yes" : "No") + "\n" +
                  options.extraFilesConf);
    return true;
}

bool PrivateCupsd::Start(const Options& options, std::chrono::milliseconds timeout) {
    error_.clear();
    // cupsd_ is not reset by Stop, so each object starts its server only once.
    if (cupsd_) {
        error_ = "already started";
        return false;
    }
    if (!WriteConfiguration(options)) return false;
    cupsd_ = std::make_unique<ChildProcess>(
        "/usr/sbin/cupsd",
        std::vector<std::string>{"-f", "-c", dir_ + "/conf/cupsd.conf", "-s",
                                 dir_ + "/conf/cups-files.conf"},
        std::map<std::string, std::string>{{"LC_ALL", "C"}});
    if (!cupsd_->started()) {
        error_ = "cannot start /usr/sbin/cupsd";
        return false;
    }
    bool exited = false;
    // WaitFor checks every 100 ms until `timeout` runs out. A cupsd that exits also ends the wait,
    // by setting `exited`, so a crash is reported at once instead of after the full timeout.
    bool up = WaitFor(
        [&] {
            if (cupsd_->Wait(0ms)) {
                exited = true;
                return true;
            }
            // The socket file can appear before the scheduler accepts requests. For that reason,
            // only lpstat's "scheduler is running" answer counts as up.
            return FileExists(socket_) &&
                   Client("lpstat", {"-r"}, 10s).out.find("scheduler is running") !=
                       std::string::npos;
        },
        timeout, 100ms);
    if (up && !exited) return true;
    // The message gives the exit code or the timeout, then cupsd's stderr, then the end of
    // error_log.
    error_ = (exited ? "cupsd exited with " + std::to_string(cupsd_->exitCode())
                     : "cupsd did not answer within " + std::to_string(timeout.count()) + " ms") +
             "\n" + cupsd_->Stderr() + LogTail();
    // If cupsd is still running after it failed to answer, Stop sends it SIGTERM.
    Stop();
    return false;
}

void PrivateCupsd::Stop() {
    if (cupsd_) cupsd_->Kill(SIGTERM);
}

std::string PrivateCupsd::LogTail(size_t bytes) const {
    if (!FileExists(errorLog())) return "(no error_log)";
    std::string log = ReadFile(errorLog());
    // Returns the last `bytes` bytes. With the default of 6000 and a 10000-byte log, that is
    // substr(4000). A shorter log comes back whole.
    return log.substr(log.size() > bytes ? log.size() - bytes : 0);
}

RunResult PrivateCupsd::Client(const std::string& program, std::vector<std::string> args,
                               std::chrono::milliseconds timeout) const {
    // "-h socket" is placed first, so every tool talks to this server and never to the machine's
    // own.
    args.insert(args.begin(), {"-h", socket_});
    // The client tools translate their answers; the checks read the untranslated ones.
    return Run(ProgramPath(program), args, timeout, {{"LC_ALL", "C"}});
}

::testing::AssertionResult PrivateCupsd::Lpadmin(std::vector<std::string> args) const {
    RunResult r = Client("lpadmin", args);
    if (r.exitCode == 0) return ::testing::AssertionSuccess();
    std::string line;
    // The arguments are joined with leading spaces, so the message repeats the command line as it
    // was given.
    for (const auto& a : args) line += " " + a;
    return ::testing::AssertionFailure()
           << "lpadmin" << line << " failed (" << r.exitCode << (r.timedOut ? ", timed out" : "")
           << "): " << r.out << r.err << LogTail();
}

}  // namespace kd::test
