// The request head as lines: order, conditions and the identity values.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "client/protocol/kxtp_request.h"
#include "common/cpp/settings.h"
#include "common/cpp/textutil.h"
#include "tests/harness/sandbox.h"

namespace {

// Zeroes the whole record, so every text field starts as an empty string and every number as zero.
// Each case then sets only the fields it is about.
TransferRequest Make(uint32_t kind) {
    TransferRequest r;
    std::memset(&r, 0, sizeof r);
    r.kind = kind;
    return r;
}

// Fixed identity values keep the expected lines independent of the machine, the user and any
// stored settings. The zero repeat values let the cases show what the builder sends in their
// place.
RequestSettings Fixed() {
    RequestSettings s;
    s.userAgent = "UA";
    s.clientId = "CID";
    s.osUser = "host\\me";
    s.repeatTimeout = 0;
    s.repeatMax = 0;
    return s;
}

using Lines = std::vector<std::string>;

}  // namespace

// Each case gives a record, the settings and the wire values, and lists every line of the head in
// order. The list ends with the empty line that closes the head.
TEST(RequestLines, EveryKindInOrder) {
    struct Case {
        const char* name;
        TransferRequest r;
        RequestSettings s;
        RequestWire wire;
        Lines expected;
    };
    std::vector<Case> cases;
    {
        // With all four wire values empty, no From, To or content lines appear, and OPTIONS is
        // addressed to "*".
        Case c{"options, nothing set", Make(kKindOptions), Fixed(), {"", "", nullptr, 0}, {}};
        c.expected = {"OPTIONS * KXTP/2.0", "User-Agent: UA",    "User-ID: CID",
                      "OS-User: host\\me",  "Connection: Close", ""};
        cases.push_back(c);
    }
    {
        // From and To are taken from the wire values, not from the record's own numbers. The
        // record holds "+49 30 1111" and "040 9999", yet the head carries 0301111 and 90409999.
        Case c{"callback with everything",
               Make(kKindCallback),
               Fixed(),
               {"0301111", "90409999", nullptr, 0},
               {}};
        StrCopy(c.r.from, sizeof c.r.from, "+49 30 1111");
        StrCopy(c.r.fromName, sizeof c.r.fromName, "Ich");
        StrCopy(c.r.to, sizeof c.r.to, "040 9999");
        StrCopy(c.r.toName, sizeof c.r.toName, "Du");
        StrCopy(c.r.jobGuid, sizeof c.r.jobGuid, "{G}");
        StrCopy(c.r.email, sizeof c.r.email, "a@b.example");
        StrCopy(c.r.clip, sizeof c.r.clip, "0301111");
        // The option bits go out in decimal, so 0x80 becomes X-Options: 128.
        c.r.options = 0x80;
        c.s.user = "anna";
        c.s.password = "geheim";
        // The record's e-mail address is also set, and the expected E-Mail line carries that
        // address rather than this copy address.
        c.s.copyMail = "ignored@b.example";
        // A Pass line appears only when a password is set. It carries a 15-digit digest of the
        // password, never the password itself.
        c.expected = {"PUT tapi_callback.kdd KXTP/2.0",
                      "User: anna",
                      "Pass: e8636ea013e682f",
                      "From: 0301111",
                      "FromName: Ich",
                      "To: 90409999",
                      "ToName: Du",
                      "User-Agent: UA",
                      "User-ID: CID",
                      "OS-User: host\\me",
                      "Job-GUID: {G}",
                      "E-Mail: a@b.example",
                      "X-Options: 128",
                      "X-KX-CLIP: 0301111",
                      "Connection: Close",
                      ""};
        cases.push_back(c);
    }
    {
        Case c{"async fax with document",
               Make(kKindFax),
               Fixed(),
               {"+49 30 1111", "0409999", "image/tiff", 5120},
               {}};
        StrCopy(c.r.from, sizeof c.r.from, "+49 30 1111");
        StrCopy(c.r.to, sizeof c.r.to, "040 9999");
        StrCopy(c.r.file, sizeof c.r.file, "/tmp/x.tif");
        // 0x21 goes out as X-Options: 33. The record has no e-mail address, so copyMail fills the
        // E-Mail line.
        c.r.options = 0x21;
        c.s.copyMail = "copy@b.example";
        c.s.repeatMax = 9;
        // With repeatTimeout left at zero, the head still names 15 for X-KX-Repeat-After, while
        // the repeatMax of 9 goes out as given. X-KX-TSID is present even when empty. Content-Type
        // and Content-Length follow Connection and come from the wire's type and length.
        c.expected = {"PUT fax_send.kdd KXTP/2.0",
                      "From: +49 30 1111",
                      "To: 0409999",
                      "User-Agent: UA",
                      "User-ID: CID",
                      "OS-User: host\\me",
                      "E-Mail: copy@b.example",
                      "X-Options: 33",
                      "X-KX-Repeat-After: 15",
                      "X-KX-Repeat-Max: 9",
                      "X-KX-TSID: ",
                      "Connection: Close",
                      "Content-Type: image/tiff",
                      "Content-Length: 5120",
                      ""};
        cases.push_back(c);
    }
    {
        // Without wire numbers or a document, this fax head has no From, To or content lines. A
        // zero repeatMax appears as 5.
        Case c{"status query without document", Make(kKindFax), Fixed(), {"", "", nullptr, 0}, {}};
        StrCopy(c.r.jobGuid, sizeof c.r.jobGuid, "abc");
        StrCopy(c.r.tsid, sizeof c.r.tsid, "KELDORA");
        // 0xA1 goes out as X-Options: 161.
        c.r.options = 0xA1;
        // An 80-character user name is cut to its first 63 characters in the User line. With no
        // password set, no Pass line follows.
        c.s.user = std::string(80, 'u');
        c.expected = {"PUT fax_send.kdd KXTP/2.0",
                      "User: " + std::string(63, 'u'),
                      "User-Agent: UA",
                      "User-ID: CID",
                      "OS-User: host\\me",
                      "Job-GUID: abc",
                      "X-Options: 161",
                      "X-KX-Repeat-After: 15",
                      "X-KX-Repeat-Max: 5",
                      "X-KX-TSID: KELDORA",
                      "Connection: Close",
                      ""};
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BuildRequestLines(c.r, c.s, c.wire), c.expected);
    }
}

// A line break in any value would otherwise split it into further header lines. Instead the
// builder returns no lines at all and reports which header it refused.
TEST(RequestLines, ControlCharactersInAnyValueRefuseTheWholeHead) {
    struct Case {
        const char* field;  // the header the refusal must name
        void (*spoil)(TransferRequest&, RequestSettings&, RequestWire&);
    };
    // Every source of a value: the record (shared block, job file, command line), the settings,
    // the identity values.
    const std::vector<Case> cases = {
        {"ToName",
         [](TransferRequest& r, RequestSettings&, RequestWire&) {
             // This row carries a full CR LF, followed by text shaped like two more headers.
             StrCopy(r.toName, sizeof r.toName, "Bob\r\nUser: mallory\r\nX-Options: 512");
         }},
        {"FromName", [](TransferRequest& r, RequestSettings&,
                        RequestWire&) { StrCopy(r.fromName, sizeof r.fromName, "Anna\n"); }},
        {"Job-GUID", [](TransferRequest& r, RequestSettings&,
                        RequestWire&) { StrCopy(r.jobGuid, sizeof r.jobGuid, "{G}\rX"); }},
        {"E-Mail", [](TransferRequest& r, RequestSettings&,
                      RequestWire&) { StrCopy(r.email, sizeof r.email, "a@b.example\r\n"); }},
        {"X-KX-TSID", [](TransferRequest& r, RequestSettings&,
                         RequestWire&) { StrCopy(r.tsid, sizeof r.tsid, "+49\t30"); }},
        {"X-KX-CLIP", [](TransferRequest& r, RequestSettings&,
                         RequestWire&) { StrCopy(r.clip, sizeof r.clip, "030\x7f"); }},
        {"From",
         [](TransferRequest& r, RequestSettings&, RequestWire&) {
             // Normalising would drop the line break; the number itself is refused.
             StrCopy(r.from, sizeof r.from, "030\r\n1111");
         }},
        {"To", [](TransferRequest& r, RequestSettings&,
                  RequestWire&) { StrCopy(r.to, sizeof r.to, "040\n9999"); }},
        {"To",
         [](TransferRequest&, RequestSettings&, RequestWire& w) { w.to = "0409999\r\nX: 1"; }},
        {"User",
         [](TransferRequest&, RequestSettings& s, RequestWire&) { s.user = "anna\r\nUser: x"; }},
        {"E-Mail",
         [](TransferRequest&, RequestSettings& s, RequestWire&) { s.copyMail = "c@b.example\n"; }},
        {"User-ID",
         [](TransferRequest&, RequestSettings& s, RequestWire&) { s.clientId = "id\r\n"; }},
        {"OS-User",
         [](TransferRequest&, RequestSettings& s, RequestWire&) { s.osUser = "host\\me\x1b"; }},
        {"User-Agent",
         [](TransferRequest&, RequestSettings& s, RequestWire&) { s.userAgent = "UA\r"; }},
        {"ToName",  // a C1 control character (U+0085, next line) in UTF-8
         [](TransferRequest& r, RequestSettings&, RequestWire&) {
             StrCopy(r.toName, sizeof r.toName, "Bob\xc2\x85User: x");
         }},
    };
    // Every row starts from the same valid fax record, settings and wire values, and spoils
    // exactly one value. The refusal can therefore only come from that value.
    for (const Case& c : cases) {
        TransferRequest r = Make(kKindFax);
        StrCopy(r.from, sizeof r.from, "0301111");
        StrCopy(r.to, sizeof r.to, "0409999");
        RequestSettings s = Fixed();
        RequestWire w{"0301111", "0409999", nullptr, 0};
        c.spoil(r, s, w);
        // Two rows name To, one for the record and one for the wire value, so the row index tells
        // them apart when a check fails.
        SCOPED_TRACE(::testing::Message() << c.field << " row " << (&c - cases.data()));
        // The "unset" start value shows that the builder writes the refused header's name. In the
        // passing case below, it shows that the builder clears the name to empty.
        std::string refused = "unset";
        EXPECT_TRUE(BuildRequestLines(r, s, w, &refused).empty());
        EXPECT_EQ(refused, c.field);
    }
    // Ordinary text, umlauts included, passes and leaves the refusal empty.
    TransferRequest fine = Make(kKindFax);
    // In UTF-8 the umlauts bring bytes above 0x7F that are not control characters, and these pass.
    StrCopy(fine.toName, sizeof fine.toName, "Jürgen Weiß");
    std::string refused = "unset";
    RequestWire w{"", "", nullptr, 0};
    EXPECT_FALSE(BuildRequestLines(fine, Fixed(), w, &refused).empty());
    EXPECT_EQ(refused, "");
}

// The digest is 15 lowercase hex digits whatever the input: empty, non-ASCII, or longer than 63
// bytes. The two fixed values pin the result to one exact function.
TEST(RequestLines, PasswordDigestIsFifteenLowercaseHexDigits) {
    EXPECT_EQ(PasswordDigest(""), "d41d8cd98f00b20");
    EXPECT_EQ(PasswordDigest("Passwort123!"), "1a8c683817fe570");
    const std::regex hex15("[0-9a-f]{15}");
    for (const char* p :
         {"x", "Grüße", "a very long password with blanks and more than 63 bytes ...."})
        EXPECT_TRUE(std::regex_match(PasswordDigest(p), hex15)) << p;
}

TEST(RequestLines, UserAgentCarriesTheClientAndKernelVersions) {
    const std::string& ua = UserAgent();
    // The agent names the client's version and, after "Linux-", the running kernel's release.
    EXPECT_TRUE(std::regex_match(ua, std::regex(R"(ZORV-Client/3\.0\.13 Linux-\S+/\d+\.\d+\.\d+)")))
        << ua;
    // Both calls return a reference to the same object, so the string is built once and kept.
    EXPECT_EQ(&UserAgent(), &ua);  // made once
}

class IdentityTest : public kd::test::SandboxTest {};

TEST_F(IdentityTest, ClientIdIsMadeOnceAndStoredForTheUser) {
    std::string stored;
    // Before the first call nothing is stored, so ClientId has to create the value.
    EXPECT_FALSE(RegGetString("ClientID", stored));
    std::string first = ClientId();
    // The pattern is a random UUID in canonical form: version digit 4 and a variant digit from 8
    // to b.
    EXPECT_TRUE(std::regex_match(
        first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first;
    ASSERT_TRUE(RegGetString("ClientID", stored));
    EXPECT_EQ(stored, first);
    // A later call returns the stored value instead of making a new one.
    EXPECT_EQ(ClientId(), first);
    // An administrator's value is taken as it is.
    ASSERT_TRUE(RegSetString(true, "ClientID", "site-assigned-id"));
    EXPECT_EQ(ClientId(), "site-assigned-id");
}

TEST_F(IdentityTest, SettingsComeFromTheHives) {
    // The user name is written into one hive and the password and repeat count into the other, so
    // LoadRequestSettings must read both.
    ASSERT_TRUE(RegSetString(false, "FaxServerUser", "machineuser"));
    ASSERT_TRUE(RegSetPassword(true, "FaxServerPass", "geheim"));
    ASSERT_TRUE(RegSetNumber(true, "FaxRepeatMax", 7));
    RequestSettings s = LoadRequestSettings();
    EXPECT_EQ(s.user, "machineuser");
    EXPECT_EQ(s.password, "geheim");
    EXPECT_EQ(s.repeatMax, 7u);
    // A repeat timeout that was never set loads as zero.
    EXPECT_EQ(s.repeatTimeout, 0u);
    EXPECT_NE(s.osUser.find('\\'), std::string::npos);
}
