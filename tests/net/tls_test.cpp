// TLS to the server simulator on loopback: pinned and unpinned self-signed certificates, an
// authority file, a wrong host name, and peers that speak no TLS.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "net/tls.h"
#include "platform/system/folders.h"
#include "tests/harness/process.h"
#include "tests/net/net_fixture.h"

namespace kd::test {
namespace {

class TlsTest : public NetTest {
  protected:
    // Starts the server simulator and reads its two port numbers and the path of its certificate
    // from its standard output, so that no port or path is fixed in the test. Every test of this
    // fixture then talks to this one process.
    void SetUp() override {
        NetTest::SetUp();
        server_ = std::make_unique<ChildProcess>(
            BuildPath("counterparts/server/keldora-server"),
            std::vector<std::string>{"--kxtp-port", "0", "--tls-port", "0", "--state-dir",
                                     sandbox.path("server"), "--delay-ms", "0"});
        // The wait ends only once a newline follows "listening ", so the regex below sees a whole
        // line rather than one still being written. If that takes more than 20 seconds, the
        // simulator's standard error is shown with the failure.
        ASSERT_TRUE(WaitFor(
            [&] {
                std::string out = server_->Stdout();
                auto at = out.find("listening ");
                return at != std::string::npos && out.find('\n', at) != std::string::npos;
            },
            std::chrono::seconds(20)))
            << server_->Stderr();
        std::string out = server_->Stdout();
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(out, m, std::regex(R"(listening kxtp=\S+:(\d+) tls=\S+:(\d+))")));
        plainPort_ = static_cast<uint16_t>(std::stoi(m[1]));
        tlsPort_ = static_cast<uint16_t>(std::stoi(m[2]));
        // The certificate path serves twice: Fingerprint reads it, and the authority tests hand
        // the same file over as the trusted authority.
        ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(certificate (\S+))")));
        pem_ = m[1];
    }
    void TearDown() override {
        server_.reset();
        NetTest::TearDown();
    }

    // The simulator certificate's fingerprint, computed here from its PEM.
    std::string Fingerprint() const {
        FILE* f = fopen(pem_.c_str(), "r");
        EXPECT_NE(f, nullptr);
        if (!f) return "";
        X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        Sha256 d{};
        unsigned len = 0;
        EXPECT_EQ(X509_digest(cert, EVP_sha256(), d.data(), &len), 1);
        X509_free(cert);
        return FingerprintText(d);
    }

    // Creates the KELDORA folder under the machine data folder first, since the hosts file is
    // written inside it. The tests use this to make a host name lead to a loopback address.
    void MapInHostsFile(const std::string& lines) {
        kd::sys::MakeDirs(kd::sys::JoinPath(kd::sys::MachineDataDir(), "KELDORA"));
        WriteFile(HostsFilePath(), lines);
    }

    // An options request over the session; the status line it got, or what went wrong.
    static std::string AskOptions(int sock, SSL* ssl) {
        if (WriteLine(sock, ssl, "OPTIONS * KXTP/2.0") <= 0 || WriteLine(sock, ssl, "") <= 0)
            return "write failed";
        char status[512], line[512];
        if (ReadLine(sock, ssl, status, sizeof status, 5000) < 0) return "no status line";
        long length = 0;
        for (int i = 0; i < 50; ++i) {
            int n = ReadLine(sock, ssl, line, sizeof line, 5000);
            if (n < 0) return "header read failed";
            if (n == 0) break;
            // 15 is the length of "content-length:". For "Content-Length: 12", ParseDecimalPrefix
            // starts at " 12" and gives 12.
            if (StartsWithNoCase(line, "content-length:")) length = ParseDecimalPrefix(line + 15);
        }
        // With no Content-Length header, the length stays 0 and no body read is made.
        std::string body(static_cast<size_t>(length), '\0');
        if (length > 0 && ReadExact(sock, ssl, body.data(), body.size(), 5000) != int(length))
            return "body read failed";
        return status;
    }

    std::unique_ptr<ChildProcess> server_;
    uint16_t plainPort_ = 0, tlsPort_ = 0;
    std::string pem_;
};

TEST_F(TlsTest, PinnedSelfSignedCertificateIsTrusted) {
    std::string fp = Fingerprint();
    // Lower case and without colons is the same fingerprint.
    std::string bare;
    // For example, "AB:0F:…" becomes "ab0f…". The bare form is placed after another list entry,
    // and the connection is expected to match it anyway.
    for (char c : fp)
        if (c != ':') bare += static_cast<char>(tolower(c));
    ASSERT_TRUE(RegSetString(
        true, kSettingTlsServerCertSHA256,
        ("0000000000000000000000000000000000000000000000000000000000000000 " + bare).c_str()));
    int sock = -1;
    TlsConnectInfo info;
    SSL* ssl = TlsConnect("127.0.0.1", tlsPort_, 5000, 5000, &sock, &info);
    ASSERT_NE(ssl, nullptr) << info.reason;
    EXPECT_EQ(info.outcome, TlsOutcome::Ok);
    EXPECT_EQ(info.peerSha256, fp);
    EXPECT_EQ(AskOptions(sock, ssl), "KXTP/2.0 200 OK");
    TlsClose(ssl);
    NetClose(sock);
    EXPECT_EQ(CountInLog("TLS: certificate of 127.0.0.1 accepted by its pinned fingerprint"), 1u)
        << LogText();
}

TEST_F(TlsTest, UnpinnedSelfSignedCertificateIsRejectedWithItsReason) {
    struct Case {
        const char* pins;
    };
    // The pin setting is empty, a well-formed fingerprint of other bytes, or text that is no
    // fingerprint. All three must fail the same way with the same reason.
    const Case cases[] = {
        {""},
        {"AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:"
         "77:88:99"},
        {"not a fingerprint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pins);
        ASSERT_TRUE(RegSetString(true, kSettingTlsServerCertSHA256, c.pins));
        // The socket starts at 0, so the check for -1 below proves that TlsConnect wrote it on
        // failure.
        int sock = 0;
        TlsConnectInfo info;
        EXPECT_EQ(TlsConnect("127.0.0.1", tlsPort_, 5000, 5000, &sock, &info), nullptr);
        EXPECT_EQ(sock, -1);
        EXPECT_EQ(info.outcome, TlsOutcome::VerifyFailed);
        EXPECT_FALSE(TlsFallbackAllowed(info.outcome));
        EXPECT_EQ(info.verifyCode, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
        EXPECT_EQ(info.userText,
                  "Das Zertifikat des Servers <127.0.0.1> ist nicht vertrauenswürdig: selbst "
                  "signiert und nicht als vertrauenswürdig hinterlegt");
        EXPECT_EQ(info.peerSha256, Fingerprint());  // what an administrator would pin
        // What the user judges the certificate by before pinning it.
        EXPECT_EQ(info.peerSubject, "CN=localhost,O=KELDORA");
        // The simulator's certificate is expected to be fresh: valid from at most two hours ago,
        // and ending between 29 and 31 days from now.
        const int64_t now = time(nullptr);
        EXPECT_LE(info.peerNotBefore, now);
        EXPECT_GT(info.peerNotBefore, now - 2 * 3600);
        EXPECT_GT(info.peerNotAfter, now + 29L * 24 * 3600);
        EXPECT_LE(info.peerNotAfter, now + 31L * 24 * 3600);
    }
    // The rejection line appears once for each of the three cases. The format warning appears only
    // once, because the empty setting and the well-formed foreign fingerprint both parse without
    // complaint.
    EXPECT_EQ(CountInLog("SSL_connect(): certificate of 127.0.0.1 rejected: 18 self-signed "
                         "certificate (SHA-256 " +
                         Fingerprint() + ")"),
              3u)
        << LogText();
    EXPECT_EQ(CountInLog("SSL warning: KXTPServerCertSHA256 is not a list of SHA-256 fingerprints"),
              1u);
}

TEST_F(TlsTest, AuthorityFileTrustsTheServerByAddressAndName) {
    ASSERT_TRUE(RegSetString(true, kSettingTlsCAFile, pem_.c_str()));
    MapInHostsFile("127.0.0.1 localhost\n");  // the certificate names "localhost"
    // Both the address and the name must pass with the authority file, so the address check and
    // the name check both accept the certificate.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        int sock = -1;
        TlsConnectInfo info;
        SSL* ssl = TlsConnect(host, tlsPort_, 5000, 5000, &sock, &info);
        ASSERT_NE(ssl, nullptr) << info.reason;
        EXPECT_EQ(AskOptions(sock, ssl), "KXTP/2.0 200 OK");
        TlsClose(ssl);
        NetClose(sock);
    }
    // No log line mentions pinning, which shows that trust came from the authority file and not
    // from a fingerprint.
    EXPECT_EQ(CountInLog("pinned"), 0u);

    // An authority file that cannot be read leaves the system's store alone: rejected again.
    ASSERT_TRUE(RegSetString(true, kSettingTlsCAFile, sandbox.path("missing.pem").c_str()));
    TlsConnectInfo info;
    int sock = -1;
    EXPECT_EQ(TlsConnect("127.0.0.1", tlsPort_, 5000, 5000, &sock, &info), nullptr);
    EXPECT_EQ(info.outcome, TlsOutcome::VerifyFailed);
    EXPECT_GE(CountInLog("SSL error: cannot read KXTPCAFile"), 1u) << LogText();
}

TEST_F(TlsTest, CertificateForAnotherNameIsRejected) {
    ASSERT_TRUE(RegSetString(true, kSettingTlsCAFile, pem_.c_str()));
    MapInHostsFile("127.0.0.1 faxserver.test\n127.0.0.2 wrongaddress.test\n");
    int sock = -1;
    TlsConnectInfo info;
    EXPECT_EQ(TlsConnect("faxserver.test", tlsPort_, 5000, 5000, &sock, &info), nullptr);
    EXPECT_EQ(info.outcome, TlsOutcome::VerifyFailed);
    EXPECT_EQ(info.verifyCode, X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(info.userText,
              "Das Zertifikat des Servers <faxserver.test> ist nicht vertrauenswürdig: "
              "ausgestellt für einen anderen Servernamen");

    // A numeric address the certificate does not list, on a connection made by hand.
    Fd s(TcpConnect("127.0.0.1", tlsPort_, 5000));
    ASSERT_GE(s.get(), 0);
    EXPECT_EQ(TlsHandshake(s.get(), "127.0.0.2", 5000, &info), nullptr);
    EXPECT_EQ(info.outcome, TlsOutcome::VerifyFailed);
    EXPECT_EQ(info.verifyCode, X509_V_ERR_IP_ADDRESS_MISMATCH);
}

TEST_F(TlsTest, OneThreadReadsWhileAnotherSendsTheBody) {
    ASSERT_TRUE(RegSetString(true, kSettingTlsCAFile, pem_.c_str()));
    int sock = -1;
    TlsConnectInfo info;
    SSL* ssl = TlsConnect("127.0.0.1", tlsPort_, 5000, 5000, &sock, &info);
    ASSERT_NE(ssl, nullptr) << info.reason;
    // 2u << 20 is 2,097,152 bytes, far more than one write can take at once. The sender is
    // therefore still writing while this thread waits for the status line on the same SSL object.
    const std::string body(2u << 20, 'x');  // no TIFF: the server reads it all, then says 611
    const std::string head =
        "PUT fax_send.kdd KXTP/2.0\r\nTo: 0301234\r\nContent-Type: "
        "image/tiff\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_EQ(WriteAll(sock, ssl, head.data(), head.size()), int(head.size()));
    int sent = 0;
    // sent is read only after join, so it is never read while the sender thread may still write
    // it.
    std::thread sender([&] { sent = WriteAll(sock, ssl, body.data(), body.size()); });
    char status[512];
    // The 20-second limit covers the server reading the whole 2 MiB before it answers.
    int n = ReadLine(sock, ssl, status, sizeof status, 20000);
    sender.join();
    EXPECT_EQ(sent, int(body.size()));
    ASSERT_GT(n, 0);
    EXPECT_STREQ(status, "KXTP/2.0 611 Invalid Data");
    TlsClose(ssl);
    NetClose(sock);
}

// A plain peer on loopback that answers every connection with `answer` (nothing: stays silent
// until the test ends) on its own thread.
class PlainPeer {
  public:
    // The thread waits up to 10 s for one connection and accepts only that one. With an answer, it
    // sends it and returns, and the end of conn's scope closes the connection. With no answer, it
    // keeps the connection open until the stop pipe becomes readable or 10 s pass.
    explicit PlainPeer(std::string answer) : answer_(std::move(answer)) {
        EXPECT_EQ(pipe(stop_), 0);
        listener_ = LoopbackTcp(4, &port_);
        thread_ = std::thread([this] {
            pollfd p{listener_.get(), POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            Fd conn(accept(listener_.get(), nullptr, nullptr));
            if (!answer_.empty()) {
                // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE in the
                // test process.
                if (send(conn.get(), answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) return;
                return;  // closes
            }
            pollfd wait{stop_[0], POLLIN, 0};
            poll(&wait, 1, 10000);
        });
    }
    // The byte on the pipe wakes a silent peer, so join does not have to wait out the 10 s poll.
    // The pipe ends are closed only after the thread, which polls them, has ended.
    ~PlainPeer() {
        EXPECT_EQ(write(stop_[1], "x", 1), 1);
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
    }
    uint16_t port() const { return port_; }

  private:
    std::string answer_;
    uint16_t port_ = 0;
    Fd listener_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

TEST_F(TlsTest, PeersWithoutTlsAllowThePlainFallback) {
    struct Case {
        const char* name;
        std::string answer;
    };
    const Case cases[] = {
        {"answers in plain KXTP", "KXTP/2.0 400 Bad Request\r\n\r\n"},
        {"silent", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlainPeer peer(c.answer);
        // Starting at 0 makes the -1 check prove that the failing call wrote the socket.
        int sock = 0;
        TlsConnectInfo info;
        auto start = std::chrono::steady_clock::now();
        // The fifth argument, 300, is the handshake wait that the log line below reports in ms. It
        // applies to the silent peer.
        EXPECT_EQ(TlsConnect("127.0.0.1", peer.port(), 5000, 300, &sock, &info), nullptr);
        // Under 5 s shows that the silent peer is given up after the short handshake wait, not
        // after the peer's own 10 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(sock, -1);
        EXPECT_EQ(info.outcome, TlsOutcome::NoTls) << info.reason;
        EXPECT_TRUE(TlsFallbackAllowed(info.outcome));
        EXPECT_TRUE(info.userText.empty());
    }
    // Only the silent case logs this line; the peer that answers in plain text fails without
    // waiting.
    EXPECT_EQ(CountInLog("SSL_connect(): 2 no answer within 300 ms"), 1u) << LogText();

    // The simulator's plain port closes on what is no request: no TLS either.
    TlsConnectInfo info;
    int sock = 0;
    EXPECT_EQ(TlsConnect("127.0.0.1", plainPort_, 5000, 5000, &sock, &info), nullptr);
    EXPECT_EQ(info.outcome, TlsOutcome::NoTls) << info.reason;

    // Nobody listening: unreachable.
    uint16_t closedPort = 0;
    { Fd gone = LoopbackTcp(-1, &closedPort); }
    // The listener existed only inside the block above, so nothing listens on closedPort any more.
    EXPECT_EQ(TlsConnect("127.0.0.1", closedPort, 5000, 5000, &sock, &info), nullptr);
    EXPECT_EQ(info.outcome, TlsOutcome::Unreachable);
    EXPECT_TRUE(TlsFallbackAllowed(info.outcome));
}

TEST(TlsPiecesTest, FingerprintSettingTexts) {
    const std::string hex64(64, 'a');
    std::string colons;
    // The separator goes only between pairs: 32 pairs of "0F" joined by 31 colons, 95 characters
    // in all.
    for (int i = 0; i < 32; ++i) colons += std::string(i ? ":" : "") + "0F";
    struct Case {
        std::string text;
        bool ok;
        size_t count;
    };
    const Case cases[] = {
        {"", true, 0},
        {"  ", true, 0},
        {hex64, true, 1},
        {colons, true, 1},
        {hex64 + ", " + colons + ";" + hex64, true, 3},
        {hex64.substr(1), false, 0},
        {hex64 + "a", false, 0},
        {hex64.substr(2) + "zz", false, 0},
        {hex64 + " x", false, 0},
    };
    for (const auto& c : cases) {
        // The vector starts with one entry, so each expected count shows that parsing replaces the
        // list. A failed parse leaves it empty rather than partly filled.
        std::vector<Sha256> pins{Sha256{}};
        EXPECT_EQ(ParseCertFingerprints(c.text.c_str(), &pins), c.ok) << c.text;
        EXPECT_EQ(pins.size(), c.count) << c.text;
    }
    std::vector<Sha256> pins;
    // Parsing then formatting gives back the same colon text, and each "0F" pair becomes one byte.
    ASSERT_TRUE(ParseCertFingerprints(colons.c_str(), &pins));
    EXPECT_EQ(FingerprintText(pins[0]), colons);
    EXPECT_EQ(pins[0][0], 0x0F);
}

TEST(TlsPiecesTest, UserTextsForRejectedCertificates) {
    struct Case {
        long code;
        const char* reason;
    };
    const Case cases[] = {
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         "selbst signiert und nicht als vertrauenswürdig hinterlegt"},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
         "ausgestellt von einer unbekannten Zertifizierungsstelle"},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         "ausgestellt von einer unbekannten Zertifizierungsstelle"},
        {X509_V_ERR_CERT_HAS_EXPIRED, "abgelaufen"},
        {X509_V_ERR_CERT_NOT_YET_VALID, "noch nicht gültig"},
        {X509_V_ERR_HOSTNAME_MISMATCH, "ausgestellt für einen anderen Servernamen"},
        {X509_V_ERR_CERT_REVOKED, "zurückgezogen"},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, "Signatur ungültig"},
        {X509_V_ERR_INVALID_PURPOSE, "unsuitable certificate purpose"},  // rare: OpenSSL's words
    };
    // Every text is the fixed sentence with the host in angle brackets, followed by the reason for
    // the verify code.
    for (const auto& c : cases)
        EXPECT_EQ(
            TlsVerifyUserText("fax", c.code),
            std::string("Das Zertifikat des Servers <fax> ist nicht vertrauenswürdig: ") + c.reason)
            << c.code;
}

}  // namespace
}  // namespace kd::test
