// The transfer against the real server simulator on loopback: settings go through the sandbox's
// hives, what the client sent is read from the simulator's journal, what it showed is caught by
// a display surface and the log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/protocol/transmit.h"
#include "common/cpp/display.h"
#include "common/fax/transfer_request.h"
#include "tests/counterparts/server/sim_client.h"
#include "tests/sysutil/log_capture.h"

namespace prototest {

struct Shown : DisplaySurface {
    std::mutex lock;
    std::vector<std::string> balloons;  // "title|text|error" or "|info"
    std::vector<std::string> status;
    std::vector<int> icons;
    void SetStatusField(const std::string& t) override {
        std::lock_guard<std::mutex> h(lock);
        status.push_back(t);
    }
    void SetTooltip(const std::string&) override {}
    void ShowBalloon(const std::string& title, const std::string& t, bool error) override {
        std::lock_guard<std::mutex> h(lock);
        balloons.push_back(title + "|" + t + (error ? "|error" : "|info"));
    }
    void SetIcon(int s) override {
        std::lock_guard<std::mutex> h(lock);
        icons.push_back(s);
    }
    void Clear() {
        std::lock_guard<std::mutex> h(lock);
        balloons.clear();
        status.clear();
        icons.clear();
    }
};

class TransferTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator with `args` (ports 0, the sandbox's journal and state folder).
    simtest::SimServer& StartServer(const std::vector<std::string>& args = {"--delay-ms", "0"});
    // FaxServerName 127.0.0.1 with the simulator's ports and the connection mode.
    void PointAt(const simtest::SimServer& server, uint32_t crypt);
    // The SHA-256 fingerprint of the simulator's certificate, as the log and the pin setting
    // write it.
    static std::string Fingerprint(const simtest::SimServer& server);
    // Pins the simulator's self-signed certificate.
    void Pin(const simtest::SimServer& server);

    static TransferRequest Record(uint32_t kind, const char* to = "", const char* from = "");
    // A transmitter with `parts`.
    Transmitter MakeTransmitter() const;
    // Runs the transfer on its own thread and waits (at most 30 s) for done.
    void Transmit(TransferRequest& r);

    // The last journal line once `n` lines are there.
    nlohmann::json Journal(size_t n);
    static std::vector<std::string> HeaderLines(const nlohmann::json& line);
    std::string Scenario(const std::string& json);
    // A fax TIFF of `pages` pages written into the sandbox; its path.
    std::string TiffFile(int pages);

    Shown shown;
    std::unique_ptr<simtest::SimServer> server;
    // What the transfers of a test are made with: unless a test says otherwise, an intake that
    // reads no document and a discovery that finds nothing.
    TransmitParts parts{.loadDocument = [](const char*, bool, std::string*) { return -1; },
                        .discoveredServer = [] { return std::string(); }};
};

// A fax document loader for the tests: the file's bytes as they are (TIFF), or, for the SFF
// form, the file named by the path plus ".sff". Records which form was asked for last.
int PassThroughLoader(const char* path, bool sff, std::string* out);
extern std::atomic<int> lastLoadWasSff;

}  // namespace prototest
