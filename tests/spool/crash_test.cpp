// The spooler killed at random moments. The spooler host runs the tray's spool watch and send
// scheduler; it is killed with SIGKILL again and again while twenty jobs go through the server
// simulator, and started again each time. Afterwards every job must be in its final state, every
// job file whole, and every fax must have been delivered exactly once: a spooler that died while
// a send was under way asks the server about the job when it starts again and follows it there
// when the server has it, since the server finishes a fax whose sender has gone.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/spool/job_list.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/harness/process.h"
#include "tests/spool/spool_fixture.h"

using kd::spool::SpoolJob;
using namespace std::chrono_literals;

namespace {

constexpr int kJobs = 20;
constexpr int kKills = 50;
// The host's clock runs this much faster: the quiet second, the three seconds of settling and
// the pass interval shrink with it, so a restarted host is at work within a few hundred ms.
constexpr int kTimeScale = 20;
// The longest life of a host before it is killed.
constexpr int kLongestRunMs = 1000;

int64_t WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The seed of the kill moments: fixed, so a failure can be run again as it happened; another one
// from KELDORA_CRASH_SEED.
uint32_t Seed() {
    const char* s = std::getenv("KELDORA_CRASH_SEED");
    return s && *s ? static_cast<uint32_t>(ParseDecimalPrefix(s)) : 20240611u;
}

std::string Header(const nlohmann::json& line, const std::string& name) {
    for (const auto& h : line["headers"])
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return {};
}

class SpoolCrashTest : public spooltest::SpoolTest {
  protected:
    void StartHost(int64_t epochMs) {
        host = std::make_unique<kd::test::ChildProcess>(
            kd::test::BuildPath("tests/spool/spool_host"),
            std::vector<std::string>{"--time-scale", std::to_string(kTimeScale), "--epoch-ms",
                                     std::to_string(epochMs)});
        ASSERT_TRUE(host->started());
    }
    std::string JobName(int i) const { return "job" + std::to_string(100 + i) + ".kdj"; }
    std::string Guid(int i) const { return "crash-" + std::to_string(100 + i); }
    // Jobs in a final state, read from their files as any other process would.
    int FinalJobs() {
        int n = 0;
        for (int i = 0; i < kJobs; ++i) {
            SpoolJob j;
            kd::spool::FileStamp stamp;
            if (kd::spool::ReadJobFile(folder, JobName(i), j, stamp) ==
                    kd::spool::ReadOutcome::kValid &&
                (j.tcnt & kd::spool::kJobClosed))
                ++n;
        }
        return n;
    }
    std::string HostLog() const {
        std::string path = sandbox.dataHome() + "/KELDORA/log/spool_host.log";
        return kd::test::FileExists(path) ? kd::test::ReadFile(path) : "(no host log)";
    }

    std::unique_ptr<simtest::SimServer> server;
    std::unique_ptr<kd::test::ChildProcess> host;
};

}  // namespace

TEST_F(SpoolCrashTest, KilledFiftyTimesEveryJobEndsOnceAndEveryJobFileStaysWhole) {
    const std::string scenario = sandbox.path("scenario.json");
    kd::test::WriteFile(scenario, R"({"rules": {"*4040": {"final": 404}}})");
    server = std::make_unique<simtest::SimServer>(
        sandbox, std::vector<std::string>{"--delay-ms", "80", "--store", sandbox.path("received"),
                                          "--scenario", scenario});
    ASSERT_TRUE(server->ok());
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server->port())));
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
    ASSERT_TRUE(RegSetString(true, "Name", "Firma Muster"));
    ASSERT_TRUE(RegSetString(true, "TSID", "+49 30 1111"));

    // Eighteen faxes the server accepts and two it refuses for good (404): both end after one
    // attempt that counts.
    WriteImage("fax.tif", 2);
    for (int i = 0; i < kJobs; ++i)
        WriteJob(JobName(i), Guid(i), "fax.tif",
                 std::string("NMBR: ") + (i % 10 == 9 ? "0404040" : "0409999") + "\r\n");

    std::mt19937 rng(Seed());
    std::uniform_int_distribution<int> moment(0, kLongestRunMs);
    std::vector<int64_t> kills;
    int killedAtWork = 0;  // kills while jobs were still open
    const int64_t epoch = WallMs();
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (int k = 0; k < kKills && std::chrono::steady_clock::now() < deadline; ++k) {
        ASSERT_NO_FATAL_FAILURE(StartHost(epoch));
        // The random moment itself: the host's life is what is being chosen here.
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
        kills.push_back(WallMs());
        host->Kill(SIGKILL);
        ASSERT_EQ(host->exitCode(), 128 + SIGKILL) << "kill " << k;
        if (FinalJobs() < kJobs) ++killedAtWork;
    }
    ASSERT_EQ(kills.size(), static_cast<size_t>(kKills)) << "the kills took too long";

    std::cout << FinalJobs() << " jobs final before the last start\n";
    // A last host takes up whatever is still open and finishes it.
    ASSERT_NO_FATAL_FAILURE(StartHost(epoch));
    EXPECT_TRUE(kd::test::WaitFor([&] { return FinalJobs() == kJobs; }, 60s, 50ms))
        << FinalJobs() << " of " << kJobs << " final\n"
        << HostLog();
    // Ended by the signal or by its own handler: both leave the files as the checks above saw.
    // Stopping joins the spooler's threads, which may be in the middle of a question to the
    // server: on a loaded machine that takes longer than the harness's usual grace.
    kill(host->pid(), SIGTERM);
    EXPECT_TRUE(host->Wait(60s)) << HostLog();
    EXPECT_TRUE(host->exitCode() == 0 || host->exitCode() == 128 + SIGTERM)
        << host->exitCode() << "\n"
        << host->Stderr() << HostLog();
    std::cout << "seed " << Seed() << ": " << killedAtWork << " of " << kKills
              << " kills while jobs were open\n";
    EXPECT_GE(killedAtWork, 10) << "the kills must fall while the spooler works";

    // Every job file parses, and no other job file came up.
    std::vector<std::string> names;
    int leftovers = 0;  // temporary files of writes that a kill cut short
    DIR* d = opendir(folder.c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d)) {
        if (EndsWithNoCase(e->d_name, ".kdj")) names.push_back(e->d_name);
        if (std::strstr(e->d_name, ".kdj.tmp.")) ++leftovers;
    }
    closedir(d);
    std::cout << leftovers << " cut-short job file writes left in the spool folder\n";
    EXPECT_EQ(names.size(), static_cast<size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) {
        SCOPED_TRACE(JobName(i));
        SpoolJob j = ReadBack(JobName(i));
        EXPECT_EQ(j.guid, Guid(i));
        EXPECT_EQ(j.stat, i % 10 == 9 ? 404u : 200u);
        EXPECT_EQ(j.tcnt, 0x10000001u) << "one counted attempt, closed";
    }

    // The server's side, per job: deliveries (transmissions that ended well, whether the sender
    // heard the answer or not), documents received, and the questions about interrupted sends
    // with what they found.
    struct Seen {
        int delivered = 0;
        int documents = 0;
    };
    std::map<std::string, Seen> seen;
    int known = 0, unknown = 0;
    for (const nlohmann::json& line : server->JournalLines()) {
        const std::string guid = Header(line, "Job-GUID");
        if (line["body"]["size"].get<size_t>() == 0) {
            if (line["answers"].empty()) continue;
            const std::string last = line["answers"].back().get<std::string>();
            (last.find(" 200 ") != std::string::npos ? known : unknown) += 1;
            continue;
        }
        Seen& s = seen[guid];
        ++s.documents;
        if (line.value("delivered", false)) ++s.delivered;
    }
    int resent = 0;
    for (int i = 0; i < kJobs; ++i) {
        SCOPED_TRACE(Guid(i));
        const Seen& s = seen[Guid(i)];
        EXPECT_GE(s.documents, 1) << "never reached the server";
        EXPECT_EQ(s.delivered, i % 10 == 9 ? 0 : 1) << "delivered " << s.delivered << " times";
        resent += s.documents > 1 ? s.documents - 1 : 0;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kJobs)) << "a GUID that is no job's";
    std::cout << known << " questions about interrupted sends found the job at the server, "
              << unknown << " did not; " << resent << " documents sent again\n";
    // The kills must have hit sends the server went on with, or the questions went untried.
    EXPECT_GE(known, 1);
}
