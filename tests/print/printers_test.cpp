// Printer detection against a real print server: a private cupsd in the sandbox with queues made
// from small driver files, the fax printer's own install command, and servers that are missing
// or misbehave.
#include <cups/cups.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/print/printers.h"
#include "tests/harness/cupsd.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using kd::print::FindPrinterDriver;
using kd::print::PrinterDriver;
using namespace std::chrono_literals;

// The path is relative to the source tree. MakePpd needs this file to hold the exact NickName and
// version lines it replaces, or its replaceLine assertion fails.
const char* const kFixture = "tests/print/fixtures/zorv-printer.ppd";

// Points the library's default server at `server`, as CUPS_SERVER does for the client.
void UseServer(const std::string& server) {
    // Overwrites any earlier value, so the last call wins. The library keeps the server it has
    // already resolved, which is why it is told to read it again.
    setenv("CUPS_SERVER", server.c_str(), 1);
    cupsSetServer(nullptr);  // forget a server read before
}

// What the detection reported, one line each.
std::mutex gReportsLock;
// Written by whatever thread calls the sink and read by the test, so every access holds
// gReportsLock. Lines accumulate across a whole test, and PrintTest::SetUp clears them.
std::string gReports;

void CollectReport(const std::string& line) {
    std::lock_guard<std::mutex> g(gReportsLock);
    gReports += line + "\n";
}

std::string Reported() {
    std::lock_guard<std::mutex> g(gReportsLock);
    return gReports;
}

// The reports of the detection go to the sink that the program installs (the client's log).
class PrintTest : public kd::test::SandboxTest {
  protected:
    // Clears the reports before installing the sink, so no line from an earlier test is counted.
    void SetUp() override {
        ClearReports();
        kd::print::SetDiagnosticsSink(CollectReport);
    }
    // Undoes both the server choice and the sink, so a later test reads the server afresh and its
    // reports do not land here.
    void TearDown() override {
        unsetenv("CUPS_SERVER");
        cupsSetServer(nullptr);
        kd::print::SetDiagnosticsSink(nullptr);
    }
    static void ClearReports() {
        std::lock_guard<std::mutex> g(gReportsLock);
        gReports.clear();
    }
};

class PrintServerTest : public PrintTest {
  protected:
    // The base SetUp runs first, so the sink is in place before the first detection. If the server
    // fails to start, the assertion ends SetUp.
    void SetUp() override {
        PrintTest::SetUp();
        kd::test::PrivateCupsd::Options options;
        options.fileDevice = true;  // queues that print nowhere
        ASSERT_TRUE(cupsd_.Start(options)) << cupsd_.error();
        UseServer(cupsd_.socket());
    }

    // The fixture with its make and model and its version line replaced (an empty line: none).
    std::string MakePpd(const std::string& makeAndModel, const std::string& versionLine) {
        // Each replacement searches for the whole line plus its newline and replaces line.size() +
        // 1 characters. An empty replacement therefore removes the line together with its line
        // end.
        std::string ppd = kd::test::ReadFile(kd::test::SourcePath(kFixture));
        auto replaceLine = [&](const std::string& line, const std::string& with) {
            size_t at = ppd.find(line + "\n");
            ASSERT_NE(at, std::string::npos) << line;
            ppd.replace(at, line.size() + 1, with.empty() ? "" : with + "\n");
        };
        replaceLine("*NickName: \"ZORVClient Printer Driver\"",
                    "*NickName: \"" + makeAndModel + "\"");
        replaceLine("*ZORVDriverVersion: \"3\"", versionLine);
        // The counter gives every driver file its own name (1.ppd, 2.ppd, ...), because files from
        // earlier cases stay in the sandbox.
        std::string path = sandbox.path("ppd/" + std::to_string(++ppds_) + ".ppd");
        kd::test::WriteFile(path, ppd);
        return path;
    }

    kd::test::PrivateCupsd cupsd_{sandbox.path("cups")};
    int ppds_ = 0;
};

TEST_F(PrintServerTest, FirstMatchingPrinterThatCanBeOpenedGivesTheVersion) {
    struct Printer {
        std::string name;
        std::string makeAndModel;
        std::string versionLine;
        bool driverFileGone = false;  // the server lost the queue's PPD: it cannot be opened
    };
    struct Case {
        const char* what;
        std::vector<Printer> printers;
        int version;
        std::string printer;
    };
    const std::string ours = "ZORVClient Printer Driver", other = "Generic PostScript Printer";
    const std::string v3 = "*ZORVDriverVersion: \"3\"";
    const Case cases[] = {
        {"no printers", {}, 0, ""},
        {"our driver", {{"Fax", ours, v3}}, 3, "Fax"},
        {"our driver in another case", {{"Fax", "zorvclient PRINTER driver", v3}}, 3, "Fax"},
        {"the German name", {{"Fax", "zorvclient-DRUCKER", "*ZORVDriverVersion: \"7\""}}, 7, "Fax"},
        {"unquoted version", {{"Fax", ours, "*ZORVDriverVersion: 12"}}, 12, "Fax"},
        {"version 0", {{"Fax", ours, "*ZORVDriverVersion: \"0\""}}, 0, "Fax"},
        {"no version", {{"Fax", ours, ""}}, 0, "Fax"},
        {"version not a number", {{"Fax", ours, "*ZORVDriverVersion: \"3.0\""}}, 0, "Fax"},
        {"another driver with a version", {{"Laser", other, v3}}, 0, ""},
        {"a name that only starts like ours", {{"Fax", ours + " 2", v3}}, 0, ""},
        {"another printer before ours",
         {{"A-Laser", other, "*ZORVDriverVersion: \"9\""}, {"B-Fax", ours, v3}},
         3,
         "B-Fax"},
        {"the first of two of ours",
         {{"A-Fax", ours, "*ZORVDriverVersion: \"4\""}, {"B-Fax", ours, v3}},
         4,
         "A-Fax"},
        {"the first of ours cannot be opened",
         {{"A-Fax", ours, "*ZORVDriverVersion: \"4\"", true}, {"B-Fax", ours, v3}},
         3,
         "B-Fax"},
        {"the first that opens decides, even with version 0",
         {{"A-Fax", ours, "*ZORVDriverVersion: \"0\""}, {"B-Fax", ours, v3}},
         0,
         "A-Fax"},
        {"a queue name that means something in a URL", {{"Fax%41&b+c", ours, v3}}, 3, "Fax%41&b+c"},
    };
    // Each case adds its queues, detects and then deletes them, so the next case starts on a
    // server without queues.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const Printer& p : c.printers) {
            std::string ppd = MakePpd(p.makeAndModel, p.versionLine);
            ASSERT_TRUE(cupsd_.Lpadmin({"-p", p.name, "-E", "-v", "file:///dev/null", "-P", ppd}));
            if (p.driverFileGone) {
                // Deletes the server's copy of the queue's driver file, named after the queue, so
                // fetching it fails with 404, as the log check below expects.
                ASSERT_EQ(unlink((cupsd_.ppdDir() + "/" + p.name + ".ppd").c_str()), 0);
            }
        }
        // With no argument, detection uses the server chosen by UseServer.
        PrinterDriver found = FindPrinterDriver();
        EXPECT_EQ(found.version, c.version);
        EXPECT_EQ(found.printer, c.printer);
        for (const Printer& p : c.printers) ASSERT_TRUE(cupsd_.Lpadmin({"-x", p.name}));
    }
    // What the log says about the printers that could not give a version.
    std::string log = Reported();
    // Reports pile up over all cases, so the log is checked once after the loop. The three lines
    // come from the "no version", "version not a number" and "cannot be opened" cases.
    EXPECT_NE(log.find("printer detection: printer Fax names no driver version"), std::string::npos)
        << log;
    EXPECT_NE(log.find("printer detection: printer Fax: driver version '3.0' is not a number"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("printer detection: cannot open printer A-Fax: its driver file: HTTP "
                       "status 404"),
              std::string::npos)
        << log;
}

// The install command creates its own queue and driver file on the private server. Detection must
// find that queue both through the default server and with the socket given explicitly.
TEST_F(PrintServerTest, FaxPrinterInstalledWithItsOwnCommandIsVersion1) {
    kd::test::RunResult r =
        kd::test::Run(kd::test::BuildPath("faxprinter/zorvfax-install"),
                      {"--cups-root", cupsd_.serverBin(), "--server", cupsd_.socket()}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << cupsd_.LogTail();
    PrinterDriver found = FindPrinterDriver();
    EXPECT_EQ(found.printer, "ZORVClient-Drucker");
    EXPECT_EQ(found.version, 1);
    EXPECT_EQ(FindPrinterDriver(cupsd_.socket()).version, 1);
}

// A print server of the test's making on a Unix socket, for what a real cupsd never does. It
// serves a bounded number of connections, one request each, until it is destroyed.
class FakeServer {
  public:
    enum Behaviour {
        // No thread is started for this one, so connections wait unaccepted in the listen backlog.
        kSilent,    // takes connections but never reads or answers
        kHangUp,    // closes every connection at once
        kNonsense,  // reads the request and answers with something that is not HTTP
        kError,     // answers every request with "500 Internal Server Error"
        kList,      // answers the printer list with `ippBody`, anything else with 404
    };

    // Socket creation, bind and listen complete before the constructor returns, so a client can
    // connect at once. copy() writes at most sizeof sun_path - 1 bytes, leaving the zeroed last
    // byte as terminator.
    FakeServer(const std::string& path, Behaviour behaviour, std::string ippBody = {})
        : behaviour_(behaviour), ippBody_(std::move(ippBody)) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof addr.sun_path);
        path.copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
        if (behaviour_ != kSilent) thread_ = std::thread([this] { Serve(); });
    }
    // Serve sees stop_ within one 50 ms poll, and the descriptor is closed only after the join, so
    // Serve never accepts on a closed socket. The socket file is not removed, which the
    // stale-socket case relies on.
    ~FakeServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }

    // The first line of every request the server read.
    std::vector<std::string> requestLines() {
        // Returns a copy taken under the lock, since the Serve thread appends concurrently.
        std::lock_guard<std::mutex> g(mutex_);
        return requestLines_;
    }

  private:
    // The request's head and as much of its body as its Content-Length names, within 2 s.
    std::string ReadRequest(int c) {
        // need starts at npos, so reading continues until the blank line ending the head is seen;
        // then the body length is added. For example, with the blank line found at 116 and
        // Content-Length 200, need becomes 116 + 4 + 200 = 320. Content-Length counts only if
        // found before the head's end; 16 is the length of "Content-Length: ".
        std::string request;
        char buf[4096];
        size_t need = std::string::npos;
        // At most 64 reads, each waiting up to 2 s. A silent or closed peer ends the loop, and the
        // first line is recorded even then.
        for (int i = 0; i < 64 && request.size() < need; ++i) {
            pollfd in{c, POLLIN, 0};
            if (poll(&in, 1, 2000) != 1) break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
            size_t head = request.find("\r\n\r\n");
            if (head == std::string::npos) continue;
            size_t length = request.find("Content-Length: ");
            need = head + 4 +
                   (length < head ? std::strtoul(request.c_str() + length + 16, nullptr, 10) : 0);
        }
        std::lock_guard<std::mutex> g(mutex_);
        requestLines_.push_back(request.substr(0, request.find("\r\n")));
        return request;
    }

    void Serve() {
        // Serves at most 16 connections. The 50 ms poll lets the destructor's stop_ be noticed
        // without a connection arriving.
        for (int served = 0; served < 16 && !stop_;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++served;
            std::string answer;
            // kHangUp neither reads nor answers, so an empty send is followed by the close.
            if (behaviour_ != kHangUp) {
                std::string request = ReadRequest(c);
                if (behaviour_ == kNonsense)
                    answer = "SMTP ready\r\n\r\n";
                else if (behaviour_ == kError)
                    answer = Answer("500 Internal Server Error", "text/plain", "");
                else if (request.rfind("POST ", 0) == 0)
                    answer = Answer("200 OK", "application/ipp", ippBody_);
                else
                    answer = Answer("404 Not Found", "text/plain", "");
            }
            // The client stops reading an answer that is too large.
            (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    // Connection: close plus an exact Content-Length tell the client where the answer ends.
    static std::string Answer(const std::string& status, const std::string& type,
                              const std::string& body) {
        return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }

    Behaviour behaviour_;
    std::string ippBody_;
    int fd_ = -1;
    // Atomic because the destructor writes it while the Serve thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards requestLines_ between the Serve thread and requestLines().
    std::mutex mutex_;
    std::vector<std::string> requestLines_;
};

// The answer to the printer list: one group per (name, make and model).
std::string PrinterList(const std::vector<std::pair<std::string, std::string>>& printers) {
    // Builds an IPP 2.0 answer with status OK and the charset and language attributes. A separator
    // then opens a new printer group for each pair.
    ipp_t* ipp = ippNew();
    ippSetVersion(ipp, 2, 0);
    ippSetStatusCode(ipp, IPP_STATUS_OK);
    ippSetRequestId(ipp, 1);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr,
                 "en");
    for (const auto& [name, makeAndModel] : printers) {
        ippAddSeparator(ipp);
        ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, name.c_str());
        ippAddString(ipp, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr,
                     makeAndModel.c_str());
    }
    std::string out;
    // Has no captures, so it converts to the plain callback ippWriteIO expects. It appends every
    // byte and reports all of them written.
    auto append = [](void* ctx, ipp_uchar_t* data, size_t n) -> ssize_t {
        static_cast<std::string*>(ctx)->append(reinterpret_cast<char*>(data), n);
        return static_cast<ssize_t>(n);
    };
    // Blocking mode writes the whole message at once. IPP_STATE_DATA means the attributes were
    // written completely.
    EXPECT_EQ(ippWriteIO(&out, append, 1, nullptr, ipp), IPP_STATE_DATA);
    ippDelete(ipp);
    return out;
}

// A socket path with no file fails with "No such file or directory". A file left by a server that
// stopped listening fails with "Connection refused".
TEST_F(PrintTest, NoPrintServerGivesNoPrinterAndSaysWhy) {
    std::string missing = sandbox.path("nowhere.sock");
    UseServer(missing);
    EXPECT_EQ(FindPrinterDriver().version, 0);
    // A server that ended and left its socket behind.
    std::string stale = sandbox.path("stale.sock");
    { FakeServer gone(stale, FakeServer::kSilent); }
    ASSERT_TRUE(kd::test::FileExists(stale));
    EXPECT_EQ(FindPrinterDriver(stale).version, 0);
    // Without a sink the reasons go nowhere, and nothing else changes.
    kd::print::SetDiagnosticsSink(nullptr);
    std::string before = Reported();
    EXPECT_EQ(FindPrinterDriver(missing).version, 0);
    EXPECT_EQ(Reported(), before);
    std::string log = Reported();
    EXPECT_NE(log.find("printer detection: cannot reach the print server " + missing +
                       ": No such file or directory"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("printer detection: cannot reach the print server " + stale +
                       ": Connection refused"),
              std::string::npos)
        << log;
}

// Each case gets a fresh socket path, because a destroyed server leaves its file behind. The 5 <<
// 20 byte body (5242880) passes the 4194304-byte limit, and its 20 s timeout keeps the size check,
// not the clock, deciding. The empty why for kHangUp checks only the common prefix.
TEST_F(PrintTest, MisbehavingPrintServerGivesNoPrinterWithinTheTimeout) {
    struct Case {
        const char* what;
        FakeServer::Behaviour behaviour;
        std::string ippBody;
        std::string why;  // the reason the log gives, where only one can happen
        std::chrono::milliseconds timeout = 500ms;
    };
    const Case cases[] = {
        {"silent", FakeServer::kSilent, "", ": no answer (Connection timed out)"},
        {"hangs up", FakeServer::kHangUp, "", ""},
        {"not HTTP", FakeServer::kNonsense, "", ": no answer"},
        {"server error", FakeServer::kError, "", ": HTTP status 500"},
        {"not IPP", FakeServer::kList, "%PDF-1.4\n", ": the answer is not an IPP message"},
        {"endless answer", FakeServer::kList, std::string(5 << 20, 'x'),
         ": answer larger than 4194304 bytes", 20s},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = sandbox.path("bad" + std::to_string(++n) + ".sock");
        FakeServer server(path, c.behaviour, c.ippBody);
        kd::print::PrinterDriver found = FindPrinterDriver(path, c.timeout);
        EXPECT_EQ(found.version, 0);
        EXPECT_EQ(found.printer, "");
        std::string log = Reported();
        EXPECT_NE(log.find("printer detection: the print server " + path +
                           " did not list its printers" + c.why),
                  std::string::npos)
            << log;
    }
}

TEST_F(PrintTest, QueueNameThatWouldChangeTheRequestIsNotSentBack) {
    std::string path = sandbox.path("list.sock");
    FakeServer server(path, FakeServer::kList,
                      PrinterList({{"Fax\r\nX-Injected: 1", "ZORVClient Printer Driver"},
                                   {"Fax?x=1", "ZORVClient Printer Driver"},
                                   {"Fax2", "ZORVClient Printer Driver"}}));
    // Queue names holding CR LF or '?' must not reach a request line. Only the list POST and the
    // GET for Fax2 arrive, and the GET gets 404.
    PrinterDriver found = FindPrinterDriver(path, 2000ms);
    EXPECT_EQ(found.version, 0);
    EXPECT_EQ(found.printer, "");
    // The list, then the one queue whose name can go into a path (which has no file here).
    EXPECT_EQ(server.requestLines(),
              (std::vector<std::string>{"POST / HTTP/1.1", "GET /printers/Fax2.ppd HTTP/1.1"}));
    std::string log = Reported();
    EXPECT_NE(log.find("cannot open printer Fax?x=1: its driver file: the queue name cannot be "
                       "sent back to the server"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("cannot open printer Fax2: its driver file: HTTP status 404"),
              std::string::npos)
        << log;
}

TEST_F(PrintTest, MalformedServerAddressIsRefused) {
    // The addresses have a port beyond 65535, an empty port, an unclosed bracket and no host.
    // Reports accumulate, so each check searches the whole log.
    for (const char* server : {"localhost:99999", "localhost:", "[::1", ":631"}) {
        EXPECT_EQ(FindPrinterDriver(server).version, 0) << server;
        EXPECT_NE(Reported().find(std::string("printer detection: '") + server +
                                  "' is not a print server address"),
                  std::string::npos)
            << server;
    }
}

}  // namespace
