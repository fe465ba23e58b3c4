// What the contacts window's card and status line show, without a window: the card's lines and
// rows as a table of contacts, and the update time as people read it.
#include <gtest/gtest.h>

#include "common/cpp/timetext.h"
#include "contacts/core/contact_card.h"
#include "contacts/core/status_text.h"
#include "tests/contacts/test_sources.h"

namespace kd::contacts {
namespace {

using kd::test::Record;

// One card test case: the record given to MakeContactCard, the text lines expected at the top of
// the card, and the rows as icon and value pairs.
struct CardCase {
    const char* what;
    ContactRecord record;
    std::vector<std::string> lines;
    std::vector<std::pair<int, std::string>> rows;  // icon, value
};

// The card's first line is built from the given name and surname rather than the stored display
// name; for each kind of number or address, the first item gets that kind's icon and any later
// items of the same kind get the follow-up icon.
TEST(ContactCardTest, LinesAndRowsOfTheCard) {
    const CardCase cases[] = {
        {"whole name, company and department; groups in type order, follow-up rows plain",
         Record({{kDisplayName, "Schmidt, Anna"},
                 {kGivenName, "Anna"},
                 {kSurname, "Schmidt"},
                 {kCompany, "Nordlicht"},
                 {kDepartment, "Vertrieb"},
                 {kPhone | kBusiness, "030 1"},
                 {kMobile, "0171 2"},
                 {kFax | kBusiness, "030 3"},
                 {kFax | kHome, "030 4"},
                 {kEmail, "anna@example.org"},
                 {kEmail | kHome, "anna@home.example"}}),
         {"Anna Schmidt", "Nordlicht", "Vertrieb"},
         {{kCardIconPhone, "030 1"},
          {kCardIconMobile, "0171 2"},
          {kCardIconFax, "030 3"},
          {kCardIconFollowUp, "030 4"},
          {kCardIconEmail, "anna@example.org"},
          {kCardIconFollowUp, "anna@home.example"}}},
        {"without a name the company takes the first line",
         Record({{kCompany, "Zeppelin"}, {kDepartment, "Werk 2"}, {kPhone, "0711"}}),
         {"Zeppelin", "Werk 2"},
         {{kCardIconPhone, "0711"}}},
        {"surname alone, no company",
         Record({{kSurname, "Ötzi"}, {kPhone | kHome, "1"}, {kPhone | kOther, "2"}}),
         {"Ötzi"},
         {{kCardIconPhone, "1"}, {kCardIconFollowUp, "2"}}},
        {"pager, telex, addresses, web pages and notes never reach the card",
         Record({{kGivenName, "Eva"},
                 {kPhone, "1"},
                 {kPager, "2"},
                 {kTelex, "3"},
                 {kVoip, "sip:eva"},
                 {kCity | kHome, "Bonn"},
                 {kNotes, "x"},
                 {kWebPage, "https://example.org"}}),
         {"Eva"},
         {{kCardIconPhone, "1"}}},
    };
    for (const CardCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The card is built from the record alone, so no window or database is needed to check
        // what it shows.
        ContactCard card = MakeContactCard(c.record);
        EXPECT_EQ(card.lines, c.lines);
        std::vector<std::pair<int, std::string>> rows;
        // Only icon and value are compared here; the type each row carries is checked on its own
        // after the loop.
        for (const CardRow& r : card.rows) rows.emplace_back(r.icon, r.value);
        EXPECT_EQ(rows, c.rows);
    }
    // Each row keeps its item's type for the picker.
    ContactCard card = MakeContactCard(Record({{kFax | kHome, "9"}}));
    ASSERT_EQ(card.rows.size(), 1u);
    // The full type, flags included, survives on the row, so picking a row can tell a home fax
    // from a business fax.
    EXPECT_EQ(card.rows[0].type, kFax | kHome);
}

// RelativeTimeText switches units at exact boundaries: under 60 seconds is "gerade eben", 60
// becomes one minute, 3600 one hour, 86400 one day, with the singular and plural forms chosen by
// the count; a time of 0 means never.
TEST(ContactCardTest, UpdateTimeAsPeopleReadIt) {
    // A fixed "now" keeps every expected text independent of the real clock.
    const int64_t now = 1700000000;
    struct {
        int64_t then;
        const char* text;
    } cases[] = {
        {0, "nie"},
        {now, "gerade eben"},
        {now - 59, "gerade eben"},
        {now - 60, "vor 1 Minute"},
        {now - 3599, "vor 59 Minuten"},
        {now - 3600, "vor 1 Stunde"},
        {now - 5 * 3600 - 1, "vor 5 Stunden"},
        {now - 86400, "vor 1 Tag"},
        {now - 6 * 86400, "vor 6 Tagen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.then);
        EXPECT_EQ(RelativeTimeText(c.then, now), c.text);
    }
    // A week or more ago, or a clock that ran backwards: the date itself.
    char date[64];
    // Eight days back is past the relative range, so the text must equal DateTimeText for that
    // same moment.
    EXPECT_EQ(
        RelativeTimeText(now - 8 * 86400, now),
        std::string(DateTimeText(static_cast<TimeValue>(now - 8 * 86400), date, sizeof date)));
    // A time one hour ahead of now also falls back to the plain date rather than a negative age.
    EXPECT_EQ(RelativeTimeText(now + 3600, now),
              std::string(DateTimeText(static_cast<TimeValue>(now + 3600), date, sizeof date)));
    // The status lines only put their fixed labels in front of the relative time or the count.
    EXPECT_EQ(UpdateTimeStatus(0, now), "Aktualisiert: nie");
    EXPECT_EQ(UpdateTimeStatus(now - 120, now), "Aktualisiert: vor 2 Minuten");
    EXPECT_EQ(FoundContactsStatus(3), "Gefundene Kontakte: 3");
}

}  // namespace
}  // namespace kd::contacts
