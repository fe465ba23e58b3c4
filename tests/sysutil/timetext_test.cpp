#include "common/cpp/timetext.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace {

// Central European time without depending on the zone database being installed.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets TZ for one test and puts the old value back afterwards.
class ZoneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        hadTz_ = old != nullptr;
        if (old) oldTz_ = old;
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    static void Zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

}  // namespace

TEST_F(ZoneTest, DateTimeTextIsGermanNumericLocalTime) {
    Zone(kBerlin);
    TimeValue t = MakeTime({2024, 3, 5, 7, 8, 9});
    EXPECT_EQ(t, 1709618889);  // 06:08:09 UTC: one hour ahead in winter
    EXPECT_STREQ(DateTimeText(t), "05.03.2024 07:08:09");

    char buf[64];
    EXPECT_EQ(DateTimeText(t, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, "05.03.2024 07:08:09");
    char shortBuf[11];
    EXPECT_STREQ(DateTimeText(t, shortBuf, sizeof shortBuf), "05.03.2024");

    // Before 1970 is a moment like any other.
    Zone("UTC0");
    EXPECT_STREQ(DateTimeText(-86400), "31.12.1969 00:00:00");
}

TEST_F(ZoneTest, OwnBufferIsReusedPerFunctionAndPerThread) {
    Zone("UTC0");
    const char* first = DateTimeText(86400);
    EXPECT_STREQ(first, "02.01.1970 00:00:00");
    const char* second = DateTimeText(2 * 86400);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "03.01.1970 00:00:00");
    // A buffer of size 0 counts as none.
    char unused[4] = "abc";
    EXPECT_EQ(DateTimeText(86400, unused, 0), first);
    EXPECT_STREQ(unused, "abc");

    // Another function keeps its own text.
    const char* formatted = FormatTime(86400, nullptr, 0, "%Y");
    EXPECT_NE(formatted, first);
    EXPECT_STREQ(first, "02.01.1970 00:00:00");
    EXPECT_STREQ(formatted, "1970");

    // Another thread writes into a buffer of its own.
    std::string other;
    std::thread([&] { other = DateTimeText(3 * 86400); }).join();
    EXPECT_EQ(other, "04.01.1970 00:00:00");
    EXPECT_STREQ(first, "02.01.1970 00:00:00");
}

TEST_F(ZoneTest, LocalOffsetFollowsDaylightSaving) {
    Zone(kBerlin);
    EXPECT_EQ(LocalOffset(1705320000), 3600);  // 15 January 2024, 12:00 UTC
    EXPECT_EQ(LocalOffset(1721044800), 7200);  // 15 July 2024
    // An hour before and after the change on 31 March 2024, 01:00 UTC.
    EXPECT_EQ(LocalOffset(1711846800 - 1), 3600);
    EXPECT_EQ(LocalOffset(1711846800), 7200);

    // A zone without daylight saving: the offset now is the same all year.
    Zone("XYZ-3");
    EXPECT_EQ(LocalOffset(), 10800);
    EXPECT_EQ(LocalToUtc(1000000 + 10800), 1000000);
    Zone("ABC+5");
    EXPECT_EQ(LocalOffset(), -18000);
    EXPECT_EQ(LocalToUtc(1000000), 1000000 + 18000);
}

TEST_F(ZoneTest, MakeTimeAndFormatTimeRoundTrip) {
    Zone(kBerlin);
    struct Row {
        DateRecord date;
        const char* text;
    } rows[] = {
        {{2024, 3, 5, 7, 8, 9}, "2024-03-05 07:08:09"},
        {{2024, 7, 1, 23, 59, 59}, "2024-07-01 23:59:59"},   // summer time
        {{2024, 2, 29, 12, 0, 0}, "2024-02-29 12:00:00"},    // leap day
        {{1970, 1, 1, 1, 0, 1}, "1970-01-01 01:00:01"},      // 1 second after the epoch
        {{2038, 1, 19, 4, 14, 7}, "2038-01-19 04:14:07"},    // the last 32-bit second
        {{2024, 13, 1, 0, 0, 0}, "2025-01-01 00:00:00"},     // month 13 rolls over
        {{2024, 10, 27, 12, 30, 0}, "2024-10-27 12:30:00"},  // day of the change back
    };
    for (const auto& r : rows) {
        TimeValue t = MakeTime(r.date);
        EXPECT_STREQ(FormatTime(t, nullptr, 0, "%Y-%m-%d %H:%M:%S"), r.text) << r.text;
    }
    EXPECT_EQ(MakeTime({2038, 1, 19, 4, 14, 7}), 2147483647);
    EXPECT_EQ(MakeTime({2038, 1, 19, 4, 14, 8}), -1);  // beyond a signed 32-bit value
    EXPECT_EQ(MakeTime({1901, 12, 13, 0, 0, 0}), -1);

    // The headline pattern, and patterns that give nothing.
    TimeValue t = MakeTime({2024, 3, 5, 7, 8, 9});
    char buf[32];
    EXPECT_STREQ(FormatTime(t, buf, sizeof buf, "%d.%m.%Y %H:%M"), "05.03.2024 07:08");
    EXPECT_STREQ(FormatTime(t, buf, sizeof buf, nullptr), "");
    EXPECT_STREQ(FormatTime(t, buf, sizeof buf, ""), "");
    // A result longer than the buffer is cut, not dropped.
    char small[6];
    EXPECT_STREQ(FormatTime(t, small, sizeof small, "%Y-%m-%d"), "2024-");
    // A result longer than any text the program keeps gives nothing rather than a torn one.
    std::string huge(3000, 'x');
    for (int i = 0; i < 400; ++i) huge += "%Y";
    EXPECT_STREQ(FormatTime(t, buf, sizeof buf, huge.c_str()), "");
}

TEST_F(ZoneTest, ZeroMeansNow) {
    Zone(kBerlin);
    // The second may turn between the calls; the text must match one side of it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        TimeValue before = Now();
        std::string text = DateTimeText(0);
        TimeValue after = Now();
        if (before != after) continue;
        EXPECT_EQ(text, DateTimeText(before));
        EXPECT_NEAR(static_cast<double>(before), static_cast<double>(time(nullptr)), 2.0);
        return;
    }
    FAIL() << "the clock kept turning";
}

TEST(GuidText, VersionFourInEightFourFourFourTwelve) {
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        char buf[37];
        std::string g = NewGuidText(buf, sizeof buf);
        ASSERT_EQ(g.size(), 36u) << g;
        ASSERT_TRUE(std::regex_match(g, form)) << g;
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 2000u);

    // Without a buffer the function's own one; a short buffer gets the start of a new GUID.
    const char* own = NewGuidText();
    EXPECT_EQ(std::strlen(own), 36u);
    EXPECT_EQ(NewGuidText(nullptr, 0), own);
    char shortBuf[10];
    EXPECT_EQ(std::strlen(NewGuidText(shortBuf, sizeof shortBuf)), 9u);
    EXPECT_EQ(shortBuf[8], '-');
}
