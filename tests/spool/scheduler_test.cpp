// The send scheduler against the real server simulator, with the clock in the test's hand:
// every pass is run by the test, every transfer really goes over loopback.
#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/faxdoc/headline.h"
#include "client/faxdoc/loaders.h"
#include "client/protocol/protocol_state.h"
#include "client/protocol/transmit.h"
#include "client/spool/job_actions.h"
#include "client/spool/send_scheduler.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "common/cpp/timetext.h"
#include "platform/system/files.h"
#include "platform/system/folders.h"
#include "tests/counterparts/server/fixtures.h"
#include "tests/protocol/transfer_fixture.h"
#include "tests/spool/spool_fixture.h"

using kd::spool::SendScheduler;
using kd::spool::SpoolJob;
using namespace std::chrono_literals;

// fontconfig loses a buffer while it reads its configuration, once per process: not ours.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this hook when it starts. The single pattern hides leaks reported in
    // that one library and nothing else.
    return "leak:libfontconfig.so\n";
}

namespace {

// The destination dialog's stand-in: answers with what the test set.
struct Asking : prototest::Shown {
    // Returned from every question. 1 copies the reply into the question, 0 is what the cancel
    // test uses to close a job, and the default -1 leaves the jobs waiting as they are.
    int answer = -1;
    DestinationQuestion reply;
    std::vector<std::string> asked;  // documentName of every question
    int AskDestination(DestinationQuestion& q) override {
        // Every question is noted before the answer is given, whatever that answer is, so tests
        // can count how often jobs were asked.
        asked.push_back(q.documentName);
        if (answer == 1) {
            q.number = reply.number;
            q.name = reply.name;
            q.mail = reply.mail;
            q.sendTime = reply.sendTime;
        }
        return answer;
    }
};

// The fax documents library's headline copy, with the texts it was given noted.
std::vector<std::string> g_headlines;
// Given to the scheduler as its headline copier. g_headlines then shows whether the headline step
// ran and with which left and middle texts, for example "Firma Muster|+49 30 1111 and more".
int CopyNotingTexts(const char* destination, const char* source, const char* left,
                    const char* middle) {
    g_headlines.push_back(std::string(left) + "|" + middle);
    return CopyTIFFWithHeadline(destination, source, left, middle);
}

class SchedulerTest : public prototest::TransferTest, public spooltest::SpoolFolder {
  protected:
    // The order matters. The transfer fixture comes first, then the spool folder is set up in its
    // sandbox. The list and the scheduler come last, both on the test clock, so that every pass
    // sees the time the test has set.
    void SetUp() override {
        TransferTest::SetUp();
        InitSpool(sandbox.root());
        InstallDisplay(&asking);
        parts.loadDocument = LoadFaxDocument;
        SetServerProtocolVersion(0x20);  // a server that has answered: TIFF goes out as it is
        g_headlines.clear();
        list = std::make_unique<kd::spool::JobList>(folder, clock);
        std::string error;
        // Make refuses parts that lack a headline copier and names the reason in error, as the
        // last test shows.
        sched = SendScheduler::Make(
            *list, {.transmit = MakeTransmitter(), .copyWithHeadline = CopyNotingTexts}, &error,
            clock);
        ASSERT_TRUE(sched) << error;
    }
    // The scheduler was made over *list, so it is destroyed before the list.
    void TearDown() override {
        sched.reset();
        list.reset();
        TransferTest::TearDown();
    }
    // The simulator with these scenario rules, plain KXTP.
    void Serve(const std::string& rules = "", std::vector<std::string> extra = {}) {
        // The rules are wrapped into a scenario object under "rules". A key starting with * covers
        // numbers that end in the rest of the key, as 0409999 under "*9999" shows. A plain key
        // such as "0301234" names one number.
        std::vector<std::string> args = {"--delay-ms", "0",
                                         "--store",    sandbox.path("received"),
                                         "--scenario", Scenario("{\"rules\": {" + rules + "}}")};
        args.insert(args.end(), extra.begin(), extra.end());
        PointAt(StartServer(args), 2);
        // The limits are read again once the server is running. Tests that change a limit setting
        // later call ReadLimits themselves.
        sched->ReadLimits();
    }
    // Takes the folder's jobs in and lets the printing settle.
    void Load() {
        list->Scan();
        // Three seconds is the wait a pass keeps after the last addition, so the first pass after
        // Load may already send.
        clock.now += 3;
    }
    // One pass, then waits for the transfers it started to finish.
    void Step() {
        // A pass starts transfers and takes in the results of finished ones. A send therefore
        // needs one Step to go out and a second Step to reach the job file.
        sched->Pass();
        ASSERT_TRUE(kd::test::WaitFor([&] { return AllDone(); }, 30s));
    }
    // A job without a transfer counts as done. Any transfer whose done flag is still unset means a
    // send is on its way.
    bool AllDone() {
        SpoolJob j;
        for (size_t i = 0; i < list->Count(); ++i)
            if (list->Get(i, j) && j.transfer && !LoadField(j.transfer->done)) return false;
        return true;
    }
    // Reads the job as the list holds it in memory, while ReadBack reads the job file on disk.
    SpoolJob Job(const std::string& name) {
        SpoolJob j;
        for (size_t i = 0; i < list->Count(); ++i)
            if (list->Get(i, j) && j.jobFile == name) return j;
        ADD_FAILURE() << name << " not listed";
        return j;
    }
    // Counts every request the server journaled, questions and polls included, not only faxes.
    size_t Sent() { return server->JournalLines().size(); }
    static std::string Header(const nlohmann::json& line, const std::string& name) {
        for (const auto& h : line["headers"])
            if (h[0].get<std::string>() == name) return h[1].get<std::string>();
        return "<none>";
    }
    // Files the headline step left in the temporary folder.
    static int TempCopies() {
        int n = 0;
        DIR* d = opendir(kd::sys::TempDir().c_str());
        if (!d) return 0;
        while (struct dirent* e = readdir(d)) n += StartsWithNoCase(e->d_name, "kdfax-") ? 1 : 0;
        closedir(d);
        return n;
    }

    Asking asking;
    spooltest::TestClock clock;
    std::unique_ptr<kd::spool::JobList> list;
    std::unique_ptr<SendScheduler> sched;
};

}  // namespace

TEST_F(SchedulerTest, ASentJobIsAcceptedOnceWithItsHeadlineCopyRemoved) {
    // Faxes to numbers ending in 9999 take 200 ms at the server, long enough for a pass to find
    // the transfer still running.
    Serve("\"*9999\": {\"delay_ms\": 200}");
    // This TSID is longer than twenty characters. Both the header and the headline must carry only
    // its first twenty, "+49 30 1111 and more".
    ASSERT_TRUE(RegSetString(true, "TSID", "+49 30 1111 and more than twenty"));
    ASSERT_TRUE(RegSetString(true, "Name", "Firma Muster"));
    WriteImage("a.tif", 2);
    WriteJob("a.kdj", "g-a", "a.tif", "NMBR: 0409999\r\nCONF: kopie@firma.example\r\n");
    Load();
    sched->Pass();
    // A pass while the transfer runs records its interim state.
    ASSERT_TRUE(kd::test::WaitFor(
        [&] {
            SpoolJob j = Job("a.kdj");
            return j.transfer && LoadField(j.transfer->code) >= 100;
        },
        10s));
    // Only this second pass, made while the transfer runs, writes its interim code into the job
    // file.
    sched->Pass();
    uint32_t interim = ReadBack("a.kdj").stat;
    EXPECT_TRUE(interim == 101 || interim == 103) << interim;
    // The text matches both 101 and 103, whichever interim code the pass saw.
    EXPECT_TRUE(LogText().find("SendFax(a.tif) status changed to 10") != std::string::npos);
    ASSERT_TRUE(kd::test::WaitFor([&] { return AllDone(); }, 30s));
    // The transfer has finished, and this Step's pass takes its result into the job file.
    Step();
    SpoolJob back = ReadBack("a.kdj");
    EXPECT_EQ(back.stat, 200u);
    // One attempt, with the 0x10000000 bit that marks the job closed.
    EXPECT_EQ(back.tcnt, 0x10000001u);
    // LCON is the time of the last connection, here the clock of the pass that took in the result.
    EXPECT_EQ(back.lcon, clock.now);
    auto lines = server->WaitJournal(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Header(lines[0], "To"), "0409999");
    EXPECT_EQ(Header(lines[0], "Job-GUID"), "g-a");
    EXPECT_EQ(Header(lines[0], "X-Options"), "11");  // 1 + 0x02 + 0x08 (more attempts)
    EXPECT_EQ(Header(lines[0], "X-KX-TSID"), "+49 30 1111 and more");
    EXPECT_EQ(Header(lines[0], "E-Mail"), "kopie@firma.example");
    EXPECT_EQ(lines[0]["document"]["pages"].size(), 2u);
    // Name is the left text and the cut TSID is the middle text.
    EXPECT_EQ(g_headlines, std::vector<std::string>{"Firma Muster|+49 30 1111 and more"});
    // What arrived is the stamped copy, not the printed image.
    ASSERT_TRUE(lines[0].contains("stored"));
    EXPECT_TRUE(kd::test::ReadFile(lines[0]["stored"].get<std::string>()) !=
                kd::test::ReadFile(Path("a.tif")))
        << LogText();
    EXPECT_EQ(TempCopies(), 0);
    // A closed job is never touched again.
    clock.now += 3600;
    Step();
    // Sent counts every request, so even a poll or a question about the closed job would show
    // here.
    EXPECT_EQ(Sent(), 1u);
}

// Job files as a spooler leaves them when it dies with a send under way (ATMP), and the server
// as that send left it: the restarted scheduler asks the server first and sends the document
// again only for a job the server does not know.
TEST_F(SchedulerTest, AnInterruptedSendIsAskedAboutBeforeItIsSentAgain) {
    // At the server, 0301234 ends with 602 and 0407777 takes a second before it answers.
    Serve("\"0301234\": {\"final\": 602}, \"0407777\": {\"delay_ms\": 1000}");
    // No banner here, so the scheduler makes no headline copy when it sends a document again.
    ASSERT_TRUE(RegSetNumber(true, "FaxNoBanner", 1));
    const std::string tiff = simtest::MakeTiff(sandbox.root(), 1);
    // What the dead spooler got to the server: the whole document, with the sender gone at once.
    auto deliver = [&](const std::string& to, const std::string& guid, unsigned options) {
        simtest::Conn c;
        std::string error;
        ASSERT_TRUE(c.Open(server->port(), {}, &error)) << error;
        // Goes straight to the server's port with a whole TIFF as body. The journal records it as
        // a delivered document for that GUID, as if the scheduler had sent it.
        ASSERT_TRUE(c.Write(simtest::Request("PUT fax_send.kdd KXTP/2.0",
                                             {{"To", to},
                                              {"Job-GUID", guid},
                                              {"X-Options", std::to_string(options)},
                                              {"X-KX-TSID", ""},
                                              {"Content-Type", "image/tiff"},
                                              {"Content-Length", std::to_string(tiff.size())}},
                                             tiff)));
        c.Close();
    };
    struct Case {
        const char* job;
        const char* number;
        unsigned attempt;  // ATMP: 1 an ordinary send, 2 a send the server would take over
        int sentBefore;    // options of the dead spooler's send, -1 when it never got there
        uint32_t stat;     // the job in the end
        uint32_t tcnt;
        int documents;  // documents of the job the server got in all
    };
    // One job for each way the dead spooler could have left things. A sentBefore of -1 keeps the
    // server unaware of that job.
    const Case cases[] = {
        {"1-sent", "0409999", 1, 0x09, 200, 0x10000001, 1},
        {"2-never", "0409999", 1, -1, 200, 0x10000001, 1},
        {"3-busy", "0301234", 1, 0x09, 602, 1, 1},
        {"4-slow", "0407777", 1, 0x09, 200, 0x10000001, 1},
        {"5-queued", "0409999", 2, 0xA3, 200, 1, 1},
    };
    WriteImage("i.tif");
    for (const Case& c : cases) {
        // Every job is left mid-send: STAT 108 and its ATMP.
        WriteJob(std::string(c.job) + ".kdj", std::string("g-") + c.job, "i.tif",
                 std::string("NMBR: ") + c.number +
                     "\r\nSTAT: 108\r\nATMP: " + std::to_string(c.attempt) + "\r\n");
        if (c.sentBefore >= 0) {
            ASSERT_NO_FATAL_FAILURE(
                deliver(c.number, std::string("g-") + c.job, static_cast<unsigned>(c.sentBefore)));
        }
    }
    // (The slow one goes on for three seconds.)
    ASSERT_EQ(server->WaitJournal(3).size(), 3u);

    // No server to answer: nothing is sent, the jobs wait as they are.
    const uint32_t port = RegGetNumber("KXTPServerPort");
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", 1));
    Load();
    Step();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        SpoolJob j = ReadBack(std::string(c.job) + ".kdj");
        EXPECT_EQ(j.atmp, c.attempt);
        EXPECT_EQ(j.stat, 108u);
        EXPECT_EQ(j.tcnt, 0u);
    }
    // Asked again only after the poll gap.
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", port));
    // Back on the right port, but the failed question started a poll gap. 2-never gets no new
    // question yet and keeps ATMP 1.
    Step();
    EXPECT_TRUE(Logged("SendFax(i.tif): no answer about job g-2-never (0), asking again later"));
    EXPECT_EQ(ReadBack("2-never.kdj").atmp, 1u);
    // A question carries no body, so every journaled request still having one proves that no
    // question reached the server.
    for (const nlohmann::json& line : server->JournalLines())
        EXPECT_GT(line["body"]["size"].get<size_t>(), 0u) << "asked before the poll gap";
    // Thirty seconds, the poll gap.
    clock.now += 30;
    Step();  // the questions
    Step();  // their answers
    // The slow fax is still on its way: the job waits for it.
    EXPECT_EQ(ReadBack("4-slow.kdj").stat, 120u);
    EXPECT_EQ(ReadBack("4-slow.kdj").atmp, 1u);
    EXPECT_EQ(ReadBack("5-queued.kdj").asyn, 1u) << "followed as the server's own job";
    EXPECT_EQ(ReadBack("1-sent.kdj").stat, 200u);
    EXPECT_EQ(ReadBack("3-busy.kdj").stat, 602u);
    EXPECT_TRUE(Logged("SendFax(i.tif): the server does not know job g-2-never, sending it again"));
    EXPECT_TRUE(Logged("SendFax(i.tif): the server still works on job g-4-slow"));
    // Once the server is done with both, the next questions end them; the unknown job is sent.
    auto serverStatus = [&](const std::string& guid) {
        // Asks the server directly, with no To and no body. It returns the Status of the answer,
        // or -1 when there is not exactly one answer with code 200.
        auto a = simtest::ParseAnswers(simtest::Exchange(
            server->port(), simtest::Request("PUT fax_send.kdd KXTP/2.0",
                                             {{"Job-GUID", guid}, {"X-Options", "161"}})));
        if (a.size() != 1 || a[0].code != 200) return -1;
        return nlohmann::json::parse(a[0].body)["Status"].get<int>();
    };
    // Polls every 50 ms until the server has finished both the slow and the queued job, so that
    // the next questions get final answers.
    ASSERT_TRUE(kd::test::WaitFor(
        [&] { return serverStatus("g-4-slow") == 200 && serverStatus("g-5-queued") == 200; }, 20s,
        50ms));
    clock.now += 30;
    Step();
    Step();
    std::map<std::string, int> documents;
    // Only requests with a body carry a document. Counting them per Job-GUID includes the dead
    // spooler's deliveries, so each job must end with the number in its row.
    for (const nlohmann::json& line : server->JournalLines())
        if (line["body"]["size"].get<size_t>() > 0) ++documents[Header(line, "Job-GUID")];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        SpoolJob j = ReadBack(std::string(c.job) + ".kdj");
        EXPECT_EQ(j.tcnt, c.tcnt);
        // No job is left in its interrupted state.
        EXPECT_EQ(j.atmp, 0u);
        EXPECT_EQ(documents[std::string("g-") + c.job], c.documents);
    }
    // The busy one is repeated as any failed send: after the repeat time, with its document.
    EXPECT_EQ(ReadBack("3-busy.kdj").send, ReadBack("3-busy.kdj").updt + 15 * 60);
}

TEST_F(SchedulerTest, WithoutALocationAnInternationalNumberReachesTheServerWithItsPlus) {
    // A fresh user: no country, no prefixes. The "+" must not turn into an empty prefix, or the
    // fax would go to the national number 49301234567.
    ASSERT_TRUE(RegSetNumber(true, "Country", 0));
    // nullptr removes each value, so no prefix of any kind is set.
    for (const char* name : {"IDDPrefix", "CountryCode", "NDDPrefix", "AreaCode"})
        ASSERT_TRUE(RegSetString(true, name, nullptr));
    Serve();
    WriteImage("i.tif");
    WriteJob("i.kdj", "g-i", "i.tif", "NMBR: +49 30 1234567\r\n");
    Load();
    sched->Pass();
    ASSERT_TRUE(kd::test::WaitFor([&] { return AllDone(); }, 30s));
    Step();
    auto lines = server->WaitJournal(1);
    ASSERT_EQ(lines.size(), 1u);
    // The blanks are gone and the plus stays.
    EXPECT_EQ(Header(lines[0], "To"), "+49301234567");
    SpoolJob back = ReadBack("i.kdj");
    EXPECT_EQ(back.stat, 200u);
    // The job keeps the number as it was dialled; the administration window shows that.
    EXPECT_EQ(back.nmbr, "+49 30 1234567");
    EXPECT_NE(LogText().find("location not set (no IDDPrefix): +49301234567 is dialled in "
                             "international form"),
              std::string::npos)
        << LogText();
}

TEST_F(SchedulerTest, ATransferWithoutACodeYetIsRecordedAsRunningOnce) {
    // The server sends no interim codes and answers only after 1.5 s, so the transfer has no code
    // through all four passes.
    Serve("\"*9999\": {\"provisional\": [], \"delay_ms\": 1500}");
    ASSERT_TRUE(RegSetNumber(true, "FaxNoBanner", 1));
    WriteImage("q.tif");
    // Left so by a spooler that died while the job was on the wire: it is sent again.
    WriteJob("q.kdj", "g-q", "q.tif", "NMBR: 0409999\r\nSTAT: 103\r\n");
    Load();
    // Four passes run while the transfer is under way. The file must show 108, and the change to 0
    // must be logged just once rather than at every pass.
    for (int i = 0; i < 4; ++i) sched->Pass();
    ASSERT_FALSE(AllDone()) << "the server answers only after 1.5 s";
    EXPECT_EQ(ReadBack("q.kdj").stat, 108u);
    const std::string log = LogText();
    const std::string line = "SendFax(q.tif) status changed to 0";
    const size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged and written at every pass";
    ASSERT_TRUE(kd::test::WaitFor([&] { return AllDone(); }, 30s));
    Step();
    EXPECT_EQ(ReadBack("q.kdj").stat, 200u);
}

TEST_F(SchedulerTest, BusyRepeatsUpToFaxRepeatMaxThenCloses) {
    Serve("\"*9999\": {\"final\": 602}");
    ASSERT_TRUE(RegSetNumber(true, "FaxRepeatMax", 3));
    // Minutes: each new SEND lies 15 * 60 seconds after the failed attempt.
    ASSERT_TRUE(RegSetNumber(true, "FaxRepeatTimeout", 15));
    WriteImage("b.tif");
    WriteJob("b.kdj", "g-b", "b.tif", "NMBR: 0409999\r\n");
    Load();
    std::vector<std::string> options;
    // Each round sends and then takes the result. Between rounds the clock stops one second short
    // of SEND to show nothing goes early, and then reaches it.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        Step();  // sends
        ASSERT_EQ(server->WaitJournal(attempt).size(), static_cast<size_t>(attempt));
        options.push_back(Header(server->JournalLines().back(), "X-Options"));
        Step();  // takes the result
        SpoolJob j = ReadBack("b.kdj");
        EXPECT_EQ(j.stat, 602u);
        // The low 28 bits count the attempts. The 0x10000000 bit for closing is checked on its own
        // after the last one.
        EXPECT_EQ(j.tcnt & 0x0FFFFFFFu, static_cast<uint32_t>(attempt));
        if (attempt < 3) {
            EXPECT_EQ(j.send, clock.now + 15 * 60);
            clock.now += 15 * 60 - 1;
            Step();
            EXPECT_EQ(Sent(), static_cast<size_t>(attempt)) << "not before the repeat time";
            clock.now += 1;
        } else {
            // The third 602 reaches FaxRepeatMax, so the job closes and SEND is cleared to 0.
            EXPECT_EQ(j.tcnt, 0x10000003u);
            EXPECT_EQ(j.send, 0u);
        }
    }
    // 11 is 1 + 0x02 + 0x08. On the last attempt 0x10 takes the place of 0x08, which gives 19.
    EXPECT_EQ(options, (std::vector<std::string>{"11", "11", "19"}));  // last: 0x10
}

TEST_F(SchedulerTest, NoAnswerRepeatsAndAnUnrepeatableCodeClosesAtOnce) {
    Serve("\"*9999\": {\"final\": 603}, \"*4040\": {\"final\": 404}");
    WriteImage("c.tif");
    WriteJob("noanswer.kdj", "g-1", "c.tif", "NMBR: 0409999\r\n");
    WriteJob("notfound.kdj", "g-2", "c.tif", "NMBR: 0404040\r\n");
    // Two at once, so both jobs go out in the first pass.
    ASSERT_TRUE(RegSetNumber(true, "FaxConcurrentMax", 2));
    sched->ReadLimits();
    Load();
    Step();
    Step();
    SpoolJob a = ReadBack("noanswer.kdj"), b = ReadBack("notfound.kdj");
    EXPECT_EQ(a.stat, 603u);
    // 603 is repeated: one attempt is counted and the job stays open.
    EXPECT_EQ(a.tcnt, 1u);
    EXPECT_EQ(a.send, clock.now + 15 * 60);
    EXPECT_EQ(b.stat, 404u);
    // 404 closes the job after its first attempt.
    EXPECT_EQ(b.tcnt, 0x10000001u);
}

TEST_F(SchedulerTest, BusyServerBacksOffWithoutCountingAnAttempt) {
    Serve("\"*9999\": {\"final\": 601}");
    WriteImage("d.tif");
    // SEND 5 lies far in the past, so the job is due at once.
    WriteJob("d.kdj", "g-d", "d.tif", "NMBR: 0409999\r\nSEND: 5\r\n");
    Load();
    // The pause between passes, in milliseconds, before any 601 has been met.
    EXPECT_EQ(sched->NextInterval(), 1000u);
    Step();
    Step();
    SpoolJob j = ReadBack("d.kdj");
    EXPECT_EQ(j.stat, 601u);
    EXPECT_EQ(j.tcnt, 0u) << "not counted";
    EXPECT_EQ(j.send, 5u) << "SEND stays";
    EXPECT_TRUE(sched->backOff());
    // Each 601 adds five seconds to the pause: 1000, then 6000, then 11000.
    EXPECT_EQ(sched->NextInterval(), 6000u);
    // The next pass sends again and meets 601 again: the pause grows once more.
    Step();
    // The server writes its journal line after its answer: wait for it, do not race it.
    EXPECT_EQ(server->WaitJournal(2).size(), 2u);
    Step();
    EXPECT_EQ(sched->NextInterval(), 11000u);
    EXPECT_EQ(ReadBack("d.kdj").tcnt, 0u);
}

TEST_F(SchedulerTest, RefusedCredentialsCloseTheJob) {
    std::string users = sandbox.path("users");
    // The server now demands one of these users. The job meets 401 and closes after its single
    // attempt.
    kd::test::WriteFile(users, "anna geheim\n");
    Serve("", {"--users", users});
    WriteImage("e.tif");
    WriteJob("e.kdj", "g-e", "e.tif", "NMBR: 0409999\r\n");
    Load();
    Step();
    Step();
    SpoolJob j = ReadBack("e.kdj");
    EXPECT_EQ(j.stat, 401u);
    EXPECT_EQ(j.tcnt, 0x10000001u);
}

TEST_F(SchedulerTest, UnreadableAndMissingDocumentsEndWithoutBlockingOthers) {
    Serve();
    // The little-endian TIFF header is followed by junk, so the file starts like a TIFF but cannot
    // be read.
    kd::test::WriteFile(Path("broken.tif"), std::string("II*\0", 4) + std::string(200, 'x'));
    WriteImage("good.tif");
    WriteJob("1-broken.kdj", "g-1", "broken.tif", "NMBR: 0409999\r\n");
    WriteJob("2-missing.kdj", "g-2", "missing.tif", "NMBR: 0409999\r\n");
    WriteJob("3-good.kdj", "g-3", "good.tif", "NMBR: 0409999\r\n");
    kd::test::WriteFile(Path("text.tif"), "not an image");
    WriteJob("4-text.kdj", "g-4", "text.tif", "NMBR: 0409999\r\n");
    ASSERT_TRUE(RegSetNumber(true, "FaxNoBanner", 1));
    Load();
    // Four Steps let every job be sent and its result taken in. The three failing documents must
    // not hold up 3-good.
    for (int i = 0; i < 4; ++i) Step();
    EXPECT_EQ(ReadBack("1-broken.kdj").stat, 611u);
    EXPECT_EQ(ReadBack("1-broken.kdj").tcnt, 0x10000001u);
    EXPECT_EQ(ReadBack("2-missing.kdj").stat, 611u);
    EXPECT_EQ(ReadBack("2-missing.kdj").tcnt, 0x10000001u);
    EXPECT_EQ(ReadBack("4-text.kdj").stat, 611u);
    EXPECT_EQ(ReadBack("3-good.kdj").stat, 200u);
    EXPECT_TRUE(Logged("SendFax(missing.tif): document missing, job 2-missing.kdj closed"));
    EXPECT_TRUE(Logged("SendFax(text.tif): document not a TIFF image, job 4-text.kdj closed"));
}

TEST_F(SchedulerTest, AJobTheServerTakesOverIsPolledToItsEnd) {
    // The server takes the fax into its queue (210). It reports 120 at first, then 120 with two
    // repeats, and 200 after three repeats.
    Serve(
        "\"*9999\": {\"final\": 210, \"queue\": {\"repeat_max\": 4, \"states\": ["
        "{\"after_ms\": 0, \"status\": 120, \"repeat_count\": 0},"
        "{\"after_ms\": 200, \"status\": 120, \"repeat_count\": 2},"
        "{\"after_ms\": 400, \"status\": 200, \"repeat_count\": 3}]}}");
    // Asynchronous operation: the send asks the server to queue the fax and repeat it itself.
    ASSERT_TRUE(RegSetNumber(true, "KXTPAsyncOperation", 1));
    SetServerProtocolVersion(0x20);
    sched->ReadLimits();
    WriteImage("f.tif");
    WriteJob("f.kdj", "g-f", "f.tif", "NMBR: 0409999\r\n");
    Load();
    Step();
    EXPECT_EQ(Header(server->WaitJournal(1)[0], "X-Options"), "163");  // 1 + 0x02 + 0xA0
    EXPECT_TRUE(g_headlines.empty()) << "the server stamps queued faxes itself";
    Step();
    SpoolJob j = ReadBack("f.kdj");
    EXPECT_EQ(j.asyn, 1u);
    EXPECT_EQ(j.stat, 120u);
    // RepeatMax 4 becomes TMAX, and the next send time lies sixty seconds on.
    EXPECT_EQ(j.tmax, 4u);
    EXPECT_EQ(j.send, clock.now + 60);
    // Polled 30 seconds after the last connection, not before.
    const uint32_t lcon = j.lcon;
    // Polls follow the last connection by thirty seconds, so at 29 seconds nothing is sent.
    clock.now = lcon + 29;
    Step();
    EXPECT_EQ(Sent(), 1u);
    clock.now = lcon + 30;
    // Each round polls and then takes in the answer. The clock moves on 30 s per round until the
    // server reports 200.
    ASSERT_TRUE(kd::test::WaitFor(
        [&] {
            Step();
            Step();
            if (ReadBack("f.kdj").stat == 200u) return true;
            clock.now += 30;
            return false;
        },
        20s));
    auto lines = server->JournalLines();
    EXPECT_EQ(Header(lines[1], "X-Options"), "163");  // 0xA1 + 0x02 for NotifyPolicy 0
    // A poll names no destination and carries no document.
    EXPECT_EQ(Header(lines[1], "To"), "<none>");
    EXPECT_EQ(lines[1]["body"].is_null() || lines[1]["body"]["size"] == 0, true);
    j = ReadBack("f.kdj");
    EXPECT_EQ(j.stat, 200u);
    EXPECT_EQ(j.tcnt, 3u) << "RepeatCount replaces the count";
    EXPECT_TRUE(Logged("ProcessResponseData: status = 200"));
    // Final: no further polls.
    size_t sent = Sent();
    clock.now += 3600;
    Step();
    EXPECT_EQ(Sent(), sent);
}

TEST_F(SchedulerTest, UnderIntegratedLogonFaxesAndPollsGoOverHttp) {
    Serve(
        "\"*9999\": {\"final\": 210, \"queue\": {\"states\": ["
        "{\"after_ms\": 0, \"status\": 120, \"repeat_count\": 0},"
        "{\"after_ms\": 200, \"status\": 200, \"repeat_count\": 1}]}}");
    // Auth type 2 sends every request over HTTP to the server's HTTP port, with the KXTP headers
    // carried as X-KX- headers.
    ASSERT_TRUE(RegSetNumber(true, "KXTPAuthType", 2));
    ASSERT_TRUE(RegSetNumber(true, "KXTP2ServerPort", static_cast<uint32_t>(server->httpPort())));
    sched->ReadLimits();
    WriteImage("k.tif");
    WriteJob("k.kdj", "g-k", "k.tif", "NMBR: 0409999\r\n");
    Load();
    Step();
    auto lines = server->WaitJournal(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["transport"], "http");
    EXPECT_EQ(lines[0]["request"], "PUT /fax_send.kdd HTTP/1.1");
    EXPECT_EQ(Header(lines[0], "X-KX-Job-GUID"), "g-k");
    EXPECT_EQ(Header(lines[0], "X-KX-To"), "0409999");
    EXPECT_EQ(Header(lines[0], "X-KX-Auth"), "2");
    EXPECT_EQ(Header(lines[0], "X-KX-Options"), "163") << "queued: the server repeats it";
    EXPECT_EQ(lines[0]["document"]["pages"].size(), 1u);
    Step();
    SpoolJob j = ReadBack("k.kdj");
    EXPECT_EQ(j.asyn, 1u);
    EXPECT_EQ(j.stat, 120u);
    // The polls follow over HTTP until the server reports the job done.
    clock.now = j.lcon + 30;
    ASSERT_TRUE(kd::test::WaitFor(
        [&] {
            Step();
            Step();
            if (ReadBack("k.kdj").stat == 200u) return true;
            clock.now += 30;
            return false;
        },
        20s));
    lines = server->JournalLines();
    ASSERT_GE(lines.size(), 2u);
    // Every request after the first is a poll: over HTTP, for the same GUID, and with neither body
    // nor destination.
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["transport"], "http");
        EXPECT_EQ(Header(lines[i], "X-KX-Job-GUID"), "g-k");
        EXPECT_EQ(Header(lines[i], "X-KX-To"), "<none>");
        EXPECT_EQ(Header(lines[i], "X-KX-Options"), "163");  // 0xA1 + 0x02 for NotifyPolicy 0
        EXPECT_EQ(lines[i]["body"]["size"], 0);
    }
    EXPECT_EQ(ReadBack("k.kdj").tcnt, 1u);
    EXPECT_TRUE(Logged("check job status g-k: 200"));
}

TEST_F(SchedulerTest, CancellingAServerOwnedJobAsksTheServer) {
    Serve(
        "\"*9999\": {\"final\": 210, \"queue\": {\"states\": ["
        "{\"after_ms\": 0, \"status\": 120, \"repeat_count\": 0}]}}");
    ASSERT_TRUE(RegSetNumber(true, "KXTPAsyncOperation", 1));
    SetServerProtocolVersion(0x20);
    sched->ReadLimits();
    WriteImage("g.tif");
    WriteJob("g.kdj", "g-g", "g.tif", "NMBR: 0409999\r\n");
    Load();
    Step();
    Step();
    SpoolJob j = Job("g.kdj");
    ASSERT_EQ(j.asyn, 1u);
    // Cancelling marks the job 212 at once, and the server is asked only at the next poll.
    ASSERT_TRUE(kd::spool::CancelFaxJob(*list, j));
    EXPECT_EQ(ReadBack("g.kdj").stat, 212u);
    clock.now += 30;
    Step();
    auto lines = server->WaitJournal(2);
    ASSERT_EQ(lines.size(), 2u);
    // The poll options with 0x200 added, which is the cancel request.
    EXPECT_EQ(Header(lines[1], "X-Options"), std::to_string(0xA1 | 0x02 | 0x200));
    Step();
    j = ReadBack("g.kdj");
    EXPECT_EQ(j.stat, 201u) << "the server's answer names the job cancelled";
}

TEST_F(SchedulerTest, ASendingTimeInTheFutureWaits) {
    Serve();
    WriteImage("h.tif");
    // SEND lies 100 seconds ahead. Load adds 3, so after 97 more seconds the clock stands exactly
    // at SEND.
    WriteJob("h.kdj", "g-h", "h.tif",
             "NMBR: 0409999\r\nSEND: " + std::to_string(clock.now + 100) + "\r\n");
    Load();
    Step();
    EXPECT_EQ(Sent(), 0u);
    clock.now += 97;
    Step();
    EXPECT_EQ(server->WaitJournal(1).size(), 1u);
}

TEST_F(SchedulerTest, AMissingNumberAsksForTheDestination) {
    Serve();
    WriteImage("i.tif");
    // Three jobs: ask has no number, odlg has one but ODLG 1 asks anyway, and hold has ODLG 2.
    WriteJob("ask.kdj", "g-ask", "i.tif", "DCNM: Angebot.pdf\r\n");
    WriteJob("odlg.kdj", "g-odlg", "i.tif", "DCNM: Entwurf.pdf\r\nNMBR: 0401\r\nODLG: 1\r\n");
    WriteJob("hold.kdj", "g-hold", "i.tif", "NMBR: 0401\r\nODLG: 2\r\n");
    Load();
    // Nobody to ask yet: the jobs wait, untouched.
    Step();
    EXPECT_EQ(ReadBack("ask.kdj").stat, 0u);
    EXPECT_EQ(ReadBack("hold.kdj").stat, 202u) << "held without a question";
    EXPECT_EQ(Sent(), 0u);
    // The default answer -1 let both question jobs be asked but changed nothing in them.
    EXPECT_EQ(asking.asked.size(), 2u);
    asking.asked.clear();

    // Answer 1 copies the number and the name from the reply into the job.
    asking.answer = 1;
    asking.reply.number = "0409999";
    asking.reply.name = "Erika";
    Step();
    // Both were asked once: the one without a number and the one whose file asks for it.
    EXPECT_EQ(asking.asked.size(), 2u);
    SpoolJob a = ReadBack("ask.kdj");
    EXPECT_EQ(a.nmbr, "0409999");
    EXPECT_EQ(a.name, "Erika");
    // ODLG goes back to 0 once the question is answered, so the job is not asked again.
    EXPECT_EQ(a.odlg, 0u);
    Step();
    Step();
    EXPECT_EQ(ReadBack("ask.kdj").stat, 200u);
    EXPECT_EQ(ReadBack("odlg.kdj").stat, 200u);
    EXPECT_EQ(ReadBack("odlg.kdj").nmbr, "0409999");
    EXPECT_EQ(ReadBack("hold.kdj").stat, 202u);
    // No job was asked a third time while it was being sent.
    EXPECT_EQ(asking.asked.size(), 2u);
}

TEST_F(SchedulerTest, CancellingTheDestinationQuestionClosesTheJob) {
    Serve();
    WriteImage("k.tif");
    WriteJob("k.kdj", "g-k", "k.tif");
    // 0 cancels the question.
    asking.answer = 0;
    Load();
    Step();
    SpoolJob j = ReadBack("k.kdj");
    EXPECT_EQ(j.stat, 201u);
    // Closed without an attempt: only the 0x10000000 bit is set.
    EXPECT_EQ(j.tcnt, 0x10000000u);
    Step();
    EXPECT_EQ(asking.asked.size(), 1u);
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(SchedulerTest, ANumberFromAHandOverFileIsWhereTheFaxGoes) {
    Serve();
    // With ClientOptions 1, the number comes from number.txt in the user's KELDORA folder. From
    // "040 9999 Muster" the server gets 0409999, and no question is asked.
    ASSERT_TRUE(RegSetNumber(true, "ClientOptions", 1));
    kd::test::WriteFile(kd::sys::JoinPath(kd::sys::UserDataHome(), "KELDORA/number.txt"),
                        "040 9999 Muster\r\n");
    WriteImage("l.tif");
    WriteJob("l.kdj", "g-l", "l.tif");
    Load();
    Step();
    Step();
    EXPECT_TRUE(asking.asked.empty());
    EXPECT_EQ(Header(server->WaitJournal(1)[0], "To"), "0409999");
    EXPECT_EQ(ReadBack("l.kdj").stat, 200u);
}

TEST_F(SchedulerTest, NoBannerSendsTheImageItself) {
    Serve();
    ASSERT_TRUE(RegSetNumber(true, "FaxNoBanner", 1));
    WriteImage("m.tif", 3);
    WriteJob("m.kdj", "g-m", "m.tif", "NMBR: 0409999\r\n");
    Load();
    Step();
    Step();
    EXPECT_TRUE(g_headlines.empty());
    EXPECT_EQ(ReadBack("m.kdj").stat, 200u);
    EXPECT_TRUE(kd::test::FileExists(Path("m.tif"))) << "the image itself is never removed";
    auto line = server->WaitJournal(1)[0];
    EXPECT_EQ(line["document"]["pages"].size(), 3u);
    // The stored fax is the image file, byte for byte.
    EXPECT_EQ(kd::test::ReadFile(line["stored"].get<std::string>()),
              kd::test::ReadFile(Path("m.tif")));
}

TEST_F(SchedulerTest, LimitsPerPassAndConcurrency) {
    Serve("\"*9999\": {\"delay_ms\": 300}");
    // This is above the per-pass limit, so the ten started in one pass are set by
    // FaxNewSendConnsMax, not by concurrency.
    ASSERT_TRUE(RegSetNumber(true, "FaxConcurrentMax", 20));
    sched->ReadLimits();
    WriteImage("n.tif");
    for (int i = 0; i < 12; ++i)
        WriteJob("n" + std::to_string(i) + ".kdj", "g-n" + std::to_string(i), "n.tif",
                 "NMBR: 0409999\r\n");
    Load();
    sched->Pass();
    EXPECT_EQ(sched->running(), 10) << "FaxNewSendConnsMax";
    ASSERT_TRUE(kd::test::WaitFor([&] { return AllDone(); }, 30s));
    // This pass takes the first ten results and starts the remaining two.
    Step();
    EXPECT_EQ(server->WaitJournal(12).size(), 12u);
    Step();
    for (int i = 0; i < 12; ++i) EXPECT_EQ(ReadBack("n" + std::to_string(i) + ".kdj").stat, 200u);

    // One at a time with FaxConcurrentMax 1: the next starts in the pass that ends the last.
    ASSERT_TRUE(RegSetNumber(true, "FaxConcurrentMax", 1));
    // The changed setting is taken in by ReadLimits.
    sched->ReadLimits();
    for (int i = 0; i < 3; ++i)
        WriteJob("o" + std::to_string(i) + ".kdj", "g-o" + std::to_string(i), "n.tif",
                 "NMBR: 0409999\r\n");
    Load();
    for (int i = 1; i <= 3; ++i) {
        sched->Pass();
        EXPECT_EQ(sched->running(), 1);
        ASSERT_TRUE(kd::test::WaitFor([&] { return AllDone(); }, 30s));
        // The journal grows by exactly one fax per pass.
        EXPECT_EQ(server->WaitJournal(12 + i).size(), 12u + i);
    }
}

TEST_F(SchedulerTest, APassWaitsThreeSecondsAfterTheLastAddition) {
    Serve();
    WriteImage("p.tif");
    WriteJob("p.kdj", "g-p", "p.tif", "NMBR: 0409999\r\n");
    // Scan without the three seconds Load adds: the pass refuses at +0 and +2 and runs at +3.
    list->Scan();
    EXPECT_FALSE(sched->Pass());
    clock.now += 2;
    EXPECT_FALSE(sched->Pass());
    clock.now += 1;
    EXPECT_TRUE(sched->Pass());
}

TEST(SchedulerRules, StatusAnswersAndTexts) {
    struct Row {
        const char* body;
        uint32_t stat, tcnt, tmax;
        bool read;
    } rows[] = {
        {"{\"Status\": 120, \"RepeatCount\": 2, \"RepeatMax\": 5}", 120, 2, 5, true},
        {"{\"Status\": 105}", 120, 7, 0, true},
        {"{\"Status\": 211, \"RepeatCount\": null}", 210, 7, 0, true},
        {"{\"Status\": 400}", 400, 7, 0, true},
        {"{\"Status\": -1, \"RepeatCount\": \"3\"}", 210, 7, 0, true},
        {"[1, 2]", 210, 7, 0, false},
        {"not json", 210, 7, 0, false},
    };
    // Each row starts from STAT 210, TCNT 7 and TMAX 0, so an unchanged field shows what the body
    // left alone. 105 is stored as 120, and a null or string RepeatCount leaves TCNT at 7.
    for (const Row& r : rows) {
        SpoolJob j;
        j.stat = 210;
        j.tcnt = 7;
        TransferRequest req{};
        std::string body = r.body;
        // The body is a new[] buffer handed to the request. ProcessResponseData must free it in
        // every row, whether the body could be read or not.
        char* copy = new char[body.size() + 1];
        memcpy(copy, body.c_str(), body.size() + 1);
        SetTransferBody(req, copy, static_cast<uint32_t>(body.size()));
        // Returns whether the body was a JSON object it could read. An array or plain text returns
        // false and leaves all three fields as they were.
        EXPECT_EQ(kd::spool::ProcessResponseData(j, req), r.read) << r.body;
        EXPECT_EQ(TransferBody(req), nullptr) << "the body is freed";
        EXPECT_EQ(j.stat, r.stat) << r.body;
        EXPECT_EQ(j.tcnt, r.tcnt) << r.body;
        EXPECT_EQ(j.tmax, r.tmax) << r.body;
    }
    SpoolJob j;
    TransferRequest req{};
    std::string body = "{\"DateChanged\": 1700003600}";
    char* copy = new char[body.size() + 1];
    memcpy(copy, body.c_str(), body.size() + 1);
    SetTransferBody(req, copy, static_cast<uint32_t>(body.size()));
    kd::spool::ProcessResponseData(j, req);
    // DateChanged is stored in UPDT less the local offset.
    EXPECT_EQ(j.updt, static_cast<uint32_t>(1700003600 - LocalOffset()));

    EXPECT_STREQ(kd::spool::GetJobStateText(202), "Im Wartezustand");
    EXPECT_STREQ(kd::spool::GetJobStateText(408), "Zeitüberschreitung");
    // 602 has no text of its own.
    EXPECT_EQ(kd::spool::GetJobStateText(602), nullptr);
    // Table B: the mail about a failed attempt only with the last one.
    EXPECT_EQ(kd::spool::NotifyBitsSend(1, 4, 5), 0u);
    // 0x04 appears only when the second argument reaches the third, here 5 of 5. A first argument
    // of 2 adds 0x02.
    EXPECT_EQ(kd::spool::NotifyBitsSend(1, 5, 5), 0x04u);
    EXPECT_EQ(kd::spool::NotifyBitsSend(2, 5, 5), 0x06u);
    EXPECT_EQ(kd::spool::NotifyBitsPolls(2), 0x42u);
    EXPECT_EQ(kd::spool::NotifyBitsPolls(9), 0x02u);
}

// The spooler's parts are checked where it starts: without its headline it refuses, names the
// part and does not watch the folder, where before every fax went out without a headline.
TEST_F(SchedulerTest, ASpoolerWithoutItsHeadlineDoesNotStart) {
    // These parts have no headline copier, so Make returns null and error names the missing part.
    const kd::spool::SchedulerParts noHeadline{.transmit = MakeTransmitter(),
                                               .copyWithHeadline = {}};
    std::string error;
    EXPECT_EQ(SendScheduler::Make(*list, noHeadline, &error, clock), nullptr);
    EXPECT_EQ(error, "the send scheduler has no headline copier");

    // No job list is being processed before the spooler is started.
    ASSERT_EQ(kd::spool::ProcessJobList(), nullptr);
    EXPECT_FALSE(kd::spool::StartFaxSpooler(noHeadline, clock));
    EXPECT_TRUE(
        Logged("error: print spooler not started: the send scheduler has no headline copier"));
    EXPECT_EQ(kd::spool::ProcessJobList(), nullptr) << "the folder is not watched";
    EXPECT_FALSE(Logged("print spooler started"));
}
