// The client's parts that need no window: the command line, the tel: link, the private slot
// table and the session-end logic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/protocol/transmit.h"
#include "common/fax/transfer_request.h"

#include "client/app/client_state.h"
#include "client/app/command_line.h"
#include "client/app/display_check.h"
#include "client/app/url_handoff.h"
#include "tests/sysutil/log_capture.h"

namespace kd::client {
namespace {

// Each raw argument string goes through ClassifyCommandLine, and results are compared by
// CommandActionName so a failure prints readable names. The rows also fix the prefix rules:
// leading blanks are skipped ("  -e" is Stop), and a slash opens an option only when the first
// word holds no further slash ("/e foo/bar" is Stop, "/usr/share/doc/fax.pdf" is a file).
TEST(CommandLine, DispatchTable) {
    struct Row {
        const char* args;
        CommandAction want;
    } rows[] = {
        {"", CommandAction::Normal},
        {"   ", CommandAction::Normal},
        {"-url tel:123", CommandAction::Url},
        {"/URL tel:123", CommandAction::Url},
        {"-urlfoo", CommandAction::Url},  // taken for -url, then its first word is wrong
        // The commands that change the machine take their exact word (any case) and nothing
        // longer: a word that only starts like one is refused, never guessed.
        {"-u", CommandAction::Uninstall},
        {"-u --unattended", CommandAction::Uninstall},
        {"/U", CommandAction::Uninstall},
        {"-uninstall", CommandAction::Refused},
        {"-u--unattended", CommandAction::Refused},
        {"-e", CommandAction::Stop},
        {"-export", CommandAction::Stop},
        {"/E", CommandAction::Stop},
        {"-i", CommandAction::Install},
        {"-I\t--unattended", CommandAction::Install},
        {"/i fax.pdf", CommandAction::Install},
        {"-info", CommandAction::Refused},
        {"/install", CommandAction::Refused},
        {"-i2", CommandAction::Refused},
        {"-addtsp", CommandAction::AddTsp},
        {"/AddTsp", CommandAction::AddTsp},
        {"-addtsps", CommandAction::Refused},
        {"-remtsp", CommandAction::RemTsp},
        {"-REMTSP now", CommandAction::RemTsp},
        {"-remtspx", CommandAction::Refused},
        {"-spool", CommandAction::Spool},
        {"-spooler", CommandAction::Spool},  // only reads: its start is enough
        {"/spool", CommandAction::Spool},
        {"-discover", CommandAction::Discover},
        {"/Discover 3", CommandAction::Discover},
        {"-disc", CommandAction::FileSend},    // the whole option name is needed
        {"-s", CommandAction::FileSend},       // no option starts so
        {"-addfoo", CommandAction::FileSend},  // "-a" alone is nothing
        {"fax.pdf 030123", CommandAction::FileSend},
        {"'my fax.pdf'", CommandAction::FileSend},
        // A path starts with a slash here: only a first word without a further slash is an option.
        {"/usr/share/doc/fax.pdf", CommandAction::FileSend},
        {"/etc/x.tif 0301234", CommandAction::FileSend},
        {"/e foo/bar", CommandAction::Stop},
        {"  -e", CommandAction::Stop},
    };
    // The failure message puts the input in quotes so that the empty, blank and tab rows can be
    // told apart in the output.
    for (const Row& r : rows) {
        EXPECT_EQ(CommandActionName(ClassifyCommandLine(r.args)),
                  std::string(CommandActionName(r.want)))
            << "args: \"" << r.args << "\"";
    }
}

// Each row must still classify as FileSend before ParseFileSendArguments splits out the file and
// the number. On Invalid it also fills why with the German reason and still hands back the words
// it read. Usage rows give empty words.
TEST(CommandLine, FileSendWordsAndTheFormsThatGiveTheFullUsage) {
    using W = FileSendWords;
    // "/tmp/" plus kMaxFileSendPath - 5 letters is exactly kMaxFileSendPath bytes. The row that
    // adds one 'd' expects "4096 Bytes" against at most 4095, so these rows hold only while
    // kMaxFileSendPath is 4095.
    const std::string longest = "/tmp/" + std::string(kMaxFileSendPath - 5, 'd');
    // Exactly kMaxFileSendNumber digits. The row with one more digit expects 128 characters
    // against at most 127.
    const std::string longNumber(kMaxFileSendNumber, '1');
    struct Row {
        std::string args;
        W want;
        std::string file, number, why;
    } rows[] = {
        {"fax.pdf 030123", W::Ok, "fax.pdf", "030123", ""},
        {"'my fax.pdf'", W::Ok, "my fax.pdf", "", ""},
        {"/usr/share/doc/fax.pdf -x 0301234 more", W::Ok, "/usr/share/doc/fax.pdf", "0301234", ""},
        {"-q fax.pdf", W::Ok, "fax.pdf", "", ""},
        {"-s", W::Usage, "", "", ""},
        {"-addfoo /bar", W::Usage, "", "", ""},  // only option words
        {"-x -y /z", W::Usage, "", "", ""},
        // Nothing is cut: the longest path and number the system takes come through whole.
        {longest + " " + longNumber, W::Ok, longest, longNumber, ""},
        {longest + "d 0301234", W::Invalid, longest + "d", "0301234",
         "Der Pfad der angegebenen Datei ist zu lang: 4096 Bytes, erlaubt sind höchstens 4095."},
        {"fax.pdf " + longNumber + "1", W::Invalid, "fax.pdf", longNumber + "1",
         "Die angegebene Rufnummer ist zu lang: 128 Zeichen, erlaubt sind höchstens 127."},
        {"\"fax\tpdf\" 0301234", W::Invalid, "fax\tpdf", "0301234",
         "Der Pfad der angegebenen Datei enthält ein Steuerzeichen (etwa einen Zeilenumbruch oder "
         "Tabulator)."},
        {"fax.pdf 030\n1234", W::Invalid, "fax.pdf", "030\n1234",
         "Die angegebene Rufnummer enthält ein Steuerzeichen (etwa einen Zeilenumbruch oder "
         "Tabulator)."},
        {"fax\x7f.pdf", W::Invalid, "fax\x7f.pdf", "",
         "Der Pfad der angegebenen Datei enthält ein Steuerzeichen (etwa einen Zeilenumbruch oder "
         "Tabulator)."},
    };
    for (const Row& r : rows) {
        // Only the first 60 characters go into failure messages, since the long-path rows run to
        // thousands of bytes.
        const std::string shown = r.args.substr(0, 60);
        EXPECT_EQ(ClassifyCommandLine(r.args), CommandAction::FileSend) << shown;
        // The outputs start as "x", "y" and "z", so each expectation also proves the parser
        // overwrites them, including clearing why to empty on Ok and Usage.
        std::string file = "x", number = "y", why = "z";
        EXPECT_EQ(ParseFileSendArguments(r.args, file, number, &why), r.want) << shown;
        EXPECT_EQ(file, r.file) << shown;
        EXPECT_EQ(number, r.number) << shown;
        EXPECT_EQ(why, r.why) << shown;
    }
}

// JoinArguments skips argv[0] and quotes words so that ParseUrlArguments splits the line back into
// the same words. A word with a blank or an apostrophe goes in double quotes, a word holding
// double quotes goes in single quotes, and an empty word becomes "". Given only argv[0], the line
// is empty.
TEST(CommandLine, JoinedArgumentsSplitBackIntoTheSameWords) {
    const char* argv[] = {"zorvclient", "-url", "tel:+49 30 12", "it's", "say \"hi\"", ""};
    std::string line = JoinArguments(6, argv);
    EXPECT_EQ(line, "-url \"tel:+49 30 12\" \"it's\" 'say \"hi\"' \"\"");
    std::string number;
    ASSERT_TRUE(ParseUrlArguments(line, number));
    EXPECT_EQ(number, "+49 30 12");
    EXPECT_EQ(JoinArguments(1, argv), "");
}

// PercentDecode works in place and turns a percent sign only into a byte when two hex digits of
// either case follow. Anything shorter or not hexadecimal is kept as written and scanning goes on
// at the next character, which is why "%%41" keeps the first sign and decodes the second.
TEST(UrlHandoff, PercentDecoding) {
    struct Row {
        const char* in;
        const char* out;
    } rows[] = {
        {"%2B49-30-12", "+49-30-12"},
        {"%2b49", "+49"},
        {"12%", "12%"},    // a lone percent sign stays
        {"12%4", "12%4"},  // one digit is not enough
        {"%zz1", "%zz1"},  // not hexadecimal
        {"%%41", "%A"},    // the first one stays, the second decodes
        {"%41%42%43", "ABC"},
        {"", ""},
    };
    for (const Row& r : rows) {
        std::string s = r.in;
        PercentDecode(s);
        EXPECT_EQ(s, r.out) << "input: " << r.in;
    }
}

// ParseUrlArguments needs the first word to be exactly -url or /URL in any case, and the second
// word to start with tel: in any case. It returns the rest without percent decoding, as the first
// row shows, and leaves the number empty when it fails.
TEST(UrlHandoff, ArgumentsThatGiveTheShortUsage) {
    struct Row {
        const char* args;
        bool ok;
        const char* number;
    } rows[] = {
        {"-url tel:%2B49-30-12", true, "%2B49-30-12"},
        {"/URL TEL:0301234", true, "0301234"},
        {"-url", false, ""},
        {"-urlfoo tel:123", false, ""},  // first word is not exactly -url
        {"-url mailto:a@b", false, ""},
        {"-url tel", false, ""},
        {"-url \"tel:030 123\"", true, "030 123"},
    };
    for (const Row& r : rows) {
        std::string number;
        EXPECT_EQ(ParseUrlArguments(r.args, number), r.ok) << r.args;
        EXPECT_EQ(number, r.number) << r.args;
    }
}

// A display number no X server of this machine uses.
std::string UnusedDisplay() {
    // Scans 4000 to 4099 for a number with neither an X socket nor a lock file under /tmp. If
    // every number is taken it still falls back to :4099.
    for (int n = 4000; n < 4100; ++n) {
        std::string num = std::to_string(n);
        if (!kd::test::FileExists("/tmp/.X11-unix/X" + num) &&
            !kd::test::FileExists("/tmp/.X" + num + "-lock"))
            return ":" + num;
    }
    return ":4099";
}

// The four variables are saved and cleared first, so each row sees only its own environment. They
// are put back at the end, so later tests in the process keep the caller's display settings.
TEST(DisplayCheck, AnUnreachableDisplayIsFoundOutBeforeTheToolkitTries) {
    const char* names[] = {"DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE", "WAYLAND_DISPLAY"};
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* n : names) {
        const char* v = std::getenv(n);
        // The optional tells an unset variable from one set to an empty string, so restoring never
        // turns the one into the other.
        saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
        unsetenv(n);
    }
    const std::string unused = UnusedDisplay();
    struct Row {
        std::map<std::string, std::string> env;
        bool ok;
        std::string reason;  // part of the reason when refused
    } rows[] = {
        {{}, false, "DISPLAY is not set"},
        {{{"DISPLAY", unused}}, false, "cannot connect to the X server " + unused},
        {{{"DISPLAY", unused}, {"QT_QPA_PLATFORM", "xcb"}}, false, unused},
        {{{"DISPLAY", unused}, {"QT_QPA_PLATFORM", "offscreen"}}, true, ""},
        {{{"DISPLAY", unused}, {"QT_QPA_PLATFORM", "xcb;offscreen"}}, true, ""},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "/nonexistent/wl"}},
         false,
         "cannot connect to the Wayland display /nonexistent/wl; DISPLAY is not set"},
    };
    // Taken together, the rows show the rules. An offscreen platform, alone or in a list, passes
    // even with an unreachable DISPLAY. xcb or no platform needs the X server. A Wayland session
    // reports its failed display and then the missing DISPLAY.
    for (const Row& r : rows) {
        for (const char* n : names) unsetenv(n);
        for (const auto& [k, v] : r.env) setenv(k.c_str(), v.c_str(), 1);
        std::string why;
        EXPECT_EQ(CanOpenDisplay(&why), r.ok) << why;
        if (!r.ok) {
            // Only a part of the reason is checked, with find, so extra text around it does not
            // fail the row.
            EXPECT_NE(why.find(r.reason), std::string::npos) << why;
        }
    }
    for (const auto& [k, v] : saved) {
        if (v)
            setenv(k.c_str(), v->c_str(), 1);
        else
            unsetenv(k.c_str());
    }
}

// The core links no fax documents, and callbacks carry none: an intake that reads nothing.
Transmitter CallbackTransmitter() {
    // An intake whose loadDocument always returns -1 and whose discoveredServer gives an empty
    // name. The result of Transmitter::Make is unwrapped with value().
    return Transmitter::Make({.loadDocument = [](const char*, bool, std::string*) { return -1; },
                              .discoveredServer = [] { return std::string(); }},
                             nullptr)
        .value();
}

// Every private slot and the pending session-end counter are reset before each test, and the
// counter again afterwards. Both are shared state that StartCallbackRequest and ShutdownGuard read
// and write through PrivateSlots() and State().
class SlotTableTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        for (int i = 0; i < kSlotCount; ++i) PrivateSlots().at(i) = TransferRequest{};
        State().shutdownPending = 0;
    }
    void TearDown() override { State().shutdownPending = 0; }
};

TEST_F(SlotTableTest, CallbackTakesTheFirstFreeSlotAndItsTransferGivesItBack) {
    // The number carries bytes after its terminator. The expected "to" of "0301234" below shows
    // that only the part up to the first NUL is copied.
    std::string number("0301234\0garbage", 15);
    // Kind 2 returns 1 when a slot was taken. The test further down shows kind 1 is refused.
    EXPECT_EQ(StartCallbackRequest(CallbackTransmitter(), 2, number), 1u);
    TransferRequest& first = PrivateSlots().at(0);
    // The transfer runs at once; without an own number it ends with 610 and frees the slot.
    ASSERT_TRUE(
        kd::test::WaitFor([&] { return LoadField(first.done) == 1; }, std::chrono::seconds(10)));
    EXPECT_STREQ(first.to, "0301234");
    EXPECT_EQ(first.kind, 2u);
    EXPECT_EQ(LoadField(first.code), 610u);
    // thread back at 0 after done is what marks the slot free again, so FirstFree returns slot 0.
    EXPECT_EQ(LoadField(first.thread), 0u);
    EXPECT_TRUE(Logged("callback requested to 0301234"));
    EXPECT_TRUE(Logged("TransmitFileThread"));
    EXPECT_EQ(PrivateSlots().FirstFree(), 0);

    // Slots held by running transfers are skipped; with all of them held a callback is refused.
    for (int i = 0; i < kSlotCount; ++i) StoreField(PrivateSlots().at(i).thread, 1);
    // Setting thread to 1 in every slot is enough for BusyCount to count them all, with no
    // transfer actually running. With every slot held, the callback below is refused with 0.
    EXPECT_EQ(PrivateSlots().BusyCount(), kSlotCount);
    EXPECT_EQ(StartCallbackRequest(CallbackTransmitter(), 2, "1"), 0u);
    // Freeing slot 57 alone makes it the first free one, so the next callback must land there.
    StoreField(PrivateSlots().at(57).thread, 0);
    EXPECT_EQ(PrivateSlots().FirstFree(), 57);
    EXPECT_EQ(
        StartCallbackRequest(CallbackTransmitter(), 2, std::string(std::string(300, '9') + '\0')),
        1u);
    // A 300-digit number arrives, but the slot holds only its first 255 characters.
    EXPECT_EQ(std::string(PrivateSlots().at(57).to), std::string(255, '9'));
    // The wait lets this transfer finish, so no transfer is left writing slot 57 after the test
    // ends.
    ASSERT_TRUE(kd::test::WaitFor([] { return LoadField(PrivateSlots().at(57).done) == 1; },
                                  std::chrono::seconds(10)));
}

TEST_F(SlotTableTest, RefusedForOtherKindsAndWhileASessionEndIsPending) {
    // Kind 1 is refused outright. Kind 2 is refused too while shutdownPending is nonzero, and
    // neither attempt takes a slot.
    EXPECT_EQ(StartCallbackRequest(CallbackTransmitter(), 1, "123"), 0u);
    State().shutdownPending = 2;
    EXPECT_EQ(StartCallbackRequest(CallbackTransmitter(), 2, "123"), 0u);
    EXPECT_EQ(PrivateSlots().BusyCount(), 0);
}

// RecordBlock is handed to ShutdownGuard. It appends the reason text for each block, or
// "(release)" when called with null, and always reports success.
std::vector<std::string> g_blockCalls;
bool RecordBlock(const char* text) {
    g_blockCalls.push_back(text ? text : "(release)");
    return true;
}

// With no active connections, QueryEndSession allows the end and touches nothing. With 2
// connections it refuses, logs the count, sets shutdownPending to 1 and blocks with
// kShutdownReason.
TEST_F(SlotTableTest, SessionEndIsRefusedWhileConnectionsAreActiveAndQuitsAfterFourQuietTicks) {
    g_blockCalls.clear();
    ShutdownGuard guard(&RecordBlock);
    EXPECT_TRUE(guard.QueryEndSession(0));
    EXPECT_EQ(State().shutdownPending.load(), 0);
    // With nothing pending and nothing blocked, a quiet tick returns false and never calls the
    // block function.
    EXPECT_FALSE(guard.Tick(0));
    EXPECT_TRUE(g_blockCalls.empty());

    EXPECT_FALSE(guard.QueryEndSession(2));
    EXPECT_TRUE(Logged("block shutdown: 2 active connections"));
    EXPECT_EQ(State().shutdownPending.load(), 1);
    ASSERT_EQ(g_blockCalls.size(), 1u);
    EXPECT_EQ(g_blockCalls[0], kShutdownReason);
    EXPECT_EQ(StartCallbackRequest(CallbackTransmitter(), 2, "1"), 0u);  // refused while pending

    // Still active: the counter stays at 1 and the block is kept.
    EXPECT_FALSE(guard.Tick(1));
    EXPECT_EQ(State().shutdownPending.load(), 1);
    // The transfer ended: the block goes at once, the client quits on the fourth quiet tick.
    EXPECT_FALSE(guard.Tick(0));
    // The first tick with zero connections releases the block at once, without waiting for the
    // quit count.
    EXPECT_EQ(g_blockCalls.back(), "(release)");
    EXPECT_FALSE(guard.Tick(0));
    EXPECT_FALSE(guard.Tick(1));  // a new connection starts the count again
    EXPECT_EQ(g_blockCalls.back(), kShutdownReason);
    EXPECT_FALSE(guard.Tick(0));
    EXPECT_FALSE(guard.Tick(0));
    EXPECT_FALSE(guard.Tick(0));
    // After the count restarted at the tick with one connection, this is the fourth zero tick in a
    // row, so Tick returns true to quit.
    EXPECT_TRUE(guard.Tick(0));
    // The four calls are block, release, block again for the new connection, and release on the
    // next quiet tick.
    EXPECT_EQ(g_blockCalls.size(), 4u);
}

// Without a session end, Tick still blocks when connections appear and releases when they drop to
// zero, calling RecordBlock only on a change. Going from 1 to 3 gives one block, and two zero
// ticks give one release, while shutdownPending stays 0.
TEST_F(SlotTableTest, BlockFollowsActiveConnectionsWithoutASessionEnd) {
    g_blockCalls.clear();
    ShutdownGuard guard(&RecordBlock);
    EXPECT_FALSE(guard.Tick(1));
    EXPECT_FALSE(guard.Tick(3));
    EXPECT_FALSE(guard.Tick(0));
    EXPECT_FALSE(guard.Tick(0));
    ASSERT_EQ(g_blockCalls.size(), 2u);
    EXPECT_EQ(g_blockCalls[0], kShutdownReason);
    EXPECT_EQ(g_blockCalls[1], "(release)");
    EXPECT_EQ(State().shutdownPending.load(), 0);
}

}  // namespace
}  // namespace kd::client
