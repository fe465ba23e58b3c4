// The display operations' rules: what reaches the status field, the tooltip, the balloons and
// the log, and the repeat filter by the last text's hash.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/cpp/display.h"
#include "tests/sysutil/log_capture.h"

namespace {

using namespace std::chrono_literals;

struct Recorder : DisplaySurface {
    std::vector<std::string> status, tooltips, balloons;
    std::vector<int> icons;
    void SetStatusField(const std::string& t) override { status.push_back(t); }
    void SetTooltip(const std::string& t) override { tooltips.push_back(t); }
    void ShowBalloon(const std::string& title, const std::string& t, bool error) override {
        balloons.push_back(title + "|" + t + (error ? "|error" : "|info"));
    }
    void SetIcon(int s) override { icons.push_back(s); }
};

class DisplayTest : public kd::test::LoggedTest {
  protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ResetDisplayHash();
        InstallDisplay(&rec);
    }
    void TearDown() override { InstallDisplay(nullptr); }
    size_t Count(const std::string& line) const {
        std::string text = LogText(), needle = "] " + line + "\r\n";
        size_t n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
            ++n;
        return n;
    }
    Recorder rec;
};

TEST(DisplayHash, RotatesLeftAndXorsEachCharacter) {
    EXPECT_EQ(DisplayTextHash(""), 0u);
    EXPECT_EQ(DisplayTextHash("A"), 0x41u);
    EXPECT_EQ(DisplayTextHash("AB"), (0x41u << 1) ^ 0x42u);
    // The top bit comes round to the bottom.
    std::string many(40, '\xff');
    uint32_t h = 0;
    for (unsigned char c : many) h = ((h << 1) | (h >> 31)) ^ c;
    EXPECT_EQ(DisplayTextHash(many.c_str()), h);
}

TEST_F(DisplayTest, IdenticalStatusTwiceGivesOneLogLineAndOneTooltip) {
    ShowStatus("Verbinde mit Server");
    ShowStatus("Verbinde mit Server");
    EXPECT_EQ(Count("Status: Verbinde mit Server"), 1u);
    EXPECT_EQ(rec.tooltips.size(), 1u);
    EXPECT_EQ(rec.tooltips[0], "ZORV-Client 3.0\nVerbinde mit Server");
    EXPECT_EQ(rec.status.size(), 2u);  // the status field always takes the text
    EXPECT_TRUE(rec.balloons.empty());
    ShowStatus("Fax gesendet");
    EXPECT_EQ(rec.tooltips.size(), 2u);
}

TEST_F(DisplayTest, IdenticalErrorRaisesNoSecondBalloon) {
    ShowError("Server nicht erreichbar");
    ShowError("Server nicht erreichbar");
    ASSERT_EQ(rec.balloons.size(), 1u);
    EXPECT_EQ(rec.balloons[0], "ZORV-Client Fehler|Server nicht erreichbar|error");
    EXPECT_EQ(Count("Error: Server nicht erreichbar"), 1u);
    EXPECT_EQ(rec.status.size(), 2u);
    // A status in between makes the same error new again.
    ShowStatus("Verbinde");
    ShowError("Server nicht erreichbar");
    EXPECT_EQ(rec.balloons.size(), 2u);
}

TEST_F(DisplayTest, SuccessAlwaysLogsButBalloonsOnlyForNewText) {
    ShowSuccess("Fax gesendet");
    ShowSuccess("Fax gesendet");
    EXPECT_EQ(Count("Status: Fax gesendet"), 2u);
    ASSERT_EQ(rec.balloons.size(), 1u);
    EXPECT_EQ(rec.balloons[0], "ZORV-Client|Fax gesendet|info");
    EXPECT_EQ(rec.tooltips.size(), 1u);
    // The same text as a status is not new either: the three share one last text.
    ShowStatus("Fax gesendet");
    EXPECT_EQ(Count("Status: Fax gesendet"), 2u);
}

TEST_F(DisplayTest, TooltipIsCutTo127BytesAtACharacterBoundary) {
    std::string longText(200, 'x');
    EXPECT_EQ(DisplayTooltip(longText.c_str()).size(), 127u);
    // "ZORV-Client 3.0\n" is 16 bytes; 55 two-byte characters end at byte 126, the next one
    // would not fit whole.
    std::string umlauts;
    for (int i = 0; i < 60; ++i) umlauts += "\xc3\xa4";
    std::string tip = DisplayTooltip(umlauts.c_str());
    EXPECT_EQ(tip.size(), 16u + 110u);
    ShowStatus(longText.c_str());
    ASSERT_EQ(rec.tooltips.size(), 1u);
    EXPECT_EQ(rec.tooltips[0].size(), 127u);
}

TEST_F(DisplayTest, ConnectionIconStates) {
    SetConnectionIcon(-7);
    SetConnectionIcon(0);
    SetConnectionIcon(3);
    EXPECT_EQ(rec.icons, (std::vector<int>{-1, 0, 1}));
}

TEST_F(DisplayTest, WithoutASurfaceOnlyTheLogIsWritten) {
    InstallDisplay(nullptr);
    ShowError("kaputt");
    SetConnectionIcon(1);
    EXPECT_EQ(Count("Error: kaputt"), 1u);
    EXPECT_TRUE(rec.balloons.empty() && rec.icons.empty());
}

// A surface whose status call holds on until the test lets it go.
struct HeldSurface : DisplaySurface {
    std::atomic<bool> inside{false}, release{false}, destroyed{false};
    void SetStatusField(const std::string&) override {
        inside = true;
        kd::test::WaitFor([&] { return release.load(); }, std::chrono::seconds(10), 1ms);
        EXPECT_FALSE(destroyed.load()) << "the surface was destroyed while in use";
    }
    void SetTooltip(const std::string&) override {}
    void ShowBalloon(const std::string&, const std::string&, bool) override {}
    void SetIcon(int) override {}
};

TEST_F(DisplayTest, RemovingTheSurfaceWaitsForCallsStillInsideIt) {
    HeldSurface held;
    InstallDisplay(&held);
    std::thread transfer([] { ShowStatus("Nummer wird gewählt"); });
    ASSERT_TRUE(kd::test::WaitFor([&] { return held.inside.load(); }, std::chrono::seconds(10)));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        InstallDisplay(nullptr);
        removed = true;
        held.destroyed = true;  // the program destroys its surface once it is removed
    });
    // While the transfer's call is inside, the surface stays.
    EXPECT_FALSE(kd::test::WaitFor([&] { return removed.load(); }, 200ms));
    held.release = true;
    transfer.join();
    remover.join();
    EXPECT_TRUE(removed.load());
    ShowStatus("nach dem Ende");  // nothing installed: only the log
    EXPECT_EQ(Count("Status: nach dem Ende"), 1u);
}

}  // namespace
