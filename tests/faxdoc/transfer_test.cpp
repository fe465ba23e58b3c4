// Fax documents through the client's transmit path to the real server simulator: a 2.0 server
// takes the TIFF byte for byte, a 1.0 server SFF that its own check accepts.
#include <gtest/gtest.h>
#include <tiffio.h>

#include "client/faxdoc/loaders.h"
#include "client/protocol/protocol_state.h"
#include "client/protocol/transmit.h"
#include "common/cpp/textutil.h"
#include "common/fax/fax_states.h"
#include "tests/faxdoc/fax_files.h"
#include "tests/protocol/transfer_fixture.h"

namespace {

// Fixture that sends fax documents through the transmit path to a simulated server, with the fax
// loader as the document loader.
class FaxTransferTest : public prototest::TransferTest {
  protected:
    void SetUp() override {
        TransferTest::SetUp();
        // Installed after TransferTest::SetUp has run, so Transmit loads documents through
        // LoadFaxDocument.
        parts.loadDocument = LoadFaxDocument;
    }

    // Pages of 1728 by 500 bits made with third arguments 20, 21, ...; the SFF test rebuilds the
    // same bits to compare the decoded pages.
    std::string Fax(int pages) {
        std::vector<faxtest::TiffPage> list;
        for (int i = 0; i < pages; ++i)
            list.push_back(
                faxtest::FromBits(faxtest::TextLikeBits(1728, 500, 20 + i), COMPRESSION_CCITTFAX4));
        std::string path = sandbox.path("fax.tif");
        faxtest::WriteTiff(path, list);
        return path;
    }

    // Probes the server (which learns its protocol version) and sends the fax.
    nlohmann::json Send(const std::string& version, const std::string& file, TransferRequest* fax) {
        // The server runs with no delay, speaks the given protocol version and stores received
        // documents under store.
        auto& s = StartServer(
            {"--delay-ms", "0", "--protocol", version, "--store", sandbox.path("store")});
        PointAt(s, 2);
        // The probe is transmitted first so the server's protocol version is known before the fax
        // goes out.
        TransferRequest probe = Record(0);
        Transmit(probe);
        *fax = Record(1, "0409999", "0301111");
        // The file name is copied into the request's fixed buffer with its size as the limit.
        StrCopy(fax->file, sizeof fax->file, file);
        Transmit(*fax);
        return Journal(2);
    }
};

TEST_F(FaxTransferTest, NewServersReceiveTheTiffByteForByte) {
    std::string file = Fax(3);
    TransferRequest fax;
    nlohmann::json line = Send("2.0", file, &fax);
    EXPECT_EQ(fax.code, 200u);
    EXPECT_EQ(fax.status, FS_COMPLETED);
    EXPECT_EQ(line["body"]["type"], "image/tiff");
    ASSERT_TRUE(line.contains("stored")) << line.dump();
    // The stored copy must equal the original file byte for byte, so a 2.0 server gets the TIFF
    // with no conversion.
    EXPECT_EQ(kd::test::ReadFile(line["stored"].get<std::string>()), kd::test::ReadFile(file));
}

TEST_F(FaxTransferTest, OldServersReceiveSffTheirCheckAccepts) {
    std::string file = Fax(3);
    TransferRequest fax;
    nlohmann::json line = Send("1.0", file, &fax);
    EXPECT_EQ(fax.code, 200u);
    EXPECT_EQ(line["body"]["type"], "image/sff");
    EXPECT_EQ(line["document"]["kind"], "sff");
    // The server's own check of the SFF reports three pages.
    EXPECT_EQ(line["document"]["pages"].size(), 3u);
    ASSERT_TRUE(line.contains("stored")) << line.dump();
    std::vector<BitPage> pages;
    std::string error;
    ASSERT_TRUE(
        faxtest::DecodeSff(kd::test::ReadFile(line["stored"].get<std::string>()), &pages, &error))
        << error;
    ASSERT_EQ(pages.size(), 3u);
    // Each decoded page is compared with the bits Fax built for it; CompareBits returns an empty
    // string when they match.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(faxtest::CompareBits(pages[i], faxtest::TextLikeBits(1728, 500, 20 + i), 1728),
                  "")
            << "page " << i;
}

TEST_F(FaxTransferTest, UndecodableDocumentsEndAsUnreadable) {
    // The first page is fine, the second page's strip is cut short.
    faxtest::RawPage good, cut;
    good.entries = faxtest::BasicEntries(64, 8);
    good.data.assign(64, '\0');
    cut.entries = faxtest::BasicEntries(1728, 100);
    cut.data.assign(1000, '\0');
    std::string file = sandbox.path("broken.tif");
    kd::test::WriteFile(file, faxtest::BuildRawTiff({good, cut}));
    // Both protocol versions must end the same way, because the document fails before any
    // version-specific sending.
    for (const char* version : {"2.0", "1.0"}) {
        SCOPED_TRACE(version);
        auto& s = StartServer({"--delay-ms", "0", "--protocol", version});
        PointAt(s, 2);
        TransferRequest probe = Record(0);
        Transmit(probe);
        // Drops the balloons shown for the probe so only the fax's balloon is compared.
        shown.Clear();
        TransferRequest fax = Record(1, "0409999", "0301111");
        StrCopy(fax.file, sizeof fax.file, file);
        Transmit(fax);
        // Code 611 with a fatal status marks the document as unreadable rather than a transfer
        // failure.
        EXPECT_EQ(fax.code, 611u);
        EXPECT_EQ(fax.status, FS_FATAL_ERROR);
        EXPECT_EQ(shown.balloons,
                  std::vector<std::string>{"ZORV-Client Fehler|Faxdatei-Lesefehler|error"});
        // The fax never connects (the document fails first): the probe is the only line.
        EXPECT_EQ(server->WaitJournal(1).size(), 1u);
        // Stopping the server and removing its journal lets the next version's WaitJournal(1)
        // count only its own probe.
        server.reset();
        std::remove(sandbox.path("journal.jsonl").c_str());
    }
}

}  // namespace
