// The man page and the usage text of every shipped program name the same options: each option
// that "--help" prints stands in the page's synopsis or options, and each one there is printed.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace kd::test {
namespace {

using namespace std::chrono_literals;

// The options of a text: words that start with one or two dashes and a letter, after a blank or
// an opening bracket, bar or quote (so "Exit-Codes" is none).
std::set<std::string> Options(const std::string& text) {
    static const std::regex option(R"((?:^|[\s\[|(,"'])(--?[A-Za-z][A-Za-z0-9-]*))");
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        out.insert((*it)[1].str());
    return out;
}

// The synopsis and the items of the options section of a man page (the tag lines after ".TP",
// not the prose) as plain text: "\-" a dash, font changes and macros gone.
std::string ManSynopsisAndOptions(const std::string& page) {
    std::istringstream in(page);
    std::string out;
    enum { Other, Synopsis, Options } section = Other;
    bool tag = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH", 0) == 0) {
            section = line.find("SYNOPSIS") != std::string::npos  ? Synopsis
                      : line.find("OPTIONS") != std::string::npos ? Options
                                                                  : Other;
            continue;
        }
        const bool itemTag = tag;
        tag = line.rfind(".TP", 0) == 0;
        if (section == Other || (section == Options && !itemTag)) continue;
        line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), " ");
        line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
        line = std::regex_replace(line, std::regex(R"(^\.[A-Z]+ ?)"), " ");
        out += line + "\n";
    }
    return out;
}

std::string Listed(const std::set<std::string>& s) {
    std::string out;
    for (const std::string& o : s) out += " " + o;
    return out;
}

TEST(ManPagesAndHelp, EveryProgramNamesTheSameOptionsInBoth) {
    const struct {
        const char* program;  // in the build tree
        const char* page;     // in packaging/man
    } rows[] = {
        {"client/app/zorvclient", "zorvclient.1"},
        {"tools/zorvreg/zorvreg", "zorvreg.1"},
        {"tools/zorvcontacts/zorvcontacts", "zorvcontacts.1"},
        {"tools/faxdoc/faxdoc", "faxdoc.1"},
        {"faxprinter/faxprint", "faxprint.1"},
        {"platform/telephony/keldora-telephony", "keldora-telephony.1"},
        {"platform/telephony/keldora-dial", "keldora-dial.1"},
        {"tools/deploykit/deploykit-run", "deploykit-run.1"},
        {"tools/portlinker/portlinker", "portlinker.8"},
        {"platform/faxservice/keldora-faxd", "keldora-faxd.8"},
    };
    // No display: zorvclient prints its usage instead of showing it in a window.
    const std::map<std::string, std::string> env = {
        {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    for (const auto& row : rows) {
        const RunResult r = kd::test::Run(BuildPath(row.program), {"--help"}, 60s, env);
        EXPECT_EQ(r.exitCode, 0) << row.program << "\n" << r.out << r.err;
        EXPECT_NE(r.out, "") << row.program << " printed no usage on standard output\n" << r.err;
        std::set<std::string> help = Options(r.out);
        std::set<std::string> man =
            Options(ManSynopsisAndOptions(ReadFile(SourcePath("packaging/man/") + row.page)));
        // The option that asked is not counted, whether or not a text lists it.
        for (const char* asked : {"--help", "-h"}) {
            help.erase(asked);
            man.erase(asked);
        }
        std::set<std::string> onlyHelp, onlyMan;
        for (const std::string& o : help)
            if (!man.count(o)) onlyHelp.insert(o);
        for (const std::string& o : man)
            if (!help.count(o)) onlyMan.insert(o);
        EXPECT_TRUE(onlyHelp.empty())
            << row.program << ": in --help, not in " << row.page << ":" << Listed(onlyHelp);
        EXPECT_TRUE(onlyMan.empty())
            << row.program << ": in " << row.page << ", not in --help:" << Listed(onlyMan);
    }
}

}  // namespace
}  // namespace kd::test
