/*
 * Implements the TransferTest fixture. SetUp installs the Shown surface and writes a Berlin
 * location into the settings. A test then starts the simulator with StartServer, points the client
 * at its ports with PointAt, and may pin its certificate. It builds a request with Record and runs
 * it with Transmit, which starts a Transmitter made from parts on its own thread and waits for it
 * to finish. Journal and HeaderLines read back what the simulator received.
 */
#include "tests/protocol/transfer_fixture.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "client/protocol/protocol_state.h"
#include "client/protocol/transmit.h"
#include "common/cpp/settings.h"
#include "common/cpp/sysutil.h"
#include "common/cpp/textutil.h"
#include "net/tls.h"
#include "platform/system/files.h"
#include "tests/counterparts/server/fixtures.h"

namespace prototest {

// -1 until a loader call sets it. It is atomic because the loader runs on the transfer thread
// while the test reads it.
std::atomic<int> lastLoadWasSff{-1};

int PassThroughLoader(const char* path, bool sff, std::string* out) {
    // Set before the read, so a failed read still records which form was asked for.
    lastLoadWasSff = sff ? 1 : 0;
    std::string name = sff ? std::string(path) + ".sff" : std::string(path);
    return kd::sys::ReadWholeFile(name, *out) ? 0 : -1;
}

void TransferTest::SetUp() {
    LoggedTest::SetUp();
    ResetDisplayHash();
    InstallDisplay(&shown);
    // The remembered protocol version is fixed at the start of every test, because a probe changes
    // it.
    SetServerProtocolVersion(0x09);
    // A German location in Berlin, as a user there would have it.
    ASSERT_TRUE(RegSetNumber(true, "Country", 49));
    ASSERT_TRUE(RegSetString(true, "IDDPrefix", "00"));
    ASSERT_TRUE(RegSetString(true, "CountryCode", "49"));
    ASSERT_TRUE(RegSetString(true, "NDDPrefix", "0"));
    ASSERT_TRUE(RegSetString(true, "AreaCode", "30"));
}

void TransferTest::TearDown() {
    InstallDisplay(nullptr);
}

// The new simulator is built while any previous one still runs. The old one is destroyed when the
// pointer is reassigned.
simtest::SimServer& TransferTest::StartServer(const std::vector<std::string>& args) {
    server = std::make_unique<simtest::SimServer>(sandbox, args);
    EXPECT_TRUE(server->ok());
    return *server;
}

// The crypt value goes into CryptConnection. In the tests, 0 is TLS with fallback to plain, 1 is
// TLS only and 2 is plain.
void TransferTest::PointAt(const simtest::SimServer& s, uint32_t crypt) {
    ASSERT_TRUE(RegSetString(true, "FaxServerName", "127.0.0.1"));
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerPort", static_cast<uint32_t>(s.port())));
    ASSERT_TRUE(RegSetNumber(true, "KXTPServerSSLPort", static_cast<uint32_t>(s.tlsPort())));
    ASSERT_TRUE(RegSetNumber(true, "CryptConnection", crypt));
}

// Any step that fails records a test failure and returns an empty string, which Pin refuses.
std::string TransferTest::Fingerprint(const simtest::SimServer& s) {
    EXPECT_FALSE(s.pem().empty());
    FILE* f = fopen(s.pem().c_str(), "r");
    if (f == nullptr) {
        ADD_FAILURE() << "no certificate at " << s.pem();
        return {};
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    // The digest buffer gets the SHA-256 of the certificate's encoding from X509_digest.
    Sha256 digest{};
    unsigned int n = 0;
    const bool ok = cert != nullptr && X509_digest(cert, EVP_sha256(), digest.data(), &n) == 1;
    // Also reached with a null cert; X509_free accepts null.
    X509_free(cert);
    EXPECT_TRUE(ok) << "no readable certificate at " << s.pem();
    return ok ? FingerprintText(digest) : std::string();
}

void TransferTest::Pin(const simtest::SimServer& s) {
    const std::string fingerprint = Fingerprint(s);
    // Stops here, so an empty pin is never written to the settings.
    ASSERT_FALSE(fingerprint.empty());
    ASSERT_TRUE(RegSetString(true, kSettingTlsServerCertSHA256, fingerprint.c_str()));
}

TransferRequest TransferTest::Record(uint32_t kind, const char* to, const char* from) {
    // The value-initialised record has every field zero; only kind, status and the two numbers are
    // set.
    TransferRequest r{};
    r.kind = kind;
    r.status = 0x20000000;  // FS_INITIALIZING, as the makers set it
    // StrCopy is bounded by the array size.
    StrCopy(r.to, sizeof r.to, to);
    StrCopy(r.from, sizeof r.from, from);
    return r;
}

Transmitter TransferTest::MakeTransmitter() const {
    std::string error;
    std::optional<Transmitter> transmit = Transmitter::Make(parts, &error);
    if (!transmit) ADD_FAILURE() << error;
    return transmit.value();  // a test that left a part out ends here, reported
}

void TransferTest::Transmit(TransferRequest& r) {
    // Marks the record as running; after the transfer ends, Transmit checks that the transmitter
    // cleared this back to 0 and set done.
    r.thread = 1;
    ThreadHandle* t = MakeTransmitter().Start(&r);
    ASSERT_NE(t, nullptr);
    bool ended = WaitThread(t, 30000);
    // The handle is closed before the assert, so it is not leaked when the 30-second wait fails
    // and the assert returns.
    CloseThread(t);
    ASSERT_TRUE(ended) << "transfer did not end";
    // Read through LoadField because the transfer thread wrote these fields.
    EXPECT_EQ(LoadField(r.done), 1u);
    EXPECT_EQ(LoadField(r.thread), 0u);
}

nlohmann::json TransferTest::Journal(size_t n) {
    // Waits for n lines; on a shortfall the failure is recorded and the last line found is still
    // returned.
    auto lines = server->WaitJournal(n);
    EXPECT_EQ(lines.size(), n);
    return lines.empty() ? nlohmann::json() : lines.back();
}

std::vector<std::string> TransferTest::HeaderLines(const nlohmann::json& line) {
    std::vector<std::string> out;
    // A line without "request" gives an empty list.
    if (!line.contains("request")) return out;
    out.push_back(line["request"].get<std::string>());
    // Each header in the journal is a name-value pair and becomes "name: value".
    for (const auto& h : line["headers"])
        out.push_back(h[0].get<std::string>() + ": " + h[1].get<std::string>());
    return out;
}

std::string TransferTest::TiffFile(int pages) {
    // The name carries the page count, so files with different page counts stay apart, and a
    // second file with the same count overwrites the first.
    std::string path = sandbox.path("doc-" + std::to_string(pages) + ".tif");
    kd::test::WriteFile(path, simtest::MakeTiff(sandbox.root(), pages));
    return path;
}

std::string TransferTest::Scenario(const std::string& json) {
    // Always the same file name: a later scenario overwrites an earlier one.
    std::string path = sandbox.path("scenario.json");
    kd::test::WriteFile(path, json);
    return path;
}

}  // namespace prototest
