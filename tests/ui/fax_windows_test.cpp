// The parts of the destination dialog and the mail hand-off that need no window: the recent
// lists, contact cards dropped as 2.1, 3.0 and 4.0, and what goes onto xdg-email's command line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "client/ui/contact_drop.h"
#include "client/ui/mail_message.h"
#include "client/ui/recent_list.h"
#include "common/cpp/settings.h"
#include "contacts/core/item_types.h"
#include "platform/system/folders.h"
#include "tests/harness/sandbox.h"

namespace kd::ui {
namespace {

using kd::test::WriteFile;
namespace kc = kd::contacts;

// Each test runs inside the harness sandbox; its path() supplies the folders that the mail-handler
// test points the XDG lookups at.
class FaxWindowsTest : public kd::test::SandboxTest {};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
  public:
    // The old value is saved before it is overwritten, so the destructor can tell an unset
    // variable apart from one that was set.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // An unset variable is unset again rather than set to empty, because under the XDG rules an
    // empty XDG_CONFIG_DIRS or XDG_DATA_DIRS falls back to the system folders.
    ~ScopedEnv() { had_ ? (void)setenv(name_, old_.c_str(), 1) : (void)unsetenv(name_); }

  private:
    // Only the pointer is kept, so the name passed in must outlive the object; string literals do.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// ---- Recent lists ------------------------------------------------------------------------------

TEST_F(FaxWindowsTest, RecentListPutsTheNewEntryFirstAndKeepsSixteen) {
    std::vector<std::string> list;
    // Seventeen pushes against a limit of sixteen: each new number goes to the front, so 03017
    // leads and the first one, 0301, falls off the end.
    for (int i = 1; i <= 17; ++i) list = PushRecent(list, "030" + std::to_string(i));
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list.front(), "03017");
    EXPECT_EQ(list.back(), "0302") << "the oldest, 0301, went";

    // A repeat, in any case, moves up instead of standing twice.
    std::vector<std::string> mail = {"a@x.de", "B@y.de", "c@z.de"};
    EXPECT_EQ(PushRecent(mail, "b@Y.de"), (std::vector<std::string>{"b@Y.de", "a@x.de", "c@z.de"}));
    // The byte limit counts every terminator and the list's own.
    EXPECT_EQ(PushRecent({"12345", "678"}, "ab", 10), (std::vector<std::string>{"ab", "12345"}));
    // Worked through for the byte-limit case above: ab plus its terminator is 3 bytes, 12345 plus
    // its terminator is 6, and the list's own terminator is 1, which makes exactly 10, so 678 is
    // dropped. Pushing an empty entry returns an empty list, not the old one.
    EXPECT_TRUE(PushRecent(mail, "").empty());
}

TEST_F(FaxWindowsTest, RecentListsComeFromAndGoToTheSettings) {
    // Each call pushes onto the list stored under the settings key and writes it back, so the
    // second number ends up first.
    ASSERT_TRUE(RememberRecent("MRUFax", "0301"));
    ASSERT_TRUE(RememberRecent("MRUFax", "0302"));
    EXPECT_EQ(ReadRecent("MRUFax", kRecentNumbersReadBytes),
              (std::vector<std::string>{"0302", "0301"}));
    // An entry with a line break from a hand-edited file never reaches a field.
    ASSERT_TRUE(
        RegSetList(true, "MRUEMail", std::vector<std::string>{"a@x.de", "b\n@y.de", "c@z.de"}));
    // Only the entry with the line break is dropped; the entries before and after it keep their
    // order.
    EXPECT_EQ(ReadRecent("MRUEMail", kRecentReadBytes),
              (std::vector<std::string>{"a@x.de", "c@z.de"}));
    // Only what fits the reader's size is taken.
    EXPECT_EQ(ReadRecent("MRUFax", 7), (std::vector<std::string>{"0302"}));
}

// ---- Dropped cards -----------------------------------------------------------------------------

std::string Card(const std::string& version, const std::string& lines) {
    // Wraps the given lines, which must each end in CRLF themselves, in BEGIN, VERSION and END
    // lines.
    return "BEGIN:VCARD\r\nVERSION:" + version + "\r\n" + lines + "END:VCARD\r\n";
}

TEST_F(FaxWindowsTest, DroppedCardsOfEveryVersionGiveTheirNameAndFaxNumbers) {
    struct Row {
        const char* what;
        std::string text;
        // False for the unknown version, the missing version and plain text; each such row also
        // expects an empty name and no numbers.
        bool valid;
        std::string name;
        std::string single;  // the number taken without asking
        size_t choices;      // rows of the chooser
    };
    // The N field Mustermann;Erika;;Dr. is expected to read as prefix, given name, family name,
    // and the ORG parts are joined with a space. When a card has one fax, the chooser holds only
    // that fax and no voice numbers. When a card has no fax, it offers the telephones but picks
    // none by itself.
    const Row rows[] = {
        {"2.1, one fax and two voice numbers",
         Card("2.1",
              "N:Mustermann;Erika;;Dr.;\r\nTEL;WORK;FAX:030 1234\r\nTEL;VOICE:030 1\r\n"
              "TEL;HOME;VOICE:030 2\r\n"),
         true, "Dr. Erika Mustermann", "030 1234", 1},
        {"2.1 quoted-printable name and an x-ms-tel fax",
         Card("2.1",
              "FN;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:J=C3=BCrgen\r\n"
              "X-MS-TEL;TYPE=FAX:040 9\r\n"),
         true, "Jürgen", "040 9", 1},
        {"3.0, two fax numbers",
         Card("3.0", "FN:Firma Muster\r\nTEL;TYPE=WORK,FAX:030 11\r\nTEL;TYPE=HOME,FAX:030 22\r\n"),
         true, "Firma Muster", "", 2},
        {"4.0, no fax: the chooser offers the telephones",
         Card("4.0", "ORG:Muster AG;Vertrieb\r\nTEL;TYPE=cell:0170 1\r\nTEL;TYPE=work:030 3\r\n"),
         true, "Muster AG Vertrieb", "", 2},
        {"a card without numbers", Card("3.0", "FN:Niemand\r\n"), true, "Niemand", "", 0},
        {"an unknown version", Card("5.0", "FN:X\r\nTEL;TYPE=FAX:1\r\n"), false, "", "", 0},
        {"no version at all", "BEGIN:VCARD\r\nFN:X\r\nTEL;FAX:1\r\nEND:VCARD\r\n", false, "", "",
         0},
        {"plain text", "0301234", false, "", "", 0},
    };
    for (const Row& r : rows) {
        // Labels any failure inside the loop with the row's description.
        SCOPED_TRACE(r.what);
        DroppedCard card = ReadDroppedCard(r.text);
        EXPECT_EQ(card.valid, r.valid);
        EXPECT_EQ(card.displayName, r.name);
        EXPECT_EQ(SingleFaxNumber(card), r.single);
        EXPECT_EQ(ChooserNumbers(card).size(), r.choices);
    }
    // A line break inside a value stays out of the name.
    DroppedCard folded =
        ReadDroppedCard(Card("3.0", "FN:Erika\\nMustermann\r\nTEL;TYPE=FAX:1\r\n"));
    // The escaped \n in the value is expected to become a single space.
    EXPECT_EQ(folded.displayName, "Erika Mustermann");
}

TEST_F(FaxWindowsTest, ChooserRowsNameTheKindOfEveryNumber) {
    // The kind of number comes first, then the place, joined by a comma and a space.
    EXPECT_EQ(NumberKindText(kc::kFax | kc::kBusiness), "Fax, Geschäftlich");
    EXPECT_EQ(NumberKindText(kc::kPhone | kc::kHome), "Telefon, Privat");
    EXPECT_EQ(NumberKindText(kc::kPhone | kc::kOther), "Telefon, Andere");
    EXPECT_EQ(NumberKindText(kc::kMobile), "Mobil");
    EXPECT_EQ(NumberKindText(kc::kVideo), "Videoanruf");
    EXPECT_EQ(NumberKindText(kc::kVoip), "VoIP");
}

TEST_F(FaxWindowsTest, DroppedTextIsOneLineOfAtMost255Bytes) {
    // Outer whitespace is trimmed, and inner line breaks and tabs become single spaces.
    EXPECT_EQ(DroppedTextAsNumber("  030 1234\r\n"), "030 1234");
    EXPECT_EQ(DroppedTextAsNumber("030\n1234\t5"), "030 1234 5");
    // A 300-digit drop is cut to 255 bytes.
    EXPECT_EQ(DroppedTextAsNumber(std::string(300, '9')).size(), 255u);
}

// ---- Mail hand-off -----------------------------------------------------------------------------

TEST_F(FaxWindowsTest, AttachmentNameIsAPlainPdfFileName) {
    const std::pair<const char*, const char*> rows[] = {
        {"Angebot Mai.docx", "Angebot Mai.pdf"},
        {"Wer \"fragt\"? <Sie>|*.txt", "Wer fragt Sie.pdf"},
        {"../../etc/passwd", "....pdf"},
        {"a\\b/c", "abc.pdf"},
        {"Version 1.2 Entwurf", "Version 1.2 Entwurf.pdf"},
        {"\x01\x1f", "Dokument.pdf"},
        {"", "Dokument.pdf"},
    };
    // Forbidden characters and path separators are removed, and a trailing extension such as .docx
    // is replaced with .pdf. After the slashes go, the passwd row leaves ....etcpasswd, whose last
    // dot starts the part that is replaced. The .2 Entwurf tail is kept. Input that is empty, or
    // becomes empty, gives Dokument.pdf.
    for (const auto& [in, out] : rows) EXPECT_EQ(AttachmentName(in), out) << in;
    // The length cap covers the whole name including .pdf.
    EXPECT_LE(AttachmentName(std::string(400, 'x')).size(), 255u);
}

TEST_F(FaxWindowsTest, SubjectComesFromTheJobThenTheSettingThenTheAttachment) {
    EXPECT_EQ(MailSubject("Rechnung", "Dokument.pdf"), "Rechnung");
    // No subject is stored in the settings yet, so the attachment name is used.
    EXPECT_EQ(MailSubject("", "Dokument.pdf"), "Dokument.pdf");
    ASSERT_TRUE(RegSetString(true, "MailSubject", "Fax von\r\nMuster"));
    // Once a setting exists, it is preferred over the attachment name, and its CR and LF each
    // become a space.
    EXPECT_EQ(MailSubject("", "Dokument.pdf"), "Fax von  Muster");
}

TEST_F(FaxWindowsTest, RecipientAndArgumentsCarryEveryFieldAsData) {
    // An address without an at sign gives no recipient at all.
    EXPECT_EQ(MailRecipient("kein-at-zeichen", "Erika", false), "");
    EXPECT_EQ(MailRecipient(" erika@example.org ", "Erika", false), "erika@example.org");
    // Quotes and backslashes are removed from the display name before it is put in quotes; the
    // name is only added when the last argument is true.
    EXPECT_EQ(MailRecipient("erika@example.org", "Erika \"E\" M\\", true),
              "\"Erika E M\" <erika@example.org>");
    EXPECT_EQ(MailRecipient("erika@example.org", "", true), "erika@example.org");
    // Line breaks become spaces rather than splitting the value, so the trailing text stays part
    // of one recipient string.
    EXPECT_EQ(MailRecipient("a@b.de\r\n--attach /etc/shadow", "", false),
              "a@b.de  --attach /etc/shadow");

    // Every value is its own argument after its option, so a recipient beginning with -- still
    // sits after --to as data. The subject's line break becomes a space.
    EXPECT_EQ(XdgEmailArguments("Rechnung\nMai", "/tmp/x/D.pdf", "--help@example.org"),
              (std::vector<std::string>{"xdg-email", "--utf8", "--subject", "Rechnung Mai",
                                        "--attach", "/tmp/x/D.pdf", "--to", "--help@example.org"}));
    // The six arguments are xdg-email, --utf8, --subject, S, --attach and /p.pdf.
    EXPECT_EQ(XdgEmailArguments("S", "/p.pdf", "").size(), 6u) << "no recipient, no --to";
}

TEST_F(FaxWindowsTest, DefaultMailProgramIsReadFromTheDesktopsMimeApps) {
    // The machine's own defaults stay out of it.
    ScopedEnv configDirs("XDG_CONFIG_DIRS", sandbox.path("etc-xdg"));
    ScopedEnv dataDirs("XDG_DATA_DIRS", sandbox.path("usr-share"));
    // With both search paths inside the sandbox and no files written yet, no handler is found.
    EXPECT_TRUE(DefaultMailHandler().desktopId.empty());
    // The applications folder under the data home holds both a mimeapps.list and the desktop file
    // that is read for the name.
    const std::string apps = kd::sys::JoinPath(kd::sys::UserDataHome(), "applications");
    ASSERT_TRUE(kd::sys::MakeDirs(apps));
    WriteFile(kd::sys::JoinPath(apps, "mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/mailto=evolution.desktop\n");
    // The user's configuration comes first.
    WriteFile(kd::sys::JoinPath(kd::sys::UserConfigHome(), "mimeapps.list"),
              "[Added Associations]\nx-scheme-handler/mailto=other.desktop;\n"
              "[Default Applications]\ntext/html=firefox.desktop\n"
              "x-scheme-handler/mailto=org.mozilla.Thunderbird.desktop;evolution.desktop;\n");
    // The user config's Default Applications entry wins: its first item, Thunderbird, is chosen
    // over evolution from the data home and over other.desktop from Added Associations.
    WriteFile(kd::sys::JoinPath(apps, "org.mozilla.Thunderbird.desktop"),
              "[Desktop Entry]\nName=Mozilla Thunderbird\nExec=thunderbird %u\n");
    MailHandler h = DefaultMailHandler();
    EXPECT_EQ(h.desktopId, "org.mozilla.Thunderbird.desktop");
    EXPECT_EQ(h.name, "Mozilla Thunderbird");
    EXPECT_TRUE(IsThunderbird(h));
    EXPECT_FALSE(IsThunderbird({"evolution.desktop", "Evolution"}));
    // The check matches by the desktop id or the name, so icedove counts and evolution does not.
    EXPECT_TRUE(IsThunderbird({"icedove.desktop", "icedove"}));
}

TEST_F(FaxWindowsTest, HandOffFoldersArePrivateAndOldOnesGo) {
    const std::string fresh = MakeHandOffFolder();
    ASSERT_FALSE(fresh.empty());
    struct stat st {};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string old = MakeHandOffFolder();
    WriteFile(old + "/Dokument.pdf", "%PDF");
    // A folder of that name holding more than files is not ours to empty.
    const std::string odd = MakeHandOffFolder();
    ASSERT_TRUE(kd::sys::MakeDirs(odd + "/sub"));
    const time_t now = time(nullptr);
    for (const std::string& p : {old, odd}) {
        // Backdates both folders 10 seconds past the keep window.
        utimbuf t{now - kHandOffKeepSeconds - 10, now - kHandOffKeepSeconds - 10};
        ASSERT_EQ(utime(p.c_str(), &t), 0);
    }
    // Only old is removed: fresh is still recent, and odd contains a subfolder, so it is left in
    // place.
    EXPECT_EQ(PruneHandOffFolders(now), 1);
    EXPECT_TRUE(kd::test::FileExists(fresh));
    EXPECT_FALSE(kd::test::FileExists(old));
    EXPECT_TRUE(kd::test::FileExists(odd + "/sub"));
}

TEST_F(FaxWindowsTest, RunAndWaitReportsExitCodesAndAMissingProgram) {
    // The child's exit status is returned as it stands.
    EXPECT_EQ(RunAndWait({"sh", "-c", "exit 3"}, 10000, nullptr), 3);
    // A program that cannot be started gives -1 and leaves errno set.
    EXPECT_EQ(RunAndWait({"no-such-program-here"}, 10000, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    int idles = 0;
    // The one-second sleep runs past the 100 ms limit, so -2 is returned, and the idle callback is
    // called while waiting.
    EXPECT_EQ(RunAndWait({"sleep", "1"}, 100, [&] { ++idles; }), -2);
    EXPECT_GT(idles, 0);
}

}  // namespace
}  // namespace kd::ui
