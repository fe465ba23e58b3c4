// keldora-server: a KELDORA server on loopback for tests and demonstrations.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "counterparts/server/context.h"
#include "counterparts/server/server.h"
#include "counterparts/server/ssdp.h"
#include "counterparts/server/tls.h"

namespace {

// Holds the write end of the stop pipe. It stays -1 until Main creates the pipe, so a signal that
// arrives earlier does nothing.
int g_stopWrite = -1;

// The handler only calls write, which is async-signal-safe. One byte makes stopFd readable.
// Because the pipe is non-blocking, a full pipe makes the write fail instead of blocking the
// handler.
void OnStopSignal(int) {
    if (g_stopWrite >= 0) {
        char c = 1;
        ssize_t ignored = write(g_stopWrite, &c, 1);
        (void)ignored;
    }
}

// Creates each prefix of the path in turn: "a/b/c" makes "a", "a/b" and "a/b/c", and prefixes that
// already exist are accepted. The final stat is needed because EEXIST is also reported for a plain
// file of that name.
bool MakeDirs(const std::string& path) {
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        cur = path.substr(0, slash);
        if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
        i = slash + 1;
    }
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "j.log" gives ".", "/j.log" gives "/", and "logs/j.log" gives "logs".
std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "keldora-server: %s\n", message.c_str());
    return 2;
}

int Main(int argc, char** argv) {
    ksim::ServerOptions opts;
    std::string error;
    bool help = false;
    if (!ksim::ParseOptions(argc, argv, &opts, &error, &help)) {
        std::fprintf(stderr, "keldora-server: %s\n%s", error.c_str(), ksim::UsageText());
        return 2;
    }
    if (help) {
        std::fputs(ksim::UsageText(), stdout);
        return 0;
    }
    // With SIGPIPE ignored, writing to a peer that has closed returns EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    auto ctx = std::make_unique<ksim::ServerContext>(opts);
    if (!opts.usersFile.empty() && !ctx->users.Load(opts.usersFile, &error)) return Fail(error);
    if (!opts.scenarioFile.empty() && !ctx->scenario.Load(opts.scenarioFile, &error))
        return Fail(error);
    // The result is ignored here because ParseOptions has already rejected text that does not
    // parse.
    ksim::ParseHttpAuth(opts.httpAuth, &ctx->httpAuth);
    ctx->httpAuth.keytab = opts.keytab;
    if (ctx->httpAuth.basic && opts.usersFile.empty())
        return Fail("--http-auth basic needs --users");
    if (!opts.journalFile.empty() &&
        (!MakeDirs(DirOf(opts.journalFile)) || !ctx->journal.Open(opts.journalFile, &error)))
        return Fail(error.empty() ? "cannot create the folder of " + opts.journalFile : error);
    if (!opts.storeDir.empty() && !MakeDirs(opts.storeDir))
        return Fail("cannot create store folder " + opts.storeDir);
    if (!opts.openlinkUrl.empty()) {
        ksim::Json body = {{"OPENLINK", {{"URL", opts.openlinkUrl}}}};
        ctx->optionsBody = ksim::DumpJson(body);
    } else if (!opts.optionsBodyFile.empty()) {
        std::ifstream in(opts.optionsBodyFile, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        // A file that cannot be opened, or one larger than 1 MiB, is rejected.
        if (!in || ss.str().size() > (1u << 20))
            return Fail("cannot read options body " + opts.optionsBodyFile);
        ctx->optionsBody = ss.str();
    }

    int stopPipe[2];
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return Fail(std::string("pipe: ") + std::strerror(errno));
    ctx->stopFd = stopPipe[0];
    g_stopWrite = stopPipe[1];
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    SSL_CTX* tls = nullptr;
    std::string pemPath;
    if (opts.tlsPort >= 0 || opts.httpsPort >= 0) {
        if (opts.certFile.empty()) {
            // Without --cert, the self-signed certificate goes to the state folder, else to the
            // journal's folder, else to the current folder.
            std::string dir = !opts.stateDir.empty()      ? opts.stateDir
                              : !opts.journalFile.empty() ? DirOf(opts.journalFile)
                                                          : ".";
            if (!MakeDirs(dir)) return Fail("cannot create state folder " + dir);
            pemPath = dir + "/keldora-server-cert.pem";
        }
        tls = ksim::MakeServerContext(opts.certFile, opts.keyFile, pemPath, &error);
        if (!tls) return Fail(error);
    }

    int left = 0;
    {
        ksim::Server server(*ctx, tls);
        if (!server.Listen(&error)) return Fail(error);
        ksim::SsdpOptions so;
        so.enabled = opts.ssdp;
        so.address = opts.listen;
        // The port is taken from the server after Listen, so the port announced is the one
        // actually bound.
        so.kxtpPort = server.PlainPort();
        so.state = opts.ssdpState;
        so.intervalSeconds = opts.ssdpInterval;
        so.usn = opts.ssdpUsn;
        so.byebye = opts.ssdpByebye;
        so.answerSearch = opts.ssdpAnswerSearch;
        ksim::SsdpAnnouncer announcer(so);
        if (so.enabled && !announcer.Start(&error)) return Fail(error);
        if (!pemPath.empty()) std::printf("certificate %s\n", pemPath.c_str());
        std::printf("%s\n", server.ListeningLine().c_str());
        if (so.enabled) std::printf("ssdp usn=%s state=%u\n", announcer.usn().c_str(), so.state);
        // stdout is flushed before Run blocks, so a reader on a pipe sees these lines at once.
        std::fflush(stdout);
        left = server.Run();
        announcer.Stop();
    }
    if (left > 0) {
        // Those threads still use the context; leave without tearing it down under them.
        std::printf("stopped with %d connections open\n", left);
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips destructors and atexit handlers, so the flushes just above are the only way
        // buffered output gets out.
        _exit(0);
    }
    std::printf("stopped\n");
    std::fflush(stdout);
    SSL_CTX_free(tls);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // An exception escaping Main ends the program with 1, which is distinct from the 2 returned
    // for bad options or a failed setup.
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "keldora-server: %s\n", e.what());
        return 1;
    }
}
