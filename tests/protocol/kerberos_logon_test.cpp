// Integrated logon for real: a private MIT KDC with a realm of its own on loopback, a principal
// for the user and one for the simulator's HTTP service, and the client's requests reaching the
// simulator authenticated as the user.
#include <gtest/gtest.h>

#include "client/protocol/status_texts.h"
#include "client/protocol/transmit.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "tests/harness/kdc.h"
#include "tests/protocol/http_fixture.h"

using namespace prototest;

namespace {

class KerberosTest : public HttpTest {
  protected:
    void SetUp() override {
        HttpTest::SetUp();
        if (std::string missing = kd::test::PrivateKdc::Missing(); !missing.empty())
            GTEST_SKIP() << "the Kerberos KDC programs are not installed (" << missing
                         << " missing; Debian packages krb5-kdc, krb5-admin-server, krb5-user)";
        kdc = std::make_unique<kd::test::PrivateKdc>(sandbox);
        ASSERT_TRUE(kdc->ok()) << kdc->error();
        ASSERT_TRUE(kdc->AddUser("anna", "Anna-Geheim-1", sandbox.path("anna.keytab")))
            << kdc->error();
        ASSERT_TRUE(kdc->AddUser("bob", "Bob-Geheim-2", sandbox.path("bob.keytab")))
            << kdc->error();
        ASSERT_TRUE(kdc->AddService("HTTP/127.0.0.1", sandbox.path("http.keytab"))) << kdc->error();
        auto env = kdc->Env();
        env["KRB5RCACHETYPE"] = "none";  // no replay cache files outside the sandbox
        server = std::make_unique<simtest::SimServer>(
            sandbox,
            std::vector<std::string>{"--delay-ms", "0", "--http-auth", "negotiate,ntlm", "--keytab",
                                     sandbox.path("http.keytab")},
            "127.0.0.1", env);
        ASSERT_TRUE(server->ok());
        PointAtHttp(*server, 2, 2);
        ASSERT_TRUE(RegSetString(true, "LocalNr", "0301111"));
        ccache = "FILE:" + sandbox.path("tickets");
        kdc->SetEnvironment(ccache);
    }
    void TearDown() override {
        HttpTest::TearDown();
        kdc.reset();
    }
    // Who the server took the last answered request from, once `n` requests are journaled.
    std::string AuthenticatedAs(size_t n) {
        for (const auto& line : server->WaitJournal(n))
            if (line["outcome"] == "answered" && line.contains("auth"))
                last = line["auth"].value("user", "");
        return last;
    }

    std::unique_ptr<kd::test::PrivateKdc> kdc;
    std::string ccache;
    std::string last;
};

}  // namespace

TEST_F(KerberosTest, TheUsersTicketsLogOnAndWithoutThemTheLogonFails) {
    ASSERT_TRUE(kdc->Kinit("anna", sandbox.path("anna.keytab"), ccache)) << kdc->error();
    TransferRequest call = Record(2, "0409999");
    Transmit(call);
    EXPECT_EQ(call.code, 200u) << LogText();
    EXPECT_EQ(AuthenticatedAs(2), "anna@KELDORA.TEST") << kd::test::ReadFile(server->journal());
    // With Negotiate the only scheme it may use, the client logs on at once, without waiting
    // for the server's challenge (and sends a document once).
    EXPECT_TRUE(Logged("HTTP logon: Negotiate (Kerberos)")) << LogText();

    // A fax: its document goes along with the logon.
    parts.loadDocument = PassThroughLoader;
    TransferRequest fax = Record(1, "0409999");
    StrCopy(fax.file, sizeof fax.file, TiffFile(1));
    StrCopy(fax.jobGuid, sizeof fax.jobGuid, "job-k");
    Transmit(fax);
    EXPECT_EQ(fax.code, 210u);
    FreeTransferBody(fax);
    bool stored = false;
    for (const auto& line : server->WaitJournal(2))
        stored = stored || (line["outcome"] == "answered" && line.contains("document") &&
                            line["auth"].value("user", "") == "anna@KELDORA.TEST");
    EXPECT_TRUE(stored) << kd::test::ReadFile(server->journal());
    EXPECT_EQ(LogText().find("Negotiate YII"), std::string::npos) << "a token was logged";

    // Tickets gone: the server's 401 stands, with the text for a refused logon.
    setenv("KRB5CCNAME", ("FILE:" + sandbox.path("no-tickets-here")).c_str(), 1);
    shown.Clear();
    ResetDisplayHash();
    TransferRequest refused = Record(2, "0409999");
    Transmit(refused);
    EXPECT_EQ(refused.code, 401u);
    EXPECT_EQ(refused.status, FS_FATAL_ERROR);
    EXPECT_EQ(shown.balloons, std::vector<std::string>{
                                  "ZORV-Client Fehler|Benutzername oder Kennwort falsch|error"});
    EXPECT_NE(LogText().find("HTTP logon failed: "), std::string::npos) << LogText();
}

TEST_F(KerberosTest, ANamedAccountLogsOnWithItsOwnTicketsNeverTheUsers) {
    // The user's own cache holds bob; the settings name anna.
    ASSERT_TRUE(kdc->Kinit("bob", sandbox.path("bob.keytab"), ccache)) << kdc->error();
    ASSERT_TRUE(RegSetString(true, "KXTP2IWAUser", "anna"));
    ASSERT_TRUE(RegSetPassword(true, "KXTP2IWAPass", "Anna-Geheim-1"));
    TransferRequest call = Record(2, "0409999");
    Transmit(call);
    EXPECT_EQ(call.code, 200u) << LogText();
    EXPECT_EQ(AuthenticatedAs(2), "anna@KELDORA.TEST");
    // A password allows NTLM too: the server offered both, Negotiate answered.
    EXPECT_TRUE(Logged("HTTP logon: Negotiate (Kerberos) (server offered Negotiate, NTLM)"))
        << LogText();

    // A wrong password: refused, and bob's tickets do not stand in for anna.
    ASSERT_TRUE(RegSetPassword(true, "KXTP2IWAPass", "Verkehrt-99"));
    const size_t before = server->JournalLines().size();
    TransferRequest wrong = Record(2, "0409999");
    Transmit(wrong);
    EXPECT_EQ(wrong.code, 401u);
    auto lines = server->WaitJournal(before + 1);
    for (size_t i = before; i < lines.size(); ++i) EXPECT_EQ(lines[i]["outcome"], "refused");
    EXPECT_NE(LogText().find("Kerberos logon of anna@KELDORA.TEST: "), std::string::npos)
        << LogText();
    EXPECT_EQ(LogText().find("Verkehrt-99"), std::string::npos) << "a password was logged";
    EXPECT_EQ(LogText().find("Anna-Geheim-1"), std::string::npos) << "a password was logged";
}
