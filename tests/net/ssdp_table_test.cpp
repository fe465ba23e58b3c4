// The device table's rules, in memory: what an announcement does, the caps, expiry, and the
// server choice's order.
#include <gtest/gtest.h>

#include "net/ssdp/device_table.h"
#include "net/ssdp/ssdp_message.h"

namespace kd::ssdp {
namespace {

// Same helper as the network fixture's, here in kd::ssdp for these in-memory tests.
NetAddress Addr(const char* text) {
    NetAddress a;
    EXPECT_TRUE(ParseAddress(text, &a)) << text;
    return a;
}

// Only the USN and the state are set; the byebye rows below switch alive off themselves.
Announcement Alive(const std::string& usn, uint32_t state = 1) {
    Announcement a;
    a.usn = usn;
    a.state = state;
    return a;
}

// The rows run in order on one table, so each row sees what the earlier rows left in it. A USN
// belongs to the address that announced it first, and other senders can neither update it nor say
// goodbye for it.
TEST(DeviceTable, AnnouncementsAddUpdateAndSayGoodbye) {
    DeviceTable t;
    const NetAddress s = Addr("10.0.0.5");
    struct Row {
        const char* what;
        Announcement a;
        const char* from;
        uint32_t flags;
        const char* result;  // the event, or "ignored: ..."
    } rows[] = {
        {"new", Alive("u1"), "10.0.0.5", kDeviceAdded, "added u1 (notify)"},
        {"same state", Alive("u1"), "10.0.0.5", kDeviceUpdated, "updated u1 (notify)"},
        {"state changed", Alive("u1", 0), "10.0.0.5", kDeviceUpdated | kDeviceStateChanged,
         "updated u1 (notify)"},
        {"someone else repeats it", Alive("u1", 1), "10.0.0.6", 0,
         "ignored: USN known from 10.0.0.5"},
        {"byebye from elsewhere",
         [] {
             Announcement a = Alive("u1");
             a.alive = false;
             return a;
         }(),
         "10.0.0.6", 0, "ignored: USN known from 10.0.0.5"},
        {"byebye",
         [] {
             Announcement a = Alive("u1");
             a.alive = false;
             return a;
         }(),
         "10.0.0.5", kDeviceRemoved, "removed u1 (byebye)"},
        {"byebye again",
         [] {
             Announcement a = Alive("u1");
             a.alive = false;
             return a;
         }(),
         "10.0.0.5", 0, "ignored: byebye of an unknown USN"},
        {"search response",
         [] {
             Announcement a = Alive("u2");
             a.fromSearch = true;
             return a;
         }(),
         "10.0.0.5", kDeviceAdded, "added u2 (search)"},
    };
    int64_t now = 100;
    for (const Row& r : rows) {
        // ++now gives each row a later time than the one before.
        Outcome o = t.Apply(r.a, Addr(r.from), ++now, 0);
        EXPECT_EQ(o.flags, r.flags) << r.what;
        // The ignore reason when there is one, else the last event text.
        std::string result =
            o.ignored.empty() ? (o.events.empty() ? "" : o.events.back()) : "ignored: " + o.ignored;
        EXPECT_EQ(result, r.result) << r.what;
    }
    EXPECT_EQ(t.size(), 1u);
    EXPECT_TRUE(SameAddress(t.Find("u2")->address, s));
}

// One sender announcing 1000 USNs is held to kPerSender entries, and the device of another sender
// stays.
TEST(DeviceTable, OneSenderChurnsOnlyItsOwnShare) {
    DeviceTable t;
    t.Apply(Alive("server"), Addr("10.0.0.1"), 1, 0);
    for (int i = 0; i < 1000; ++i)
        t.Apply(Alive("flood-" + std::to_string(i)), Addr("10.0.0.66"), 2 + i, 0);
    EXPECT_EQ(t.size(), DeviceTable::kPerSender + 1);
    EXPECT_NE(t.Find("server"), nullptr);
    // The sender's newest devices are the ones kept.
    EXPECT_NE(t.Find("flood-999"), nullptr);
    EXPECT_EQ(t.Find("flood-0"), nullptr);
    Outcome o = t.Apply(Alive("flood-1000"), Addr("10.0.0.66"), 5000, 0);
    EXPECT_EQ(o.flags, kDeviceAdded | kDeviceRemoved);
    // Adding flood-1000 evicts flood-984, so the share had held flood-984 to flood-999, sixteen
    // entries, and the oldest of them goes first.
    EXPECT_EQ(o.events.front(), "removed flood-984 (replaced)");
}

TEST(DeviceTable, AFullTableRefusesNewcomersAndKeepsWhatItKnows) {
    DeviceTable t;
    t.Apply(Alive("server"), Addr("10.0.0.1"), 1, 0);
    // 100 senders with 20 USNs each, 2000 attempts in all: each sender is held to its share, and
    // together they fill the table to kCapacity.
    for (int sender = 0; sender < 100; ++sender)
        for (int i = 0; i < 20; ++i)
            t.Apply(Alive("u" + std::to_string(sender) + "-" + std::to_string(i)),
                    Addr(("10.1.0." + std::to_string(sender + 2)).c_str()), 2, 0);
    EXPECT_EQ(t.size(), DeviceTable::kCapacity);
    EXPECT_NE(t.Find("server"), nullptr);
    // A newcomer from a new sender is refused outright; no known device is evicted for it.
    Outcome o = t.Apply(Alive("late"), Addr("10.2.0.1"), 3, 0);
    EXPECT_EQ(o.ignored, "table full");
    // Known devices are still refreshed.
    EXPECT_EQ(t.Apply(Alive("server"), Addr("10.0.0.1"), 4, 0).flags, kDeviceUpdated);
}

TEST(DeviceTable, ExpiresOnlyAfterTheFullAge) {
    DeviceTable t;
    t.Apply(Alive("old"), Addr("10.0.0.1"), 1000, 0);
    t.Apply(Alive("new"), Addr("10.0.0.2"), 2000, 0);
    // At exactly kMaxAge after its last announcement "old" is kept; one unit more expires it.
    // "new", announced at 2000, stays.
    EXPECT_TRUE(t.Expire(1000 + DeviceTable::kMaxAge).empty());
    std::vector<Device> gone = t.Expire(1000 + DeviceTable::kMaxAge + 1);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].usn, "old");
    EXPECT_EQ(t.size(), 1u);
}

// The USN order is a, b, c. Servers returns the number that match even when out holds fewer of
// them.
TEST(DeviceTable, ServersInKeyOrderCountingThoseThatDoNotFit) {
    DeviceTable t;
    t.Apply(Alive("c", 3), Addr("10.0.0.3"), 1, 0);
    t.Apply(Alive("a", 2), Addr("10.0.0.1"), 1, 0);
    t.Apply(Alive("b", 1), Addr("10.0.0.2"), 1, 0);
    NetAddress out[1];
    // With the available filter only odd states count: c with 3 and b with 1 match, a with 2 does
    // not. b comes first in key order, so out[0] is its address.
    EXPECT_EQ(t.Servers(out, 1, true), 2);  // b and c; state 2 is even
    EXPECT_TRUE(SameAddress(out[0], Addr("10.0.0.2")));
    // A null buffer of size 0 only counts.
    EXPECT_EQ(t.Servers(nullptr, 0, false), 3);
    EXPECT_EQ(t.Servers(out, 1, false), 3);
    EXPECT_TRUE(SameAddress(out[0], Addr("10.0.0.1")));
}

// The request the client sends must parse as a search, and ReadAnnouncement must refuse it, so
// that a search heard back never becomes a device.
TEST(SsdpMessage, TheSearchRequestReadsBackAsASearch) {
    Message m;
    std::string why;
    ASSERT_TRUE(ParseMessage(SearchRequest(), &m, &why)) << why;
    EXPECT_EQ(m.method, "m-search");
    EXPECT_EQ(m.values[kSt], "upnp:rootdevice");
    EXPECT_EQ(m.values[kMan], "\"ssdp:discover\"");
    EXPECT_EQ(m.values[kMx], "3");
    Announcement a;
    EXPECT_FALSE(ReadAnnouncement(m, &a, &why));
    EXPECT_EQ(why, "search request");
}

}  // namespace
}  // namespace kd::ssdp
