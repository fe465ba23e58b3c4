// The user's passwords in the desktop's keyring: zorvreg as a user runs it, against a real
// keyring daemon on a session bus of the test's own in the sandbox's runtime folder (where a
// desktop session has its bus), looked at from outside with secret-tool.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpp/settings.h"
#include "platform/registry/registry.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/session_keyring.h"

using kd::reg::Root;
using kd::test::RunResult;
using namespace std::chrono_literals;

namespace {

bool InUserHive(const char* name) {
    kd::reg::Value v;
    return kd::reg::GetValue(Root::CurrentUser, kProductKey, name, v);
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class KeyringTest : public kd::test::SandboxTest {
  protected:
    RunResult Zorvreg(const std::vector<std::string>& args, const std::string* input = nullptr) {
        return kd::test::Run(kd::test::BuildPath("tools/zorvreg/zorvreg"), args, 60s, {}, input);
    }

    std::string Log() {
        const std::string path = sandbox.dataHome() + "/KELDORA/log/zorvreg.log";
        return kd::test::FileExists(path) ? kd::test::ReadFile(path) : std::string();
    }

    kd::test::SessionKeyring session{sandbox};
};

#define SKIP_WITHOUT_DAEMON()                                                                   \
    if (!kd::test::SessionKeyring::Installed())                                                 \
    GTEST_SKIP() << kd::test::SessionKeyring::kDaemon                                           \
                 << " is not installed (package gnome-keyring): the keyring tests need a real " \
                    "keyring daemon"

TEST_F(KeyringTest, PasswordsAreStoredInTheKeyringAndReadBackFromIt) {
    SKIP_WITHOUT_DAEMON();
    ASSERT_TRUE(session.StartKeyring(true)) << session.Output();
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "fax.example"));
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "anna"));
    const std::string pw = "Geheim \"ä\\1\n";

    ASSERT_EQ(Zorvreg({"--user", "set", "FaxServerPass", "password", "-"}, &pw).exitCode, 0);
    EXPECT_FALSE(InUserHive("FaxServerPass"));
    std::string items = session.Items("FaxServerPass");
    EXPECT_NE(items.find("schema = org.keldora.client.Password"), std::string::npos) << items;
    EXPECT_NE(items.find("attribute.server = fax.example"), std::string::npos);
    EXPECT_NE(items.find("attribute.user = anna"), std::string::npos);
    EXPECT_EQ(session.SecretTool({"lookup", "setting", "FaxServerPass"}).out, "Geheim \"ä\\1");
    EXPECT_EQ(Zorvreg({"get", "--password", "FaxServerPass"}).out, "Geheim \"ä\\1\n");

    // A new password for another account replaces the item: one per setting.
    ASSERT_TRUE(RegSetString(true, "FaxServerUser", "bert"));
    ASSERT_EQ(Zorvreg({"--user", "set", "FaxServerPass", "password", "neu"}).exitCode, 0);
    items = session.Items("FaxServerPass");
    EXPECT_EQ(Count(items, "attribute.setting = FaxServerPass"), 1u) << items;
    EXPECT_NE(items.find("attribute.user = bert"), std::string::npos);
    EXPECT_EQ(Zorvreg({"get", "--password", "FaxServerPass"}).out, "neu\n");

    // The machine's passwords stay in the machine hive; the user's come before them.
    ASSERT_EQ(Zorvreg({"--machine", "set", "FaxServerPass", "password", "machine"}).exitCode, 0);
    EXPECT_EQ(Zorvreg({"get", "--password", "FaxServerPass"}).out, "neu\n");
    EXPECT_EQ(Zorvreg({"--machine", "get", "--password", "FaxServerPass"}).out, "machine\n");

    // Deleting the user's password removes it from the keyring; the machine's shows through.
    EXPECT_EQ(Zorvreg({"--user", "delete", "FaxServerPass"}).exitCode, 0);
    EXPECT_EQ(session.SecretTool({"lookup", "setting", "FaxServerPass"}).exitCode, 1);
    EXPECT_EQ(Zorvreg({"--user", "get", "--password", "FaxServerPass"}).exitCode, 1);
    EXPECT_EQ(Zorvreg({"get", "--password", "FaxServerPass"}).out, "machine\n");

    EXPECT_EQ(Log().find("Geheim"), std::string::npos);
    EXPECT_EQ(Log().find("neu"), std::string::npos);
}

TEST_F(KeyringTest, HivePasswordsMoveIntoTheKeyringWhereOneRuns) {
    SKIP_WITHOUT_DAEMON();
    // What an earlier version (or a session without a keyring) left in the user hive: a
    // scrambled record, and a text an administrator stored in the clear.
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "alt"));
    ASSERT_TRUE(RegSetString(true, "KXTP2IWAPass", "klar"));
    ASSERT_TRUE(RegSetPassword(false, "FaxServerPass", "machine"));
    ASSERT_TRUE(session.StartKeyring(true)) << session.Output();

    EXPECT_EQ(Zorvreg({"get", "--password", "FaxServerPass"}).out, "alt\n");
    EXPECT_FALSE(InUserHive("FaxServerPass"));
    EXPECT_FALSE(InUserHive("KXTP2IWAPass"));
    EXPECT_EQ(session.SecretTool({"lookup", "setting", "FaxServerPass"}).out, "alt");
    EXPECT_EQ(session.SecretTool({"lookup", "setting", "KXTP2IWAPass"}).out, "klar");
    std::string machine;
    kd::reg::Value v;
    ASSERT_TRUE(kd::reg::GetValue(Root::LocalMachine, kProductKey, "FaxServerPass", v));
    ASSERT_TRUE(PasswordOfValue(v, machine));
    EXPECT_EQ(machine, "machine");
    const std::string log = Log();
    EXPECT_NE(log.find("FaxServerPass moved from the user hive into the keyring"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("KXTP2IWAPass moved from the user hive into the keyring"),
              std::string::npos);
    EXPECT_EQ(log.find("alt"), std::string::npos);
    EXPECT_EQ(log.find("klar"), std::string::npos);

    // A second start finds nothing left to move.
    EXPECT_EQ(Zorvreg({"get", "--password", "KXTP2IWAPass"}).out, "klar\n");
    EXPECT_EQ(Count(Log(), "moved from the user hive"), 2u);
}

// Without a keyring the hive keeps the passwords scrambled as before, and the log says why,
// once per start. Neither case needs the keyring daemon.
TEST_F(KeyringTest, WithoutAKeyringPasswordsStayScrambledInTheUserHive) {
    struct Row {
        const char* what;
        bool bus;
        const char* reason;
    };
    const Row rows[] = {
        {"no session bus", false, "no session bus"},
        {"a bus without a keyring", true,
         "no Secret Service (org.freedesktop.secrets) on the session bus"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.bus) {
            ASSERT_TRUE(session.StartBusAlone()) << session.Output();
        }
        ASSERT_EQ(Zorvreg({"--user", "set", "FaxServerPass", "password", "hiergeheim"}).exitCode,
                  0);
        ASSERT_EQ(Zorvreg({"get", "--password", "FaxServerPass"}).out, "hiergeheim\n");
        std::string bytes;
        ASSERT_TRUE(RegGetBinary("FaxServerPass", bytes));
        EXPECT_EQ(bytes.size(), kPasswordRecordSize);
        const std::string log = Log();
        EXPECT_EQ(
            Count(log, std::string("passwords stay scrambled in the user hive: ") + row.reason), 2u)
            << log;
        EXPECT_EQ(log.find("hiergeheim"), std::string::npos);
        session.Stop();
        ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", nullptr));
        std::remove((sandbox.dataHome() + "/KELDORA/log/zorvreg.log").c_str());
    }
}

// A keyring without a login keyring, where making one needs a prompt nobody can answer: it
// takes nothing, and nothing is lost.
TEST_F(KeyringTest, WhatTheKeyringDoesNotTakeStaysInTheUserHive) {
    SKIP_WITHOUT_DAEMON();
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "alt"));
    ASSERT_TRUE(session.StartKeyring(false)) << session.Output();

    EXPECT_EQ(Zorvreg({"get", "--password", "FaxServerPass"}).out, "alt\n");
    std::string kept;
    EXPECT_TRUE(RegGetPassword("FaxServerPass", kept));
    EXPECT_EQ(kept, "alt");
    EXPECT_NE(Log().find("FaxServerPass stays in the user hive: the keyring did not take it"),
              std::string::npos)
        << Log();

    // A new password goes to the hive then.
    ASSERT_EQ(Zorvreg({"--user", "set", "KXTP2IWAPass", "password", "neu"}).exitCode, 0);
    EXPECT_TRUE(RegGetPassword("KXTP2IWAPass", kept));
    EXPECT_EQ(kept, "neu");
    EXPECT_NE(Log().find("the keyring did not take KXTP2IWAPass"), std::string::npos);
    EXPECT_EQ(session.Items("FaxServerPass").find("FaxServerPass"), std::string::npos);
    EXPECT_EQ(Log().find("alt"), std::string::npos);
}

// A keyring that stops answering holds nobody up beyond its limit: the reader goes on with
// the machine's password and says what happened.
TEST_F(KeyringTest, AKeyringThatDoesNotAnswerIsGivenUp) {
    SKIP_WITHOUT_DAEMON();
    ASSERT_TRUE(session.StartKeyring(true)) << session.Output();
    ASSERT_EQ(Zorvreg({"--user", "set", "FaxServerPass", "password", "user"}).exitCode, 0);
    ASSERT_EQ(Zorvreg({"--machine", "set", "FaxServerPass", "password", "machine"}).exitCode, 0);
    const pid_t daemon = session.DaemonPid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGSTOP), 0);

    // The bus's own limit for an unanswered call is 25 s; the reader gives up well before.
    RunResult r = kd::test::Run(kd::test::BuildPath("tools/zorvreg/zorvreg"),
                                {"get", "--password", "FaxServerPass"}, 20s);
    kill(daemon, SIGCONT);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "machine\n");
    EXPECT_NE(Log().find("the keyring did not answer within 3000 ms (reading a password)"),
              std::string::npos)
        << Log();
}

}  // namespace
