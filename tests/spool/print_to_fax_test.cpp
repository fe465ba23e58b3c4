// A printed page to the server, end to end, with nobody touching the client: a PDF printed with
// lp through a private cupsd to the fax printer, the running zorvclient (on a virtual display,
// its fax printer found on that cupsd) picks the job up and sends it to the server simulator.
// What arrived is checked with libtiff against the printed image, independently of the client's
// own code.
#include <unistd.h>

#include <tiffio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cpp/settings.h"
#include "platform/system/folders.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/faxprinter/fax_check.h"
#include "tests/harness/cupsd.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/xdisplay.h"

namespace {

using namespace std::chrono_literals;
using namespace kd::test::fax;

const char* const kQueue = "ZORVClient-Drucker";

// One page as rows of pixels, 1 for black.
using Page = std::vector<std::vector<uint8_t>>;

// Every page of a bilevel TIFF, decoded by libtiff.
std::vector<Page> ReadPages(const std::string& path) {
    std::vector<Page> pages;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) {
        ADD_FAILURE() << "cannot open " << path;
        return pages;
    }
    do {
        uint32_t width = 0, height = 0;
        uint16_t photometric = PHOTOMETRIC_MINISWHITE, bits = 1;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
        if (bits != 1) {
            ADD_FAILURE() << path << ": " << bits << " bits per pixel, not a fax page";
            break;
        }
        std::vector<unsigned char> line(static_cast<size_t>(TIFFScanlineSize(t)));
        Page page(height, std::vector<uint8_t>(width));
        for (uint32_t y = 0; y < height; ++y) {
            if (TIFFReadScanline(t, line.data(), y, 0) < 0) {
                ADD_FAILURE() << path << ": row " << y;
                break;
            }
            for (uint32_t x = 0; x < width; ++x) {
                const bool bit = (line[x / 8] >> (7 - x % 8)) & 1;
                page[y][x] = (photometric == PHOTOMETRIC_MINISWHITE) == bit ? 1 : 0;
            }
        }
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return pages;
}

int BlackIn(const Page& page, int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1 && y < static_cast<int>(page.size()); ++y)
        for (int x = x0; x < x1 && x < static_cast<int>(page[y].size()); ++x) n += page[y][x];
    return n;
}

std::string Header(const nlohmann::json& line, const std::string& name) {
    for (const auto& h : line["headers"])
        if (h[0].get<std::string>() == name) return h[1].get<std::string>();
    return "<none>";
}

class PrintToFaxTest : public kd::test::SandboxTest {
  protected:
    void SetUp() override {
        // The backend switches to the printing user, which only a server run as root allows.
        if (geteuid() != 0) GTEST_SKIP() << "a private cupsd with user switching needs root";
        ASSERT_TRUE(display.ok()) << display.why();
    }
    void TearDown() override {
        if (client && client->started() && !client->Wait(0ms)) {
            kd::test::Run(kd::test::BuildPath("client/app/zorvclient"), {"-e"}, 20s, Env());
            client->Wait(10s);
        }
    }
    std::map<std::string, std::string> Env() const {
        auto env = display.env();
        env["CUPS_SERVER"] = cupsd.socket();
        env["LSAN_OPTIONS"] = "suppressions=" + kd::test::SourcePath("tests/client/lsan.supp");
        return env;
    }
    std::string ClientLog() const {
        std::string path = sandbox.dataHome() + "/KELDORA/log/zorvclient.log";
        return kd::test::FileExists(path) ? kd::test::ReadFile(path) : std::string();
    }
    std::string SpoolFolder() const { return sandbox.dataHome() + "/KELDORA/spool"; }
    // The job file of the folder, once there is exactly one.
    std::string JobFileName() const {
        for (const std::string& n : ListFolder(SpoolFolder()))
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".kdj") == 0) return n;
        return {};
    }

    kd::test::VirtualDisplay display;
    kd::test::PrivateCupsd cupsd{sandbox.path("cups")};
    std::unique_ptr<simtest::SimServer> server;
    std::unique_ptr<kd::test::ChildProcess> client;
};

}  // namespace

TEST_F(PrintToFaxTest, APrintedPdfReachesTheServerWithItsHeadlineOnEveryPage) {
    server = std::make_unique<simtest::SimServer>(
        sandbox, std::vector<std::string>{"--delay-ms", "20", "--store", sandbox.path("received")});
    ASSERT_TRUE(server->ok());
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(server->port())));
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", 2));
    ASSERT_TRUE(RegSetNumber(true, "Country", 49));
    ASSERT_TRUE(RegSetString(true, "Name", "Firma Muster"));
    ASSERT_TRUE(RegSetString(true, "TSID", "+49 30 1111"));

    // The fax printer on a print server of our own; its backend writes into this user's spool
    // folder of the sandbox.
    ASSERT_TRUE(cupsd.Start({.extraFilesConf = "SetEnv ZORVFAX_SPOOL " + SpoolFolder() + "\n"}))
        << cupsd.error();
    kd::test::RunResult install =
        kd::test::Run(kd::test::BuildPath("faxprinter/zorvfax-install"),
                      {"--cups-root", cupsd.serverBin(), "--server", cupsd.socket()}, 60s);
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err << cupsd.LogTail();

    client = std::make_unique<kd::test::ChildProcess>(kd::test::BuildPath("client/app/zorvclient"),
                                                      std::vector<std::string>{}, Env());
    ASSERT_TRUE(kd::test::WaitForLine(sandbox.dataHome() + "/KELDORA/log/zorvclient.log",
                                      "print spooler started", 30s))
        << ClientLog() << client->Stderr();
    // The server test has asked the server for its options: the fax goes out as TIFF.
    ASSERT_FALSE(server->WaitJournal(1, 20000).empty()) << ClientLog();

    const std::string pdf = MakeTwoPagePdf(sandbox.path("tmp/angebot.pdf"));
    kd::test::RunResult lp =
        cupsd.Client("lp", {"-d", kQueue, "-t", "Angebot Mai", "-o", "fax-number=0409999", "-o",
                            "fax-name='Erika Mustermann'", pdf});
    ASSERT_EQ(lp.exitCode, 0) << lp.out << lp.err;

    // The job ends on its own: printed, picked up, sent, its result in the job file.
    JobFile job;
    ASSERT_TRUE(kd::test::WaitFor(
        [&] {
            const std::string name = JobFileName();
            if (name.empty()) return false;
            job = ParseJobFile(kd::test::ReadFile(SpoolFolder() + "/" + name));
            return job.values["TCNT"] != "" && job.values["STAT"] != "" &&
                   std::stoul(job.values["TCNT"]) >= 0x10000000u;
        },
        90s, 100ms))
        << ClientLog() << cupsd.LogTail();
    EXPECT_EQ(job.values["STAT"], "200");
    EXPECT_EQ(job.values["TCNT"], "268435457") << "one attempt, closed";
    EXPECT_EQ(job.values["NMBR"], "0409999");
    EXPECT_EQ(job.values["DCNM"], "Angebot Mai");
    EXPECT_EQ(job.values["PGNM"], "2");
    EXPECT_TRUE(job.crlf);

    // The server got it once, as a TIFF of two pages.
    std::vector<nlohmann::json> faxes;
    for (const nlohmann::json& line : server->JournalLines())
        if (line["request"] == "PUT fax_send.kdd KXTP/2.0") faxes.push_back(line);
    ASSERT_EQ(faxes.size(), 1u);
    const nlohmann::json& fax = faxes[0];
    EXPECT_EQ(Header(fax, "Job-GUID"), job.values["GUID"]);
    EXPECT_EQ(Header(fax, "To"), "0409999");
    EXPECT_EQ(fax["body"]["type"], "image/tiff");
    EXPECT_EQ(fax["document"]["kind"], "tiff");
    EXPECT_EQ(fax["document"]["pages"].size(), 2u);
    EXPECT_EQ(fax["answers"].back(), "KXTP/2.0 200 OK");

    // Every page carries the headline at its top, and is otherwise the printed page.
    const std::vector<Page> printed = ReadPages(SpoolFolder() + "/" + job.values["FILE"]);
    const std::vector<Page> received = ReadPages(fax["stored"].get<std::string>());
    ASSERT_EQ(printed.size(), 2u);
    ASSERT_EQ(received.size(), 2u);
    for (size_t p = 0; p < received.size(); ++p) {
        SCOPED_TRACE("page " + std::to_string(p + 1));
        ASSERT_EQ(received[p].size(), printed[p].size());
        ASSERT_EQ(received[p][0].size(), 1728u);
        // Date, time and page number at the right of the top band, where the print is white.
        EXPECT_EQ(BlackIn(printed[p], 1200, 1628, 0, 48), 0);
        EXPECT_GT(BlackIn(received[p], 1200, 1628, 0, 48), 100);
        size_t differing = 0;
        for (size_t y = 100; y < received[p].size(); ++y)
            differing += received[p][y] != printed[p][y] ? 1 : 0;
        EXPECT_EQ(differing, 0u) << "rows below the headline changed";
    }

    kd::test::RunResult stop =
        kd::test::Run(kd::test::BuildPath("client/app/zorvclient"), {"-e"}, 20s, Env());
    EXPECT_EQ(stop.exitCode, 0);
    ASSERT_TRUE(client->Wait(20s));
    EXPECT_EQ(client->exitCode(), 0);
}
