// The settings window with the real server test against the simulator on loopback: a changed
// server name is tested and kept or dropped as the user answers, a self-signed certificate is
// shown and pinned, a changed one is a warning; the dial preview is what the server is asked to
// dial. Also the pictures of the pages, at whatever scale the test runs with (QT_SCALE_FACTOR).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cmath>
#include <cstdio>

#include "client/app/display.h"
#include "client/app/server_test_window.h"
#include "client/app/tray.h"
#include "client/protocol/cert_trust.h"
#include "client/protocol/protocol_state.h"
#include "client/protocol/transmit.h"
#include "client/ui/settings_window.h"
#include "common/cpp/display.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "net/tls.h"
#include "platform/system/folders.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/client_parts.h"
#include "tests/harness/sandbox.h"
#include "tests/sysutil/log_capture.h"
#include "tests/toolkit/ui_test_util.h"
#include "toolkit/controls.h"

namespace kd::ui {
namespace {

using kd::test::ModalDriver;
using kd::test::PumpUntil;
using namespace std::chrono_literals;

// The display operations straight into the window's status line, on the GUI thread.
struct StatusToWindow : DisplaySurface {
    QPointer<SettingsWindow> window;
    void SetStatusField(const std::string& text) override {
        QString t = QString::fromStdString(text);
        QPointer<SettingsWindow> w = window;
        QMetaObject::invokeMethod(
            qApp,
            [w, t] {
                if (w) w->SetStatusText(t);
            },
            Qt::AutoConnection);
    }
    void SetTooltip(const std::string&) override {}
    void ShowBalloon(const std::string&, const std::string&, bool) override {}
    void SetIcon(int) override {}
};

// Answers the next message box with the button `answer`, keeping its text and title.
struct Answer {
    QString text, title;
    std::unique_ptr<ModalDriver> driver;
    explicit Answer(const char* answer) {
        QString button = QString::fromUtf8(answer);
        driver = std::make_unique<ModalDriver>(
            [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); },
            [this, button](QWidget* w) {
                auto* box = static_cast<QMessageBox*>(w);
                text = box->text();
                title = box->windowTitle();
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == button) b->click();
            },
            30000);
    }
    bool ran() const { return driver->ran(); }
};

class SettingsServerTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ResetDisplayHash();
        InstallDisplay(&display);
        SetServerOptionBits(0);
        SetServerProtocolVersion(0x20);
        ASSERT_TRUE(RegSetNumber(true, "Country", 49));
        ASSERT_TRUE(RegSetString(true, "IDDPrefix", "00"));
        ASSERT_TRUE(RegSetString(true, "CountryCode", "49"));
        ASSERT_TRUE(RegSetString(true, "NDDPrefix", "0"));
        ASSERT_TRUE(RegSetString(true, "AreaCode", "30"));
    }
    void TearDown() override { InstallDisplay(nullptr); }

    // The simulator; every start makes a new self-signed certificate.
    void Serve(std::vector<std::string> args) {
        args.insert(args.end(), {"--delay-ms", "0"});
        server = std::make_unique<simtest::SimServer>(sandbox, args);
        ASSERT_TRUE(server->ok());
        ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server->port())));
        ASSERT_TRUE(
            RegSetNumber(true, "KXTPServerSSLPort", static_cast<uint32_t>(server->tlsPort())));
    }
    std::unique_ptr<SettingsWindow> Make() {
        SettingsEnvironment env;
        env.printerDriverPresent = [] { return true; };
        env.faxProviderInstalled = [] { return true; };
        env.tapiProviderInstalled = [] { return true; };
        env.administrator = [] { return true; };
        env.testServer = [](QWidget* owner) {
            return kd::client::TestServer(kd::test::ClientTransmitter(), owner);
        };
        auto w = std::make_unique<SettingsWindow>(env);
        display.window = w.get();
        w->Open();
        return w;
    }
    static QLineEdit* E(const SettingsWindow& w, int id) {
        return FindControlAs<QLineEdit>(&w, id);
    }
    static void Retype(QLineEdit* edit, const QString& text) {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }
    static void Click(const SettingsWindow& w, int id) {
        QTest::mouseClick(FindControlAs<QPushButton>(&w, id), Qt::LeftButton);
    }
    static std::string Text(const char* name) {
        std::string out;
        return RegGetString(name, out) ? out : "<unset>";
    }
    // The options requests the simulator has answered so far.
    size_t OptionsRequests() const {
        size_t n = 0;
        for (const auto& line : server->JournalLines())
            if (Field(line, "request").rfind("OPTIONS", 0) == 0) ++n;
        return n;
    }
    // A text member of a journal line; empty when it is missing or not a text (a connection
    // that ended before its request has none).
    static std::string Field(const nlohmann::json& line, const char* name) {
        return line.contains(name) && line[name].is_string() ? line[name].get<std::string>()
                                                             : std::string();
    }
    std::string Fingerprint() const {
        FILE* f = fopen(server->pem().c_str(), "r");
        if (f == nullptr) return {};
        X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        Sha256 digest{};
        unsigned int n = 0;
        const bool ok = cert != nullptr && X509_digest(cert, EVP_sha256(), digest.data(), &n) == 1;
        X509_free(cert);
        return ok ? FingerprintText(digest) : std::string();
    }

    StatusToWindow display;
    std::unique_ptr<simtest::SimServer> server;
};

TEST_F(SettingsServerTest, ChangedServerIsTestedAndKeptOrDroppedAsAnswered) {
    Serve({});
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "localhost"));
    auto w = Make();
    SettingsWindow& s = *w;

    // A new server that answers is kept without a question.
    Retype(E(s, kServerNameEdit), "127.0.0.1");
    s.SelectSettingsPage(kPagePhone);
    Click(s, kSettingsApply);
    EXPECT_EQ(s.currentPage(), kPageServer);  // the test shows where it happens
    EXPECT_EQ(Text("FaxServerName"), "127.0.0.1");
    // The simulator journals a request once its connection ends, which may be just after the
    // client has its answer.
    EXPECT_TRUE(kd::test::WaitFor([&] { return OptionsRequests() == 1u; }, 10s));
    EXPECT_TRUE(Logged("connect to server, status 200"));
    ASSERT_TRUE(PumpUntil([&] { return s.statusText() == "Verbindung mit Server 127.0.0.1"; }, 5s))
        << s.statusText().toStdString();

    // The same name in other letters, and a changed user name alone, test nothing.
    Retype(E(s, kServerNameEdit), "127.0.0.1");
    Retype(E(s, kUserEdit), "anna");
    Click(s, kSettingsApply);
    EXPECT_EQ(OptionsRequests(), 1u);
    EXPECT_EQ(Text("FaxServerUser"), "anna");
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "LocalHost"));
    Retype(E(s, kServerNameEdit), "localhost");
    Click(s, kSettingsApply);
    EXPECT_EQ(OptionsRequests(), 1u);
    EXPECT_EQ(Text("FaxServerName"), "LocalHost");

    // A server that does not answer: "Nein" drops it and keeps the window open.
    Retype(E(s, kServerNameEdit), "127.0.0.2");
    {
        Answer no("Nein");
        EXPECT_FALSE(s.SaveSettingsPages());
        ASSERT_TRUE(no.ran());
        EXPECT_EQ(no.title, "ZORV-Client");
        EXPECT_TRUE(
            no.text.startsWith("Der angegebene Server reagiert nicht. Möglicherweise ist "
                               "er \nzur Zeit nicht aktiv oder eine"));
    }
    EXPECT_EQ(Text("FaxServerName"), "LocalHost");
    EXPECT_EQ(E(s, kServerNameEdit)->text(), "LocalHost");
    EXPECT_EQ(RegGetNumber("KXTPAuthType"), 1u);
    // "Ja" keeps it.
    Retype(E(s, kServerNameEdit), "127.0.0.2");
    {
        Answer yes("Ja");
        EXPECT_TRUE(s.SaveSettingsPages());
        ASSERT_TRUE(yes.ran());
    }
    EXPECT_EQ(Text("FaxServerName"), "127.0.0.2");
    EXPECT_EQ(OptionsRequests(), 1u);  // 127.0.0.2 is nobody
}

TEST_F(SettingsServerTest, IntegratedLogonForTheSameServerIsTestedAgainUncheckingIsNot) {
    Serve({"--options", "1024"});
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
    ASSERT_TRUE(RegSetNumber(true, "KXTPAuthType", 1));
    auto w = Make();
    SettingsWindow& s = *w;
    // A first contact tells the window that the server offers integrated logon.
    kd::client::TestServer(kd::test::ClientTransmitter(), nullptr);
    s.PollServerOptions();
    auto* integrated = FindControlAs<QCheckBox>(&s, kIntegratedLogonCheck);
    ASSERT_TRUE(integrated->isEnabled());
    QTest::mouseClick(integrated, Qt::LeftButton);
    // Nothing answers on the HTTP port of integrated logon (8668): the test fails and names
    // that reason.
    {
        Answer no("Nein");
        EXPECT_FALSE(s.SaveSettingsPages());
        ASSERT_TRUE(no.ran());
        EXPECT_TRUE(
            no.text.contains("integrierte \nAnmeldung (Kerberos) wird vom Server nicht "
                             "unterstützt."))
            << no.text.toStdString();
    }
    EXPECT_EQ(RegGetNumber("KXTPAuthType"), 1u);  // dropped: the old type is back
    EXPECT_FALSE(integrated->isChecked());

    QTest::mouseClick(integrated, Qt::LeftButton);
    {
        Answer yes("Ja");
        EXPECT_TRUE(s.SaveSettingsPages());
        ASSERT_TRUE(yes.ran());
    }
    EXPECT_EQ(RegGetNumber("KXTPAuthType"), 2u);
    const size_t asked = OptionsRequests();
    // Unchecking it for the same server asks nobody.
    QTest::mouseClick(integrated, Qt::LeftButton);
    EXPECT_TRUE(s.SaveSettingsPages());
    EXPECT_EQ(RegGetNumber("KXTPAuthType"), 1u);
    EXPECT_EQ(OptionsRequests(), asked);
}

TEST_F(SettingsServerTest, SelfSignedCertificateIsShownPinnedAndAChangedOneIsAWarning) {
    Serve({});
    auto w = Make();
    SettingsWindow& s = *w;
    const std::string first = Fingerprint();
    ASSERT_FALSE(first.empty());

    // Over TLS the simulator's own certificate is refused: the page shows it.
    Retype(E(s, kServerNameEdit), "127.0.0.1");
    {
        Answer keep("Ja");
        EXPECT_TRUE(s.SaveSettingsPages());
        ASSERT_TRUE(keep.ran());
        EXPECT_TRUE(
            keep.text.startsWith("Das Zertifikat des Servers <127.0.0.1> ist nicht "
                                 "vertrauenswürdig: selbst signiert"))
            << keep.text.toStdString();
    }
    EXPECT_EQ(OptionsRequests(), 0u);  // nothing went out in the clear
    ASSERT_NE(s.shownCertificate().serial, 0u);
    EXPECT_EQ(s.shownCertificate().sha256, first);
    auto* group = FindControl(&s, kCertGroupId);
    ASSERT_TRUE(group->isVisible());
    EXPECT_EQ(FindControlAs<QLabel>(&s, kCertSubjectId)->text(), "CN=localhost,O=KELDORA");
    EXPECT_EQ(
        FindControlAs<QLabel>(&s, kCertFingerprintId)->text().replace('\n', ':').toStdString(),
        first);
    EXPECT_TRUE(FindControlAs<QLabel>(&s, kCertReasonId)
                    ->text()
                    .startsWith("Das Zertifikat des Servers <127.0.0.1>"));
    EXPECT_FALSE(FindControlAs<QLabel>(&s, kCertValidityId)->text().isEmpty());

    // "Nein" to the pin question changes nothing.
    {
        Answer no("Nein");
        Click(s, kCertPinButton);
        ASSERT_TRUE(no.ran());
        EXPECT_TRUE(no.text.contains(QString::fromStdString(first)));
    }
    EXPECT_EQ(Text(kSettingTlsServerCertSHA256), "<unset>");
    // "Ja" pins it where the setting lives, and the test runs again, now over TLS.
    {
        Answer yes("Ja");
        Click(s, kCertPinButton);
        ASSERT_TRUE(yes.ran());
        EXPECT_EQ(yes.title, "ZORV-Client");
    }
    EXPECT_EQ(Text(kSettingTlsServerCertSHA256), first);
    EXPECT_TRUE(kd::test::WaitFor([&] { return OptionsRequests() == 1u; }, 10s));
    EXPECT_EQ(Field(server->JournalLines().back(), "transport"), "tls");
    EXPECT_FALSE(group->isVisible());
    EXPECT_TRUE(Logged("TLS: certificate of 127.0.0.1 accepted by its pinned fingerprint"));
    ASSERT_TRUE(PumpUntil(
        [&] { return s.statusText() == "Gesicherte Verbindung mit Server 127.0.0.1"; }, 5s))
        << s.statusText().toStdString();

    // Another server with another certificate under the same name: refused, with the warning.
    server.reset();
    Serve({});
    const size_t before = OptionsRequests();  // the journal goes on
    const std::string second = Fingerprint();
    ASSERT_NE(second, first);
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "kx.example"));
    s.Open();
    Retype(E(s, kServerNameEdit), "127.0.0.1");
    {
        Answer keep("Ja");
        EXPECT_TRUE(s.SaveSettingsPages());
        ASSERT_TRUE(keep.ran());
    }
    EXPECT_EQ(OptionsRequests(), before);
    EXPECT_EQ(s.shownCertificate().sha256, second);
    EXPECT_TRUE(FindControlAs<QLabel>(&s, kCertReasonId)
                    ->text()
                    .startsWith("Achtung: Das Zertifikat dieses Servers hat sich geändert"));
    EXPECT_EQ(Text(kSettingTlsServerCertSHA256), first);  // never taken on silently
    // Trusting it takes a warning that says what may be going on; the new pin replaces the old.
    {
        Answer yes("Ja");
        Click(s, kCertPinButton);
        ASSERT_TRUE(yes.ran());
        EXPECT_EQ(yes.title, "ZORV-Client Warnung");
        EXPECT_TRUE(
            yes.text.startsWith("Das Zertifikat des Servers <127.0.0.1> hat sich "
                                "geändert."));
    }
    EXPECT_EQ(Text(kSettingTlsServerCertSHA256), second);
    EXPECT_EQ(OptionsRequests(), before + 1);
}

TEST_F(SettingsServerTest, PinGoesWhereTheSettingLivesAndOnlyAnAdministratorWritesTheMachine) {
    Serve({});
    ASSERT_TRUE(RegSetString(false, kSettingTlsServerCertSHA256,
                             "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:"
                             "00:00:00:00:00:00:00:00:00:01"));
    EXPECT_TRUE(PinLivesInMachineScope());
    EXPECT_EQ(PinServerCertificate("127.0.0.1", Fingerprint()), 0);
    std::string key, value;
    RegSplitName(kSettingTlsServerCertSHA256, key, value);
    kd::reg::Value machine;
    ASSERT_TRUE(kd::reg::GetValue(kd::reg::Root::LocalMachine, key, value, machine));
    EXPECT_EQ(machine.data,
              "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:"
              "00:00:00:00:01 " +
                  Fingerprint());
    EXPECT_FALSE(kd::reg::GetValue(kd::reg::Root::CurrentUser, key, value, machine));
    EXPECT_EQ(PinServerCertificate("127.0.0.1", "no fingerprint"), EINVAL);
    EXPECT_EQ(PinServerCertificate("a\\b", Fingerprint()), EINVAL);

    // Without administrator rights the button stays off for a machine-wide list.
    ASSERT_TRUE(RegSetString(false, kSettingTlsServerCertSHA256, "00:01"));
    SettingsEnvironment env;
    env.administrator = [] { return false; };
    env.testServer = [](QWidget* owner) {
        return kd::client::TestServer(kd::test::ClientTransmitter(), owner);
    };
    SettingsWindow s(env);
    display.window = &s;
    s.Open();
    Retype(E(s, kServerNameEdit), "127.0.0.1");
    Answer keep("Ja");
    EXPECT_TRUE(s.SaveSettingsPages());
    ASSERT_TRUE(keep.ran());
    ASSERT_NE(s.shownCertificate().serial, 0u);
    EXPECT_FALSE(FindControl(&s, kCertPinButton)->isEnabled());
    EXPECT_FALSE(FindControl(&s, kCertPinButton)->toolTip().isEmpty());
}

TEST_F(SettingsServerTest, DialPreviewIsWhatTheServerIsAskedToDial) {
    Serve({});
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
    auto w = Make();
    SettingsWindow& s = *w;
    struct Row {
        int country;  // index in the list
        const char* idd;
        const char* cc;
        const char* ndd;
        const char* area;
        const char* prefix;
        const char* prefixMax;
        const char* number;
    } rows[] = {
        {1, "", "", "", "030", "", "", "+49 (30) 1234-567"},
        {1, "", "", "", "030", "", "", "+49 40 123456"},
        {1, "", "", "", "030", "0", "4", "0221/9876"},
        {1, "", "", "", "030", "0", "4", "123"},
        {3, "", "", "", "044", "", "", "044 123 45 67"},
        {3, "", "", "", "044", "9", "0", "+41 44 1234567"},
        {0, "011", "1", "1", "212", "", "", "+1 212 555 0100"},
        {0, "", "", "", "", "", "", "+49 (30) 12"},
        {4, "", "", "", "", "", "", "+423 234 5678"},
    };
    size_t lines = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.number);
        s.SelectSettingsPage(kPagePhone);
        FindControlAs<QComboBox>(&s, kCountryList)->setCurrentIndex(r.country);
        if (r.country == 0) {
            Retype(E(s, kIddEdit), r.idd);
            Retype(E(s, kCountryCodeEdit), r.cc);
            Retype(E(s, kNddEdit), r.ndd);
        }
        Retype(E(s, kAreaCodeEdit), r.area);
        Retype(E(s, kDialPrefixEdit), r.prefix);
        Retype(E(s, kDialPrefixMaxEdit), r.prefixMax);
        Retype(E(s, kLocalNrEdit), r.number);
        const std::string preview = E(s, kDialPreviewId)->text().toStdString();
        EXPECT_TRUE(s.SaveSettingsPages());
        // A callback to the same number from this own number, as the tray places it.
        TransferRequest request{};
        request.kind = kKindCallback;
        request.status = 0x20000000;
        request.thread = 1;
        snprintf(request.to, sizeof request.to, "%s", r.number);
        ThreadHandle* t = kd::test::ClientTransmitter().Start(&request);
        ASSERT_NE(t, nullptr);
        ASSERT_TRUE(WaitThread(t, 30000));
        CloseThread(t);
        auto journal = server->WaitJournal(++lines);
        ASSERT_EQ(journal.size(), lines);
        std::string to, from;
        for (const auto& h : journal.back()["headers"]) {
            if (h[0] == "To") to = h[1];
            if (h[0] == "From") from = h[1];
        }
        EXPECT_EQ(to, preview);
        EXPECT_EQ(from, preview);  // the own number goes through the same rules
        FreeTransferBody(request);
    }
}

// The three pages and the certificate, at the scale the test runs with.
TEST_F(SettingsServerTest, Screenshots) {
    Serve({});
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "anna"));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "geheim"));
    ASSERT_TRUE(RegSetString(true, "DialPrefix", "0"));
    ASSERT_TRUE(RegSetNumber(true, "DialPrefixMax", 4));
    ASSERT_TRUE(RegSetString(true, "TSID", "+49 30 1234567"));
    ASSERT_TRUE(RegSetString(true, "CLIP", "0301234567"));
    ASSERT_TRUE(RegSetString(true, "Name", "Anna Beispiel"));
    ASSERT_TRUE(RegSetString(true, "FaxCopyMail", "anna@example.org"));
    ASSERT_TRUE(RegSetString(true, "LocalNr", "+49 30 1234-100"));
    ASSERT_TRUE(RegSetNumber(true, "Country", 49));
    auto w = Make();
    SettingsWindow& s = *w;
    const qreal scale = s.devicePixelRatioF();
    const std::string suffix = "_" + std::to_string(std::lround(scale * 100)) + ".png";
    auto shoot = [&](const std::string& name) {
        QApplication::processEvents();
        std::string path = kd::test::SaveScreenshot(&s, name + suffix);
        ASSERT_FALSE(path.empty());
        QImage image(QString::fromStdString(path));
        EXPECT_EQ(image.width(), std::lround(396 * scale)) << path;
    };
    s.SelectSettingsPage(kPageFax);
    shoot("settings_fax");
    s.SelectSettingsPage(kPagePhone);
    shoot("settings_phone");
    Retype(E(s, kServerNameEdit), "127.0.0.1");
    Answer keep("Ja");
    EXPECT_TRUE(s.SaveSettingsPages());
    ASSERT_TRUE(keep.ran());
    shoot("settings_server_certificate");
    ASSERT_EQ(PinServerCertificate("127.0.0.1", s.shownCertificate().sha256), 0);
    // A second name for the same server, from the private hosts file: the system's hosts file
    // may send "localhost" to ::1 first, where the simulator does not listen.
    ASSERT_TRUE(kd::sys::MakeDirs(kd::sys::MachinePath("/var/lib/KELDORA")));
    kd::test::WriteFile(kd::sys::MachinePath("/var/lib/KELDORA/hosts"), "127.0.0.1 kx-zweitname\n");
    Retype(E(s, kServerNameEdit), "kx-zweitname");
    EXPECT_TRUE(s.SaveSettingsPages());
    ASSERT_TRUE(PumpUntil(
        [&] { return s.statusText() == "Gesicherte Verbindung mit Server kx-zweitname"; }, 5s))
        << s.statusText().toStdString();
    shoot("settings_server");
    // A location the user has not set: the page says what becomes of numbers with "+".
    s.SelectSettingsPage(kPagePhone);
    FindControlAs<QComboBox>(&s, kCountryList)->setCurrentIndex(0);
    Retype(E(s, kIddEdit), "");
    shoot("settings_phone_location_unset");
}

}  // namespace
}  // namespace kd::ui

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
