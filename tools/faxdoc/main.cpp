// faxdoc: checks and converts fax documents with the client's own fax documents library, for
// administrators, scripts and benchmarks.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/text/control.h"
#include "tools/faxdoc/command.h"

namespace {

// A plain pointer set to nullptr is initialised before any constructor runs, so commands in other
// files can register in any order; each one is pushed in front, and the list ends up in reverse
// order of registration.
const FaxdocCommand* g_commands = nullptr;

const char kUsage[] =
    "usage: faxdoc check IN.tif\n"
    "       faxdoc sff IN.tif OUT.sff [--logo PNG]\n"
    "       faxdoc pdf IN.tif OUT.pdf\n"
    "       faxdoc png IN.tif OUT.png\n"
    "       faxdoc headline IN.tif OUT.tif --name TEXT --id TEXT [--time EPOCH]\n"
    "       faxdoc tiff IN.tif OUT.tif\n"
    "\n"
    "  check     decodes every page; prints the page count (exit 0) or the reader's code (exit "
    "1);\n"
    "            IN.tif \"-\" reads standard input\n"
    "  sff       the SFF document that servers before protocol 2.0 receive\n"
    "  pdf       the document as PDF\n"
    "  png       a thumbnail of the first page\n"
    "  headline  a copy with the fax headline on every page\n"
    "  tiff      reads the document and writes it back\n"
    "\n"
    "Outputs appear under their name only when complete. Exit codes: 0 done, 1 failed, 2 usage.\n";

// Text from the command line goes to the terminal as one line.
std::string OneLine(const std::string& text) {
    // Control characters become '?', so a message always stays on one line.
    return kd::text::ReplaceControlCharacters(text, '?');
}

}  // namespace

FaxdocCommand::FaxdocCommand(const char* n, Run r) : name(n), run(r), next(g_commands) {
    g_commands = this;
}

// An empty message prints only the usage text; main uses this when no subcommand is given.
int UsageError(const std::string& message) {
    if (!message.empty()) std::fprintf(stderr, "faxdoc: %s\n", OneLine(message).c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

int Failure(const char* command, const std::string& message) {
    std::fprintf(stderr, "faxdoc %s: %s\n", command, OneLine(message).c_str());
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 2) return UsageError("");
    // Help goes to standard output with exit 0, unlike a usage error.
    if (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Names must match exactly, case included. The command gets only the words after its name, so
    // argc - 2 is never negative here.
    for (const FaxdocCommand* c = g_commands; c; c = c->next)
        if (!std::strcmp(c->name, argv[1])) return c->run(argc - 2, argv + 2);
    return UsageError(std::string("unknown command \"") + argv[1] + "\"");
}
