// Discovery for real, in a network of the test's own (private_network.h): the simulator announces
// itself on the loopback's multicast group, the client's discovery hears it, and the client's
// transfer then talks KXTP to the server it chose. Nothing leaves the machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "client/protocol/status_texts.h"
#include "client/protocol/transmit.h"
#include "common/cpp/ini.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_states.h"
#include "net/ssdp/ssdp.h"
#include "net/tls.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/process.h"
#include "tests/net/net_fixture.h"
#include "tests/net/private_network.h"
#include "tests/protocol/transfer_fixture.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

// The ageing clock the expiry test moves.
std::atomic<int64_t> g_now{1000000};
// Installed with SetClockForTest so that the expiry test can move time forward without waiting. It
// is atomic because discovery reads it on its own thread.
int64_t FakeNow() {
    return g_now.load();
}

// A UDP socket bound to `address` that sends to the discovery group over the loopback.
class Sender {
  public:
    // Port 0 gives each Sender its own port, which port() reports. Tests use that port to find
    // their datagram in RecentlyHeard. ok() is false when the address is not on the loopback and
    // bind fails.
    explicit Sender(const char* address) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        ok_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        in_addr lo{};
        inet_pton(AF_INET, "127.0.0.1", &lo);
        // Sends group datagrams out over the loopback, the only interface of the private network.
        setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
        socklen_t len = sizeof sa;
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    bool Send(const std::string& datagram) {
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_port = htons(1900);
        inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
        return sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                      reinterpret_cast<sockaddr*>(&group),
                      sizeof group) == static_cast<ssize_t>(datagram.size());
    }

  private:
    Fd fd_;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// A NOTIFY that announces a server with the given USN and state. NTS defaults to alive; the
// headers end with an empty line.
std::string Notify(const std::string& usn, unsigned state, const char* nts = "ssdp:alive") {
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: " +
           std::string(nts) + "\r\nUSN: " + usn +
           "\r\nX-KX-ROLE: server\r\nX-KX-STATE: " + std::to_string(state) + "\r\n\r\n";
}

class SsdpNetTest : public NetTest {
  protected:
    // The skip comes before NetTest::SetUp, so ready stays false and TearDown undoes nothing that
    // was never done.
    void SetUp() override {
        if (!PrivateNetworkProblem().empty()) GTEST_SKIP() << PrivateNetworkProblem();
        NetTest::SetUp();
        // A client started here may search: this network is the test's own.
        WriteFile(sandbox.tempDir() + "/zorvclient.ini", "[ssdp]\ndisable=no\n");
        kd::ssdp::ResetForTest();
        // Null restores the real clock in case an earlier test left the fake one installed.
        kd::ssdp::SetClockForTest(nullptr);
        InstallDisplay(&shown);
        ready = true;
    }
    void TearDown() override {
        if (!ready) return;
        SsdpStop();
        server.reset();
        InstallDisplay(nullptr);
        kd::ssdp::SetClockForTest(nullptr);
        for (const char* label : labels) RemoveLoopbackAddress(label);
        NetTest::TearDown();
    }

    // The label is recorded so that TearDown removes it. A failing assertion here returns only
    // from this helper.
    void AddAddress(const char* label, const char* address) {
        ASSERT_EQ(AddLoopbackAddress(label, address, "255.255.255.0"), "");
        labels.push_back(label);
    }

    // The simulator announcing itself from 10.9.8.7; the client's ports point at it and
    // FaxServerName stays empty.
    void StartAnnouncingServer(std::vector<std::string> args) {
        AddAddress("lo:1", "10.9.8.7");
        // No delay and an announcement every second, put before the caller's own arguments.
        args.insert(args.begin(), {"--delay-ms", "0", "--ssdp-interval", "1"});
        server = std::make_unique<simtest::SimServer>(sandbox, args, "10.9.8.7");
        ASSERT_TRUE(server->ok());
        std::smatch m;
        std::string out = server->process().Stdout();
        // The simulator prints its USN on stdout; it identifies the simulator's device in the
        // table and in the logs.
        static const std::regex kUsn(R"(ssdp usn=(\S+))");
        ASSERT_TRUE(std::regex_search(out, m, kUsn)) << out;
        usn = m[1];
        // The client's server ports are pointed at the simulator, so the transfer can reach it at
        // the address discovery found.
        ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server->port())));
        ASSERT_TRUE(
            RegSetNumber(true, "KXTPServerSSLPort", static_cast<uint32_t>(server->tlsPort())));
    }

    // The predicate gets the simulator's device or null when it is absent, so the same helper
    // waits both for its arrival and for its removal.
    bool WaitForDevice(const std::function<bool(const kd::ssdp::Device*)>& pred,
                       std::chrono::milliseconds timeout = 10s) {
        return WaitFor(
            [&] {
                for (const kd::ssdp::Device& d : kd::ssdp::Devices())
                    if (d.usn == usn) return pred(&d);
                return pred(nullptr);
            },
            timeout);
    }

    // A callback request through the client's transfer, with discovery as the client has it,
    // waited for (at most 30 s).
    TransferRequest Callback() {
        // A callback request with fixed numbers. loadDocument returns -1, and discoveredServer
        // hands the transfer discovery's current choice, so the server it uses comes from the
        // table.
        TransferRequest r{};
        r.kind = kKindCallback;
        r.status = FS_INITIALIZING;
        StrCopy(r.to, sizeof r.to, "0301234");
        StrCopy(r.from, sizeof r.from, "0409999");
        r.thread = 1;
        const std::optional<Transmitter> transmit =
            Transmitter::Make({.loadDocument = [](const char*, bool, std::string*) { return -1; },
                               .discoveredServer = [] { return kd::ssdp::ChosenServerText(); }},
                              nullptr);
        EXPECT_TRUE(transmit.has_value());
        ThreadHandle* t = transmit ? transmit->Start(&r) : nullptr;
        EXPECT_NE(t, nullptr);
        // Without a thread the request comes back untouched, and the expectation above has already
        // failed.
        if (t == nullptr) return r;
        EXPECT_TRUE(WaitThread(t, 30000)) << "transfer did not end";
        CloseThread(t);
        return r;
    }

    // Discovery's own log file, kept apart from the test's main log.
    static std::string SsdpLog() {
        char path[4096];
        if (!GetLogFilePath(path, sizeof path, "ssdp.log") || !FileExists(path)) return "";
        return ReadFile(path);
    }
    // Copied under the lock because the display may append texts from the transfer thread.
    std::vector<std::string> StatusTexts() {
        std::lock_guard<std::mutex> h(shown.lock);
        return shown.status;
    }

    // Every file of the sandbox with its size, but for this test program's own log.
    std::string FilesBesidesOurLog() const {
        // find prints each file's path and size, so new files and files that grew both change the
        // result. Lines under the test's own log path, the temp folder and the runtime folder are
        // left out.
        char ours[4096];
        GetLogFilePath(ours, sizeof ours, nullptr);
        std::string out;
        std::istringstream in(
            kd::test::Run("/usr/bin/find", {sandbox.root(), "-type", "f", "-printf", "%p %s\n"})
                .out);
        for (std::string line; std::getline(in, line);)
            // The harness's own files, and lock files of the session (no content).
            if (line.rfind(ours, 0) != 0 && line.rfind(sandbox.tempDir(), 0) != 0 &&
                line.rfind(sandbox.runtimeDir(), 0) != 0)
                out += line + "\n";
        return out;
    }

    bool ready = false;
    prototest::Shown shown;
    std::unique_ptr<simtest::SimServer> server;
    std::string usn;
    std::vector<const char*> labels;
};

// The SHA-256 of the certificate in the PEM file, in the text form FingerprintText makes. Empty
// when the file is missing or holds no certificate.
std::string Fingerprint(const std::string& pem) {
    FILE* f = fopen(pem.c_str(), "r");
    if (f == nullptr) return {};
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    Sha256 digest{};
    unsigned int n = 0;
    const bool ok = cert != nullptr && X509_digest(cert, EVP_sha256(), digest.data(), &n) == 1;
    X509_free(cert);
    return ok ? FingerprintText(digest) : std::string();
}

// True when any line contains needle as a substring.
bool Has(const std::vector<std::string>& lines, const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// The names of the request's headers.
std::set<std::string> RequestHeaders(const nlohmann::json& line) {
    // Each entry of the journal line's "headers" array holds the header name first.
    std::set<std::string> out;
    for (const auto& h : line["headers"]) out.insert(h[0].get<std::string>());
    return out;
}

// The user name and password are set, yet the journal shows the request with From and without User
// or Pass. The log and the status texts must say which server discovery chose and why.
TEST_F(SsdpNetTest, AnAnnouncedServerIsFoundAndUsedButGetsNoCredentialsOverPlainTcp) {
    StartAnnouncingServer({});
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "anna"));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "geheim"));
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
    ASSERT_EQ(SsdpStart(kSsdpRoleDiscover, nullptr), 1);
    // Waits for state 1 so the server counts as available before the transfer starts.
    ASSERT_TRUE(WaitForDevice([](const kd::ssdp::Device* d) { return d && d->state == 1; }));

    TransferRequest r = Callback();
    EXPECT_EQ(r.code, 200u);
    EXPECT_EQ(r.status, FS_COMPLETED);
    auto lines = server->WaitJournal(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["peer"].get<std::string>().rfind("10.9.8.7:", 0), 0u) << lines[0];
    std::set<std::string> headers = RequestHeaders(lines[0]);
    EXPECT_EQ(headers.count("From"), 1u) << lines[0];
    EXPECT_EQ(headers.count("User"), 0u) << lines[0];
    EXPECT_EQ(headers.count("Pass"), 0u) << lines[0];

    // The log and the status say which server, and why.
    EXPECT_TRUE(LogText().find("no FaxServerName: using server 10.9.8.7 (" + usn +
                               ", state 1) found by discovery: the only server announced as "
                               "available") != std::string::npos)
        << LogText();
    EXPECT_NE(LogText().find("server 10.9.8.7 was found by discovery and is not reached over "
                             "verified TLS: user name and password are not sent"),
              std::string::npos);
    EXPECT_TRUE(Has(StatusTexts(),
                    "Verbindung mit Server 10.9.8.7 (im Netzwerk gefunden, "
                    "kein Server eingestellt)"));
    EXPECT_NE(SsdpLog().find("10.9.8.7\tadded " + usn), std::string::npos) << SsdpLog();
}

// The user name and password are sent only when the discovered server is reached over TLS that is
// verified.
TEST_F(SsdpNetTest, OverVerifiedTlsTheDiscoveredServerGetsTheCredentials) {
    StartAnnouncingServer({});
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "anna"));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "geheim"));
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 1));
    // The user trusts this server's own certificate by its fingerprint.
    ASSERT_TRUE(
        RegSetString(true, kSettingTlsServerCertSHA256, Fingerprint(server->pem()).c_str()));
    ASSERT_EQ(SsdpStart(kSsdpRoleDiscover, nullptr), 1);
    ASSERT_TRUE(WaitForDevice([](const kd::ssdp::Device* d) { return d != nullptr; }));

    TransferRequest r = Callback();
    EXPECT_EQ(r.code, 200u) << LogText();
    auto lines = server->WaitJournal(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["transport"], "tls") << lines[0];
    std::set<std::string> headers = RequestHeaders(lines[0]);
    EXPECT_EQ(headers.count("User"), 1u) << lines[0];
    EXPECT_EQ(headers.count("Pass"), 1u) << lines[0];
    EXPECT_TRUE(Has(StatusTexts(),
                    "Gesicherte Verbindung mit Server 10.9.8.7 (im Netzwerk "
                    "gefunden"));
}

TEST_F(SsdpNetTest, AServerThatIsNotAvailableIsNotUsed) {
    // A server heard with state 2 counts among all servers (1) but not among the available ones
    // (0). The transfer fails with kCodeNoServer, and the simulator receives no request.
    StartAnnouncingServer({"--ssdp-state", "2"});  // bit value 1 clear
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
    ASSERT_EQ(SsdpStart(kSsdpRoleDiscover, nullptr), 1);
    ASSERT_TRUE(WaitForDevice([](const kd::ssdp::Device* d) { return d && d->state == 2; }));
    EXPECT_EQ(SsdpServers(nullptr, 0, false), 1);
    EXPECT_EQ(SsdpServers(nullptr, 0, true), 0);

    TransferRequest r = Callback();
    EXPECT_EQ(r.code, static_cast<uint32_t>(kCodeNoServer));
    EXPECT_TRUE(server->JournalLines().empty());
    EXPECT_NE(LogText().find("no FaxServerName and no server found by discovery: 1 server heard, "
                             "none announced as available"),
              std::string::npos)
        << LogText();
}

TEST_F(SsdpNetTest, AByebyeRemovesTheServer) {
    // Announcements only: an answer to the client's search comes on another socket and could be
    // read after the byebye, bringing the server back.
    StartAnnouncingServer({"--ssdp-no-answer"});
    ASSERT_EQ(SsdpStart(kSsdpRoleDiscover, nullptr), 1);
    ASSERT_TRUE(WaitForDevice([](const kd::ssdp::Device* d) { return d != nullptr; }));
    // Discovery must drop the device on the byebye alone, log it as removed, and count no servers
    // afterwards.
    server->process().Kill(SIGTERM);  // the simulator says goodbye as it stops
    ASSERT_TRUE(WaitForDevice([](const kd::ssdp::Device* d) { return d == nullptr; }));
    EXPECT_NE(SsdpLog().find("10.9.8.7\tremoved " + usn + " (byebye)"), std::string::npos)
        << SsdpLog();
    EXPECT_EQ(SsdpServers(nullptr, 0, false), 0);
}

TEST_F(SsdpNetTest, AServerNotHeardOfForTooLongExpires) {
    g_now = 1000000;
    // Installed before the simulator starts and before discovery, so the device's time stamp comes
    // from the fake clock.
    kd::ssdp::SetClockForTest(&FakeNow);
    std::vector<uint32_t> flags;
    std::mutex flagsLock;
    // An interval of an hour and no byebye: after the kill nothing refreshes or removes the device
    // except expiry.
    StartAnnouncingServer({"--ssdp-interval", "3600", "--ssdp-no-byebye"});
    ASSERT_EQ(SsdpStart(kSsdpRoleDiscover,
                        [&](uint32_t f) {
                            std::lock_guard<std::mutex> h(flagsLock);
                            flags.push_back(f);
                        }),
              1);
    ASSERT_TRUE(WaitForDevice([](const kd::ssdp::Device* d) { return d != nullptr; }));
    server->process().Kill(SIGKILL);  // gone without a word

    // One unit past kMaxAge, since the table expires a device only after its full age has passed.
    g_now += kd::ssdp::DeviceTable::kMaxAge + 1;
    ASSERT_TRUE(WaitForDevice([](const kd::ssdp::Device* d) { return d == nullptr; }));
    // The expired device must also appear in Expired(), with the simulator's USN.
    std::vector<kd::ssdp::Device> expired = kd::ssdp::Expired();
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].usn, usn);
    EXPECT_NE(SsdpLog().find("10.9.8.7\tremoved " + usn + " (timeout)"), std::string::npos)
        << SsdpLog();
    // The client heard of both changes.
    EXPECT_TRUE(WaitFor(
        [&] {
            std::lock_guard<std::mutex> h(flagsLock);
            // The removal must reach the client's callback as kDeviceRemoved in the latest flags.
            return !flags.empty() && (flags.back() & kd::ssdp::kDeviceRemoved) != 0;
        },
        5s));
}

TEST_F(SsdpNetTest, ListensOnAddressesAsTheyComeAndGo) {
    ASSERT_EQ(SsdpStart(kSsdpRoleDiscover, nullptr), 1);
    // ListeningOn lists each address with its interface, as "address (interface)".
    ASSERT_TRUE(WaitFor([] { return Has(kd::ssdp::ListeningOn(), "127.0.0.1 (lo)"); }, 10s));
    EXPECT_FALSE(Has(kd::ssdp::ListeningOn(), "10.9.8.8"));

    AddAddress("lo:2", "10.9.8.8");
    ASSERT_TRUE(WaitFor([] { return Has(kd::ssdp::ListeningOn(), "10.9.8.8 (lo)"); }, 10s));
    // The new address searched at once (and heard its own search on the group).
    ASSERT_TRUE(WaitFor(
        [] {
            // Discovery marks a search it hears from one of its own addresses as "ignored: our own
            // search".
            for (const kd::ssdp::Heard& h : kd::ssdp::RecentlyHeard()) {
                char text[64];
                if (std::string(AddressText(text, sizeof text, h.from)) == "10.9.8.8" &&
                    h.outcome == "ignored: our own search")
                    return true;
            }
            return false;
        },
        10s));

    // Taking the address away must make discovery stop listening on it and log that.
    ASSERT_EQ(RemoveLoopbackAddress("lo:2"), "");
    ASSERT_TRUE(WaitFor([] { return !Has(kd::ssdp::ListeningOn(), "10.9.8.8"); }, 10s));
    EXPECT_NE(LogText().find("SSDP no longer listening on 10.9.8.8 (lo)"), std::string::npos);
}

TEST_F(SsdpNetTest, SwitchedOffByTheProfileNothingListens) {
    // With discovery switched off in the profile, SsdpStart returns 0 and nothing runs.
    ASSERT_TRUE(IniSetString("ssdp", "disable", "yes"));
    EXPECT_EQ(SsdpStart(kSsdpRoleDiscover, nullptr), 0);
    EXPECT_FALSE(kd::ssdp::Running());
    // The port is free: a socket without address reuse can take it.
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(1900);
    // Bound on any address: this succeeds only if no discovery socket still holds port 1900.
    EXPECT_EQ(bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
}

TEST_F(SsdpNetTest, WithoutAServerTheLogSaysWhatDiscoveryDid) {
    struct Row {
        const char* disable;
        bool stopAgain;
        std::string line;
    };
    // The three states a client without a server can be in, each with the one log line it must
    // write.
    const Row rows[] = {
        {"no", false,
         "no FaxServerName and no server found by discovery: no server has announced itself\r\n"},
        {"yes", false, "no FaxServerName and discovery is switched off ([ssdp] disable=yes)\r\n"},
        {"no", true, "no FaxServerName and discovery is not running\r\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("disable=") + r.disable + (r.stopAgain ? ", stopped" : ""));
        ASSERT_TRUE(IniSetString("ssdp", "disable", r.disable));
        // SsdpStart returns 1 only when discovery is switched on.
        EXPECT_EQ(SsdpStart(kSsdpRoleDiscover, nullptr), std::string(r.disable) == "no" ? 1 : 0);
        if (r.stopAgain) SsdpStop();
        // The log length before the request, so that only the lines this request wrote are
        // searched.
        const size_t logged = LogText().size();
        TransferRequest t = Callback();
        EXPECT_EQ(t.code, static_cast<uint32_t>(kCodeNoServer));
        const std::string log = LogText().substr(logged);
        EXPECT_NE(log.find(r.line), std::string::npos) << log;
        // One line for the request, and only the true one.
        EXPECT_EQ(log.find("no FaxServerName and"), log.find(r.line)) << log;
        EXPECT_EQ(log.rfind("no FaxServerName and"), log.find(r.line)) << log;
        // Stopped after each row so that the next row's SsdpStart begins from scratch.
        SsdpStop();
    }
}

// ---- Malformed datagrams from the folder of cases -----------------------------------------------
//
// A case file: "expect: <outcome>" (the outcome discovery records for the datagram), optional
// "from: <address>", a line "---", then the datagram. In the datagram, line breaks of the file
// are left out; \r \n \t \0 \\ \xHH stand for their bytes and \p{N} for N letters 'a'.

struct Case {
    std::string name, expect, from = "127.0.0.1", datagram;
};

// Line breaks of the file are skipped, so a datagram can be spread over many lines. A backslash at
// the very end is kept as it is. An escape letter with no branch drops both the backslash and the
// letter.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') continue;
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char e = text[++i];
        if (e == 'r')
            out += '\r';
        else if (e == 'n')
            out += '\n';
        else if (e == 't')
            out += '\t';
        else if (e == '0')
            out += '\0';
        else if (e == '\\')
            out += '\\';
        else if (e == 'x') {
            // The two hex digits after 'x' are read and then skipped; "\x41" gives 'A'.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else if (e == 'p') {
            size_t close = text.find('}', i);
            // Example "\p{5}": i points at 'p', the number starts two characters later, past "p{",
            // and the result is "aaaaa". i is then set to '}', which the loop steps past.
            out += std::string(std::stoul(text.substr(i + 2, close - i - 2)), 'a');
            i = close;
        }
    }
    return out;
}

// Reads every ".case" file of the folder in the source tree. A missing folder gives an empty list,
// which the test's minimum count catches. A file without the separator is reported and skipped.
std::vector<Case> LoadCases() {
    std::vector<Case> cases;
    std::string dir = SourcePath("tests/net/ssdp_cases");
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return cases;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Fewer than 6 characters would be ".case" alone, a file with no name of its own.
        if (name.size() < 6 || name.substr(name.size() - 5) != ".case") continue;
        std::string text = ReadFile(dir + "/" + name);
        size_t sep = text.find("\n---\n");
        if (sep == std::string::npos) {
            ADD_FAILURE() << name << ": no --- line";
            continue;
        }
        Case c;
        c.name = name;
        std::istringstream head(text.substr(0, sep));
        for (std::string line; std::getline(head, line);) {
            if (line.rfind("expect: ", 0) == 0) c.expect = line.substr(8);
            if (line.rfind("from: ", 0) == 0) c.from = line.substr(6);
        }
        // sep + 5 skips the whole separator "\n---\n".
        c.datagram = Unescape(text.substr(sep + 5));
        cases.push_back(c);
    }
    closedir(d);
    // Sorted by name because readdir returns entries in no set order.
    std::sort(cases.begin(), cases.end(),
              [](const Case& a, const Case& b) { return a.name < b.name; });
    return cases;
}

TEST_F(SsdpNetTest, MalformedDatagramsFromTheFolderOfCasesEachHaveTheirOutcome) {
    // A sender that is not in any private range.
    ASSERT_EQ(AddLoopbackAddress("lo:3", "100.64.0.7", "255.255.255.255"), "");
    // Recorded so that TearDown removes the label.
    labels.push_back("lo:3");
    ASSERT_EQ(SsdpStart(kSsdpRoleDiscover, nullptr), 1);
    ASSERT_TRUE(WaitFor([] { return !kd::ssdp::ListeningOn().empty(); }, 10s));

    std::vector<Case> cases = LoadCases();
    // At least 20 cases, so that a folder found empty or partly missing fails instead of passing.
    ASSERT_GE(cases.size(), 20u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.expect.empty());
        // Each case sends from a fresh socket with a port of its own, so its outcome can be told
        // apart from the others'.
        Sender s(c.from.c_str());
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(s.Send(c.datagram));
        std::string outcome;
        EXPECT_TRUE(WaitFor(
            [&] {
                for (const kd::ssdp::Heard& h : kd::ssdp::RecentlyHeard())
                    if (h.port == s.port()) outcome = h.outcome;
                return !outcome.empty();
            },
            5s));
        EXPECT_EQ(outcome, c.expect);
    }
    // Only the well-formed server announcements made it into the table.
    for (const kd::ssdp::Device& d : kd::ssdp::Devices())
        EXPECT_EQ(d.usn.rfind("uuid:good-", 0), 0u) << d.usn;
}

// ---- A flood ------------------------------------------------------------------------------------

TEST_F(SsdpNetTest, AFloodOfRandomUsnsKeepsTheTableWithinItsCapAndTheClientServing) {
    // A known, available server is found and used first. Then a flood of random USNs from 200
    // addresses must leave the table at its cap, keep the simulator as the chosen server, and let
    // every later request succeed.
    StartAnnouncingServer({});
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
    ASSERT_EQ(SsdpStart(kSsdpRoleDiscover, nullptr), 1);
    ASSERT_TRUE(WaitForDevice([](const kd::ssdp::Device* d) { return d != nullptr; }));
    ASSERT_EQ(Callback().code, 200u);

    // 200 senders on the loopback, each far beyond its share of the table.
    std::vector<std::unique_ptr<Sender>> senders;
    for (int i = 2; i < 202; ++i) {
        senders.push_back(std::make_unique<Sender>(("127.0.0." + std::to_string(i)).c_str()));
        ASSERT_TRUE(senders.back()->ok());
    }
    // A fixed seed makes the flood the same on every run.
    std::mt19937_64 random(17);
    constexpr int kFlood = 100000;
    constexpr int kBatch = 100;
    const uint64_t heardBefore = kd::ssdp::HeardCount();
    size_t requests = 1;
    for (int sent = 0; sent < kFlood;) {
        for (int i = 0; i < kBatch; ++i, ++sent) {
            char usnText[64];
            std::snprintf(usnText, sizeof usnText, "uuid:%016llx::upnp:rootdevice",
                          static_cast<unsigned long long>(random()));
            senders[static_cast<size_t>(sent) % senders.size()]->Send(Notify(usnText, 1));
        }
        // Let discovery keep pace, so the flood reaches the table instead of the socket's
        // overflow (the kernel drops what does not fit).
        WaitFor(
            [&] {
                // Passes once discovery has heard all but at most one batch. For example, with 300
                // sent and 200 heard, 200 + 100 >= 300 holds.
                return kd::ssdp::HeardCount() - heardBefore + kBatch >= static_cast<uint64_t>(sent);
            },
            5s, 1ms);
        // sent grows by 100 per batch, so this runs at 20000, 40000 and so on up to 100000: five
        // checks. With the first request counted, requests ends at 6.
        if (sent % 20000 == 0) {
            ASSERT_LE(kd::ssdp::Devices().size(), kd::ssdp::DeviceTable::kCapacity);
            // The client still serves its user, with the server it knew before the flood.
            TransferRequest r = Callback();
            EXPECT_EQ(r.code, 200u) << "after " << sent << " datagrams";
            ++requests;
        }
    }
    // At least 90000 of the 100000 datagrams must have been heard.
    EXPECT_GE(kd::ssdp::HeardCount() - heardBefore, static_cast<uint64_t>(kFlood) * 9 / 10);
    std::vector<kd::ssdp::Device> devices = kd::ssdp::Devices();
    EXPECT_EQ(devices.size(), kd::ssdp::DeviceTable::kCapacity);
    EXPECT_EQ(kd::ssdp::ChooseServer().device.usn, usn);
    // The simulator must have received every request made, the one before the flood and those
    // during it.
    EXPECT_EQ(server->WaitJournal(requests).size(), requests);
    // The log files were rationed, not flooded.
    std::string ssdpLog = SsdpLog();
    // Fewer than 1000 lines in ssdp.log after 100000 datagrams.
    EXPECT_LT(std::count(ssdpLog.begin(), ssdpLog.end(), '\n'), 1000) << "ssdp.log";
}

// ---- zorvclient -discover -----------------------------------------------------------------------

TEST_F(SsdpNetTest, DiscoverCommandTellsWhatItHeardAndWhichServerItWouldUse) {
    StartAnnouncingServer({});
    const std::string before = FilesBesidesOurLog();
    // With a server announced as available the command exits 0 and lists where it listened, what
    // it heard, the device, and the server the client would use.
    RunResult r = kd::test::Run(BuildPath("client/app/zorvclient"), {"-discover", "2"}, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Listened on:\n  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("10.9.8.7 (lo)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("from 10.9.8.7:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-> added " + usn), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  " + usn + " at 10.9.8.7, state 1 (available)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("FaxServerName is empty: the client would use 10.9.8.7 (" + usn + ")"),
              std::string::npos)
        << r.out;
    // It only read: no log, no ssdp.log, no settings, no profile written.
    EXPECT_EQ(FilesBesidesOurLog(), before);
}

TEST_F(SsdpNetTest, DiscoverCommandSaysWhyNoServerWouldBeUsed) {
    // State 0 is not available: exit 1 with the reason. Switched off in the profile: exit 1 again.
    // A time of 0 seconds: the usage text and exit 2.
    StartAnnouncingServer({"--ssdp-state", "0"});
    RunResult r = kd::test::Run(BuildPath("client/app/zorvclient"), {"-discover", "1"}, 30s);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FaxServerName is empty and no server can be used: 1 server heard, "
                         "none announced as available."),
              std::string::npos)
        << r.out << r.err;

    WriteFile(sandbox.tempDir() + "/zorvclient.ini", "[ssdp]\ndisable=yes\n");
    RunResult off = kd::test::Run(BuildPath("client/app/zorvclient"), {"-discover", "1"}, 30s);
    EXPECT_EQ(off.exitCode, 1) << off.out;
    EXPECT_NE(off.out.find("FaxServerName is empty and discovery is switched off"),
              std::string::npos)
        << off.out;

    RunResult bad = kd::test::Run(BuildPath("client/app/zorvclient"), {"-discover", "0"}, 30s);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_NE(bad.err.find("usage: zorvclient -discover [seconds]"), std::string::npos);
}

}  // namespace
}  // namespace kd::test

// The result of EnterPrivateNetwork is not checked here: SsdpNetTest::SetUp reads it through
// PrivateNetworkProblem and skips with that reason.
int main(int argc, char** argv) {
    // Before anything starts a thread: the whole process, and every child, lives in it.
    kd::test::EnterPrivateNetwork();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
