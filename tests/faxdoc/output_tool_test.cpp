// faxdoc pdf, png, headline and tiff on the command line: exit codes, usage errors, and outputs
// that appear only whole.
#include <gtest/gtest.h>

#include "tests/faxdoc/output_fixtures.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace {

using namespace kd::test::faxdoc;

class OutputToolTest : public kd::test::SandboxTest {
  protected:
    kd::test::RunResult Faxdoc(const std::vector<std::string>& args) {
        // fontconfig's own leak would fail every sanitizer run of the headline.
        return kd::test::Run(
            kd::test::BuildPath("tools/faxdoc/faxdoc"), args, std::chrono::seconds(60),
            {{"LSAN_OPTIONS", "suppressions=" + kd::test::SourcePath("tests/faxdoc/lsan.supp")}});
    }
    std::string Fax(int pages) {
        std::vector<FaxPage> list;
        for (int i = 0; i < pages; ++i) {
            list.push_back(
                {1728, 400, [i](int x, int y) { return (x / (4 + i) + y / 5) % 3 == 0; }});
        }
        std::string path = sandbox.path("in.tif");
        WriteFaxTiff(path, list);
        return path;
    }
    std::vector<std::string> Out() { return FolderNames(sandbox.path("out")); }
};

TEST_F(OutputToolTest, EachCommandWritesItsFile) {
    std::string in = Fax(2);
    kd::test::WriteFile(sandbox.path("out/keep"), "");
    struct Case {
        std::vector<std::string> args;
        std::string file, magic;
    } cases[] = {
        {{"pdf", in, sandbox.path("out/a.pdf")}, "a.pdf", "%PDF-1.2\r\n"},
        {{"png", in, sandbox.path("out/a.png")}, "a.png", "\x89PNG"},
        {{"tiff", in, sandbox.path("out/a.tif")}, "a.tif", "II*"},
        {{"headline", in, sandbox.path("out/h.tif"), "--name", "Erika", "--id", "+49 30 1",
          "--time", "1782900000"},
         "h.tif",
         "II*"},
    };
    for (const Case& c : cases) {
        kd::test::RunResult r = Faxdoc(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
        std::string data = kd::test::ReadFile(sandbox.path("out/" + c.file));
        EXPECT_EQ(data.compare(0, c.magic.size(), c.magic), 0) << c.args[0];
    }
    EXPECT_EQ(ReadTiff(sandbox.path("out/a.tif")).size(), 2u);
    EXPECT_EQ(ReadTiff(sandbox.path("out/h.tif")).size(), 2u);
    // The same moment gives the same copy; another moment another one.
    ASSERT_EQ(Faxdoc({"headline", in, sandbox.path("out/h2.tif"), "--time", "1782900000", "--id",
                      "+49 30 1", "--name", "Erika"})
                  .exitCode,
              0);
    EXPECT_EQ(kd::test::ReadFile(sandbox.path("out/h.tif")),
              kd::test::ReadFile(sandbox.path("out/h2.tif")));
    ASSERT_EQ(Faxdoc({"headline", in, sandbox.path("out/h3.tif"), "--name", "Erika", "--id",
                      "+49 30 1", "--time", "1782990000"})
                  .exitCode,
              0);
    EXPECT_NE(kd::test::ReadFile(sandbox.path("out/h.tif")),
              kd::test::ReadFile(sandbox.path("out/h3.tif")));
    EXPECT_EQ(Out(), (std::vector<std::string>{"a.pdf", "a.png", "a.tif", "h.tif", "h2.tif",
                                               "h3.tif", "keep"}));
}

TEST_F(OutputToolTest, UsageErrors) {
    std::string in = Fax(1);
    const std::vector<std::vector<std::string>> cases = {
        {"pdf", in},
        {"pdf", in, "a", "b"},
        {"png"},
        {"tiff", in, "a", "--fast"},
        {"headline", in, "o.tif", "--name", "n"},
        {"headline", in, "o.tif", "--id", "i"},
        {"headline", in, "--name", "n", "--id", "i"},
        {"headline", in, "o.tif", "--name", "n", "--id"},
        {"headline", in, "o.tif", "--name", "n", "--id", "i", "--time", "0"},
        {"headline", in, "o.tif", "--name", "n", "--id", "i", "--time", "2147483648"},
        {"headline", in, "o.tif", "--name", "n", "--id", "i", "--time", "-5"},
        {"headline", in, "o.tif", "--name", "n", "--id", "i", "--bold"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        kd::test::RunResult r = Faxdoc(args);
        EXPECT_EQ(r.exitCode, 2) << line;
        EXPECT_NE(r.err.find("faxdoc headline IN.tif OUT.tif"), std::string::npos) << line;
    }
    EXPECT_FALSE(kd::test::FileExists(sandbox.path("o.tif")));
}

TEST_F(OutputToolTest, FailuresLeaveTheTargetAsItWas) {
    std::string broken = sandbox.path("broken.tif");
    kd::test::WriteFile(broken, "II*\0 this is no fax");
    kd::test::WriteFile(sandbox.path("out/old"), "before");
    for (const char* command : {"pdf", "png", "tiff"}) {
        kd::test::RunResult r = Faxdoc({command, broken, sandbox.path("out/old")});
        EXPECT_EQ(r.exitCode, 1) << command;
        EXPECT_NE(r.err.find(std::string("faxdoc ") + command + ": "), std::string::npos) << r.err;
        r = Faxdoc({command, sandbox.path("none.tif"), sandbox.path("out/old")});
        EXPECT_EQ(r.exitCode, 1) << command;
    }
    kd::test::RunResult r =
        Faxdoc({"headline", broken, sandbox.path("out/old"), "--name", "n", "--id", "i"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(kd::test::ReadFile(sandbox.path("out/old")), "before");
    EXPECT_EQ(Out(), std::vector<std::string>{"old"});
}

}  // namespace
